/*
 * Answers requests from other servers: macro CRCs, command texts, vehicle look-ups, named queries
 * and mobile packets. AdicionarRequisicao puts them on a bounded queue, and lane threads, each
 * with a database connection of its own, take them off. For each request Handle creates a
 * ServerRequestSession, whose methods start a transaction, do the work, log failures and end the
 * transaction, and then sends the result through the broker. StopLanes closes the queue, joins the
 * lanes and gives what is left to AnswerUnserved, so that stopping does not leave requesters
 * waiting.
 */
#include "devicedb/requests/server_requests.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <optional>
#include <cctype>
#include <nlohmann/json.hpp>

#include "common/broker/request_body.h"
#include "common/db/funcoes_comuns_db.h"
#include "common/manager/request_forms.h"
#include "devicedb/requests/macro_queries.h"
#include "contracts/json/translator.h"
#include "platform/firebird/query.h"

namespace quorvel::devicedb {

namespace fb = platform::firebird;
using common::TLogLevel;
using contracts::Tarnwell_Intf::ParametroRetorno;
using contracts::Tarnwell_Intf::TParametrosQuery;

namespace {

constexpr const char* kClass = "TProcessarRequisicaoServidores";

// A macro whose activation time is still ahead does not count. Several rows can match one version,
// and ChecarCRCMacro reports that as a conflict.
constexpr const char* kSqlMacros =
    "SELECT M.VERSAO, M.CRC, M.CODIGO_OPERACAO, O.DESCRICAO FROM MACROS M "
    "JOIN OPERACOES O ON O.CODIGO = M.CODIGO_OPERACAO AND O.APAGADO = 'F' "
    "WHERE M.VERSAO = :VERSAO AND M.STATUS = 'V' AND M.APAGADO = 'F' "
    "AND M.DATAHORA_ATIVACAO <= CURRENT_TIMESTAMP";

constexpr const char* kSqlTripPlanText =
    "SELECT CODIGO, PARAMETROS FROM COMANDOS_PLANOVIAGEM WHERE CODIGOCOMANDODISPOSITIVO = :CODIGO";

constexpr const char* kSqlCommandAnswers =
    "SELECT CODIGO, RETORNO FROM COMANDOS_RESPOSTAS WHERE CODIGOCOMANDODISPOSITIVO = :CODIGO "
    "ORDER BY PACOTEATUAL";

// The terminal's code comes from a subquery, so an unknown terminal gives null there and does not
// remove the vehicle's row. FIRST 1 keeps a serial number shared by several devices from failing
// the statement.
constexpr const char* kSqlVehicleOfDevice =
    "SELECT VD.CODIGODISPOSITIVO, VD.CODIGOVEICULO, V.MARCA, V.MODELO, V.COR, V.ANO_FABRICACAO, "
    "V.PLACA, (SELECT FIRST 1 DM.CODIGO FROM DISPOSITIVOS DM WHERE DM.NUMERO_SERIE = "
    ":NUMERO_SERIE_MOBILE AND DM.APAGADO = 'F') AS CODIGODISPOSITIVO_MOBILE "
    "FROM VEICULOS_DISPOSITIVOS VD "
    "JOIN VEICULOS V ON V.CODIGO = VD.CODIGOVEICULO AND V.APAGADO = 'F' "
    "JOIN DISPOSITIVOS D ON D.CODIGO = VD.CODIGODISPOSITIVO AND D.NUMERO_SERIE = :NUMERO_SERIE "
    "JOIN TIPOS_DISPOSITIVOS TD ON TD.CODIGO = D.CODIGOTIPODISPOSITIVO "
    "AND TD.IDENTIFICADOR = :TIPODISPOSITIVO "
    "JOIN TECNOLOGIAS T ON T.CODIGO = TD.CODIGOTECNOLOGIA AND T.IDENTIFICADOR = :TECNOLOGIA "
    "WHERE VD.REMOVIDO = 'F'";

// Characters of a UTF-8 text.
std::size_t Characters(const std::string& text) {
  // Bytes of the form 10xxxxxx only continue a character and are not counted: "ção" takes 5 bytes
  // and counts as 3.
  return static_cast<std::size_t>(std::count_if(
      text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

std::string Lower(std::string_view text) {
  std::string out(text);
  // The cast to unsigned char comes first because std::tolower is undefined for negative values,
  // which the bytes of accented letters can be.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// GerarQuerys uses it to compare parameter names without regard to letter case.
std::string Upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::string XmlAttribute(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      // Line breaks and tabs become character references because an XML reader turns raw ones
      // inside an attribute into spaces.
      case '\r': out += "&#13;"; break;
      case '\n': out += "&#10;"; break;
      case '\t': out += "&#9;"; break;
      default: out += c;
    }
  }
  return out;
}

// The milliseconds follow the seconds without a separator: year 2001, month 2, day 3 at
// 04:05:06.007 gives 20010203T04:05:06007.
std::string XmlDateTime(platform::TDateTime t) {
  const auto p = t.ToParts();
  return fmt::format("{:04}{:02}{:02}T{:02}:{:02}:{:02}{:03}", p.year, p.month, p.day, p.hour,
                     p.minute, p.second, p.millisecond);
}

// The declared size, in characters, of each source field of `named` that is text; nullopt for the
// others and for a source the catalogue does not know.
std::vector<std::optional<int>> DeclaredWidths(fb::Transaction& transaction, const NamedQuery& named) {
  std::vector<std::optional<int>> widths;
  for (std::string_view source : named.sources) {
    // The source splits at its first point: "VEICULOS.PLACA" asks the catalogue for field PLACA of
    // relation VEICULOS.
    const auto dot = source.find('.');
    auto query = OpenOnTransaction(
        transaction,
        "SELECT F.RDB$FIELD_TYPE, F.RDB$CHARACTER_LENGTH FROM RDB$RELATION_FIELDS RF "
        "JOIN RDB$FIELDS F ON F.RDB$FIELD_NAME = RF.RDB$FIELD_SOURCE "
        "WHERE RF.RDB$RELATION_NAME = :RELACAO AND RF.RDB$FIELD_NAME = :CAMPO",
        {"RELACAO", "CAMPO"},
        {fb::Value(std::string(source.substr(0, dot))), fb::Value(std::string(source.substr(dot + 1)))});
    std::optional<int> width;
    constexpr int kChar = 14, kVarchar = 37;
    if (!query->Eof()) {
      const int type = query->Fields(0).AsInteger();
      // A text field whose length is null in the catalogue stays without a width, and DataPacket
      // then measures the values.
      if ((type == kChar || type == kVarchar) && !query->Fields(1).IsNull()) width = query->Fields(1).AsInteger();
    }
    query->Close();
    // Added even when nothing was found, so that positions in the list keep matching the column
    // order.
    widths.push_back(width);
  }
  return widths;
}

// The rows of an open data set as a client data set's XML data packet. A column's type is the
// type of its first value that is not null; a text column is as wide as `widths` declares it,
// or else as its longest value.
std::string DataPacket(fb::DataSet& query, const std::vector<std::optional<int>>& widths) {
  const int columns = query.FieldCount();
  std::vector<std::string> names;
  for (int c = 0; c < columns; ++c) names.push_back(query.Fields(c).Name());
  // The rows are held in memory because the field descriptions come first in the packet but depend
  // on the values.
  std::vector<std::vector<fb::Value>> rows;
  for (; !query.Eof(); query.Next()) {
    std::vector<fb::Value> row;
    for (int c = 0; c < columns; ++c) row.push_back(query.Fields(c).AsValue());
    rows.push_back(std::move(row));
  }
  std::string xml = "<?xml version=\"1.0\" standalone=\"yes\"?><DATAPACKET Version=\"2.0\"><METADATA><FIELDS>";
  for (int c = 0; c < columns; ++c) {
    // A column without a single value stays a string, of width 1 unless a width is declared for
    // it.
    std::string type = "string";
    std::size_t width = 1;
    bool typed = false;
    for (const auto& row : rows) {
      const fb::Value& v = row[c];
      if (fb::IsNullValue(v)) continue;
      // The first value that is not null fixes the type; later ones can only widen a text column.
      if (!typed) {
        typed = true;
        if (std::holds_alternative<bool>(v)) type = "boolean";
        else if (std::holds_alternative<int64_t>(v)) type = "i8";
        else if (std::holds_alternative<double>(v)) type = "r8";
        else if (std::holds_alternative<platform::TDateTime>(v)) type = "dateTime";
      }
      if (const auto* s = std::get_if<std::string>(&v)) width = std::max(width, Characters(*s));
    }
    // The declared width replaces the measured one: a field declared with 40 characters gets WIDTH
    // 40 even if its longest value here has 7. Columns beyond the end of the list keep the
    // measured width.
    if (c < static_cast<int>(widths.size()) && widths[static_cast<std::size_t>(c)])
      width = static_cast<std::size_t>(*widths[static_cast<std::size_t>(c)]);
    xml += fmt::format("<FIELD attrname=\"{}\" fieldtype=\"{}\"", XmlAttribute(names[c]), type);
    if (type == "string") xml += fmt::format(" WIDTH=\"{}\"", width);
    xml += "/>";
  }
  xml += "</FIELDS><PARAMS/></METADATA><ROWDATA>";
  for (const auto& row : rows) {
    xml += "<ROW";
    for (int c = 0; c < columns; ++c) {
      const fb::Value& v = row[c];
      // A null is left out of the row, which lets a reader tell it from an empty text, whose
      // attribute is written.
      if (fb::IsNullValue(v)) continue;
      std::string text;
      if (const auto* t = std::get_if<platform::TDateTime>(&v)) text = XmlDateTime(*t);
      else if (const auto* b = std::get_if<bool>(&v)) text = *b ? "TRUE" : "FALSE";
      else text = fb::ValueToText(v);
      xml += fmt::format(" {}=\"{}\"", XmlAttribute(names[c]), XmlAttribute(text));
    }
    xml += "/>";
  }
  xml += "</ROWDATA></DATAPACKET>";
  return xml;
}

// Keeps the kind of the value, so a number is bound as a number and not as text. A kind not listed
// here becomes std::monostate, which carries no value.
fb::Value ParameterValue(const contracts::Variant& v) {
  const auto& value = v.Get();
  if (const auto* b = std::get_if<bool>(&value)) return *b;
  if (const auto* i = std::get_if<std::int64_t>(&value)) return *i;
  if (const auto* d = std::get_if<double>(&value)) return *d;
  if (const auto* s = std::get_if<std::string>(&value)) return *s;
  return std::monostate{};
}

// A Boolean member: false when missing or null, an error for another kind of value.
bool BooleanMember(const nlohmann::ordered_json* root, const char* key) {
  if (!root) return false;
  const auto found = root->find(key);
  if (found == root->end() || found->is_null()) return false;
  if (!found->is_boolean())
    throw std::invalid_argument(fmt::format("Membro {} não é booleano", key));
  return found->get<bool>();
}

// The body as an object, or null when it is not one.
std::unique_ptr<nlohmann::ordered_json> ParsedObject(const std::string& text) {
  // Broken JSON and JSON that is not an object both end as null, so AnswerUnserved can go on
  // without handling parse errors.
  try {
    auto root = std::make_unique<nlohmann::ordered_json>(nlohmann::ordered_json::parse(text));
    if (root->is_object()) return root;
  } catch (const nlohmann::json::exception&) {
  }
  return nullptr;
}

// The answer forms, to the requester's Sender on its TopicoOrigem under the name as received.
void SendCrc(common::BrokerLink& broker, const ServerRequest& request, const std::string& guid,
             int32_t crc) {
  ParametroRetorno answer;
  answer.Nome = request.Funcao;
  answer.Valor = contracts::Variant(static_cast<std::int64_t>(crc));
  answer.GUID = guid;
  common::SolicitarInformacaoObjetosRO(broker, request.Sender, request.TopicoOrigem,
                                       request.Funcao, {"Mensagem"}, {&answer});
}

// This form takes no GUID, unlike the other answers; the command code inside it tells the
// requester which command it belongs to.
void SendDadosMensagem(common::BrokerLink& broker, const ServerRequest& request,
                       const TDadosMensagem& answer) {
  common::SolicitarInformacaoObjetosRO(broker, request.Sender, request.TopicoOrigem,
                                       request.Funcao, {"Mensagem"}, {&answer});
}

void SendVehicle(common::BrokerLink& broker, const ServerRequest& request, const std::string& guid,
                 const TDadosVeiculoVelmira& answer) {
  common::SolicitarInformacao(broker, request.Sender, request.TopicoOrigem, request.Funcao,
                              {"GUID"}, {common::MessageValue(guid)}, {"DadosVeiculoVelmira"},
                              {&answer});
}

// Without a receiver: every reader of the requester's topic takes it.
void SendQueries(common::BrokerLink& broker, const ServerRequest& request, const std::string& guid,
                 const ListaResultadoQuery& answer) {
  common::SolicitarInformacao(broker, "", request.TopicoOrigem, request.Funcao, {"GUID"},
                              {common::MessageValue(guid)}, {"Result"}, {&answer});
}

}  // namespace

// The data set works on the caller's transaction, which must be started before the call and stay
// open while the rows are read.
std::unique_ptr<fb::DataSet> OpenOnTransaction(fb::Transaction& transaction, const std::string& sql,
                                               const std::vector<std::string>& names,
                                               const std::vector<fb::Value>& values) {
  auto query = std::make_unique<fb::DataSet>(nullptr, &transaction, sql);
  // Names and values pair up by position, and the loop stops at the shorter list, so a missing
  // value would leave its parameter unbound.
  for (std::size_t i = 0; i < names.size() && i < values.size(); ++i)
    query->ParamByName(names[i]).SetValue(values[i]);
  query->Open();
  return query;
}

// ---------------------------------------------------------------------------------------------
// One request

ServerRequestSession::ServerRequestSession(ServerConnection& connection,
                                           ServerRequestContext context)
    : connection_(connection), context_(context) {}

// Rolls back a transaction that is still open, so that the lane's next request does not inherit
// it. Failures are caught because an exception leaving a destructor ends the program.
ServerRequestSession::~ServerRequestSession() {
  std::string step = "Ver Conexao";
  try {
    if (connection_.transaction && connection_.transaction->InTransaction()) {
      step = "Rollback";
      connection_.transaction->Rollback();
    }
  } catch (const std::exception& e) {
    context_.log->AdicionarErroCritico(
        e, fmt::format("{} TProcessarRequisicaoServidores.destroy.{}", kClass, step), true);
  }
}

// There is no transaction until Connect has succeeded once. The throw turns that into an ordinary
// failure, which the session methods catch and log.
fb::Transaction& ServerRequestSession::Conexao() {
  if (!connection_.transaction) throw std::runtime_error("Conexão ServidorMobile não criada");
  return *connection_.transaction;
}

// Does nothing when no transaction is open; InformarDadosMobile relies on that when it calls this
// a second time after storing.
void ServerRequestSession::Commit() {
  if (connection_.transaction && connection_.transaction->InTransaction())
    connection_.transaction->Commit();
}

// Runs inside catch blocks, so its own failure is logged and not thrown; otherwise it would leave
// the method in place of the result.
void ServerRequestSession::Rollback() {
  try {
    common::ReverterTransacao(connection_.transaction.get());
  } catch (const std::exception& e) {
    context_.log->AdicionarErroCritico(e, std::string(kClass) + ".Rollback", true);
  }
}

// Gives the CRC when exactly one macro is in force, 0 when there is none or the look-up fails, and
// the negated CRC of the first row when there are several. Two rows whose first has CRC 1234 give
// -1234, so the requester can see the conflict.
int32_t ServerRequestSession::ChecarCRCMacro(const std::string& Versao) {
  int32_t result = 0;
  try {
    fb::Transaction& t = Conexao();
    if (!t.InTransaction()) t.Start();
    auto query = OpenOnTransaction(t, kSqlMacros, {"VERSAO"}, {fb::Value(Versao)});
    int rows = 0;
    int32_t first_crc = 0;
    int32_t first_operation = 0;
    std::string first_description;
    for (; !query->Eof(); query->Next(), ++rows) {
      // Later rows are only counted; the values kept for the result and the log are those of the
      // first.
      if (rows > 0) continue;
      first_crc = query->FieldByName("CRC").AsInteger();
      first_operation = query->FieldByName("CODIGO_OPERACAO").AsInteger();
      first_description = query->FieldByName("DESCRICAO").AsString();
    }
    query->Close();
    if (rows == 0) {
      context_.log->AdicionarFmt(false, TLogLevel::stDebug, "Versão da macro não encontrada: {}",
                                 Versao);
    } else if (rows == 1) {
      context_.log->AdicionarFmt(false, TLogLevel::stDebug, "CRC da macro vigênte [Versão: {}]: {}",
                                 Versao, first_crc);
      result = first_crc;
    } else {
      context_.log->AdicionarFmt(
          true, TLogLevel::stError,
          "****** <ChecarCRCMacro> OPERAÇÃO[{} - {}] POSSUI MAIS DE UMA MACRO EM VIGENCIA VERSAO {}! ******",
          first_operation, first_description, Versao);
      result = -first_crc;
    }
    Commit();
  } catch (const std::exception& e) {
    Rollback();
    context_.log->AdicionarErroCritico(e, "TProcessarRequisicaoServidores.ChecarCRCMacro", true);
  }
  return result;
}

// Null means failure, and getDadosMensagem then sends nothing. A command without stored rows is no
// failure: the record comes back with its code and OffSet 0.
std::unique_ptr<TDadosMensagem> ServerRequestSession::DadosMensagem(int32_t CodigoComandoDispositivo) {
  std::string step = "Result := TDadosMensagem.Create";
  auto result = std::make_unique<TDadosMensagem>();
  result->CodigoComandoDispositivo = CodigoComandoDispositivo;
  try {
    fb::Transaction& t = Conexao();
    if (!t.InTransaction()) t.Start();
    step = "qryDadosMensagem := NovoDataSet";
    auto text = OpenOnTransaction(t, kSqlTripPlanText, {"CODIGO"},
                                    {fb::Value(int64_t{CodigoComandoDispositivo})});
    step = "Montando Result";
    if (!text->Eof()) result->Dados = text->FieldByName("PARAMETROS").AsString();
    text->Close();
    step = "qryComandosRetorno.Open";
    auto answers = OpenOnTransaction(t, kSqlCommandAnswers, {"CODIGO"},
                                       {fb::Value(int64_t{CodigoComandoDispositivo})});
    // Adds up the stored replies in characters, not bytes: "AB" and "ção" give 2 + 3 = 5.
    int32_t offset = 0;
    for (; !answers->Eof(); answers->Next())
      offset += static_cast<int32_t>(Characters(answers->FieldByName("RETORNO").AsString()));
    answers->Close();
    result->OffSet = offset;
    step = "Conexao.Commit";
    Commit();
  } catch (const std::exception& e) {
    context_.log->AdicionarErroCritico(e, "TProcessarRequisicaoServidores.DadosMensagem." + step,
                                       true);
    Rollback();
    return nullptr;
  }
  return result;
}

// The result is never null, so Handle can send it without a test. A device that is not found
// leaves the record as it was created, and a failure is logged without withholding the record.
std::unique_ptr<TDadosVeiculoVelmira> ServerRequestSession::IdentificaVeiculoMobile(
    const std::string& NumeroSerieMobile, const std::string& NumeroSerie,
    const std::string& IdentificadorDispositivo, const std::string& IdentificadorTecnologia) {
  auto result = std::make_unique<TDadosVeiculoVelmira>();
  try {
    fb::Transaction& t = Conexao();
    if (!t.InTransaction()) t.Start();
    auto query = OpenOnTransaction(
        t, kSqlVehicleOfDevice,
        {"NUMERO_SERIE_MOBILE", "NUMERO_SERIE", "TIPODISPOSITIVO", "TECNOLOGIA"},
        {fb::Value(NumeroSerieMobile), fb::Value(NumeroSerie), fb::Value(IdentificadorDispositivo),
         fb::Value(IdentificadorTecnologia)});
    if (!query->Eof()) {
      result->Marca = query->FieldByName("MARCA").AsString();
      result->Modelo = query->FieldByName("MODELO").AsString();
      result->Cor = query->FieldByName("COR").AsString();
      result->Ano = query->FieldByName("ANO_FABRICACAO").AsString();
      result->Placa = query->FieldByName("PLACA").AsString();
    }
    query->Close();
    Commit();
  } catch (const std::exception& e) {
    Rollback();
    context_.log->AdicionarErroCritico(e, "TProcessarRequisicaoServidores.IdentificaVeiculoMobile",
                                       true);
  }
  return result;
}

// The list succeeds or fails as a whole: the first refused or failing query throws, and the
// results gathered before it are cleared. The requester then receives an empty list, the reason
// being in the log.
std::unique_ptr<ListaResultadoQuery> ServerRequestSession::GerarQuerys(
    const ListaParametrosQuery& Parametros) {
  auto result = std::make_unique<ListaResultadoQuery>();
  try {
    if (!connection_.database) throw std::runtime_error("Conexão ServidorMobile não criada");
    // Only named queries of this server run, read-only, with the values bound.
    fb::Transaction reading;
    reading.SetName("ServidorMobileLeitura");
    // These are Firebird's options for a read-only transaction that sees what others commit while
    // it runs and that fails on a lock conflict instead of waiting.
    for (const char* p : {"read", "nowait", "rec_version", "read_committed"}) reading.AddParam(p);
    reading.AddDatabase(*connection_.database);
    reading.Start();
    // The inner try ends this transaction before the outer one logs the error. The session's own
    // Rollback could not do it, since it knows only the connection's transaction.
    try {
      for (int i = 0; i < Parametros.GetCount(); ++i) {
        const TParametrosQuery& item = Parametros[i];
        const NamedQuery* named = FindNamedQuery(item.NomeTabela);
        if (!named)
          throw std::runtime_error(
              fmt::format("Consulta recusada [{}]: não é uma consulta conhecida", item.NomeTabela));
        if (!item.SQL.empty())
          throw std::runtime_error(fmt::format(
              "Consulta recusada [{}]: o pedido traz texto SQL, que não é executado", item.NomeTabela));
        const int names = item.ListaNomeParametros.Get().GetCount();
        const int values = item.ListaValorParametros.Get().GetCount();
        // Names and values are paired by index below, so unequal counts would read beyond the end
        // of the shorter list.
        if (names != values)
          throw std::runtime_error(fmt::format(
              "Consulta [{}]: {} nomes de parâmetros e {} valores", item.NomeTabela, names, values));
        std::vector<std::string> given;
        for (int p = 0; p < names; ++p) given.push_back(Upper(item.ListaNomeParametros.Get()[p]));
        std::vector<std::string> expected(named->parameters.begin(), named->parameters.end());
        // Sorting lets the request give its parameters in any order, while a repeated name still
        // fails: [A, A] does not equal [A, B]. Only the given names are put in upper case, so the
        // names in the query list must already be written that way.
        std::sort(given.begin(), given.end());
        std::sort(expected.begin(), expected.end());
        if (given != expected)
          throw std::runtime_error(fmt::format("Consulta recusada [{}]: parâmetros [{}], esperados [{}]",
                                               item.NomeTabela, fmt::join(given, ", "),
                                               fmt::join(expected, ", ")));
        fb::DataSet query(connection_.database.get(), &reading, std::string(named->sql));
        // Binding follows the request's own order, not the sorted copies, since each value belongs
        // to the name at its index.
        for (int p = 0; p < names; ++p)
          query.ParamByName(item.ListaNomeParametros.Get()[p])
              .SetValue(ParameterValue(item.ListaValorParametros.Get()[p]));
        query.Open();
        auto& added = result->Add();
        // The name goes back as the requester spelled it, not as the query list has it.
        added.NomeQuery = item.NomeTabela;
        added.XML = DataPacket(query, DeclaredWidths(reading, *named));
        query.Close();
      }
    } catch (...) {
      reading.Rollback();
      throw;
    }
    // The transaction could write nothing, so a rollback ends it with nothing lost.
    reading.Rollback();
  } catch (const std::exception& e) {
    context_.log->AdicionarErroCritico(e, "TProcessarRequisicaoServidores.GerarQuerys", true);
    result->Clear();
  }
  return result;
}

// ---------------------------------------------------------------------------------------------
// The worker

TProcessarRequisicaoServidores::TProcessarRequisicaoServidores(WorkerEnvironment environment,
                                                               common::BrokerLink& broker,
                                                               CollectorNotifier& collector,
                                                               ServerRequestOptions options)
    : TProcessar(std::move(environment), kClass),
      broker_(broker),
      collector_(collector),
      options_(options) {
  // With zero or fewer lanes, requests would be queued and no thread would take them.
  options_.connections = std::max(1, options_.connections);
}

// The lanes use this object's members and must be joined before those are destroyed. If
// FreeResources has already stopped them, StopLanes finds no lanes and an empty queue.
TProcessarRequisicaoServidores::~TProcessarRequisicaoServidores() {
  Finalizar();
  Join();
  StopLanes();
}

// This list must agree with the branches in Handle: a name added only here would be queued, taken
// by a lane and left without an answer.
bool TProcessarRequisicaoServidores::Serve(std::string_view Funcao) {
  const std::string name = Lower(Funcao);
  return name == "checarcrcmacro" || name == "getdadosmensagem" ||
         name == "identificaveiculomobile" || name == "gerarqrysenviomacros" ||
         name == "informardadosmobile";
}

void TProcessarRequisicaoServidores::InicializarVariaveis() {
  TProcessar::InicializarVariaveis();
  {
    // The queue opens before the lanes start; a request that arrives in between waits in it.
    std::lock_guard lock(queue_mutex_);
    accepting_ = true;
  }
  std::lock_guard lanes(lanes_mutex_);
  for (int i = 0; i < options_.connections; ++i)
    lanes_.emplace_back([this](std::stop_token stop) { Lane(stop); });
}

void TProcessarRequisicaoServidores::FreeResources() { StopLanes(); }

std::size_t TProcessarRequisicaoServidores::Waiting() const {
  std::lock_guard lock(queue_mutex_);
  return queue_.size();
}

// Writes the same line to the worker's log and, where there is one, to the main log, with enough
// of the request to find its sender.
void TProcessarRequisicaoServidores::Drop(const ServerRequest& request, std::string_view why) {
  const std::string line =
      fmt::format("{} descartada ({}): Funcao[{}] Sender[{}] TopicoOrigem[{}] GUID[{}]", kClass, why,
                  request.Funcao, request.Sender, request.TopicoOrigem, request.GUID);
  Log().Adicionar(line, true, TLogLevel::stError);
  if (auto* main = Environment().main_log) main->Adicionar(line, true, TLogLevel::stError);
}

bool TProcessarRequisicaoServidores::AdicionarRequisicao(ServerRequest request) {
  if (!Serve(request.Funcao)) {
    Drop(request, "função não atendida aqui");
    return false;
  }
  const char* why = nullptr;
  {
    std::lock_guard lock(queue_mutex_);
    // Tested under the same mutex with which StopLanes clears accepting_, so no request can enter
    // the queue after the leftovers have been taken out.
    if (accepting_ && queue_.size() < options_.max_queued) {
      queue_.push_back(std::move(request));
      TotalEspera = static_cast<int32_t>(queue_.size());
      // One new request gives work to one lane, so a single wake is enough.
      queue_changed_.notify_one();
      return true;
    }
    why = accepting_ ? "fila cheia" : "thread finalizada";
  }
  // Logged after the mutex is released, so that writing does not hold up the lanes. The request
  // still has its fields, as it is moved from only on the path that returns true.
  Drop(request, why);
  return false;
}

// The order matters: first the queue closes, then the lanes stop and are joined, and only then are
// the leftovers taken, when no lane can still pop one. A request already in work runs to its end.
void TProcessarRequisicaoServidores::StopLanes() {
  std::deque<ServerRequest> left;
  {
    std::lock_guard lock(queue_mutex_);
    accepting_ = false;
  }
  std::lock_guard lanes(lanes_mutex_);
  // All lanes are told to stop before the first is joined, so they finish side by side and not one
  // after the other.
  for (auto& lane : lanes_) lane.request_stop();
  queue_changed_.notify_all();
  lanes_.clear();  // joins
  {
    std::lock_guard lock(queue_mutex_);
    // Moved out under the mutex and answered after it is released, so nobody waits on the queue
    // while the broker is in use.
    left.swap(queue_);
    TotalEspera = 0;
  }
  for (const auto& request : left) {
    Drop(request, "thread finalizada");
    // A mobile packet has no answer form, so for it the logged line is all that remains.
    AnswerUnserved(broker_, request);
  }
}

// Also after a lost connection: the next request connects again, and while the database stays
// away only the first failure is logged.
bool TProcessarRequisicaoServidores::Connect(ServerConnection& connection) {
  // The transaction is created from the database below, so when it exists the database pointer
  // does too and needs no test here.
  if (connection.transaction && connection.database->Connected()) return true;
  try {
    if (!connection.database) {
      if (!Environment().make_database) throw std::runtime_error("sem banco de dados");
      connection.database = Environment().make_database();
    }
    // After a lost connection the same database object connects again, and a transaction made
    // earlier is kept.
    if (!connection.database->Connected()) {
      connection.database->Connect();
      ++connections_opened_;
    }
    if (!connection.transaction)
      connection.transaction = common::CriarConexao("ServidorMobile", connection.database.get());
    // A success lets the next failure be logged again. The flag is shared by all lanes, so an
    // outage gives one entry and not one for each lane.
    connect_failure_logged_ = false;
  } catch (const std::exception& e) {
    if (!connect_failure_logged_.exchange(true)) {
      Log().AdicionarErroCritico(e, std::string(kClass) + ".Create", true);
      if (auto* main = Environment().main_log)
        main->AdicionarErroCritico(e, std::string(kClass) + ".Create", true);
    }
  }
  return connection.transaction && connection.database->Connected();
}

// The connection belongs to this lane from its first request until it stops, so no two threads
// work on one database object. A failed request is logged and the loop goes on to the next.
void TProcessarRequisicaoServidores::Lane(std::stop_token stop) {
  ServerConnection connection;
  while (true) {
    ServerRequest request;
    {
      std::unique_lock lock(queue_mutex_);
      queue_changed_.wait(lock, stop, [this] { return !queue_.empty(); });
      // Stopping comes before waiting work: requests still queued stay there for StopLanes to
      // answer.
      if (stop.stop_requested()) break;
      request = std::move(queue_.front());
      queue_.pop_front();
      TotalEspera = static_cast<int32_t>(queue_.size());
      TotalExecutando = ++in_work_;
    }
    try {
      // The result is not tested: without a connection the session methods fail by themselves, log
      // it and return what a fruitless look-up gives. Handle makes its own test for the one
      // request that must then go unanswered.
      Connect(connection);
      Handle(connection, request);
    } catch (const std::exception& e) {
      const std::string where =
          fmt::format("[{}] [TProcessarSolicitacoesTWL.Execute]Processando Função[{}] Sender[{}] TopicoOrigem[{}]",
                      request.Identificador, request.Funcao, request.Sender, request.TopicoOrigem);
      Log().AdicionarErroCritico(e, where, true);
      if (auto* main = Environment().main_log) main->AdicionarErroCritico(e, where, true);
    }
    // Also reached after a failed request, since its exception ended in the catch above, so the
    // count stays true.
    TotalExecutando = --in_work_;
  }
  try {
    // The transaction is rolled back and destroyed before its database disconnects.
    common::ReverterTransacao(connection.transaction.get());
    connection.transaction.reset();
    if (connection.database) connection.database->Disconnect();
  } catch (const std::exception& e) {
    Log().AdicionarErroCritico(e, std::string(kClass) + ".destroy.FIBDataBase.Close", true);
  }
}

// Reads the body, runs the matching session method on the lane's connection and sends its result
// under the requester's topic. What it does not catch reaches Lane, which logs it with the
// request's details.
void TProcessarRequisicaoServidores::Handle(ServerConnection& connection,
                                            const ServerRequest& request) {
  std::unique_ptr<nlohmann::ordered_json> root;
  try {
    root = std::make_unique<nlohmann::ordered_json>(nlohmann::ordered_json::parse(request.Mensagem));
    // JSON that is not an object is treated like a text that cannot be parsed: both go on with a
    // null tree.
    if (!root->is_object()) root.reset();
  } catch (const nlohmann::json::exception&) {
    root.reset();
  }
  const nlohmann::ordered_json* tree = root.get();  // stays with the body
  common::RequestBody body(std::move(root));
  std::string guid = body.Guid();
  // The GUID in the body comes first; the one the dispatcher noted is used only when the body
  // gives none.
  if (guid.empty()) guid = request.GUID;
  common::TQuorvelLogger& main = Environment().main_log ? *Environment().main_log : Log();
  // The session lasts for this one request, but terminals_ belongs to the worker and is shared by
  // all lanes. That is what makes two packets of one terminal wait for each other when two lanes
  // take them.
  ServerRequestSession session(connection, {&main, &collector_, &terminals_});
  const std::string name = Lower(request.Funcao);

  if (name == "checarcrcmacro") {
    SendCrc(broker_, request, guid, session.ChecarCRCMacro(body.Text("Versao")));
  } else if (name == "getdadosmensagem") {
    const auto code = static_cast<int32_t>(body.Integer("CodigoComandoDispositivo"));
    // Without a connection the stored text cannot be read: no answer, the requester asks again.
    if (!connection.transaction || !connection.database->Connected()) return;
    getDadosMensagem(session, request, code, main);
  } else if (name == "identificaveiculomobile") {
    const auto answer = session.IdentificaVeiculoMobile(
        body.Text("NumeroSerieMobile"), body.Text("NumeroSerie"),
        body.Text("IdentificadorDispositivo"), body.Text("IdentificadorTecnologia"));
    SendVehicle(broker_, request, guid, *answer);
  } else if (name == "gerarqrysenviomacros") {
    const auto* list = body.Array("Parametros");
    if (!list) return;  // nothing to run, nothing answered
    ListaParametrosQuery parameters;
    contracts::CriarListaRO(*list, parameters);
    SendQueries(broker_, request, guid, *session.GerarQuerys(parameters));
  } else if (name == "informardadosmobile") {
    const auto* record = body.Record("ListaDados");
    // There is nobody to answer for a packet, so a missing record is only logged.
    if (!record) {
      Drop(request, "sem ListaDados");
      return;
    }
    // A value of the wrong kind throws, which Lane logs, and the packet is then not stored; a
    // missing one counts as false.
    const bool tipo_baixa = BooleanMember(tree, "TipoBaixa");
    auto packet = contracts::JsonToObjeto<TMobile>(*record);
    session.InformarDadosMobile(*packet, body.Text("Dispositivo"), body.Text("Tecnologia"),
                                tipo_baixa,
                                body.Text("TunelOrigem"));
  }
}

// Every failure is caught here and logged under the request's own place; the requester then gets
// no answer.
void TProcessarRequisicaoServidores::getDadosMensagem(ServerRequestSession& session,
                                                      const ServerRequest& request, int32_t code,
                                                      common::TQuorvelLogger& main) {
  // Holds the last point reached and becomes the end of the log entry's place if something throws.
  std::string step = "Criar TProcessarRequisicaoServidores.Create";
  std::unique_ptr<TDadosMensagem> result;
  try {
    step = fmt::format("DadosMensagem: {}", code);
    result = session.DadosMensagem(code);
    if (!result) return;  // the failure is logged; the requester asks again
    step = "Tentar ResponderServidor";
    SendDadosMensagem(broker_, request, *result);
    step = "ResponderServidor - Ok";
  } catch (const std::exception& e) {
    step += " | Free | IF(Result)";
    // Only the log text grows here; the record itself is released by its unique_ptr.
    if (result) step += " | FreeAndNil(Result)";
    main.AdicionarErroCritico(e, "TProcessarSolicitacoesTWL.getDadosMensagem." + step, true);
  }
}

// Needs neither a database nor a lane, so StopLanes can call it after the lanes have ended.
bool AnswerUnserved(common::BrokerLink& broker, const ServerRequest& request) {
  const std::string name = Lower(request.Funcao);
  if (name == "checarcrcmacro") {
    // 0 is also what ChecarCRCMacro gives for a version it does not find.
    SendCrc(broker, request, request.GUID, 0);
  } else if (name == "getdadosmensagem") {
    TDadosMensagem empty;
    try {
      // The command code is copied into the otherwise empty record, so the requester can still
      // tell which command the answer is for.
      empty.CodigoComandoDispositivo = static_cast<int32_t>(
          common::RequestBody(ParsedObject(request.Mensagem)).Integer("CodigoComandoDispositivo"));
    } catch (const std::exception&) {
      // the dispatcher has read it already; an unreadable code stays 0
    }
    SendDadosMensagem(broker, request, empty);
  } else if (name == "identificaveiculomobile") {
    SendVehicle(broker, request, request.GUID, TDadosVeiculoVelmira());
  } else if (name == "gerarqrysenviomacros") {
    // As in Handle, queries without Parametros get no answer.
    if (!common::RequestBody(ParsedObject(request.Mensagem)).Has("Parametros")) return false;
    SendQueries(broker, request, request.GUID, ListaResultadoQuery());
  } else {
    return false;
  }
  return true;
}

}  // namespace quorvel::devicedb
