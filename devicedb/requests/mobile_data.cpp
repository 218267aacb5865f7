/*
 * Checks packets from mobile terminals and stores them, with their field values, in the Firebird
 * database, then passes the resulting notices to the collector. InformarDadosMobile drives it: it
 * holds the terminal's lock, identifies the devices, lets PacoteEmSequencia judge the packet
 * number, and writes the record, its fields and the new counter in one transaction. The text
 * helpers turn a field's text into the number its column takes; a text they refuse there undoes
 * the packet. Notices are gathered while storing and go out only after the commit, with the lock
 * still held.
 */
#include "devicedb/requests/mobile_data.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "common/db/funcoes_comuns_db.h"
#include "devicedb/requests/server_requests.h"
#include "platform/firebird/query.h"

namespace quorvel::devicedb {

namespace fb = platform::firebird;
using common::TLogLevel;
using contracts::TipoGeoReferenciamento_Intf::TNotificacaoColetor;

// ---------------------------------------------------------------------------------------------
// Rules

bool PacoteEmSequencia(int64_t IDPacote, int64_t UltimoPacote, bool TipoBaixa) {
  // Once the counter stands at 999 only a download passes, and this test must come before the free
  // numbers below: with last 999, packets 0 and 1000 are refused, while with TipoBaixa both are
  // accepted.
  if (UltimoPacote == 999 && !TipoBaixa) return false;
  // 0 and 999 pass whatever the counter holds; other numbers must be exactly one higher. With last
  // 7, packet 8 passes while 7 and 9 are refused, so neither a repeat nor a gap is stored.
  return IDPacote - UltimoPacote == 1 || IDPacote == 0 || IDPacote == 999;
}

// Blanks are space, tab, carriage return and line feed; those inside the text stay.
std::string TrimBlanks(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  // An empty text or one of blanks alone ends here; without this return substr would get npos as
  // its start and throw.
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  // Both positions are inclusive, hence the + 1: in " 12 " first is 1 and last is 2, so two
  // characters are kept.
  return text.substr(first, last + 1 - first);
}

std::optional<int32_t> MobileInteger(const std::string& text) {
  const std::string t = TrimBlanks(text);
  if (t.empty()) return std::nullopt;
  const char* begin = t.data();
  // std::from_chars takes a minus sign but no plus, so a plus is stepped over by hand and "+5"
  // reads as 5. A plus alone leaves nothing to parse and gives none.
  if (*begin == '+') ++begin;
  int32_t value = 0;
  const auto [end, error] = std::from_chars(begin, t.data() + t.size(), value);
  // The number must reach exactly to the end of the text: "12a" and "12.0" stop early and are
  // refused. A value beyond int32_t, such as 2147483648, comes back as an error and is refused
  // instead of wrapping.
  if (error != std::errc() || end != t.data() + t.size()) return std::nullopt;
  return value;
}

std::optional<double> MobileDecimal(const std::string& text) {
  std::string t = TrimBlanks(text);
  if (t.empty()) return std::nullopt;
  // With both signs present one would have to be a thousands separator, so "1.234,5" is refused
  // rather than guessed at.
  if (t.find(',') != std::string::npos && t.find('.') != std::string::npos) return std::nullopt;
  // std::from_chars knows only the point, whatever the locale. "1,2,3" becomes "1.2.3" here,
  // parsing stops after 1.2, and the full-length test below refuses it.
  for (char& c : t)
    if (c == ',') c = '.';
  const char* begin = t.data();
  if (*begin == '+') ++begin;
  double value = 0;
  const auto [end, error] = std::from_chars(begin, t.data() + t.size(), value);
  // std::from_chars also accepts "inf" and "nan" as text, hence the separate test for a finite
  // value.
  if (error != std::errc() || end != t.data() + t.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

// Blocks until no other Hold has this key, then takes it. The wait gives up the mutex, so holders
// of other keys come and go meanwhile.
TerminalLocks::Hold::Hold(TerminalLocks& owner, std::string key)
    : owner_(owner), key_(std::move(key)) {
  std::unique_lock lock(owner_.mutex_);
  // Creates the entry for a new key. References into a std::map survive inserts and erases of
  // other keys, so this one stays usable across the wait.
  Entry& entry = owner_.entries_[key_];
  // Counted before the wait: the destructor erases an entry only at count 0, so a waiter keeps
  // alive the entry it refers to.
  ++entry.users;
  owner_.released_.wait(lock, [&] { return !entry.held; });
  entry.held = true;
}

TerminalLocks::Hold::~Hold() {
  {
    std::lock_guard lock(owner_.mutex_);
    // The entry is sure to be there, since this Hold is still counted in it, so the result is not
    // compared with end().
    auto found = owner_.entries_.find(key_);
    found->second.held = false;
    // With one holder and one waiter the count is 2; the holder's release brings it to 1 and
    // leaves the entry for the waiter, whose own release erases it.
    if (--found->second.users == 0) owner_.entries_.erase(found);
  }
  // One condition variable serves all keys, so every waiter is woken and tests its own entry.
  // Waking just one could pick a waiter for another key and leave the right one asleep.
  owner_.released_.notify_all();
}

std::size_t TerminalLocks::Size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

// ---------------------------------------------------------------------------------------------
// Storing a packet

namespace {

// The LEFT JOINs keep the row when the terminal or its counter is unknown, with nulls in those
// columns. The unit's own joins are inner: an unknown unit, or one without a current vehicle link,
// gives no row.
constexpr const char* kSqlIdentify =
    "SELECT D.CODIGO AS CODIGODISPOSITIVO, VD.CODIGOVEICULO, DM.CODIGO AS CODIGO_MOBILE, "
    "IM.ULTIMO_PACOTE_TR, IM.DATAHORA_ULTIMO_PACOTE_TR "
    "FROM DISPOSITIVOS D "
    "JOIN VEICULOS_DISPOSITIVOS VD ON VD.CODIGODISPOSITIVO = D.CODIGO AND VD.REMOVIDO = 'F' "
    "JOIN TIPOS_DISPOSITIVOS TD ON TD.CODIGO = D.CODIGOTIPODISPOSITIVO "
    "AND TD.IDENTIFICADOR = :TIPODISPOSITIVO "
    "JOIN TECNOLOGIAS T ON T.CODIGO = TD.CODIGOTECNOLOGIA AND T.IDENTIFICADOR = :TECNOLOGIA "
    "LEFT JOIN DISPOSITIVOS DM ON DM.NUMERO_SERIE = :NUMERO_SERIE_MOBILE AND DM.APAGADO = 'F' "
    "LEFT JOIN DISPOSITIVOS_INFO_MACROS IM ON IM.CODIGODISPOSITIVO = DM.CODIGO "
    "WHERE D.NUMERO_SERIE = :NUMERO_SERIE";

// The packet names its function by position in the tree version, not by key; this finds the key
// and the type.
constexpr const char* kSqlFunction =
    "SELECT C.CODIGO, C.TIPO_FUNCAO FROM IMAGENS_TR I "
    "JOIN IMAGENS_TR_CONF C ON C.CODIGO_IMAGENS_TR = I.CODIGO AND C.APAGADO = 'F' "
    "WHERE I.VERSAO = :VERSAO AND C.POSICAO = :FUNCAO AND C.TIPO = 'FN' AND I.APAGADO = 'F'";

// CAMPO_TABELA leads to the catalogue row whose TIPO_DADO decides which value column the field is
// stored in.
constexpr const char* kSqlField =
    "SELECT C.CODIGO AS CODIGO_CAMPO, C.CAMPO_OS, TC.CODIGO, T.DESCRICAO AS TABELA, "
    "TC.DESCRICAO AS CAMPO, TC.TIPO_DADO FROM IMAGENS_TR I "
    "JOIN OPERACOES O ON O.CODIGO = I.CODIGO_OPERACAO AND O.APAGADO = 'F' "
    "JOIN IMAGENS_TR_CONF C ON C.CODIGO_IMAGENS_TR = I.CODIGO AND C.APAGADO = 'F' "
    "AND C.POSICAO = :CAMPO AND C.TIPO = 'CP' "
    "JOIN TABELAS_CAD T ON T.CODIGO = C.TABELA AND T.APAGADO = 'F' "
    "JOIN TABELAS_CAD_CAMPOS TC ON TC.CODIGO = C.CAMPO_TABELA AND TC.APAGADO = 'F' "
    "WHERE I.VERSAO = :VERSAO AND I.APAGADO = 'F'";

// STARTING WITH: a field identifier holding '%' or '_' matches only itself.
constexpr const char* kSqlValidValue =
    "SELECT C.CODIGO FROM IMAGENS_TR I "
    "JOIN OPERACOES O ON O.CODIGO = I.CODIGO_OPERACAO AND O.APAGADO = 'F' "
    "JOIN IMAGENS_TR_CONF C ON C.CODIGO_IMAGENS_TR = I.CODIGO AND C.APAGADO = 'F' "
    "AND C.POSICAO STARTING WITH :VALOR_VALIDO AND C.VALOR = :VALOR AND C.TIPO = 'VV' "
    "WHERE I.VERSAO = :VERSAO AND I.APAGADO = 'F'";

constexpr const char* kSqlRepository =
    "INSERT INTO TABELAS_REPOSITORIO (CODIGO, CODIGOVEICULO, CODIGODISPOSITIVO, "
    "CODIGODISPOSITIVO_MOBILE, CODIGO_CABECALHO, DATAHORA, LATITUDE, LONGITUDE, HODOMETRO, "
    "HORIMETRO, TEMPO_SLA, CODIGO_SETOR, MATRICULA, VERSAO_ARVORE, ID_FUNCAO, ID_PACOTE, "
    "CODIGO_IMAGENS_TR_CONF, ORIGEM) VALUES (:CODIGO, :CODIGOVEICULO, :CODIGODISPOSITIVO, "
    ":CODIGODISPOSITIVO_MOBILE, :CODIGO_CABECALHO, :DATAHORA, :LATITUDE, :LONGITUDE, :HODOMETRO, "
    ":HORIMETRO, :TEMPO_SLA, :CODIGO_SETOR, :MATRICULA, :VERSAO_ARVORE, :ID_FUNCAO, :ID_PACOTE, "
    ":CODIGO_IMAGENS_TR_CONF, 'E')";

constexpr const char* kSqlBuffer =
    "INSERT INTO TABELAS_BUFFER_VORNE (CODIGO_TABELAS_REPOSITORIO) VALUES (:CODIGO)";

// There is a value column for each kind; InformarDadosMobile fills at most one of them for a
// field.
constexpr const char* kSqlFieldValue =
    "INSERT INTO TABELAS_REPOSITORIO_CAMPOS (CODIGO_TABELAS_REPOSITORIO, CODIGO_IMAGENS_TR_CONF, "
    "VALOR_STRING, VALOR_INTEIRO, VALOR_FLOAT) VALUES (:CODIGO, :CODIGO_CONF, :VALOR_STRING, "
    ":VALOR_INTEIRO, :VALOR_FLOAT)";

// This counter is what kSqlIdentify reads back as ULTIMO_PACOTE_TR for the terminal's next packet.
constexpr const char* kSqlCounter =
    "UPDATE DISPOSITIVOS_INFO_MACROS SET ULTIMO_PACOTE_TR = :ULTIMO_PACOTE_TR, "
    "DATAHORA_ULTIMO_PACOTE_TR = :DATAHORA WHERE CODIGODISPOSITIVO = :CODIGO";

}  // namespace

// The caller gets no result: failures while storing or notifying end in the log, and a packet that
// is out of order or from an unknown unit leaves only debug lines. ListaDados is changed on the
// way: it receives the terminal's code and the repository key, and its numeric fields are trimmed.
void ServerRequestSession::InformarDadosMobile(TMobile& ListaDados, const std::string& /*Dispositivo*/,
                                               const std::string& Tecnologia, bool TipoBaixa,
                                               const std::string& /*TunelOrigem*/) {
  common::TQuorvelLogger& log = *context_.log;
  const std::string& serial = ListaDados.NumeroSerieAVL;
  // Lives outside the try so that the catch block can log the step at which it failed.
  std::string step;
  auto Step = [&](std::string text) {
    step = std::move(text);
    log.AdicionarFmt(false, TLogLevel::stDebug, "InformarDadosMobile[{}].{}", serial, step);
  };
  log.AdicionarFmt(false, TLogLevel::stDebug, "InformarDadosMobile [{}]", serial);

  // Two packets of one terminal are checked and stored one after the other: the second sees
  // the counter the first one committed.
  std::optional<TerminalLocks::Hold> hold;
  // The prefixes keep a unit and a terminal with the same serial from sharing a lock.
  if (context_.terminals)
    hold.emplace(*context_.terminals, ListaDados.NumeroSerieMobile.empty()
                                          ? "AVL:" + serial
                                          : "MOBILE:" + ListaDados.NumeroSerieMobile);

  ListaNotificacaoColetor notices;
  bool stored = false;
  try {
    fb::Transaction& t = Conexao();
    if (!t.InTransaction()) t.Start();

    Step("Identificando pacote");
    // -1 marks the unit and the vehicle as not found, which blocks storing below.
    int32_t vehicle = -1, unit = -1, mobile = 0, last = 0;
    {
      auto query = OpenOnTransaction(
          t, kSqlIdentify,
          {"TIPODISPOSITIVO", "TECNOLOGIA", "NUMERO_SERIE_MOBILE", "NUMERO_SERIE"},
          {fb::Value(std::string("00")), fb::Value(Tecnologia),
           fb::Value(ListaDados.NumeroSerieMobile), fb::Value(serial)});
      int rows = 0;
      for (; !query->Eof(); query->Next(), ++rows) {
        // Only the first row is used; the others are read just for the count in the log. The loop
        // header still advances both the query and the count after this continue.
        if (rows > 0) continue;
        unit = query->FieldByName("CODIGODISPOSITIVO").AsInteger();
        vehicle = query->FieldByName("CODIGOVEICULO").AsInteger();
        mobile = query->FieldByName("CODIGO_MOBILE").AsInteger();
        last = query->FieldByName("ULTIMO_PACOTE_TR").AsInteger();
      }
      query->Close();
      Step(fmt::format("IF not qryEmpty - {}", rows));
      Step(rows == 0 ? "qryEmpty" : "NotqryEmpty");
    }
    ListaDados.CodigoDispositivo_Mobile = mobile;
    Step(fmt::format("Result : {} - {}", ListaDados.IDPacote, last));
    const bool accepted = PacoteEmSequencia(ListaDados.IDPacote, last, TipoBaixa);
    if (unit != -1) Step(fmt::format("Result = {}", accepted ? "T" : "F"));

    // When one of these fails, control falls to the last Commit, which ends the transaction with
    // nothing stored.
    if (unit != -1 && vehicle != -1 && accepted) {
      Step("Funcao");
      // A function the tree does not know does not stop the packet; it is stored and announced
      // with code 0.
      int32_t function_code = 0, function_type = 0;
      {
        auto query = OpenOnTransaction(t, kSqlFunction, {"VERSAO", "FUNCAO"},
                                         {fb::Value(ListaDados.VersaoArvore),
                                          fb::Value(ListaDados.IDFuncao)});
        if (!query->Eof()) {
          function_code = query->FieldByName("CODIGO").AsInteger();
          function_type = query->FieldByName("TIPO_FUNCAO").AsInteger();
        }
        query->Close();
      }

      Step("GEN_TABELAS_REPOSITORIO");
      // Taken before the inserts because the record, the buffer row and the field values all carry
      // it. A Firebird generator is not rolled back, so an undone packet leaves a gap in the keys.
      const auto key = static_cast<int32_t>(fb::GenId(t, "GEN_TABELAS_REPOSITORIO", 1));
      ListaDados.Codigo_Repositorio = key;

      Step("Inserindo TABELAS_REPOSITORIO");
      {
        fb::Query insert(nullptr, &t, kSqlRepository);
        insert.ParamByName("CODIGO").SetInteger(key);
        insert.ParamByName("CODIGOVEICULO").SetInteger(vehicle);
        insert.ParamByName("CODIGODISPOSITIVO").SetInteger(unit);
        insert.ParamByName("CODIGODISPOSITIVO_MOBILE").SetInteger(mobile);
        insert.ParamByName("CODIGO_CABECALHO").SetInteger(ListaDados.CabecalhoPacote);
        insert.ParamByName("DATAHORA").SetDateTime(ListaDados.DataHora);
        insert.ParamByName("LATITUDE").SetInteger(ListaDados.Latitude);
        insert.ParamByName("LONGITUDE").SetInteger(ListaDados.Longitude);
        insert.ParamByName("HODOMETRO").SetInteger(static_cast<int32_t>(ListaDados.Hodometro));
        insert.ParamByName("HORIMETRO").SetInteger(ListaDados.Horimetro);
        insert.ParamByName("TEMPO_SLA").SetInteger(ListaDados.TempoSLA);
        insert.ParamByName("CODIGO_SETOR").SetString(ListaDados.Codigo_Setor);
        insert.ParamByName("MATRICULA").SetString(ListaDados.Matricula);
        insert.ParamByName("VERSAO_ARVORE").SetString(ListaDados.VersaoArvore);
        insert.ParamByName("ID_FUNCAO").SetString(ListaDados.IDFuncao);
        insert.ParamByName("ID_PACOTE").SetInteger(ListaDados.IDPacote);
        insert.ParamByName("CODIGO_IMAGENS_TR_CONF").SetInteger(function_code);
        insert.ExecQuery();
      }
      Step("Inserindo TABELAS_BUFFER_VORNE");
      {
        fb::Query insert(nullptr, &t, kSqlBuffer);
        insert.ParamByName("CODIGO").SetInteger(key);
        insert.ExecQuery();
      }

      // Adds a notice with what the notices of this packet have in common. The returned reference
      // points into the list, so finish with it before adding another.
      auto notice = [&]() -> TNotificacaoColetor& {
        TNotificacaoColetor& n = notices.Add();
        n.CodigoVeiculo = vehicle;
        n.CodigoDispositivo = unit;
        n.DataHora = ListaDados.DataHora;
        n.Latitude = ListaDados.Latitude;
        n.Longitude = ListaDados.Longitude;
        n.TempoSLA = platform::TDateTime(static_cast<double>(ListaDados.TempoSLA));
        n.Matricula = ListaDados.Matricula;
        n.Setor = ListaDados.Codigo_Setor;
        n.CodigoMobile = mobile;
        n.SerieMobile = ListaDados.NumeroSerieMobile;
        n.TipoFuncao = function_type;
        return n;
      };
      {
        // Added before the field notices, so it is notices[0], which receives the service order
        // after the loop.
        TNotificacaoColetor& function_notice = notice();
        function_notice.CodigoFuncao = function_code;
        function_notice.CodigoTR = function_code;
      }
      std::string service_order;  // the last stored field marked CAMPO_OS

      const int fields = ListaDados.ListaCampos.Get().GetCount();
      for (int i = 0; i < fields; ++i) {
        auto& field = ListaDados.ListaCampos.Get()[i];
        Step(fmt::format("Campo {}", field.IdCampo));
        auto query = OpenOnTransaction(t, kSqlField, {"CAMPO", "VERSAO"},
                                         {fb::Value(field.IdCampo), fb::Value(ListaDados.VersaoArvore)});
        const bool found = !query->Eof();
        int32_t field_code = 0;
        std::string order_flag, data_type;
        if (found) {
          field_code = query->FieldByName("CODIGO_CAMPO").AsInteger();
          order_flag = query->FieldByName("CAMPO_OS").AsString();
          data_type = query->FieldByName("TIPO_DADO").AsString();
        }
        query->Close();
        // Trimmed before the test for empty text, so a numeric field of blanks is skipped instead
        // of failing the packet. Text fields keep their blanks, and one of blanks alone is stored.
        if (data_type == "INTEGER" || data_type == "DECIMAL") field.ValorCampo = TrimBlanks(field.ValorCampo);
        if (!found || field.ValorCampo.empty()) {
          log.AdicionarFmt(false, TLogLevel::stDebug, "Campo Não Encontrado = {} Valor = {}",
                           field.IdCampo, field.ValorCampo);
          continue;
        }
        log.AdicionarFmt(false, TLogLevel::stDebug, "Campo Encontrado = {}", field.IdCampo);
        log.AdicionarFmt(false, TLogLevel::stDebug, "Tipo Dado = {}", data_type);
        log.AdicionarFmt(false, TLogLevel::stDebug, "Codigo Campo = {}", field_code);

        // Stays 0 when the value is not among those listed for the field, which does not keep the
        // field from being stored.
        int32_t valid_value = 0;
        {
          auto valid = OpenOnTransaction(
              t, kSqlValidValue, {"VALOR_VALIDO", "VALOR", "VERSAO"},
              {fb::Value(field.IdCampo), fb::Value(field.ValorCampo), fb::Value(ListaDados.VersaoArvore)});
          if (!valid->Eof()) valid_value = valid->FieldByName("CODIGO").AsInteger();
          valid->Close();
        }
        TNotificacaoColetor& field_notice = notice();
        field_notice.CodigoCampo = field_code;
        field_notice.CodigoValorValido = valid_value;
        field_notice.Valor = field.ValorCampo;
        if (order_flag == "T") service_order = field.ValorCampo;

        fb::Query insert(nullptr, &t, kSqlFieldValue);
        insert.ParamByName("CODIGO").SetInteger(key);
        insert.ParamByName("CODIGO_CONF").SetInteger(field_code);
        // All three start as null, so the columns the type does not fill are stored as null.
        insert.ParamByName("VALOR_STRING").SetNull();
        insert.ParamByName("VALOR_INTEIRO").SetNull();
        insert.ParamByName("VALOR_FLOAT").SetNull();
        if (data_type == "VARCHAR") {
          log.AdicionarFmt(false, TLogLevel::stDebug, "Inserindo String = {}", field.ValorCampo);
          insert.ParamByName("VALOR_STRING").SetString(field.ValorCampo);
        } else if (data_type == "INTEGER") {
          const auto value = MobileInteger(field.ValorCampo);
          // An unreadable number undoes the whole packet: the catch block rolls back the record,
          // the buffer row and the earlier fields. The counter stays as it was, so the same packet
          // number can still be accepted later.
          if (!value)
            throw std::invalid_argument(fmt::format("'{}' não é um valor inteiro válido", field.ValorCampo));
          log.AdicionarFmt(false, TLogLevel::stDebug, "Inserindo Integer = {}", *value);
          insert.ParamByName("VALOR_INTEIRO").SetInteger(*value);
        } else if (data_type == "DECIMAL") {
          const auto value = MobileDecimal(field.ValorCampo);
          if (!value)
            throw std::invalid_argument(fmt::format("'{}' não é um valor decimal válido", field.ValorCampo));
          log.AdicionarFmt(false, TLogLevel::stDebug, "Inserindo Decimal = {}", *value);
          insert.ParamByName("VALOR_FLOAT").SetDouble(*value);
        }
        insert.ExecQuery();
      }
      notices[0].CodigoOS = service_order;

      Step("Atualizando DISPOSITIVOS_INFO_MACROS");
      {
        // Shares the record's transaction, so the counter moves only with a stored packet.
        // Accepting packet 0 sets it back to 0, and 1 is then the next in order.
        fb::Query update(nullptr, &t, kSqlCounter);
        update.ParamByName("ULTIMO_PACOTE_TR").SetInteger(ListaDados.IDPacote);
        update.ParamByName("DATAHORA").SetDateTime(ListaDados.DataHora);
        update.ParamByName("CODIGO").SetInteger(mobile);
        update.ExecQuery();
      }
      Step("Commit");
      Commit();
      // Set only after the commit has returned; if the commit throws, no notice goes out.
      stored = true;
    }
    // Does nothing after a stored packet, whose transaction has already ended; for a refused one
    // it closes the transaction the look-up opened.
    Commit();
  } catch (const std::exception& e) {
    log.AdicionarErroCritico(e, "TProcessarRequisicaoServidores." + step, true);
    Rollback();
    if (notices.GetCount() > 0)
      log.AdicionarFmt(true, TLogLevel::stError,
                       "InformarDadosMobile[{}]: pacote {} do terminal [{}] desfeito; {} "
                       "notificações não enviadas",
                       serial, ListaDados.IDPacote, ListaDados.NumeroSerieMobile,
                       notices.GetCount());
  }
  // Only what was committed is announced, while the terminal is still held so that its
  // notices leave in packet order.
  if (stored && context_.collector) {
    log.Adicionar("ServicoGeoRef.SetarNovasMacros - Servidor Processos", false, TLogLevel::stDebug);
    // The packet is committed by now, so a failed notification is only logged and undoes nothing.
    try {
      context_.collector->NotificarEventosColetor(notices);
    } catch (const std::exception& e) {
      log.AdicionarErroCritico(e, "InformarDadosMobile", true);
    }
  }
}

}  // namespace quorvel::devicedb
