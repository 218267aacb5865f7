/*
 * Stores macro functions downloaded from tracking units and passes on the commands sent to those
 * units. Requests are queued by AddRequestItem; Processar drains commands first, then packets, and
 * ProcessarPacote decides from the packet number whether to store the functions or ask for a new
 * download. ProcessarFuncao writes one function at a time, while InserirCampos and
 * ProcurarValorValido call each other to follow nested fields. The steps share transaction_ and
 * the vehicle cache, and a working copy of a vehicle must go back through UpdateCache to be seen
 * by later packets. Events for the collector and for peers are gathered in lists and sent after
 * the commit, so they describe stored data.
 */
#include "devicedb/processors/macro_download.h"
#include "devicedb/processors/processor_text.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "common/db/funcoes_comuns_db.h"

namespace quorvel::devicedb {

namespace {

using common::TLogLevel;
using contracts::TipoGeoReferenciamento_Intf::TNotificacaoColetor;

constexpr const char* kMacroDownload = "TProcessarMacrosInserirBaixa";
// Takes the place of a packet number in IDPacote when a packet failed or a download was requested.
// It lies outside the 0 to 255 range seen in the comparisons that ProcessarPacote logs.
constexpr int32_t kFailedPacket = 800;

// Every tracking unit with a terminal and macro bookkeeping, first row per serial.
const char* const kSqlVehicles =
    "SELECT D.NUMERO_SERIE, VD.CODIGODISPOSITIVO, VD.CODIGOVEICULO, D.VERSAO_FW_KEY,"
    " COALESCE(VCC.CRC, -1) AS CRC, COALESCE(VCC_MOBI.CRC, -1) AS CRC_MOBILE,"
    " V.CODIGO_GRUPO_CG, V.IDENTIFICADOR AS IDENTIFICADOR_VEICULO,"
    " (SELECT FIRST 1 K.NUMERO_SERIE FROM VEICULOS_DISPOSITIVOS VK"
    "   JOIN DISPOSITIVOS K ON K.CODIGO = VK.CODIGODISPOSITIVO AND K.APAGADO = 'F'"
    "   JOIN TIPOS_DISPOSITIVOS TK ON TK.CODIGO = K.CODIGOTIPODISPOSITIVO"
    "    AND TK.IDENTIFICADOR = '10'"
    "   WHERE VK.CODIGOAVLS = D.CODIGO AND VK.REMOVIDO = 'F' ORDER BY VK.CODIGO)"
    "  AS NUMEROSERIE_KEYB,"
    " DIM.DATAHORA_ULTIMO_PACOTE_TR AS MAIOR_DATA, DIM.ULTIMO_PACOTE_MACRO"
    " FROM VEICULOS_DISPOSITIVOS VD"
    " JOIN VEICULOS V ON V.CODIGO = VD.CODIGOVEICULO AND V.APAGADO = 'F'"
    " JOIN DISPOSITIVOS D ON D.CODIGO = VD.CODIGODISPOSITIVO AND D.APAGADO = 'F'"
    " JOIN DISPOSITIVOS_INFO_MACROS DIM ON DIM.CODIGODISPOSITIVO = D.CODIGO"
    " JOIN TIPOS_DISPOSITIVOS TD ON TD.CODIGO = D.CODIGOTIPODISPOSITIVO AND TD.RASTREADOR = 'T'"
    " JOIN TECNOLOGIAS T ON T.CODIGO = TD.CODIGOTECNOLOGIA"
    " JOIN CG_GERAL CG ON CG.CODIGO = V.CODIGO_GRUPO_CG AND CG.APAGADO = 'F'"
    " JOIN TIPOS_DISPOSITIVOS_CG TCG ON TCG.CODIGOTIPO_DISPOSITIVO = D.CODIGOTIPODISPOSITIVO"
    "  AND TCG.IDENTIFICAO = '$51'"
    " LEFT JOIN VEICULOS_CG_CRC VCC ON VCC.CODIGO_VEICULO = V.CODIGO"
    "  AND VCC.DISPOSITIVO_IDENTIFICADOR = '10'"
    " LEFT JOIN VEICULOS_CG_CRC VCC_MOBI ON VCC_MOBI.CODIGO_VEICULO = V.CODIGO"
    "  AND VCC_MOBI.DISPOSITIVO_IDENTIFICADOR = '11'"
    " WHERE VD.REMOVIDO = 'F' ORDER BY D.NUMERO_SERIE";

// The operation and macro tree in force of the unit's vehicle, through its control group.
const char* const kSqlIdentification =
    "SELECT DISTINCT VEI.CODIGO, VEI.IDENTIFICADOR, D.CODIGO AS CODIGOAVLS,"
    " O.CODIGO AS CODIGOOPERACAO, OM.CODIGO AS CODIGOMACRO, DIM.ULTIMO_PACOTE_MACRO"
    " FROM VEICULOS VEI"
    " JOIN VEICULOS_DISPOSITIVOS VD ON VD.CODIGOVEICULO = VEI.CODIGO AND VD.REMOVIDO = 'F'"
    " JOIN DISPOSITIVOS D ON D.CODIGO = VD.CODIGODISPOSITIVO AND D.APAGADO = 'F'"
    "  AND D.NUMERO_SERIE = :NUMERO_SERIE"
    " JOIN TIPOS_DISPOSITIVOS TD ON TD.CODIGO = D.CODIGOTIPODISPOSITIVO AND TD.RASTREADOR = 'T'"
    " JOIN DISPOSITIVOS_INFO_MACROS DIM ON DIM.CODIGODISPOSITIVO = D.CODIGO"
    " JOIN GRUPOSCONTROLE_VEICULOS GCV ON GCV.CODIGOVEICULO = VEI.CODIGO"
    "  AND GCV.CODIGODISPOSITIVO = D.CODIGO"
    " JOIN GRUPOSCONTROLE GC ON GC.CODIGO = GCV.CODIGOGRUPOCONTROLE AND GC.APAGADO = 'F'"
    "  AND EXISTS (SELECT 1 FROM USUARIOS_GRUPOSCONTROLE UGC"
    "   WHERE UGC.CODIGOGRUPOCONTROLE = GC.CODIGO)"
    " JOIN OPERACOES_TECNOLOGIA OT ON OT.CODIGO = GCV.CODIGOOPERACOES"
    " JOIN TECNOLOGIAS T ON T.CODIGO = OT.CODIGOTECNOLOGIA"
    " JOIN OPERACOES O ON O.CODIGO = OT.CODIGOOPERACOES AND O.APAGADO = 'F'"
    " JOIN OPERACOESMACROS OM ON OM.CODIGO_OPERACAO = O.CODIGO AND OM.APAGADO = 'F'"
    "  AND OM.STATUS = 'V'"
    " WHERE VEI.APAGADO = 'F' ORDER BY O.CODIGO";

// Candidate functions of one macro, in the order in which ProcessarFuncao walks them. A row whose
// TIPOMACRO is null is left out too, because a comparison with null is not true in SQL.
const char* const kSqlFunctions =
    "SELECT F.CODIGO, F.POSICAO FROM OPERACOESMACROS_FUNCOES F"
    " WHERE F.APAGADO = 'F' AND F.CODIGOOPERACOESMACROS = :CODIGOOPERACOESMACROS"
    " AND F.TIPOMACRO <> 'FN' ORDER BY F.POSICAO";

// Ends in an open AND on purpose: LerParametros appends the last condition and the ORDER BY. The
// LEFT JOIN on the table alias keeps a parameter that has no table, so the rows that follow it
// still line up by index with the fields sent by the terminal.
const char* const kSqlParameters =
    "SELECT MP.CODIGO, MP.DESCRICAO, EAT.TABELA, MP.CAMPOTABELA, MP.CAMPO_CHAVE, MP.TIPO,"
    " MP.CHAVE_ESTRANGEIRA, O.ENVIAR_ESTATISTICODATASUL, E.APELIDO AS DESCRICAO_EMPRESA"
    " FROM OPERACOESMACROS_PARAMETROS MP"
    " LEFT JOIN EMPRESAS_ALIASTABELAS EAT ON EAT.CODIGO = MP.TABELA"
    " JOIN OPERACOESMACROS OM ON OM.CODIGO = MP.CODIGOMACRO"
    " JOIN OPERACOES O ON O.CODIGO = OM.CODIGO_OPERACAO"
    " LEFT JOIN EMPRESAS E ON E.CODIGO = O.CODIGOEMPRESA"
    " WHERE MP.CODIGOMACRO = :CODIGOMACRO AND MP.CODIGOMACROFUNCOES = :CODIGOFUNCAO"
    " AND MP.APAGADO = 'F' AND ";

// One row per stored function. CODIGO is drawn from the generator beforehand, because the export
// rows and the column rows refer to it as CODIGOFUNCAO.
const char* const kSqlInsertFunction =
    "INSERT INTO MCR_FUNCOES (CODIGO, CODIGOVEICULO, CODIGODISPOSITIVO, CODIGOMACROFUNCOES,"
    " DATAHORA, LONGITUDE, LATITUDE, ODOMETRO, HORIMETRO, VERSAO_ARVORE, CHAVE_ESTRANGEIRA)"
    " VALUES (:CODIGO, :CODIGOVEICULO, :CODIGODISPOSITIVO, :CODIGOMACROFUNCOES, :DATAHORA,"
    " :LONGITUDE, :LATITUDE, :ODOMETRO, :HORIMETRO, :VERSAO_ARVORE, :CHAVE_ESTRANGEIRA)";

// Column names of one user table; system tables and views give no rows. TRIM is needed because the
// system catalogue pads its names with blanks, which would defeat a comparison with the configured
// names.
const char* const kSqlCatalogue =
    "SELECT TRIM(RF.RDB$FIELD_NAME) AS CAMPO FROM RDB$RELATION_FIELDS RF"
    " JOIN RDB$RELATIONS R ON R.RDB$RELATION_NAME = RF.RDB$RELATION_NAME"
    "  AND COALESCE(R.RDB$SYSTEM_FLAG, 0) = 0 AND R.RDB$VIEW_BLR IS NULL"
    " WHERE RF.RDB$RELATION_NAME = :TABELA";

// A number the terminal sends as text; throws when it is not one.
double NumberOf(const std::string& text, const char* what) {
  // Takes a decimal comma as well as a point: "12,5" becomes "12.5" and gives 12.5. A thousands
  // separator is not understood: "1.234,5" becomes "1.234.5", strtod stops at the second point and
  // the text is refused.
  std::string point = Trim(text);
  std::replace(point.begin(), point.end(), ',', '.');
  char* end = nullptr;
  const double value = std::strtod(point.c_str(), &end);
  // The empty test is needed on its own: for "" strtod stops at the start, which is also the end,
  // and would pass as 0. The end test refuses trailing text such as "12 km", and isfinite refuses
  // "inf" and "nan", which strtod accepts.
  if (point.empty() || end != point.c_str() + point.size() || !std::isfinite(value))
    throw std::invalid_argument(fmt::format("{} inválido: '{}'", what, text));
  return value;
}

// Turns a time counted in days into whole seconds. The small addend absorbs binary rounding: a
// time meant as 36000 s may come out as 35999.9999999, and a plain floor would place it one second
// too early in the date test of ProcessarFuncao.
int64_t Seconds(platform::TDateTime time) {
  return static_cast<int64_t>(std::floor(time.Value() * 86400.0 + 1e-6));
}

}  // namespace

// --- Inputs ------------------------------------------------------------------------------------

TProcessarMacrosInserirBaixa::TProcessarMacrosInserirBaixa(WorkerEnvironment environment,
                                                           MacroDownloadServices services)
    : TProcessarMacros(std::move(environment), kMacroDownload, services),
      download_services_(std::move(services)) {}

// The worker is ended and joined here and not left to the base destructor, which runs after the
// queues, the firmware map and the other members of this class are destroyed, while a running pass
// could still be using them.
TProcessarMacrosInserirBaixa::~TProcessarMacrosInserirBaixa() {
  Finalizar();
  Join();
}

// Sorts a request by its operation name into one of the two queues. No database work happens here;
// an operation with another name is logged and dropped.
void TProcessarMacrosInserirBaixa::AddRequestItem(RequestItem item) {
  if (item.operation == "InserirBaixaMacros") {
    static const ListaFuncoes kNone;
    // The cast gives null both for a missing record and for a record of another type. The packet
    // is then still queued with an empty list, so ProcessarPacote sees it as a packet with number
    // 0 and no functions.
    const auto* macros = dynamic_cast<const ListaFuncoes*>(item.Record("Macros"));
    if (!macros)
      Log().AdicionarFmt(false, TLogLevel::stWarning, "[{}] {} sem lista de macros", item.serial,
                         item.function);
    InserirBaixaMacros(macros ? *macros : kNone, item.Text("NumeroSerie"),
                       item.Text("IdentificadorDispositivo"), item.Text("Tecnologia"),
                       item.Boolean("TipoBaixa"));
  } else if (item.operation == "InserirComandoMacros") {
    InserirComandoMacros(item.Text("NumeroSerie"), item.Text("IdentificadorDispositivo"),
                         item.Text("IdentificadorTecnologia"), item.Text("Descricao"),
                         item.Text("TunelOrigem"));
  } else {
    Log().AdicionarFmt(false, TLogLevel::stError, "[{}] {}: operação {} ({}) descartada",
                       item.serial, ClassName(), item.operation, item.function);
  }
}

void TProcessarMacrosInserirBaixa::InserirBaixaMacros(const ListaFuncoes& Macros,
                                                      const std::string& NumeroSerie,
                                                      const std::string& IdentificadorDispositivo,
                                                      const std::string& Tecnologia,
                                                      bool TipoBaixa) {
  TBaixaMacros packet;
  packet.GetMacros().Assign(Macros);
  packet.NumeroSerie = NumeroSerie;
  packet.IdentificadorDispositivo = IdentificadorDispositivo;
  packet.Tecnologia = Tecnologia;
  packet.TipoBaixa = TipoBaixa;
  packets_.Add(std::move(packet));
  // Follows Add, so a pass started by this signal already finds the packet in the queue.
  Sinalizar();
}

void TProcessarMacrosInserirBaixa::InserirComandoMacros(const std::string& NumeroSerie,
                                                        const std::string& IdentificadorDispositivo,
                                                        const std::string& IdentificadorTecnologia,
                                                        const std::string& Descricao,
                                                        const std::string& TunelOrigem) {
  // Unlike InserirBaixaMacros, this method does not call Sinalizar itself; the command leaves with
  // whichever pass of Processar drains the queue next.
  commands_.Add(
      {NumeroSerie, IdentificadorDispositivo, IdentificadorTecnologia, Descricao, TunelOrigem});
}

// Holds the keyboard firmware version until a packet of the same serial is processed;
// ProcessarPacote then applies the entry and erases it. The map has a mutex of its own, so a
// report can arrive while the worker is busy with a packet.
void TProcessarMacrosInserirBaixa::AtualizarVersaoFW_Key(const std::string& NumeroSerie,
                                                         const std::string& Versao) {
  std::lock_guard lock(firmware_mutex_);
  firmware_[NumeroSerie] = Versao;  // the newest report of a serial is the one applied
}

// --- The cache -----------------------------------------------------------------------------------

void TProcessarMacrosInserirBaixa::CarregarVeiculos() {
  const std::string prefix = fmt::format("{}.CarregarVeiculos [{}]", kMacroDownload, Nome());
  // Rows are collected here and handed to the cache after the commit. A query that fails halfway
  // therefore leaves the previous cache as it was.
  std::vector<MacroVehicle> records;
  // Names the stage under way, so that the error line in the main log tells whether opening,
  // reading or committing failed.
  std::string step = "Iniciar Transação";
  try {
    AbrirTransacao(*transaction_);
    step = "CreateAndOpenDataSet";
    std::unique_ptr<fb::DataSet> query;
    SetParametrosConsulta(query, *transaction_, kSqlVehicles);
    query->Open();
    for (; !query->Eof(); query->Next()) {
      MacroVehicle vehicle;
      vehicle.NumeroSerie = query->FieldByName("NUMERO_SERIE").AsString();
      vehicle.CodigoVeiculo = IntegerOrZero(query->FieldByName("CODIGOVEICULO"));
      vehicle.CodigoDispositivo = IntegerOrZero(query->FieldByName("CODIGODISPOSITIVO"));
      auto time = query->FieldByName("MAIOR_DATA");
      // A null time leaves the member at its default; the other nullable columns go through
      // IntegerOrZero or TextOrEmpty instead.
      if (!time.IsNull()) vehicle.DataHoraBaixaHistorico = time.AsDateTime();
      vehicle.Versao_FW_KEY = TextOrEmpty(query->FieldByName("VERSAO_FW_KEY"));
      vehicle.IDPacote = IntegerOrZero(query->FieldByName("ULTIMO_PACOTE_MACRO"));
      vehicle.Identificador_Veiculo = TextOrEmpty(query->FieldByName("IDENTIFICADOR_VEICULO"));
      vehicle.NumeroSerieKEYB = TextOrEmpty(query->FieldByName("NUMEROSERIE_KEYB"));
      // A vehicle without a CRC row arrives as -1, set by the COALESCE in the query, and so stays
      // distinct from a stored CRC of 0.
      vehicle.CgVeiculoCrc = IntegerOrZero(query->FieldByName("CRC"));
      vehicle.CodigoGrupoCgVeiculo = IntegerOrZero(query->FieldByName("CODIGO_GRUPO_CG"));
      LogDebug("{} Identificar Veiculo e Dispositivo [{:04d} - {:04d}] - [{}]", prefix,
               vehicle.CodigoVeiculo, vehicle.CodigoDispositivo, vehicle.NumeroSerie);
      records.push_back(std::move(vehicle));
    }
    query->Close();
    step = "Commit";
    if (transaction_->InTransaction()) transaction_->Commit();
  } catch (const std::exception& e) {
    if (Environment().main_log != nullptr)
      Environment().main_log->AdicionarFmt(false, TLogLevel::stError, "{}.{}: {}", ClassName(),
                                           step, e.what());
    // Rolled back before the rethrow, so the shared transaction is not left half used for the next
    // reader. The caller still learns that the cache was not refreshed.
    common::ReverterTransacao(transaction_.get());
    throw;
  }
  LogDebug("{} Limpar Lista de Identificação de veículos", prefix);
  vehicles_.Replace(std::move(records));
}

// --- The cycle -----------------------------------------------------------------------------------

void TProcessarMacrosInserirBaixa::Processar() {
  exported_ = false;
  // When the cache cannot be made ready, the pass ends before either queue is drained. Commands
  // and packets stay queued for a later pass, and the pass is still counted.
  if (!RecarregarSeNecessario()) {
    CountPass();
    return;
  }
  // Commands go before packets, so a command for a unit that also has a packet in this pass
  // carries the last download time from before that packet. Draining takes the whole queue at
  // once; what arrives afterwards waits for the next pass.
  auto commands = commands_.Drain();
  if (!commands.empty()) ProcessarComandos(std::move(commands));
  auto packets = packets_.Drain();
  if (!packets.empty()) {
    LogDebug("TProcessarMacrosInserirBaixa.Processar.[00].Copiar Lista de Macros Recebidos");
    // The column names are remembered for one round of packets, so a changed table is noticed in
    // the next round. Both members must be cleared together: KnownColumns does not query a name
    // again while it is in looked_up_tables_, and would then report the table as unknown.
    known_columns_.clear();
    looked_up_tables_.clear();
    for (const TBaixaMacros& packet : packets) {
      // Passed by reference and updated by ProcessarPacote as it advances, so the handler below
      // can log the stage at which the exception left it.
      std::string step = "Início";
      try {
        ProcessarPacote(packet, step);
      } catch (const std::exception& e) {
        // Only this packet is lost: its vehicle owes a download, the cache is read again, and
        // the packets of other vehicles go on.
        {
          // Find returns a pointer into the cache itself, so the lock is held until the number is
          // written. The inner block releases it before the reload request and the rollback. A
          // serial that is not in the cache is skipped.
          auto lock = vehicles_.Lock();
          if (MacroVehicle* cached = vehicles_.Find(packet.NumeroSerie))
            cached->IDPacote = kFailedPacket;
        }
        reload_.Request();
        // Undoes the work of the function that was under way. With five functions and a failure in
        // the third, the first two stay stored because ProcessarFuncao commits each one, and the
        // last two are not attempted.
        common::ReverterTransacao(transaction_.get());
        LogFailure(e, fmt::format("Processar.[{}].{}", packet.NumeroSerie, step));
        Log().AdicionarFmt(false, TLogLevel::stError,
                           "TProcessarMacrosInserirBaixa.Processar.[{}].Pacote descartado ({} "
                           "funções); download pedido na próxima sequência",
                           packet.NumeroSerie, packet.Macros->Count());
        // The functions committed before the failure are stored: their events still go out.
        if (notifications_.Count() > 0 && macro_services_.collector)
          macro_services_.collector(notifications_);
      }
      // Runs after success and after failure alike; otherwise the events of this packet would be
      // sent again with those of the next vehicle.
      notifications_.Clear();
    }
    LogDebug("TProcessarMacrosInserirBaixa.Processar.[00].Finalizando");
  }
  CountPass();
}

// Completes each queued command with data of the vehicle in the cache and sends it. A command for
// an unknown serial is logged and dropped, and the remaining ones go on.
void TProcessarMacrosInserirBaixa::ProcessarComandos(std::vector<PendingCommand> commands) {
  for (const PendingCommand& item : commands) {
    auto vehicle = TProcessarMacros::BuscarVeiculo(item.NumeroSerie);
    if (!vehicle) {
      Log().AdicionarFmt(false, TLogLevel::stWarning,
                         "[{}] Comando não foi inserido pois veículo não foi identificado",
                         item.NumeroSerie);
      continue;
    }
    TEnvioComandos command = VehicleCommand(*vehicle, item.TunelOrigem, "OBM", item.Descricao);
    command.IdentificadorTecnologia = item.IdentificadorTecnologia;
    command.IdentificadorDispositivo = item.IdentificadorDispositivo;
    command.VersaoFW_Key = vehicle->Versao_FW_KEY;
    command.VersaoHW = vehicle->VersaoHW;
    command.VersaoFW = vehicle->VersaoFW;
    command.NumeroSerie = vehicle->NumeroSerie;
    // The time of the last function taken from this unit, as the cache holds it.
    command.Ultima_DataHora = vehicle->DataHoraBaixaHistorico;
    command.UltimoSerial = 0;
    SendCommand(command);
  }
}

// Finds the macro in force for a unit. The query may give several rows, and the first by operation
// code is used. An empty result means that one of the joins found nothing, for example no macro
// with status 'V'; ProcessarPacote then asks for a download.
std::optional<TProcessarMacrosInserirBaixa::Identification>
TProcessarMacrosInserirBaixa::Identificar(const std::string& serial) {
  std::unique_ptr<fb::DataSet> query;
  SetParametrosConsulta(query, *transaction_, kSqlIdentification);
  query->ParamByName("NUMERO_SERIE").SetString(serial);
  query->Open();
  std::optional<Identification> found;
  if (!query->Eof()) {
    Identification id;
    id.codigo_macro = IntegerOrZero(query->FieldByName("CODIGOMACRO"));
    // Null is kept apart from 0 on purpose: the packet check receives this value as an optional,
    // so "no number stored yet" does not look like a stored 0.
    auto number = query->FieldByName("ULTIMO_PACOTE_MACRO");
    if (!number.IsNull()) id.ultimo_pacote_macro = number.AsInteger();
    found = id;
  }
  query->Close();
  return found;
}

// Handles one packet from lookup to collector events. The packet number decides between storing
// the functions and requesting a new download. Exceptions are left to Processar, which rolls back,
// marks the vehicle and clears notifications_; a different caller would have to do the same.
void TProcessarMacrosInserirBaixa::ProcessarPacote(const TBaixaMacros& packet, std::string& step) {
  const std::string& serial = packet.NumeroSerie;
  const std::string prefix = fmt::format("TProcessarMacrosInserirBaixa.Processar.[{}].", serial);
  const auto& functions = packet.Macros.Get();
  AbrirTransacao(*transaction_);
  LogDebug(
      "InserirBaixaMacros.Processar >> NSerie : {} Macros.Count : {} DataHora_ini (Hora "
      "atual) : {}",
      serial, functions.Count(), Clock().Now().time_since_epoch().count());
  step = "BuscarVeiculo: " + serial;
  auto found = TProcessarMacros::BuscarVeiculo(serial);
  if (!found) {
    Log().AdicionarFmt(false, TLogLevel::stWarning, "{}Veículo não encontrado", prefix);
    return;
  }
  // A working copy. ProcessarFuncao and RequestDownload change it by reference, and other packets
  // see those changes once UpdateCache has written them back.
  MacroVehicle vehicle = std::move(*found);
  LogDebug("{}Veiculo Encontrado", prefix);
  {
    // The report is applied once and erased even when the version is unchanged. It must come
    // before the packet check, which depends on the keyboard firmware. The block ends before
    // UpdateCache, so the firmware mutex is not held while the cache is written.
    std::lock_guard lock(firmware_mutex_);
    if (auto reported = firmware_.find(serial); reported != firmware_.end()) {
      step = "Atualizar Info de Firmware de teclado";
      if (vehicle.Versao_FW_KEY != reported->second) vehicle.Versao_FW_KEY = reported->second;
      firmware_.erase(reported);
    }
  }
  UpdateCache(vehicle);
  exported_ = false;
  // Drops what an earlier packet left incomplete, so the values of two units cannot be combined
  // into one sector. ProcessarFuncao does not clear this state, so the functions of one packet
  // share it.
  customer_fields_.Clear();
  LogDebug("{}MACROS INICIO INSERÇÃO [{}, {}]", prefix, vehicle.CodigoVeiculo,
           vehicle.CodigoDispositivo);

  step = "Identificação";
  bool ok = false;
  const bool replicated = Replicated(serial);
  const auto identification = Identificar(serial);
  // Without a macro in force ok stays false, so the unit goes down the same path as a refused
  // packet and gets a download request.
  if (!identification) {
    Log().AdicionarFmt(false, TLogLevel::stWarning, "{}Macros não identificada", prefix);
  } else {
    // The number of the first function stands for the whole packet; the numbers of the later
    // functions are not compared here. An empty packet counts as number 0.
    const int32_t first = functions.Count() > 0 ? functions[0].Pacote_Inf : 0;
    LogDebug("{}Validando Pacotes Banco ({}) x Pacote ({}) - TipoBaixa = {}", prefix,
             vehicle.IDPacote, first, packet.TipoBaixa ? "True" : "False");
    DownloadPacketCheck check;
    check.replicated = replicated;
    check.tipo_baixa = packet.TipoBaixa;
    check.versao_fw_key = vehicle.Versao_FW_KEY;
    check.database_number = identification->ultimo_pacote_macro;
    check.cached = vehicle.IDPacote;
    check.first = first;
    // Writes the comparisons to the main log and decides nothing; the decision is made by
    // DownloadPacketAccepted. A stored 7 with packet 8 logs "Pacote - Banco = 1" as True. A null
    // database number is shown as 0, so packet 1 logs that line as True as well, together with
    // "Banco nulo".
    if (!replicated && !packet.TipoBaixa && KeyboardFirmwareNumber(vehicle.Versao_FW_KEY) >= 34 &&
        Environment().main_log != nullptr) {
      const int32_t db = identification->ultimo_pacote_macro.value_or(0);
      const bool db_null = !identification->ultimo_pacote_macro;
      auto& main = *Environment().main_log;
      const auto tf = [](bool b) { return b ? "True" : "False"; };
      main.AdicionarFmt(false, TLogLevel::stDebug, "F35 - serie : {}", serial);
      main.AdicionarFmt(false, TLogLevel::stDebug, " serie : {} Banco = Pacote : {}", serial,
                        tf(db == first));
      main.AdicionarFmt(false, TLogLevel::stDebug, " serie : {} Banco = 255 e Pacote = 1 : {}",
                        serial, tf(db == 255 && first == 1));
      main.AdicionarFmt(false, TLogLevel::stDebug, " serie : {} Pacote - Banco = 1 : {}", serial,
                        tf(first - db == 1));
      main.AdicionarFmt(false, TLogLevel::stDebug, " serie : {} Banco nulo : {}", serial,
                        tf(db_null));
      main.AdicionarFmt(false, TLogLevel::stDebug, " serie : {} Pacote = 0 : {}", serial,
                        tf(first == 0));
      main.AdicionarFmt(false, TLogLevel::stDebug, " serie : {} TipoBaixa : {}", serial,
                        tf(packet.TipoBaixa));
    }
    ok = DownloadPacketAccepted(check);
  }
  LogDebug("{}[Resultado = {}] OR [Replicado = {}]", prefix, ok ? "True" : "False",
           replicated ? "True" : "False");
  if (ok) {
    // Functions are stored in the order received, which matters because each one moves the last
    // download time that the next is tested against. The optional identification can be read here
    // because ok becomes true only in the branch where it has a value.
    for (int i = 0; i < functions.Count(); ++i) {
      step = fmt::format("ProcessarMacro {} de {}", i, functions.Count());
      ProcessarFuncao(packet, functions[i], identification->codigo_macro, vehicle, i,
                      functions.Count());
    }
  } else {
    step = "Adicionando Comando Baixa Macro";
    RequestDownload(packet, vehicle);
  }

  step = "Enviar macros para servidor de processos";
  // Closes what is still open, which on the refused path includes the transaction begun for the
  // lookup. The collector is called after it, and Processar empties the list once this method has
  // returned.
  if (transaction_->InTransaction()) transaction_->Commit();
  LogDebug("{} :::> Connection.Commit [01]", serial);
  if (notifications_.Count() > 0 && macro_services_.collector)
    macro_services_.collector(notifications_);
  LogDebug("{} :::> Limpar ListaNotificação", serial);
}

// Asks the unit to send its macros again, giving the time of the last stored function as the
// starting point. No function of the refused packet is written.
void TProcessarMacrosInserirBaixa::RequestDownload(const TBaixaMacros& packet,
                                                   MacroVehicle& vehicle) {
  LogDebug("Adicionando Comando Baixa Macro");
  LogDebug("Adicionando Comando Baixa Macro - NumeroSerie = {}", packet.NumeroSerie);
  TEnvioComandos command = VehicleCommand(vehicle, "00", "MC1", "Baixa Macros - Falta Pacote");
  command.IdentificadorTecnologia = packet.Tecnologia;
  command.IdentificadorDispositivo = packet.IdentificadorDispositivo;
  command.NumeroSerie = packet.NumeroSerie;
  command.Ultima_DataHora = vehicle.DataHoraBaixaHistorico;
  command.UltimoSerial = 0;
  SendCommand(command);
  // Marked after SendCommand has returned. The change is made to the caller's vehicle and to the
  // cache; the number in DISPOSITIVOS_INFO_MACROS is not updated here.
  vehicle.IDPacote = kFailedPacket;
  UpdateCache(vehicle);
}

// --- One function --------------------------------------------------------------------------------

std::vector<TProcessarMacrosInserirBaixa::ParameterRow> TProcessarMacrosInserirBaixa::LerParametros(
    int32_t codigo_macro, int32_t codigo_funcao, std::optional<int32_t> valor_valido) {
  // Reads the parameters of a function by position. Without valor_valido these are the parameters
  // of the function itself; with one, those that belong beneath that valid value. Callers pair row
  // r with field r, so the order of the result is part of the contract.
  std::unique_ptr<fb::DataSet> query;
  // Two forms of the text are needed because "= NULL" matches no row in SQL. The parameter
  // CODIGOVALORVALIDO exists only in the first form, which is why it is bound under the same
  // condition below.
  SetParametrosConsulta(query, *transaction_,
                        std::string(kSqlParameters) +
                            (valor_valido ? "MP.CODIGOVALORVALIDO = :CODIGOVALORVALIDO"
                                          : "MP.CODIGOVALORVALIDO IS NULL") +
                            " ORDER BY MP.POSICAO");
  query->ParamByName("CODIGOMACRO").SetInteger(codigo_macro);
  query->ParamByName("CODIGOFUNCAO").SetInteger(codigo_funcao);
  if (valor_valido) query->ParamByName("CODIGOVALORVALIDO").SetInteger(*valor_valido);
  query->Open();
  std::vector<ParameterRow> rows;
  for (; !query->Eof(); query->Next()) {
    ParameterRow row;
    row.codigo = IntegerOrZero(query->FieldByName("CODIGO"));
    row.descricao = TextOrEmpty(query->FieldByName("DESCRICAO"));
    row.tabela = TextOrEmpty(query->FieldByName("TABELA"));
    row.campo_tabela = TextOrEmpty(query->FieldByName("CAMPOTABELA"));
    row.campo_chave = TextOrEmpty(query->FieldByName("CAMPO_CHAVE")) == "T";
    row.tipo = TextOrEmpty(query->FieldByName("TIPO"));
    row.chave_estrangeira = TextOrEmpty(query->FieldByName("CHAVE_ESTRANGEIRA"));
    row.exporta = TextOrEmpty(query->FieldByName("ENVIAR_ESTATISTICODATASUL")) == "T";
    row.empresa = TextOrEmpty(query->FieldByName("DESCRICAO_EMPRESA"));
    rows.push_back(std::move(row));
  }
  query->Close();
  return rows;
}

// Stores one function in its own transaction, saves the packet number in a second one and then
// informs the peers. A function that is too old skips the inserts but still runs the part after
// them. An exception before the first commit loses this function alone, along with its pending
// events.
void TProcessarMacrosInserirBaixa::ProcessarFuncao(const TBaixaMacros& packet,
                                                   const TMacros_Funcoes& function,
                                                   int32_t codigo_macro, MacroVehicle& vehicle,
                                                   int index, int count) {
  const std::string prefix =
      fmt::format("TProcessarMacrosInserirBaixa.Processar.[{}].", packet.NumeroSerie);
  LogDebug("{}ProcessarMacro {} de {} - Data_Hora = {}", prefix, index, count,
           function.Data_Hora.Value());
  // An earlier function that ended in an exception may have left entries here for rows that were
  // rolled back; they must not be reported with this one.
  sectors_.clear();
  statuses_.clear();
  // Kept apart from notifications_ until the end of the method. If this function throws, its
  // events vanish with its rows, and Processar sends those of the functions stored before it.
  MacroServices::ListaNotificacaoColetor function_notifications;
  // Compared in whole seconds, and an equal time counts as old. With 10:00:05 as the last time, a
  // function at 10:00:05.4 is skipped and one at 10:00:06 is stored, unless the service setting
  // allows earlier dates. This also filters a function that is sent twice.
  const bool too_old = Seconds(function.Data_Hora) <= Seconds(vehicle.DataHoraBaixaHistorico);
  if (too_old && !download_services_.processa_macros_data_anterior) {
    LogDebug("{}Macro não executada", prefix);
  } else {
    LogDebug("{}Executando macro", prefix);
    LogDebug("{}ListaInterna[k].Macros[i].ID_Funcao = {}", prefix, function.ID_Funcao);
    FunctionContext context;
    context.packet = &packet;
    context.function = &function;
    context.codigo_macro = codigo_macro;
    context.pk = Trim(function.PK);
    {
      std::unique_ptr<fb::DataSet> query;
      SetParametrosConsulta(query, *transaction_, kSqlFunctions);
      query->ParamByName("CODIGOOPERACOESMACROS").SetInteger(codigo_macro);
      query->Open();
      bool first = true;
      for (; !query->Eof(); query->Next()) {
        auto position = query->FieldByName("POSICAO");
        // An ID_Funcao of 0 stands for the row with a null position; other values must equal the
        // position.
        const bool match = function.ID_Funcao == 0
                               ? position.IsNull()
                               : !position.IsNull() && position.AsInteger() == function.ID_Funcao;
        // The first row serves as fallback. With positions 1, 2 and 3, ID 2 takes the code of row
        // 1, replaces it with that of row 2 and stops; ID 9 matches nothing and keeps the code of
        // row 1. Without rows, codigo_funcao keeps its initial value.
        if (first || match) context.codigo_funcao = IntegerOrZero(query->FieldByName("CODIGO"));
        first = false;
        if (match) break;
      }
      query->Close();
    }
    {
      std::unique_ptr<fb::DataSet> key;
      // RDB$DATABASE has exactly one row, so one number is drawn. Generators work outside
      // transactions: a rollback leaves a gap in the numbering but does not hand out the same key
      // again.
      SetParametrosConsulta(key, *transaction_,
                            "SELECT GEN_ID(GEN_MCR_FUNCOES, 1) AS CODIGO FROM RDB$DATABASE");
      key->Open();
      context.key = key->FieldByName("CODIGO").AsInt64();
      key->Close();
    }
    AbrirTransacao(*transaction_);
    LogDebug("{}CmdMacro Schema.NewCommand Chave={}", prefix, context.key);
    std::unique_ptr<fb::Query> insert;
    SetParametrosConsulta(insert, *transaction_, kSqlInsertFunction);
    insert->ParamByName("CODIGO").SetInt64(context.key);
    insert->ParamByName("CODIGOVEICULO").SetInteger(vehicle.CodigoVeiculo);
    insert->ParamByName("CODIGODISPOSITIVO").SetInteger(vehicle.CodigoDispositivo);
    insert->ParamByName("CODIGOMACROFUNCOES").SetInteger(context.codigo_funcao);
    insert->ParamByName("DATAHORA").SetDateTime(function.Data_Hora);
    insert->ParamByName("LONGITUDE").SetInteger(function.Longitude);
    insert->ParamByName("LATITUDE").SetInteger(function.Latitude);
    insert->ParamByName("ODOMETRO").SetInteger(function.Hodometro_Acumulado);
    // NumberOf throws on text that is not a number. That happens before ExecQuery, so no row of
    // this function has been written; Processar then discards the rest of the packet. The tree
    // version below is also cut to an integer, so "3,7" is stored as 3.
    insert->ParamByName("HORIMETRO").SetDouble(NumberOf(function.Horimetro, "Horimetro"));
    insert->ParamByName("VERSAO_ARVORE")
        .SetInteger(static_cast<int32_t>(NumberOf(function.Versao_Arvore, "Versao_Arvore")));
    insert->ParamByName("CHAVE_ESTRANGEIRA").SetString(context.pk);
    context.vehicle = vehicle;

    const std::vector<ParameterRow> rows = LerParametros(codigo_macro, context.codigo_funcao, {});
    LogDebug("{}CmdMacro ExecQuery={}", prefix, context.key);
    // The function row goes in first, because the export and column rows written below carry its
    // key.
    insert->ExecQuery();
    const auto& fields = function.Lista_Campos.Get();
    const std::size_t field_count = static_cast<std::size_t>(fields.Count());
    LogDebug("{}qryCampos={} - Processando {} campos da macro", prefix, rows.size(), field_count);
    if (rows.size() != field_count)
      Log().AdicionarFmt(false, TLogLevel::stWarning,
                         "{}Função {} com {} campos e {} parâmetros: só os pares são gravados",
                         prefix, context.codigo_funcao, field_count, rows.size());
    std::vector<std::string> tables;
    for (const ParameterRow& row : rows) tables.push_back(row.tabela);
    // Each index in a group is used on both rows and fields, so it must lie below both counts;
    // field_count is passed for that reason. With five parameters and three fields, the last two
    // parameters have no value to store.
    const std::vector<ColumnGroup> groups = GroupColumns(tables, field_count);
    auto group = groups.begin();
    for (std::size_t j = 0; j < field_count; ++j) {
      LogDebug("{}Processando {} de {}", prefix, j, field_count);
      // The iterator only moves forward, so the groups must come in ascending position. With
      // positions 1, 1 and 3, field 1 writes two groups, field 2 none and field 3 one.
      for (; group != groups.end() && group->position == j; ++group) {
        LogDebug("{}Campo Inserindo para {}", prefix, group->table);
        std::vector<Column> columns;
        for (std::size_t r : group->rows) {
          const ParameterRow& row = rows[r];
          const TMacros_Campos& field = fields[static_cast<int>(r)];
          // Collecting and exporting come before the insert and do not depend on it: InserirCampos
          // logs its own failures, and the values gathered here are kept even then.
          customer_fields_.Collect(row.descricao, field.Valor, context.pk);
          ExportarColuna(context, row, ExportText(row.tipo, field.Valor));
          columns.push_back({&row, &field});
        }
        LogDebug("{}Criando Notificação", prefix);
        TNotificacaoColetor notification;
        notification.CodigoVeiculo = vehicle.CodigoVeiculo;
        notification.CodigoDispositivo = vehicle.CodigoDispositivo;
        notification.DataHora = function.Data_Hora;
        notification.Latitude = function.Latitude;
        notification.Longitude = function.Longitude;
        notification.CodigoFuncao = context.codigo_funcao;
        LogDebug("{}InserirCampos - Está apenas na ListaStringBD", prefix);
        InserirCampos(context, group->table, columns, notification);
        // One event per group, however many columns it has. InserirCampos overwrites the same
        // notification column by column, so the event carries what the last column, or a nested
        // field beneath it, left there.
        function_notifications.Add() = notification;
      }
      LogDebug("{}Inicializar Setores Específicos", prefix);
      // Asked after the groups of this field, because Collect above or SetSectorCode inside
      // ProcurarValorValido may just have supplied the last missing value of a sector.
      for (const CustomerSector& sector : customer_fields_.TakeComplete())
        IniciarSetorCliente(context, sector);
      LogDebug("{}Atualizar lista de memória com última informação", prefix);
      // Changes the caller's vehicle, so the next function of the packet is tested against this
      // time. Being inside the field loop, it does not run for a function without fields.
      vehicle.IDPacote = function.Pacote_Inf;
      vehicle.DataHoraBaixaHistorico = function.Data_Hora;
    }
  }

  LogDebug("{}Finalizando Resultado (Commit)", prefix);
  if (transaction_->InTransaction()) transaction_->Commit();
  // Written after the commit, so the cache does not announce a download time whose rows could
  // still be rolled back.
  UpdateCache(vehicle);
  AbrirTransacao(*transaction_);
  std::unique_ptr<fb::Query> update;
  SetParametrosConsulta(update, *transaction_,
                        "UPDATE DISPOSITIVOS_INFO_MACROS SET ULTIMO_PACOTE_MACRO = :PACOTE"
                        " WHERE CODIGODISPOSITIVO = :CODIGODISPOSITIVO");
  // The number is saved in a new transaction, so a failure here leaves the function itself stored.
  // After a skipped function this writes the number that the vehicle already had.
  update->ParamByName("PACOTE").SetInteger(vehicle.IDPacote);
  update->ParamByName("CODIGODISPOSITIVO").SetInteger(vehicle.CodigoDispositivo);
  update->ExecQuery();
  if (packet.TipoBaixa) {
    // For this kind of download the number ends at 0: a function with number 12 writes 12 just
    // above, and ZerarIdPacoteMacro then sets 0 and commits. The cached vehicle is read again
    // afterwards, because the local copy still holds 12 and the next UpdateCache would put it
    // back.
    ZerarIdPacoteMacro(packet.NumeroSerie);
    if (auto zeroed = TProcessarMacros::BuscarVeiculo(packet.NumeroSerie))
      vehicle.IDPacote = zeroed->IDPacote;
  }
  if (transaction_->InTransaction()) transaction_->Commit();
  if (exported_) {
    LogDebug("{}EnviarDatasul", prefix);
    exported_ = false;
  }
  // Peers hear of the function once it is committed.
  for (const TSetor& sector : sectors_) {
    // A callback that is not set and one that returns false end the same way, with a warning.
    // There is no retry, but the sector row in SETORES_BUFFER is already committed.
    if (!macro_services_.sector || !macro_services_.sector(sector))
      Log().AdicionarFmt(false, TLogLevel::stWarning,
                         "{}Setor {} do veículo {} não enviado: envio para DBClient parado", prefix,
                         sector.Controle, vehicle.CodigoVeiculo);
  }
  // Status changes go out after the sector starts of the same function.
  for (const SectorReport& report : statuses_) InformarStatusSetor(report);
  sectors_.clear();
  statuses_.clear();
  // Joined to the list of the packet only at this point, which lets Processar send the whole list
  // after a later function fails.
  for (int i = 0; i < function_notifications.Count(); ++i)
    notifications_.Add() = function_notifications[i];
}

// Writes one export row if the operation is flagged for export and the parameter has a foreign
// key; otherwise it does nothing. It does not catch exceptions: called from ProcessarFuncao a
// failure discards the packet, while called from ProcurarValorValido it is logged there.
void TProcessarMacrosInserirBaixa::ExportarColuna(const FunctionContext& context,
                                                  const ParameterRow& row,
                                                  const std::string& text) {
  if (!row.exporta || Trim(row.chave_estrangeira).empty()) return;
  LogDebug("CmdExportaDatasul Chave={}", context.key);
  std::unique_ptr<fb::Query> insert;
  SetParametrosConsulta(
      insert, *transaction_,
      "INSERT INTO EXPORTA_MACROS_DATASUL (CODIGOFUNCAO, CHAVE_ESTRANGEIRA, VALOR)"
      " VALUES (:CODIGOFUNCAO, :CHAVE_ESTRANGEIRA, :VALOR)");
  insert->ParamByName("CODIGOFUNCAO").SetInt64(context.key);
  insert->ParamByName("CHAVE_ESTRANGEIRA").SetString(row.chave_estrangeira);
  insert->ParamByName("VALOR").SetString(text);
  insert->ExecQuery();
  exported_ = true;
}

// Returns the map of all tables looked up in this round, after making sure that this one has been
// asked for. Names are trimmed and put in upper case, as the catalogue keeps unquoted names, so "
// clientes " and "CLIENTES" share one entry.
const TableColumns& TProcessarMacrosInserirBaixa::KnownColumns(const std::string& table) {
  const std::string name = Upper(Trim(table));
  // The insert succeeds once per name, so a table that does not exist is queried once too and not
  // again for each group that names it.
  if (looked_up_tables_.insert(name).second) {
    std::unique_ptr<fb::DataSet> query;
    SetParametrosConsulta(query, *transaction_, kSqlCatalogue);
    query->ParamByName("TABELA").SetString(name);
    query->Open();
    std::set<std::string> columns;
    for (; !query->Eof(); query->Next()) columns.insert(Trim(query->Fields(0).AsString()));
    query->Close();
    // An unknown table gets no entry at all, so a missing key in the map means that the database
    // has no such table.
    if (!columns.empty()) known_columns_[name] = std::move(columns);
  }
  return known_columns_;
}

// Writes one group of fields as a row of the configured table, then starts sectors and looks for
// valid values column by column. A failure is logged and goes no further: the function row and the
// other groups can still be committed.
void TProcessarMacrosInserirBaixa::InserirCampos(const FunctionContext& context,
                                                 const std::string& table,
                                                 const std::vector<Column>& columns,
                                                 TNotificacaoColetor& notification) {
  std::string step = "Montar";
  try {
    std::vector<std::string> names;
    for (const Column& column : columns) names.push_back(column.row->campo_tabela);
    std::string unknown;
    // Table and column names come from configuration and cannot be bound as parameters, so they
    // are checked against the catalogue before they enter the SQL text. Without a match no
    // statement is built, and unknown names what was not found.
    const auto sql = CustomerInsertSql(KnownColumns(table), table, names, unknown);
    if (!sql)
      throw std::runtime_error(
          fmt::format("tabela ou coluna que o banco não tem: [{}]; linha da função {} não "
                      "gravada",
                      unknown, context.key));
    step = "Inserir " + table;
    std::unique_ptr<fb::Query> insert;
    SetParametrosConsulta(insert, *transaction_, *sql);
    for (std::size_t i = 0; i < columns.size(); ++i) {
      // The parameters are called P0, P1 and so on, in the order of names. A group of three
      // columns binds P0 to P2, and CODIGOFUNCAO is bound separately after the loop.
      fb::Param& param = insert->ParamByName(fmt::format("P{}", i));
      // The parameter type of the configuration decides between integer, decimal and text. A value
      // that is none of the three is stored as null.
      const ColumnValue value = ColumnValueOf(columns[i].row->tipo, columns[i].field->Valor);
      if (auto* number = std::get_if<int64_t>(&value))
        param.SetInt64(*number);
      else if (auto* decimal = std::get_if<double>(&value))
        param.SetDouble(*decimal);
      else if (auto* text = std::get_if<std::string>(&value))
        param.SetString(*text);
      else
        param.SetNull();
    }
    insert->ParamByName("CODIGOFUNCAO").SetInt64(context.key);
    insert->ExecQuery();
    for (const Column& column : columns) {
      const ParameterRow& row = *column.row;
      // A key column starts a sector whose control is the text of the field. Two companies are
      // exempt from this general rule.
      if (row.campo_chave && row.empresa != "ORVEN" && row.empresa != "DURAVO") {
        step = "Iniciar Setor (Campo Chave)=" + column.field->Valor;
        IniciarSetor(context, column.field->Valor);
      }
      notification.CodigoCampo = row.codigo;
      // Reset for each column, so the valid value found for the previous one is not carried over.
      // ProcurarValorValido replaces it when it finds a match.
      notification.CodigoValorValido = 0;
      notification.Valor = ExportText(row.tipo, column.field->Valor);
      step = "ProcurarValorValido";
      // Comes after the insert of this row and may call InserirCampos again for the fields nested
      // under this one. The recursion ends where a value has no valid value or no nested groups
      // remain.
      ProcurarValorValido(context, row, *column.field, notification);
    }
  } catch (const std::exception& e) {
    LogFailure(e, "InserirCampos." + step);
  }
}

// Looks up a field's text among the valid values of its parameter. A match stores the fields
// nested beneath it and may queue a sector status; no match is a normal outcome. Exceptions are
// logged here, so the remaining columns of the caller go on.
void TProcessarMacrosInserirBaixa::ProcurarValorValido(const FunctionContext& context,
                                                       const ParameterRow& row,
                                                       const TMacros_Campos& field,
                                                       TNotificacaoColetor& notification) {
  std::string step = "qryValorValido";
  try {
    LogDebug("ProcurarValorValido.qryValorValido - {} - {} - {}", context.codigo_macro, row.codigo,
             field.Valor);
    std::optional<int32_t> valid;
    {
      std::unique_ptr<fb::DataSet> query;
      SetParametrosConsulta(query, *transaction_,
                            "SELECT CODIGO FROM OPERACOESMACROS_VLRVALIDO WHERE APAGADO = 'F'"
                            " AND CODIGOMACRO = :CODIGOMACRO AND CODIGOMACROSPARAMETROS = :PC"
                            " AND VALOR = :VALOR ORDER BY POSICAO");
      query->ParamByName("CODIGOMACRO").SetInteger(context.codigo_macro);
      query->ParamByName("PC").SetInteger(row.codigo);
      query->ParamByName("VALOR").SetString(field.Valor);
      query->Open();
      // If the same value is registered twice, the one with the lowest position is used.
      if (!query->Eof()) valid = query->FieldByName("CODIGO").AsInteger();
      query->Close();
    }
    if (!valid) return;
    notification.CodigoValorValido = *valid;

    step = "qrySubgrupos";
    // The nested parameters pair by index with the nested fields of this field, as at the top
    // level, and GroupColumns again receives the number of fields as its limit.
    const std::vector<ParameterRow> rows =
        LerParametros(context.codigo_macro, context.codigo_funcao, *valid);
    const auto& sub_fields = field.Lista_Campos.Get();
    std::vector<std::string> tables;
    for (const ParameterRow& sub : rows) tables.push_back(sub.tabela);
    for (const ColumnGroup& group :
         GroupColumns(tables, static_cast<std::size_t>(sub_fields.Count()))) {
      std::vector<Column> columns;
      for (std::size_t r : group.rows) {
        const TMacros_Campos& sub_field = sub_fields[static_cast<int>(r)];
        ExportarColuna(context, rows[r], ExportText(rows[r].tipo, sub_field.Valor));
        columns.push_back({&rows[r], &sub_field});
      }
      // The description is tested on the first row of the group alone, so a "CD SETOR" further
      // back in a group is not picked up. The code is handed over before the insert and is kept
      // even if that insert fails.
      const ParameterRow& first = rows[group.rows.front()];
      if (first.descricao == "CD SETOR") {
        const std::string& code = sub_fields[static_cast<int>(group.rows.front())].Valor;
        LogDebug("ProcurarValorValido.Achou CDSetor = {} - {}", first.descricao, code);
        customer_fields_.SetSectorCode(code);
      }
      // The nested fields take over the caller's notification. It is zeroed first, so that nothing
      // of the outer field remains if InserirCampos fails before reaching its columns.
      notification.CodigoCampo = 0;
      notification.CodigoValorValido = 0;
      notification.Valor = "0";
      step = "InserirCampos qrySubgrupos";
      InserirCampos(context, group.table, columns, notification);
    }

    step = "qryScripts";
    std::unique_ptr<fb::DataSet> scripts;
    SetParametrosConsulta(scripts, *transaction_,
                          "SELECT OMS.CODIGOMACROS_SCRIPTS, OMS.CODIGO_STATUS"
                          " FROM OPERACOESMACROS_SCRIPS OMS"
                          " LEFT JOIN MACROS_SCRIPTS MS ON OMS.CODIGO_STATUS = MS.CODIGO"
                          " WHERE OMS.CODIGOMACRO = :CODIGOMACRO"
                          " AND OMS.CODIGOMACROS_VALORVALIDO = :VALORVALIDO");
    scripts->ParamByName("CODIGOMACRO").SetInteger(context.codigo_macro);
    scripts->ParamByName("VALORVALIDO").SetInteger(*valid);
    scripts->Open();
    // The first row decides; further scripts for the same valid value are not read. Codes other
    // than 2 and 3 leave no report.
    if (!scripts->Eof()) {
      const int32_t script = IntegerOrZero(scripts->FieldByName("CODIGOMACROS_SCRIPTS"));
      LogDebug("ProcurarValorValido.qryScripts.Dataset - {}", script);
      if (script == 2 || script == 3) {
        SectorReport report;
        report.codigo_veiculo = context.vehicle.CodigoVeiculo;
        report.status = IntegerOrZero(scripts->FieldByName("CODIGO_STATUS"));
        report.identificador_veiculo = context.vehicle.Identificador_Veiculo;
        // The control is the key of the function, not the text of the field, unlike the reports
        // built by IniciarSetor.
        report.controle = context.pk;
        report.numero_serie = context.packet->NumeroSerie;
        report.data_hora = context.function->Data_Hora;
        report.latitude = context.function->Latitude;
        report.longitude = context.function->Longitude;
        // Queued and not sent, because the transaction is still open; ProcessarFuncao passes it to
        // InformarStatusSetor after the commit.
        statuses_.push_back(std::move(report));
      }
    }
    scripts->Close();
  } catch (const std::exception& e) {
    LogFailure(e, "ProcurarValorValido." + step);
  }
}

// Records the start of a sector for a key column and queues the message to the peers. A failure is
// logged here, so InserirCampos goes on with the notification and the remaining columns.
void TProcessarMacrosInserirBaixa::IniciarSetor(const FunctionContext& context,
                                                const std::string& controle) {
  LogDebug("IniciarSetor");
  try {
    std::unique_ptr<fb::Query> insert;
    SetParametrosConsulta(insert, *transaction_,
                          "INSERT INTO SETORES_BUFFER (CODIGO_VEICULO, CODIGO_STATUS,"
                          " IDENTIFICADOR_VEICULO, CONTROLE, DATAHORA, LATITUDE, LONGITUDE)"
                          " VALUES (:CODIGO_VEICULO, 2, :IDENTIFICADOR_VEICULO, :CONTROLE,"
                          " :DATAHORA, :LATITUDE, :LONGITUDE)");
    insert->ParamByName("CODIGO_VEICULO").SetInteger(context.vehicle.CodigoVeiculo);
    insert->ParamByName("IDENTIFICADOR_VEICULO").SetString(context.vehicle.Identificador_Veiculo);
    insert->ParamByName("CONTROLE").SetString(controle);
    insert->ParamByName("DATAHORA").SetDateTime(context.function->Data_Hora);
    insert->ParamByName("LATITUDE").SetInteger(context.function->Latitude);
    insert->ParamByName("LONGITUDE").SetInteger(context.function->Longitude);
    insert->ExecQuery();
    LogDebug("IniciarSetor.AlterarStatusSetor");
    SectorReport report;
    report.codigo_veiculo = context.vehicle.CodigoVeiculo;
    report.identificador_veiculo = context.vehicle.Identificador_Veiculo;
    // Must agree with the literal 2 in the INSERT, so that peers and database hold the same
    // status.
    report.status = 2;
    report.controle = controle;
    report.latitude = context.function->Latitude;
    report.longitude = context.function->Longitude;
    report.data_hora = context.function->Data_Hora;
    report.numero_serie = context.packet->NumeroSerie;
    // Reached only when the insert succeeded, so peers are not told of a sector that has no row.
    sectors_.push_back(SectorOf(report));
  } catch (const std::exception& e) {
    LogFailure(e, "TProcessarMacrosInserirBaixa.IniciarSetor");
  }
}

// Records a sector put together from collected customer fields, with SETOR and TIPO in place of
// the vehicle identifier. Unlike IniciarSetor it has no handler: a failed insert goes up to
// Processar, rolls back the function and discards the packet.
void TProcessarMacrosInserirBaixa::IniciarSetorCliente(const FunctionContext& context,
                                                       const CustomerSector& sector) {
  LogDebug("{}", sector.name);
  std::unique_ptr<fb::Query> insert;
  SetParametrosConsulta(insert, *transaction_,
                        "INSERT INTO SETORES_BUFFER (CODIGO_VEICULO, CODIGO_STATUS, CONTROLE,"
                        " SETOR, TIPO, DATAHORA, LATITUDE, LONGITUDE) VALUES (:CODIGO_VEICULO, 2,"
                        " :CONTROLE, :SETOR, :TIPO, :DATAHORA, :LATITUDE, :LONGITUDE)");
  insert->ParamByName("CODIGO_VEICULO").SetInteger(context.vehicle.CodigoVeiculo);
  insert->ParamByName("CONTROLE").SetString(sector.controle);
  insert->ParamByName("SETOR").SetString(sector.setor);
  insert->ParamByName("TIPO").SetString(sector.tipo);
  insert->ParamByName("DATAHORA").SetDateTime(context.function->Data_Hora);
  insert->ParamByName("LATITUDE").SetInteger(context.function->Latitude);
  insert->ParamByName("LONGITUDE").SetInteger(context.function->Longitude);
  insert->ExecQuery();
  LogDebug("{}.AlterarStatusSetor", sector.name);
  SectorReport report;
  report.codigo_veiculo = context.vehicle.CodigoVeiculo;
  report.status = 2;
  report.controle = sector.controle;
  report.descricao = sector.setor;
  report.tipo = sector.tipo;
  report.latitude = context.function->Latitude;
  report.longitude = context.function->Longitude;
  report.data_hora = context.function->Data_Hora;
  sectors_.push_back(SectorOf(report));
}

// Sets the packet number of a unit to 0 in the table and in the cache. It commits the shared
// transaction, and with it any pending work of the caller. Exceptions do not leave this method, so
// the caller has to read the cached vehicle again to learn the number now in force.
void TProcessarMacrosInserirBaixa::ZerarIdPacoteMacro(const std::string& serial) {
  LogDebug("ZerarIdPacoteMacro [{}]", serial);
  std::string step = "BuscarVeiculo";
  try {
    AbrirTransacao(*transaction_);
    auto vehicle = TProcessarMacros::BuscarVeiculo(serial);
    if (!vehicle) {
      LogDebug("Veiculo não encontrado: {}", serial);
    } else {
      step = "ZerarIdPacoteMacro.CmdZerarID";
      std::unique_ptr<fb::Query> update;
      SetParametrosConsulta(update, *transaction_,
                            "UPDATE DISPOSITIVOS_INFO_MACROS SET ULTIMO_PACOTE_MACRO = 0"
                            " WHERE CODIGODISPOSITIVO = :CODIGODISPOSITIVO");
      update->ParamByName("CODIGODISPOSITIVO").SetInteger(vehicle->CodigoDispositivo);
      update->ExecQuery();
      step = "Connection.Commit";
      // Committed before the cache is changed, so the cached number becomes 0 only once the table
      // holds it.
      transaction_->Commit();
      vehicle->IDPacote = 0;
      UpdateCache(*vehicle);
    }
    // Serves the path where the vehicle was not found and the transaction is still open; after the
    // commit above the condition keeps it from committing twice.
    if (transaction_->InTransaction()) transaction_->Commit();
  } catch (const std::exception& e) {
    if (Environment().main_log != nullptr)
      Environment().main_log->AdicionarFmt(false, TLogLevel::stError,
                                           "TProcessarMacrosInserirBaixa.ZerarIdPacoteMacro.{}: {}",
                                           step, e.what());
    // Table and cache may differ after a failure, so the cache is to be read again. The rollback
    // also undoes uncommitted work of the caller, such as the packet number that ProcessarFuncao
    // has just updated.
    reload_.Request();
    common::ReverterTransacao(transaction_.get());
    LogFailure(e, "ZerarIdPacoteMacro." + step);
  }
}

}  // namespace quorvel::devicedb
