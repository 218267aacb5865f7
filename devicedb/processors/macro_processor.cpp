/*
 * Takes in function readings from vehicle terminals, stores them with their fields and tells other
 * services about them. Incoming requests are only queued; Processar reloads the vehicle cache when
 * asked and then drains the queues one after another. A reading is judged against the cached
 * packet number and time, and one that is out of sequence is answered with a download command
 * instead of being stored. The cached record is advanced after the commit, and the notifications
 * collected on the way go out last. The base worker class supplies the cache write-back, the
 * reload and the status report that the concrete worker builds on.
 */
#include "devicedb/processors/macro_processor.h"
#include "devicedb/processors/processor_text.h"

#include <utility>

#include <fmt/format.h>

#include "common/db/funcoes_comuns_db.h"
#include "devicedb/processors/macro_script_runner.h"
#include "devicedb/processors/dynamic_table.h"

namespace quorvel::devicedb {

namespace {

using common::TLogLevel;
using contracts::Mobile_Intf::ListaMobile;
using contracts::Mobile_Intf::TMobile;
using contracts::Mobile_Intf::TMobileCampos;
using contracts::TipoGeoReferenciamento_Intf::TNotificacaoColetor;

// Serves both as the class name handed to the base worker and as the prefix of several log lines,
// so changing it changes both.
constexpr const char* kMacroData = "TProcessarMacrosInformarDados";

// One row per tracking unit with a terminal, with its keyboard serial and the calibration of its
// newest odometer row.
const char* const kSqlVehicles =
    "SELECT VD.CODIGOVEICULO, VD.CODIGODISPOSITIVO, D.NUMERO_SERIE, D.VERSAO_FW_KEY,"
    " V.IDENTIFICADOR, V.CODIGOEMPRESA, V.CODIGO_GRUPO_CG,"
    " DIM.ULTIMO_PACOTE_TR, DIM.DATAHORA_ULTIMO_PACOTE_TR, DIM.SESSAO_MACRO,"
    " DIM.SEQUENCIAL_MACRO, COALESCE(CRC_K.CRC, -1) AS CRC_TECLADO,"
    " COALESCE(CRC_M.CRC, -1) AS CRC_MOBILE, D.HODOMETROCALIBRADO,"
    " CAST(VCG.VALOR AS NUMERIC(15, 3)) / 256 AS FATORCALIBRAGEM,"
    " (SELECT FIRST 1 K.NUMERO_SERIE FROM VEICULOS_DISPOSITIVOS VK"
    "   JOIN DISPOSITIVOS K ON K.CODIGO = VK.CODIGODISPOSITIVO AND K.APAGADO = 'F'"
    "   JOIN TIPOS_DISPOSITIVOS TK ON TK.CODIGO = K.CODIGOTIPODISPOSITIVO"
    "    AND TK.IDENTIFICADOR = '10'"
    "   WHERE VK.CODIGOAVLS = D.CODIGO AND VK.REMOVIDO = 'F' ORDER BY VK.CODIGO) AS TECLADO,"
    " (SELECT FIRST 1 VH.HODOMETRO FROM VEICULOS_HODOMETRO VH"
    "   WHERE VH.CODIGOVEICULO = V.CODIGO ORDER BY VH.DATAHORA DESC) AS HODOMETRO,"
    " (SELECT FIRST 1 VH.PULSOS_ACUMULADOS FROM VEICULOS_HODOMETRO VH"
    "   WHERE VH.CODIGOVEICULO = V.CODIGO ORDER BY VH.DATAHORA DESC) AS PULSOS_ACUMULADOS"
    " FROM VEICULOS_DISPOSITIVOS VD"
    " JOIN VEICULOS V ON V.CODIGO = VD.CODIGOVEICULO AND V.APAGADO = 'F'"
    " JOIN DISPOSITIVOS D ON D.CODIGO = VD.CODIGODISPOSITIVO AND D.APAGADO = 'F'"
    " JOIN DISPOSITIVOS_INFO_MACROS DIM ON DIM.CODIGODISPOSITIVO = D.CODIGO"
    " JOIN TIPOS_DISPOSITIVOS TD ON TD.CODIGO = D.CODIGOTIPODISPOSITIVO AND TD.RASTREADOR = 'T'"
    " JOIN TECNOLOGIAS T ON T.CODIGO = TD.CODIGOTECNOLOGIA"
    " JOIN CG_GERAL CG ON CG.CODIGO = V.CODIGO_GRUPO_CG AND CG.APAGADO = 'F'"
    " JOIN TIPOS_DISPOSITIVOS_CG TCG ON TCG.CODIGOTIPO_DISPOSITIVO = D.CODIGOTIPODISPOSITIVO"
    "  AND TCG.IDENTIFICAO = '$51'"
    " LEFT JOIN VEICULOS_CG_CRC CRC_K ON CRC_K.CODIGO_VEICULO = V.CODIGO"
    "  AND CRC_K.DISPOSITIVO_IDENTIFICADOR = '10'"
    " LEFT JOIN VEICULOS_CG_CRC CRC_M ON CRC_M.CODIGO_VEICULO = V.CODIGO"
    "  AND CRC_M.DISPOSITIVO_IDENTIFICADOR = '11'"
    " LEFT JOIN VEICULOS_CG VCG ON VCG.CODIGO_VEICULO = V.CODIGO"
    "  AND VCG.CODIGO_CG_DISPOSITIVO = TCG.CODIGO AND VCG.ATIVO = 'T'"
    " WHERE VD.REMOVIDO = 'F' ORDER BY D.NUMERO_SERIE";

// Keyed by the serial of the tracking unit, not of the mobile itself. A mobile whose link names no
// tracking unit gives no row. The order by the mobile's own serial matters to LerMobilesMacros,
// which keeps the first row of a repeated SERIAL_AVL.
const char* const kSqlMobiles =
    "SELECT AVLS.NUMERO_SERIE AS SERIAL_AVL, D.CODIGO FROM DISPOSITIVOS D"
    " JOIN TIPOS_DISPOSITIVOS TD ON TD.CODIGO = D.CODIGOTIPODISPOSITIVO AND TD.IDENTIFICADOR = '11'"
    " JOIN VEICULOS_DISPOSITIVOS VD ON VD.CODIGODISPOSITIVO = D.CODIGO AND VD.REMOVIDO = 'F'"
    " JOIN DISPOSITIVOS AVLS ON AVLS.CODIGO = VD.CODIGOAVLS"
    " WHERE D.APAGADO = 'F' ORDER BY D.NUMERO_SERIE";

// Statuses whose live flag is of type INI or FIM. A status without such a flag gives no row, and a
// macro or valid value with that status then leaves the identifier letter as it was.
const char* const kSqlIdentifiers =
    "SELECT OSS.CODIGO, FLT.IDENTIFICADOR FROM OPERACOES_STATUS_SETORES OSS"
    " JOIN FLAGS_STATUS FS ON FS.CODIGO_STATUS = OSS.CODIGO AND FS.APAGADO = 'F'"
    " JOIN FLAGS_TECNOLOGIA FT ON FT.CODIGO = FS.CODIGO_FLAG AND FT.APAGADO = 'F'"
    " JOIN FLAGS_TIPOS FLT ON FLT.CODIGO = FT.TIPO AND FLT.APAGADO = 'F'"
    "  AND FLT.IDENTIFICADOR IN ('INI', 'FIM')";

// The NOTIFICAR_STATUS test sits in the join and not in the WHERE clause: a function whose status
// is not to be notified must still be found, with a null STATUS that is read as 0. Moved to the
// WHERE clause, the test would make such functions look unknown and their macros would not be
// stored.
const char* const kSqlFunction =
    "SELECT MA.CODIGO, OSS.CODIGO AS STATUS, MC.SCRIPT_SQL FROM MACROS M"
    " JOIN MACROS_ARVORE MA ON MA.CODIGO_MACRO = M.CODIGO AND MA.APAGADO = 'F'"
    " LEFT JOIN OPERACOES_STATUS_SETORES OSS ON OSS.CODIGO = MA.STATUS"
    "  AND OSS.NOTIFICAR_STATUS = 'T'"
    " LEFT JOIN MACROS_CONSULTA MC ON MC.CODIGO_MACRO_ARVORE = MA.CODIGO"
    " WHERE M.VERSAO = :VERSAO AND M.CRC = :CRC AND MA.POSICAO = :POSICAO AND MA.TIPO = 'F'";

// The data type comes through left joins, so a field with no column definition is still found and
// gets an empty TIPO_DADO. StoreFields then neither trims its value nor treats it as a number by
// name.
const char* const kSqlField =
    "SELECT MA.CODIGO AS CODIGO_CAMPO, TVCT.DESCRICAO AS TIPO_DADO, MA.STATUS FROM MACROS M"
    " JOIN MACROS_ARVORE MA ON MA.CODIGO_MACRO = M.CODIGO"
    " LEFT JOIN OPERACOES_STATUS_SETORES OSS ON OSS.CODIGO = MA.STATUS"
    "  AND OSS.NOTIFICAR_STATUS = 'T'"
    " LEFT JOIN TAB_VERT_CAMPOS TVC ON TVC.CODIGO = MA.CAMPO_TABELA"
    " LEFT JOIN TAB_VERT_CAMPOS_TIPOS TVCT ON TVCT.CODIGO = TVC.CODIGO_CAMPO_TIPO"
    " WHERE M.VERSAO = :VERSAO AND M.CRC = :CRC AND MA.POSICAO = :POSICAO AND MA.TIPO = 'C'"
    " AND MA.APAGADO = 'F'";

// VALOR must match exactly, so the value has to be in its final form before this runs: trimmed for
// numeric fields and already replaced by the entry's return value for dynamic-table fields.
const char* const kSqlValidValue =
    "SELECT MA.CODIGO, MA.STATUS FROM MACROS M"
    " JOIN MACROS_ARVORE MA ON MA.CODIGO_MACRO = M.CODIGO"
    " LEFT JOIN TABELAS_CAD_CAMPOS TCC ON TCC.CODIGO = MA.CAMPO_TABELA AND TCC.APAGADO = 'F'"
    " LEFT JOIN OPERACOES_STATUS_SETORES OSS ON OSS.CODIGO = MA.STATUS"
    "  AND OSS.NOTIFICAR_STATUS = 'T'"
    " WHERE M.VERSAO = :VERSAO AND M.CRC = :CRC AND MA.POSICAO = :POSICAO AND MA.VALOR = :VALOR"
    " AND MA.TIPO = 'V' AND MA.APAGADO = 'F'";

// ORIGEM is the one column with a fixed value; the others are parameters that StoreMacro binds one
// by one. A column added here needs its bind there as well.
const char* const kSqlInsertMacro =
    "INSERT INTO TABELAS_REPOSITORIO (CODIGO, CODIGOVEICULO, CODIGODISPOSITIVO,"
    " CODIGODISPOSITIVO_MOBILE, DATAHORA, DATAHORA_GMT, LATITUDE, LONGITUDE, HODOMETRO,"
    " HODOMETRO_SOBRA, HODOMETRO_BK, HORIMETRO, CODIGO_CABECALHO, VERSAO_ARVORE, CRC, ID_FUNCAO,"
    " ID_PACOTE, CODIGO_MACROS_ARVORE, SENHA, SESSAO, ORIGEM, CODIGO_CLIENTE, CONSUMO_ABSOLUTO,"
    " SEQUENCIAL) VALUES (:CODIGO, :CODIGOVEICULO, :CODIGODISPOSITIVO,"
    " :CODIGODISPOSITIVO_MOBILE, :DATAHORA, :DATAHORA_GMT, :LATITUDE, :LONGITUDE, :HODOMETRO,"
    " :HODOMETRO_SOBRA, :HODOMETRO_BK, :HORIMETRO, :CODIGO_CABECALHO, :VERSAO_ARVORE, :CRC,"
    " :ID_FUNCAO, :ID_PACOTE, :CODIGO_MACROS_ARVORE, :SENHA, :SESSAO, 'E', :CODIGO_CLIENTE,"
    " :CONSUMO_ABSOLUTO, :SEQUENCIAL)";

// The value has three columns, one per kind. StoreFields binds all three for each field, with null
// for a kind that does not apply.
const char* const kSqlInsertField =
    "INSERT INTO TABELAS_REPOSITORIO_CAMPOS (CODIGO_TABELAS_REPOSITORIO, CODIGO_MACROS_ARVORE,"
    " CODIGO_MACROS_VALORVALIDO, VALOR_STRING, VALOR_INTEIRO, VALOR_FLOAT, STATUS) VALUES"
    " (:CODIGO_TABELAS_REPOSITORIO, :CODIGO_MACROS_ARVORE, :CODIGO_MACROS_VALORVALIDO,"
    " :VALOR_STRING, :VALOR_INTEIRO, :VALOR_FLOAT, :STATUS)";

// A field is a dynamic-table field when the tree gives it a table definition.
const char* const kSqlDynamicField =
    "SELECT FIRST 1 MA.CODIGO FROM MACROS M"
    " JOIN MACROS_ARVORE MA ON MA.CODIGO_MACRO = M.CODIGO AND MA.APAGADO = 'F'"
    " JOIN MACROS_TABELA_DINAMICA MTD ON MTD.CODIGO_MACRO_ARVORE = MA.CODIGO"
    " WHERE M.VERSAO = :VERSAO AND M.CRC = :CRC AND MA.POSICAO = :POSICAO AND MA.TIPO = 'C'";

const char* const kSqlRegisterReturn =
    "SELECT VALOR_RETORNO FROM TABELAS_DINAMICAS_REGISTROS WHERE CODIGO = :CODIGO";

const char* const kSqlInsertRegisterLink =
    "INSERT INTO TABELAS_DINAMICAS_MACROS (CODIGO_REGISTRO, CODIGO_MACRO)"
    " VALUES (:CODIGO_REGISTRO, :CODIGO_MACRO)";

// Shared by the storing of a macro and by the empty download. It sets all six columns at once, so
// a caller that wants one left as it is has to bind the present value again.
const char* const kSqlUpdateInfo =
    "UPDATE DISPOSITIVOS_INFO_MACROS SET ULTIMO_PACOTE_TR = :ULTIMO_PACOTE_TR,"
    " DATAHORA_ULTIMO_PACOTE_TR = :DATAHORA, SEQUENCIAL_MACRO = :SEQUENCIAL,"
    " SESSAO_MACRO = :SESSAO, VERSAO_ARVORE = :VERSAO_ARVORE, CRC = :CRC"
    " WHERE CODIGODISPOSITIVO = :CODIGODISPOSITIVO";

// The records of a "InformarDadosMacro" or "InformarListaDadosMacro" item.
std::vector<TMobile> MobilesOf(const RequestItem& item) {
  std::vector<TMobile> mobiles;
  // The item may carry one record or a list. A dynamic_cast of a null pointer gives null, so an
  // item without the record, or with one of another type, falls through both branches and yields
  // an empty vector, which the caller logs.
  const contracts::ComplexBase* data = item.Record("ListaDados");
  if (auto* one = dynamic_cast<const TMobile*>(data)) {
    mobiles.push_back(*one);
  } else if (auto* list = dynamic_cast<const ListaMobile*>(data)) {
    for (int i = 0; i < list->Count(); ++i) mobiles.push_back((*list)[i]);
  }
  return mobiles;
}

}  // namespace


// --- TProcessarMacros ------------------------------------------------------------------------

std::vector<MacroVehicle> LerVeiculosMacros(fb::Transaction& transaction) {
  // A unit appears here only when all the inner joins of kSqlVehicles find a row, among them its
  // DISPOSITIVOS_INFO_MACROS row. A unit that lacks one is absent from the cache, and its macros
  // are dropped with a warning in ProcessarMacro.
  std::vector<MacroVehicle> records;
  fb::DataSet query(nullptr, &transaction, kSqlVehicles);
  query.Open();
  for (; !query.Eof(); query.Next()) {
    MacroVehicle vehicle;
    vehicle.NumeroSerie = query.FieldByName("NUMERO_SERIE").AsString();
    vehicle.CodigoVeiculo = IntegerOrZero(query.FieldByName("CODIGOVEICULO"));
    vehicle.CodigoDispositivo = IntegerOrZero(query.FieldByName("CODIGODISPOSITIVO"));
    vehicle.Versao_FW_KEY = TextOrEmpty(query.FieldByName("VERSAO_FW_KEY"));
    vehicle.Identificador_Veiculo = TextOrEmpty(query.FieldByName("IDENTIFICADOR"));
    vehicle.Chave_Estrangeira = TextOrEmpty(query.FieldByName("CODIGOEMPRESA"));
    vehicle.IDPacote = IntegerOrZero(query.FieldByName("ULTIMO_PACOTE_TR"));
    auto time = query.FieldByName("DATAHORA_ULTIMO_PACOTE_TR");
    // With no stored time the field keeps its default, so a unit that has not delivered a macro
    // yet still gets a usable record.
    if (!time.IsNull()) vehicle.DataHoraBaixaHistorico = time.AsDateTime();
    // Trimmed because emptiness has a meaning: MacrosVerificarCRCCG and VerificarTeclado take an
    // empty serial as a vehicle without a keyboard, and a padded blank column would read as one
    // that has a keyboard.
    vehicle.NumeroSerieKEYB = Trim(TextOrEmpty(query.FieldByName("TECLADO")));
    vehicle.SessaoMacro = TextOrEmpty(query.FieldByName("SESSAO_MACRO"));
    vehicle.SequencialMacro = IntegerOrZero(query.FieldByName("SEQUENCIAL_MACRO"));
    // The query turns a missing CRC row into -1, and IntegerOrZero leaves that as it is. A vehicle
    // without a CRC row therefore stays apart from one whose stored CRC is 0.
    vehicle.CgVeiculoCrc = IntegerOrZero(query.FieldByName("CRC_TECLADO"));
    vehicle.CgVeiculoCrc_Mobile = IntegerOrZero(query.FieldByName("CRC_MOBILE"));
    vehicle.CodigoGrupoCgVeiculo = IntegerOrZero(query.FieldByName("CODIGO_GRUPO_CG"));
    vehicle.Calibracao_HodometroCalibrado = TextOrEmpty(query.FieldByName("HODOMETROCALIBRADO"));
    auto factor = query.FieldByName("FATORCALIBRAGEM");
    vehicle.Calibracao_FatorCalibragem = factor.IsNull() ? 0.0 : factor.AsDouble();
    vehicle.Calibracao_Hodometro = IntegerOrZero(query.FieldByName("HODOMETRO"));
    vehicle.Calibracao_PulsosAcumulados = IntegerOrZero(query.FieldByName("PULSOS_ACUMULADOS"));
    records.push_back(std::move(vehicle));
  }
  query.Close();
  return records;
}

std::map<std::string, int32_t> LerMobilesMacros(fb::Transaction& transaction) {
  std::map<std::string, int32_t> mobiles;
  fb::DataSet query(nullptr, &transaction, kSqlMobiles);
  query.Open();
  // The emplace keeps the first row for a key. When two mobiles hang on one tracking unit, the one
  // with the lower serial in the query's order is used, and the later row is ignored.
  for (; !query.Eof(); query.Next())
    mobiles.emplace(query.FieldByName("SERIAL_AVL").AsString(),
                    IntegerOrZero(query.FieldByName("CODIGO")));
  query.Close();
  return mobiles;
}

// Writes the caller's whole record over the cached one, so the caller must start from a current
// copy or it will undo newer fields. The pointer from Find is used under the lock, because a
// reload can replace the list. When a reload has dropped the vehicle, nothing is written.
void TProcessarMacros::UpdateCache(const MacroVehicle& vehicle) {
  auto lock = vehicles_.Lock();
  if (MacroVehicle* cached = vehicles_.Find(vehicle.NumeroSerie)) *cached = vehicle;
}

// The base is built before the member, so it receives services while the object is still full; the
// move into macro_services_ comes after. Moving in the base call instead would leave the member
// with emptied callbacks.
TProcessarMacros::TProcessarMacros(WorkerEnvironment environment, std::string class_name,
                                   MacroServices services)
    : DeviceDataProcessor(std::move(environment), std::move(class_name), services),
      macro_services_(std::move(services)) {}

void TProcessarMacros::InicializarVariaveis() {
  DeviceDataProcessor::InicializarVariaveis();
  SetParametrosConexao(transaction_);
  // Asks for a load instead of doing it here, so the first work step fills the cache through
  // RecarregarSeNecessario, with its handling of failures.
  reload_.Request();
}

void TProcessarMacros::FreeResources() {
  // Work still open is rolled back before the transaction object goes away, so nothing unfinished
  // is left to the destructor.
  common::ReverterTransacao(transaction_.get());
  transaction_.reset();
}

bool TProcessarMacros::RecarregarSeNecessario() {
  // Take consumes the request before the load starts. A request that arrives during the load is
  // thus a new one and leads to another load in the next step, instead of being wiped out when
  // this one ends.
  if (!reload_.Take()) return true;
  try {
    CarregarVeiculos();
    return true;
  } catch (const std::exception& e) {
    // The request was consumed above, so it is made again; without this the worker would go on
    // with the old cache, or an empty one at the start. Returning false makes Processar leave its
    // queues untouched until a load succeeds.
    reload_.Request();
    LogFailure(e, "CarregarVeiculos");
    return false;
  }
}

// Without a sector service the report is dropped silently. A service that answers false gets a
// warning in the log, and the status is not kept for another attempt.
void TProcessarMacros::InformarStatusSetor(const SectorReport& report) {
  if (!macro_services_.sector) return;
  if (!macro_services_.sector(SectorOf(report)))
    Log().AdicionarFmt(false, TLogLevel::stWarning,
                       "[{}] Status de setor {} do veículo {} não enviado: envio para DBClient "
                       "parado",
                       report.numero_serie, report.status, report.codigo_veiculo);
}

// --- TProcessarMacrosInformarDados: inputs -------------------------------------------------------

TProcessarMacrosInformarDados::TProcessarMacrosInformarDados(WorkerEnvironment environment,
                                                             MacroServices services)
    : TProcessarMacros(std::move(environment), kMacroData, std::move(services)) {
  Log().AdicionarFmt(false, TLogLevel::stWarning, "Verifica troca de teclado [{}]",
                     macro_services_.verifica_troca_teclado ? "T" : "F");
}

TProcessarMacrosInformarDados::~TProcessarMacrosInformarDados() {
  // The worker thread runs this class's overrides and uses its queues, so it has to be stopped and
  // joined while they still exist. Left to a base destructor, the join would come after the
  // members here are gone.
  Finalizar();
  Join();
}

void TProcessarMacrosInformarDados::AddRequestItem(RequestItem item) {
  if (item.operation == "InformarDadosMacro" || item.operation == "InformarListaDadosMacro") {
    std::vector<TMobile> mobiles = MobilesOf(item);
    if (mobiles.empty())
      Log().AdicionarFmt(false, TLogLevel::stWarning, "[{}] {} sem apontamentos descartado",
                         item.serial, item.function);
    // A list is split into one queue entry per reading, each with a copy of the envelope's device,
    // technology, download flag and tunnel. Readings are therefore accepted, stored or rolled back
    // one by one: a list of three with a bad second entry still stores the first. The worker is
    // woken once, after the last entry is queued.
    for (TMobile& mobile : mobiles) {
      TDadosMacros macro;
      macro.GetListaDados() = std::move(mobile);
      macro.Dispositivo = item.Text("Dispositivo");
      macro.Tecnologia = item.Text("Tecnologia");
      macro.TipoBaixa = item.Boolean("TipoBaixa");
      macro.TunelOrigem = item.Text("TunelOrigem");
      macros_.Add(std::move(macro));
    }
    Sinalizar();
  } else if (item.operation == "InformarBaixaZerada") {
    InformarBaixaZerada(item.Text("NumeroSerie"));
  } else if (item.operation == "InserirComandoMacros2") {
    InserirComandoMacros2(item.Text("NumeroSerie"), item.Text("NumeroSerieMobile"),
                          item.Text("IdentificadorDispositivo"),
                          item.Text("IdentificadorTecnologia"), item.Text("Descricao"),
                          item.Text("TunelOrigem"), static_cast<int32_t>(item.Integer("IDPacote")));
  } else if (item.operation == "MacrosVerificarCRCCG") {
    MacrosVerificarCRCCG(item.Text("NumeroSerie"), item.Text("IdentificadorDispositivo"),
                         item.Text("Tecnologia"), static_cast<int32_t>(item.Integer("CodigoCRC")),
                         item.DateTime("DataHoraGMT"));
  } else {
    Log().AdicionarFmt(false, TLogLevel::stError, "[{}] {}: operação {} ({}) descartada",
                       item.serial, ClassName(), item.operation, item.function);
  }
}

std::unique_ptr<TVeiculoBaixaHistorico> TProcessarMacrosInformarDados::BuscarVeiculo(
    const std::string& NumeroSerie) {
  // Copies just the TVeiculoBaixaHistorico part of the record into an object the caller owns, and
  // returns null for an unknown serial. Changes made to the result do not reach the cache.
  auto found = TProcessarMacros::BuscarVeiculo(NumeroSerie);
  if (!found) return nullptr;
  return std::make_unique<TVeiculoBaixaHistorico>(static_cast<TVeiculoBaixaHistorico&>(*found));
}

void TProcessarMacrosInformarDados::InformarDadosMacro(TDadosMacros macro) {
  macros_.Add(std::move(macro));
  Sinalizar();
}

void TProcessarMacrosInformarDados::InformarBaixaZerada(const std::string& NumeroSerie) {
  empty_downloads_.Add(NumeroSerie);
  Sinalizar();
}

void TProcessarMacrosInformarDados::InserirComandoMacros2(
    const std::string& NumeroSerie, const std::string& NumeroSerieMobile,
    const std::string& IdentificadorDispositivo, const std::string& IdentificadorTecnologia,
    const std::string& Descricao, const std::string& TunelOrigem, int32_t IDPacote) {
  pending_.Add({NumeroSerie, NumeroSerieMobile, IdentificadorDispositivo, IdentificadorTecnologia,
                Descricao, TunelOrigem, IDPacote});
  Sinalizar();
}

void TProcessarMacrosInformarDados::MacrosVerificarCRCCG(
    const std::string& NumeroSerie, const std::string& IdentificadorDispositivo,
    const std::string& Tecnologia, int32_t CodigoCRC, platform::TDateTime DataHoraGMT) {
  if (!NumeroSerie.empty()) {
    cg_checks_.Add({NumeroSerie, IdentificadorDispositivo, Tecnologia, CodigoCRC, DataHoraGMT});
  } else {
    // An empty serial means all vehicles: one check is queued per cached vehicle that has a
    // keyboard serial. With three vehicles cached and one of them without a keyboard, two checks
    // are queued. The cache stays locked during the walk because a reload may replace the records.
    auto lock = vehicles_.Lock();
    for (const MacroVehicle& vehicle : vehicles_.Records())
      if (!vehicle.NumeroSerieKEYB.empty())
        cg_checks_.Add(
            {vehicle.NumeroSerie, IdentificadorDispositivo, Tecnologia, CodigoCRC, DataHoraGMT});
  }
  Sinalizar();
}

// --- The cache -----------------------------------------------------------------------------------

void TProcessarMacrosInformarDados::CarregarVeiculos() {
  const std::string prefix = fmt::format("{}.CarregarVeiculos [{}]", kMacroData, Nome());
  // Both lists are read into locals inside one transaction, and the members change after the
  // commit. A read that fails halfway therefore leaves the previous vehicles and mobile codes in
  // place, still matching each other.
  std::vector<MacroVehicle> records;
  std::map<std::string, int32_t> mobiles;
  try {
    LogDebug("{} Iniciar Transação", prefix);
    AbrirTransacao(*transaction_);
    LogDebug("{} CreateAndOpenDataSet", prefix);
    records = LerVeiculosMacros(*transaction_);
    for (const MacroVehicle& vehicle : records)
      LogDebug("{} Identificar Veiculo e Dispositivo [{:04d} - {:04d}] - [{}]", prefix,
               vehicle.CodigoVeiculo, vehicle.CodigoDispositivo, vehicle.NumeroSerie);
    LogDebug("{} CarregarMobile", prefix);
    mobiles = LerMobilesMacros(*transaction_);
    LogDebug("{} Commit", prefix);
    if (transaction_->InTransaction()) transaction_->Commit();
  } catch (...) {
    // Rolled back and thrown on, because RecarregarSeNecessario is the place that logs the failure
    // and asks for the load again.
    common::ReverterTransacao(transaction_.get());
    throw;
  }
  LogDebug("{} Limpar Lista de Identificação de veículos", prefix);
  vehicles_.Replace(std::move(records));
  mobile_codes_ = std::move(mobiles);
}

// --- The work step -------------------------------------------------------------------------------

void TProcessarMacrosInformarDados::FreeResources() { TProcessarMacros::FreeResources(); }

void TProcessarMacrosInformarDados::Processar() {
  // Without a good cache the vehicles could not be identified and queued items would be dropped as
  // unknown. The step ends before any queue is drained, so they wait for the next one. CountPass
  // is called on each way out, so a step that does nothing is counted too.
  if (!RecarregarSeNecessario()) {
    CountPass();
    return;
  }
  if (macros_.Empty() && pending_.Empty() && cg_checks_.Empty() && empty_downloads_.Empty()) {
    CountPass();
    return;
  }
  // The order of the queues matters, as the first and third change what a macro is judged against.
  // Pending commands set download_pending, and empty downloads set the cached packet number to 0.
  // With 40 cached and an empty download queued beside a macro of packet 1, AcceptMacro compares 1
  // with 0 and not with 40. Macros therefore come last.
  auto pending = pending_.Drain();
  LogDebug("Verificar comandos pendentes: {}", pending.size());
  if (!pending.empty()) ProcessarComandosPendentes(std::move(pending));
  auto checks = cg_checks_.Drain();
  LogDebug("Verificar CG/ Atualizar data de Status: {}", checks.size());
  if (!checks.empty()) ExecutarEnvioCG(std::move(checks));
  auto empty = empty_downloads_.Drain();
  LogDebug("Verificar baixas zeradas: {}", empty.size());
  if (!empty.empty()) ExecutarBaixasZeradas(std::move(empty));
  auto macros = macros_.Drain();
  LogDebug("Copiar lista de entrada de macros: {}", macros.size());
  if (!macros.empty()) ProcessarMacros(std::move(macros));
  CountPass();
}

// --- Pending downloads, configuration checks, empty downloads
// -------------------------------------

void TProcessarMacrosInformarDados::ProcessarComandosPendentes(std::vector<PendingDownload> items) {
  for (const PendingDownload& item : items) {
    const std::string prefix =
        fmt::format("{}.ProcessarComandosPendentes[{}].", kMacroData, item.NumeroSerie);
    auto vehicle = TProcessarMacros::BuscarVeiculo(item.NumeroSerie);
    if (!vehicle) {
      Log().AdicionarFmt(false, TLogLevel::stWarning,
                         "{}[{}] Comando não foi inserido pois veículo não foi identificado",
                         prefix, item.NumeroSerie);
      continue;
    }
    // The terminal's last packet is the one already stored, so nothing is missing. With 17 cached,
    // a reported 17 ends here, while 18 or 16 leads to a download command.
    if (item.IDPacote == vehicle->IDPacote) continue;
    LogDebug("{}IDPacote - Banco[{}] <> Pacote[{}]", prefix, vehicle->IDPacote, item.IDPacote);
    // Put in the cache before the command goes out, because AcceptMacro takes this flag into
    // account when the vehicle's next macro is judged. The flag stays set until a macro is
    // committed or an empty download is handled.
    vehicle->download_pending = true;
    UpdateCache(*vehicle);
    if (SendCommand(PendingDownloadCommand(*vehicle, item.Descricao, item.TunelOrigem,
                                           item.IdentificadorTecnologia,
                                           item.IdentificadorDispositivo)))
      LogDebug(
          "{}Adicionado Comando Baixa Macro por Status [Dispositivo = {} - {}] =-> "
          "TunelOrigem = {}",
          prefix, vehicle->NumeroSerie, vehicle->CodigoDispositivo, TunnelLabel(item.TunelOrigem));
  }
}

void TProcessarMacrosInformarDados::ExecutarEnvioCG(std::vector<CgCheck> items) {
  LogDebug("Processando verificação de CG(ExecutarEnvioCG)");
  // Declared outside the try block, so the handler can tell how many checks were left undone. It
  // counts the item in work as well: with five items and a failure in the second, index is 2 and
  // three are reported.
  std::size_t index = 0;
  try {
    for (const CgCheck& item : items) {
      ++index;
      LogDebug("ExecutarEnvioCG - Processando [{}] lista [{}/{}]", item.NumeroSerie, index,
               items.size());
      auto vehicle = TProcessarMacros::BuscarVeiculo(item.NumeroSerie);
      if (!vehicle) {
        LogDebug("ExecutarEnvioCG - Veículo sem dispositivo Teclado/ Mobile vinculado.");
        continue;
      }
      const std::string prefix = fmt::format("ExecutarEnvioCG [{}] - ", vehicle->NumeroSerie);
      // Only a keyboard, device "10", with a CRC other than -1 has its status time stamped. The
      // comparison of configurations below is made for the other cases too.
      if (item.IdentificadorDispositivo == "10" && item.CRC != -1) {
        if (item.DataHoraGMT.Value() > 0) {
          LogDebug("{}Atualizando data/ hora de status de teclado: {} ", prefix,
                   item.DataHoraGMT.Value());
          // Has its own handler, so a failed time stamp is logged and rolled back but does not
          // cost this vehicle its configuration check, nor the remaining items theirs.
          try {
            AbrirTransacao(*transaction_);
            std::unique_ptr<fb::Query> update;
            SetParametrosConsulta(update, *transaction_,
                                  "UPDATE DISPOSITIVOS_INFO_MACROS SET DATAHORA_STATUSTECLADO ="
                                  " :DATAHORA WHERE CODIGODISPOSITIVO = :CODIGODISPOSITIVO");
            update->ParamByName("DATAHORA").SetDateTime(item.DataHoraGMT);
            update->ParamByName("CODIGODISPOSITIVO").SetInteger(vehicle->CodigoDispositivo);
            update->ExecQuery();
            transaction_->Commit();
          } catch (const std::exception& e) {
            common::ReverterTransacao(transaction_.get());
            LogFailure(e, prefix + "DATAHORA_STATUSTECLADO");
          }
        } else {
          LogDebug("{}Status não atualizado - DataHoraGMT ZERADO", prefix);
        }
      } else {
        LogDebug("{}NÃO PROCESSADO - IdentificadorDispositivo [{}] = KEYB) and (CRC [{}] <> -1) ",
                 prefix, item.IdentificadorDispositivo, item.CRC);
      }
      const auto command = TerminalCgCommand(*vehicle, item.IdentificadorDispositivo, item.CRC);
      // Used for the log line alone. TerminalCgCommand makes the decision from the vehicle record
      // and the received CRC, so a change to the comparison does not belong here.
      const int32_t expected = item.IdentificadorDispositivo == "10" ? vehicle->CgVeiculoCrc
                                                                     : vehicle->CgVeiculoCrc_Mobile;
      LogDebug("{}CRC Enviado ({}) <> CRC Novo ({}) = {}", prefix, item.CRC, expected,
               command ? "True" : "False");
      if (command) SendCommand(*command);
    }
  } catch (const std::exception& e) {
    LogFailure(e, "ExecutarEnvioCG");
    if (index < items.size())
      Log().AdicionarFmt(false, TLogLevel::stError,
                         "ExecutarEnvioCG: {} verificações de CG não feitas", items.size() - index);
  }
}

void TProcessarMacrosInformarDados::ExecutarBaixasZeradas(std::vector<std::string> serials) {
  for (const std::string& serial : serials) {
    const std::string prefix = fmt::format("ExecutarBaixasZeradas[{}] - ", serial);
    auto vehicle = TProcessarMacros::BuscarVeiculo(serial);
    if (!vehicle) {
      Log().AdicionarFmt(false, TLogLevel::stWarning, "{}Veículo não encontrado!", prefix);
      continue;
    }
    try {
      LogDebug("{}Veículo encontrado: {}; Dispositivo: {}", prefix, vehicle->CodigoVeiculo,
               vehicle->CodigoDispositivo);
      AbrirTransacao(*transaction_);
      std::unique_ptr<fb::Query> update;
      SetParametrosConsulta(update, *transaction_, kSqlUpdateInfo);
      // The packet number, tree version and CRC are reset, while time, sequence and session are
      // bound again with their cached values, because the statement sets all of them. Leaving out
      // the time, for instance, would lose the point that later macros are compared with.
      update->ParamByName("ULTIMO_PACOTE_TR").SetInteger(0);
      BindDateTimeOrNull(update->ParamByName("DATAHORA"), vehicle->DataHoraBaixaHistorico);
      update->ParamByName("SEQUENCIAL").SetInteger(vehicle->SequencialMacro);
      update->ParamByName("SESSAO").SetString(vehicle->SessaoMacro);
      update->ParamByName("VERSAO_ARVORE").SetString("");
      update->ParamByName("CRC").SetInteger(0);
      update->ParamByName("CODIGODISPOSITIVO").SetInteger(vehicle->CodigoDispositivo);
      update->ExecQuery();
      LogDebug("{}Atualizar - Sequencial [0] Data [{}]", prefix,
               vehicle->DataHoraBaixaHistorico.Value());
      transaction_->Commit();
      LogDebug("{}Atualizar informação em memória (Zerando contador)", prefix);
      // Memory follows after the commit. If the update fails, the table and the cache both keep
      // the old number, and the loop goes on with the next serial.
      vehicle->IDPacote = 0;
      vehicle->download_pending = false;
      UpdateCache(*vehicle);
    } catch (const std::exception& e) {
      common::ReverterTransacao(transaction_.get());
      LogFailure(e, prefix + "Baixa zerada");
    }
  }
}

// --- The keyboard check
// ----------------------------------------------------------------------------

bool TProcessarMacrosInformarDados::VerificarTeclado(const TMobile& mobile, MacroVehicle& vehicle) {
  // Returns true only when an already known keyboard was exchanged for another and that was
  // committed; the caller then accepts a packet that was out of sequence. A vehicle that had no
  // keyboard gets its serial recorded but the result is false, so the packet still leads to a
  // download request. An invalid serial is refused before a transaction is opened.
  const std::string prefix = fmt::format("Processar[{}].", mobile.NumeroSerieAVL);
  const std::string serial = mobile.NumeroSerieMobile;
  if (!ValidKeyboardSerial(serial)) {
    Log().AdicionarFmt(false, TLogLevel::stWarning,
                       "{}Apontamento com o NS [{}] de teclado fora do padrão!", prefix, serial);
    return false;
  }
  bool swapped = false;
  try {
    AbrirTransacao(*transaction_);
    if (!Trim(vehicle.NumeroSerieKEYB).empty()) {
      Log().AdicionarFmt(false, TLogLevel::stWarning,
                         "{}Ocorreu troca de teclado: Veículo[{}] Antigo NumeroSerieKEYB[{}] Novo "
                         "NumeroSerieKEYB[{}]",
                         prefix, vehicle.CodigoVeiculo, vehicle.NumeroSerieKEYB, serial);
      // Only live keyboard records give up the serial; each one renamed is logged.
      std::vector<int32_t> holders;
      {
        std::unique_ptr<fb::DataSet> query;
        SetParametrosConsulta(query, *transaction_,
                              "SELECT D.CODIGO FROM DISPOSITIVOS D JOIN TIPOS_DISPOSITIVOS TD"
                              " ON TD.CODIGO = D.CODIGOTIPODISPOSITIVO AND TD.IDENTIFICADOR = '10'"
                              " WHERE D.NUMERO_SERIE = :SERIAL AND D.APAGADO = 'F'");
        query->ParamByName("SERIAL").SetString(serial);
        query->Open();
        for (; !query->Eof(); query->Next())
          holders.push_back(query->FieldByName("CODIGO").AsInteger());
        query->Close();
      }
      std::unique_ptr<fb::Query> rename;
      SetParametrosConsulta(
          rename, *transaction_,
          "UPDATE DISPOSITIVOS SET NUMERO_SERIE = :SERIAL WHERE CODIGO = :CODIGO");
      for (int32_t code : holders) {
        Log().AdicionarFmt(false, TLogLevel::stWarning,
                           "{}Setando 99999999 número de série antigo: dispositivo {} ({})", prefix,
                           code, serial);
        // One prepared statement serves the holders and then the vehicle's own keyboard, so the
        // parameters are cleared before each use.
        rename->ClearParams();
        // The holders give up the serial before it is assigned below, so two live keyboard records
        // do not share it. If the vehicle's linked record is itself a holder, it is renamed here
        // and gets the serial back in the later update.
        rename->ParamByName("SERIAL").SetString("99999999");
        rename->ParamByName("CODIGO").SetInteger(code);
        rename->ExecQuery();
      }
      // With several keyboards linked to the vehicle, the one with the lowest link code takes the
      // new serial and the others stay as they are.
      std::unique_ptr<fb::DataSet> keyboard;
      SetParametrosConsulta(keyboard, *transaction_,
                            "SELECT FIRST 1 D.CODIGO FROM VEICULOS_DISPOSITIVOS VD"
                            " JOIN DISPOSITIVOS D ON D.CODIGO = VD.CODIGODISPOSITIVO"
                            "  AND D.APAGADO = 'F'"
                            " JOIN TIPOS_DISPOSITIVOS TD ON TD.CODIGO = D.CODIGOTIPODISPOSITIVO"
                            "  AND TD.IDENTIFICADOR = '10'"
                            " WHERE VD.CODIGOVEICULO = :VEICULO AND VD.REMOVIDO = 'F'"
                            " ORDER BY VD.CODIGO");
      keyboard->ParamByName("VEICULO").SetInteger(vehicle.CodigoVeiculo);
      keyboard->Open();
      if (!keyboard->Eof()) {
        const int32_t code = keyboard->FieldByName("CODIGO").AsInteger();
        LogDebug("{}Atualizando número de série do teclado vinculado: dispositivo {}", prefix,
                 code);
        rename->ClearParams();
        rename->ParamByName("SERIAL").SetString(serial);
        rename->ParamByName("CODIGO").SetInteger(code);
        rename->ExecQuery();
      }
      keyboard->Close();
      swapped = true;
    } else {
      LogDebug("{}Dispositivo sem teclado vínculado [{}]!", prefix, mobile.NumeroSerieAVL);
    }
    // Done with and without an exchange, so the device's row names the keyboard that is really
    // sending.
    std::unique_ptr<fb::Query> link;
    SetParametrosConsulta(link, *transaction_,
                          "UPDATE DISPOSITIVOS_INFO_MACROS DM SET DM.NUMEROSERIE_KEYB = :SERIAL"
                          " WHERE DM.CODIGODISPOSITIVO = :CODIGODISPOSITIVO");
    link->ParamByName("SERIAL").SetString(serial);
    link->ParamByName("CODIGODISPOSITIVO").SetInteger(vehicle.CodigoDispositivo);
    link->ExecQuery();
    LogDebug("{}Atualizando dispositivo (DISPOSITIVOS_INFO_MACROS) e setando objeto em memória",
             prefix);
    transaction_->Commit();
    // The caller's record is changed as well as the cache. ProcessarMacro goes on with that same
    // record and writes it back after storing the macro, so a change in the cache alone would be
    // overwritten with the old serial. The next packet from this keyboard then finds equal serials
    // and skips the check.
    vehicle.NumeroSerieKEYB = serial;
    UpdateCache(vehicle);
    return swapped;
  } catch (const std::exception& e) {
    // A failure counts as no exchange: the packet stays out of sequence, and unless the vehicle is
    // replicated the caller asks for a download.
    common::ReverterTransacao(transaction_.get());
    LogFailure(e, prefix + "VerificarTeclado");
    return false;
  }
}

// --- Macros
// ----------------------------------------------------------------------------------------

void TProcessarMacrosInformarDados::LerIdentificadores() {
  const platform::SystemTime now = Clock().Now();
  // The map is kept for fifteen minutes. The due time is set at the very end, so a failed read
  // leaves it unset or past and the next batch of macros tries again at once.
  if (identifiers_due_ && now < *identifiers_due_) return;
  LogDebug("Montar Lista de Indetificadores");
  AbrirTransacao(*transaction_);
  std::map<std::string, std::string> identifiers;
  try {
    std::unique_ptr<fb::DataSet> query;
    SetParametrosConsulta(query, *transaction_, kSqlIdentifiers);
    query->Open();
    for (; !query->Eof(); query->Next())
      identifiers[std::to_string(query->FieldByName("CODIGO").AsInteger())] =
          IdentifierLetter(TextOrEmpty(query->FieldByName("IDENTIFICADOR")));
    query->Close();
  } catch (...) {
    common::ReverterTransacao(transaction_.get());
    throw;
  }
  // Nothing was written, so the transaction is simply rolled back; this leaves it closed before
  // the macros open it for themselves.
  common::ReverterTransacao(transaction_.get());
  identifiers_ = std::move(identifiers);
  identifiers_due_ = now + std::chrono::minutes(15);
}

void TProcessarMacrosInformarDados::ProcessarMacros(std::vector<TDadosMacros> macros) {
  try {
    LerIdentificadores();
  } catch (const std::exception& e) {
    // Stored without identifiers would be wrong: the macros wait for the next step.
    LogFailure(e, "Montar Lista de Indetificadores");
    // The macros are put back, and the vehicle cache is reloaded before they are tried again.
    // Sinalizar is not called here, unlike where macros are first queued.
    reload_.Request();
    for (TDadosMacros& macro : macros) macros_.Add(std::move(macro));
    return;
  }
  for (const TDadosMacros& macro : macros) {
    // Passed down by reference and renamed as the work goes on, so the handler can log the point
    // that was reached. Code added below should set it before a statement that may throw.
    std::string step = "Início";
    try {
      ProcessarMacro(macro, step);
    } catch (const std::exception& e) {
      const TMobile& mobile = macro.ListaDados.Get();
      LogFailure(e, fmt::format("Processar[{}].{}", mobile.NumeroSerieAVL, step));
      common::ReverterTransacao(transaction_.get());
      Log().AdicionarFmt(false, TLogLevel::stError,
                         "Processar[{}].Revertendo transação do apontamento (pacote {}, função {})",
                         mobile.NumeroSerieAVL, mobile.IDPacote, mobile.IDFuncao);
      // An ordinary macro was lost, so the vehicle is marked as waiting for a download. The flag
      // is set directly in the cached record, because ProcessarMacro's working copy is gone, along
      // with changes such as a raised sequence that were not committed. The cached packet number
      // thus remains the last one stored. Rebuilding a dynamic table, number 1 and up, does not
      // store a macro and leaves the flag alone.
      if (mobile.SeqTabelaDinamica < 1) {
        auto lock = vehicles_.Lock();
        if (MacroVehicle* cached = vehicles_.Find(mobile.NumeroSerieAVL))
          cached->download_pending = true;
      }
    }
  }
}

void TProcessarMacrosInformarDados::ProcessarMacro(const TDadosMacros& macro, std::string& step) {
  // A copy, because the mobile's device code and the new repository key are filled in on the way
  // while the queued macro stays const.
  TMobile mobile = macro.ListaDados.Get();
  const std::string prefix = fmt::format("Processar[{}].", mobile.NumeroSerieAVL);
  step = "Veículo";
  auto found = TProcessarMacros::BuscarVeiculo(mobile.NumeroSerieAVL);
  if (!found) {
    Log().AdicionarFmt(false, TLogLevel::stWarning, "{}Veículo não encontrado", prefix);
    return;
  }
  MacroVehicle vehicle = std::move(*found);
  LogDebug("{}Veículo encontrado: {}; Dispositivo: {}", prefix, vehicle.CodigoVeiculo,
           vehicle.CodigoDispositivo);
  if (auto mobile_code = mobile_codes_.find(vehicle.NumeroSerie);
      mobile_code != mobile_codes_.end()) {
    mobile.CodigoDispositivo_Mobile = mobile_code->second;
    if (mobile_code->second >= 1) LogDebug("{}Mobile Encontrado: {}", prefix, mobile_code->second);
  } else {
    // Zero stands for no mobile; StoreMacro writes it as null.
    mobile.CodigoDispositivo_Mobile = 0;
  }

  step = "Aceitação";
  LogDebug("{}TipoBaixa: {} OR Result : [{} - {}] = 1", prefix, macro.TipoBaixa ? "True" : "False",
           mobile.IDPacote, vehicle.IDPacote);
  const MacroVerdict verdict =
      AcceptMacro(macro.TipoBaixa, vehicle.IDPacote, vehicle.download_pending, mobile.IDPacote);
  bool accepted = verdict == MacroVerdict::Accepted;
  // Only a packet out of sequence can be explained by another keyboard with its own numbering.
  // Other refusals skip this check, as do workers with verifica_troca_teclado switched off and
  // packets from the keyboard already known.
  if (verdict == MacroVerdict::OutOfSequence && macro_services_.verifica_troca_teclado &&
      mobile.NumeroSerieMobile != vehicle.NumeroSerieKEYB) {
    step = "Verificar troca de teclado";
    if (VerificarTeclado(mobile, vehicle)) accepted = true;
  }
  const bool replicated = Replicated(vehicle.NumeroSerie);
  LogDebug("{}CodigoVeiculo [{}] CodigoDispositivo [{}] - [Resultado = {}] OR [Replicado = {}]",
           prefix, vehicle.CodigoVeiculo, vehicle.CodigoDispositivo, accepted ? "True" : "False",
           replicated ? "True" : "False");
  // A replicated vehicle goes on even when the packet was refused. For the others the refusal ends
  // the work here with a request for the stored macros.
  if (!accepted && !replicated) {
    RequestDownload(macro, mobile, vehicle);
    return;
  }

  step = "Ordem";
  LogDebug("{}DataPCT [{}] / DataBD [{}] - SeqTabelaDinamica [{}]", prefix,
           mobile.DataHoraGMT.Value(), vehicle.DataHoraBaixaHistorico.Value(),
           mobile.SeqTabelaDinamica);
  // A reading that fails the time check ends quietly: no transaction is open for it yet, no
  // download is requested and the cached record is unchanged.
  if (!MacroInTimeOrder(mobile.DataHoraGMT, vehicle.DataHoraBaixaHistorico, mobile.IDPacote,
                        vehicle.IDPacote, mobile.SeqTabelaDinamica, replicated))
    return;

  step = "Procurando Funcao";
  AbrirTransacao(*transaction_);
  // Trimmed for the lookup in the tree. StoreMacro still writes the function's id as it was
  // received.
  const std::string funcao = Trim(mobile.IDFuncao);
  LogDebug("{}Procurando Funcao - Versão Arvore = {} - CRC = {} - Idfuncao = {}", prefix,
           mobile.VersaoArvore, mobile.CRC, mobile.IDFuncao);
  int32_t codigo_funcao = 0;
  // Stays 0 when the function has no status to notify. That value is carried through to
  // ReportStatus, which drops it.
  int32_t status_funcao = 0;
  std::string script;
  bool function_found = false;
  {
    std::unique_ptr<fb::DataSet> query;
    SetParametrosConsulta(query, *transaction_, kSqlFunction);
    query->ParamByName("VERSAO").SetString(mobile.VersaoArvore);
    query->ParamByName("CRC").SetInteger(mobile.CRC);
    query->ParamByName("POSICAO").SetString(funcao);
    query->Open();
    if (!query->Eof()) {
      function_found = true;
      codigo_funcao = query->FieldByName("CODIGO").AsInteger();
      status_funcao = IntegerOrZero(query->FieldByName("STATUS"));
      script = TextOrEmpty(query->FieldByName("SCRIPT_SQL"));
    }
    query->Close();
  }
  LogDebug("{}Função encontrada? [{}]", prefix, function_found ? "SIM" : "NÃO");
  if (!function_found) {
    if (Environment().main_log != nullptr)
      Environment().main_log->AdicionarFmt(
          false, TLogLevel::stWarning,
          "InserirDadosTR[{}].Não existe macro/função[Versão Árvore = {} - CRC = {} - ID Função "
          "= {}] para o apontamento!",
          mobile.NumeroSerieAVL, mobile.VersaoArvore, mobile.CRC, mobile.IDFuncao);
    return;
  }
  step = "Tabelas dinâmicas";
  DynamicTableTexts dynamic_texts;
  {
    // Built before the macro is stored, because the script and the dynamic texts decide whether it
    // is stored at all. The resulting command waits in dynamic_texts.
    DynamicTableMacro dynamic{mobile, vehicle.CodigoVeiculo, vehicle.CodigoDispositivo,
                              vehicle.Identificador_Veiculo,
                              platform::TDateTime::FromLocal(Clock().Now())};
    DynamicTables tables(
        *transaction_,
        [this] {
          auto own = std::make_unique<fb::Transaction>();
          own->AddDatabase(*transaction_->DefaultDatabase());
          own->Start();
          return own;
        },
        [this, &prefix](TLogLevel level, const std::string& line) {
          if (level != TLogLevel::stDebug || LogsAt(level))
            Log().AdicionarFmt(false, level, "{}{}", prefix, line);
        });
    BuildDynamicTables(script, tables, dynamic, dynamic_texts);
  }
  if (mobile.SeqTabelaDinamica >= 1) {
    // The rest of a dynamic table: sent at once, and the macro is not stored.
    LogDebug("{}Enviando - Recomposição de tabela dinâmica", prefix);
    if (!dynamic_texts.Command().empty())
      SendCommand(DynamicTableCommand(vehicle, macro.TunelOrigem, macro.Dispositivo,
                                      mobile.NumeroSerieAVL, dynamic_texts.Command()));
    LogDebug("{}Revertendo transação do apontamento - Recomposição Tabela Dinâmica", prefix);
    // The lookup and any table work done in transaction_ are undone on purpose, as this request
    // stores no macro. The cached packet number and time stay as they were, so the terminal's
    // numbering is not disturbed.
    common::ReverterTransacao(transaction_.get());
    return;
  }
  // StoreMacro collects here what other services should hear. It is a local, so when storing
  // throws, the collected messages vanish with it and nobody is told of a macro that was rolled
  // back.
  Outgoing outgoing;
  StoreMacro(macro, mobile, vehicle, codigo_funcao, status_funcao, script, outgoing, step);

  step = "Commit - Por apontamento";
  transaction_->Commit();
  LogDebug("{}Atualizar informação em memória (Veículos)", prefix);
  // Must agree with what StoreMacro wrote to DISPOSITIVOS_INFO_MACROS, or the next packet is
  // judged differently before and after a reload. For a download with IDBaixa 12 and IDPacote 40,
  // both places hold 12. The raised sequence is already in this record, since StoreMacro changed
  // it by reference.
  vehicle.IDPacote = macro.TipoBaixa ? mobile.IDBaixa : mobile.IDPacote;
  vehicle.DataHoraBaixaHistorico = mobile.DataHoraGMT;
  vehicle.SessaoMacro = Trim(mobile.Sessao);
  vehicle.download_pending = false;
  UpdateCache(vehicle);

  // Peers hear of the macro only once it is committed.
  step = "Notificações";
  // A macro that opened a sector reports it here in place of the function's own status. The
  // statuses of chosen valid values still follow below.
  if (outgoing.sector_start && macro_services_.sector) {
    LogDebug("{}Avisa Servidor DBClient - Inicio de setor", prefix);
    macro_services_.sector(*outgoing.sector_start);
  }
  for (int32_t status : outgoing.statuses) ReportStatus(vehicle, mobile, status);
  LogDebug("{}NotificarEventosColetor[{}]", prefix, outgoing.notifications.Count());
  if (outgoing.notifications.Count() > 0 && macro_services_.collector)
    macro_services_.collector(outgoing.notifications);
  if (!dynamic_texts.Command().empty()) {
    LogDebug("{}ENVIANDO COMANDO DINÂMICO", prefix);
    SendCommand(DynamicTableCommand(vehicle, macro.TunelOrigem, macro.Dispositivo,
                                    mobile.NumeroSerieAVL, dynamic_texts.Command()));
  }
}

// Writes the macro, its script results, its fields and the device's new state in the caller's open
// transaction, and fills outgoing. It neither commits nor sends. An exception from any step leaves
// the rollback to ProcessarMacros, so the rows are stored together or not at all.
void TProcessarMacrosInformarDados::StoreMacro(const TDadosMacros& macro, TMobile& mobile,
                                               MacroVehicle& vehicle, int32_t codigo_funcao,
                                               int32_t status_funcao,
                                               const std::string& script, Outgoing& outgoing,
                                               std::string& step) {
  const std::string prefix = fmt::format("Processar[{}].", mobile.NumeroSerieAVL);
  // Starts with the letter of the function's status and is passed by reference to StoreFields,
  // where a chosen valid value may replace it. It stays empty when no status involved has a
  // letter.
  std::string identifier;
  const std::string status_text = std::to_string(status_funcao);
  if (auto letter = identifiers_.find(status_text); letter != identifiers_.end()) {
    LogDebug("{}BUSCA FUNCAO Status [{}] Posicao[{:03d}] IdtAtual[{}] Retorno[{}]", prefix,
             status_text, 0, identifier, letter->second);
    identifier = letter->second;
  }

  step = "Chave";
  // A Firebird generator is not undone by a rollback. A macro that fails later leaves a gap in the
  // codes, so nothing may rely on their being consecutive.
  int64_t key = 0;
  {
    std::unique_ptr<fb::DataSet> query;
    SetParametrosConsulta(query, *transaction_,
                          "SELECT GEN_ID(GEN_TABELAS_REPOSITORIO,1) AS CODIGO FROM RDB$DATABASE");
    query->Open();
    key = query->FieldByName("CODIGO").AsInt64();
    query->Close();
  }
  mobile.Codigo_Repositorio = static_cast<int32_t>(key);

  step = "cmdInserirMacros.ExecQuery";
  const std::string session = Trim(mobile.Sessao);
  // The vehicle record still holds the session of the previous macro here, and ProcessarMacro
  // replaces it after the commit. Setting it any earlier would hide a change of session from this
  // call.
  const int32_t sequencial =
      NextMacroSequence(vehicle.SequencialMacro, vehicle.SessaoMacro, session);
  vehicle.SequencialMacro = sequencial;
  std::unique_ptr<fb::Query> insert;
  SetParametrosConsulta(insert, *transaction_, kSqlInsertMacro);
  insert->ParamByName("CODIGO").SetInt64(key);
  insert->ParamByName("CODIGOVEICULO").SetInteger(vehicle.CodigoVeiculo);
  insert->ParamByName("CODIGODISPOSITIVO").SetInteger(vehicle.CodigoDispositivo);
  if (mobile.CodigoDispositivo_Mobile >= 1)
    insert->ParamByName("CODIGODISPOSITIVO_MOBILE").SetInteger(mobile.CodigoDispositivo_Mobile);
  else
    insert->ParamByName("CODIGODISPOSITIVO_MOBILE").SetNull();
  insert->ParamByName("DATAHORA").SetDateTime(mobile.DataHora);
  insert->ParamByName("DATAHORA_GMT").SetDateTime(mobile.DataHoraGMT);
  insert->ParamByName("LATITUDE").SetInteger(mobile.Latitude);
  insert->ParamByName("LONGITUDE").SetInteger(mobile.Longitude);
  const OdometerCalibration calibration = CalibrationOf(vehicle);
  const OdometerValue odometer = ConvertOdometerMetres(mobile.Hodometro, calibration);
  if (odometer.converted)
    LogDebug(
        "AVLS[{}] Hodômetro original[{}](Último hodômetro[{}] Pulsos acumulados[{}] "
        "Fator[{:.3f}]) = Hodômetro convertido[{}]",
        vehicle.NumeroSerie, mobile.Hodometro, calibration.hodometro, calibration.pulsos_acumulados,
        calibration.fator, odometer.metres);
  // A missing calibration factor does not stop the macro. The failure row is written in the same
  // transaction, so it exists only if the macro does.
  if (odometer.factor_missing) {
    LogDebug("FatorK não definido!");
    std::unique_ptr<fb::Query> failure;
    SetParametrosConsulta(failure, *transaction_,
                          "INSERT INTO HODOMETROFALHAS (CODIGOVEICULO, CODIGODISPOSITIVO, DATAHORA,"
                          " MACRO) VALUES (:CODIGOVEICULO, :CODIGODISPOSITIVO, :DATAHORA, 'T')");
    failure->ParamByName("CODIGOVEICULO").SetInteger(vehicle.CodigoVeiculo);
    failure->ParamByName("CODIGODISPOSITIVO").SetInteger(vehicle.CodigoDispositivo);
    failure->ParamByName("DATAHORA").SetDateTime(mobile.DataHora);
    failure->ExecQuery();
  }
  // The table's odometer columns hold 32 bits. A reading that does not fit is logged with its
  // original and converted values and bound as null, and the rest of the macro is still stored.
  const OdometerColumns32 columns = OdometerColumnsOf(odometer, mobile.Hodometro);
  if (columns.out_of_range)
    Log().AdicionarFmt(false, TLogLevel::stWarning,
                       "AVLS[{}] Hodômetro fora do limite de 32 bits (original {}, convertido {}): "
                       "gravado como nulo, pacote {}",
                       vehicle.NumeroSerie, mobile.Hodometro, odometer.metres, mobile.IDPacote);
  BindOptional(insert->ParamByName("HODOMETRO"), columns.hodometro);
  BindOptional(insert->ParamByName("HODOMETRO_SOBRA"), columns.sobra);
  BindOptional(insert->ParamByName("HODOMETRO_BK"), columns.bk);
  insert->ParamByName("HORIMETRO").SetInteger(mobile.Horimetro);
  insert->ParamByName("CODIGO_CABECALHO").SetInteger(mobile.CabecalhoPacote);
  insert->ParamByName("VERSAO_ARVORE").SetString(mobile.VersaoArvore);
  insert->ParamByName("CRC").SetInteger(mobile.CRC);
  insert->ParamByName("ID_FUNCAO").SetString(mobile.IDFuncao);
  insert->ParamByName("ID_PACOTE").SetInteger(mobile.IDPacote);
  insert->ParamByName("CODIGO_MACROS_ARVORE").SetInteger(codigo_funcao);
  insert->ParamByName("SENHA").SetString(mobile.Senha);
  insert->ParamByName("SESSAO").SetString(session);
  insert->ParamByName("CODIGO_CLIENTE").SetString(mobile.CodigoCliente);
  insert->ParamByName("CONSUMO_ABSOLUTO").SetInteger(mobile.Consumo_Absoluto);
  insert->ParamByName("SEQUENCIAL").SetInteger(sequencial);
  // Runs ahead of the script, the fields and the letter's update, as these work with the row's
  // key.
  insert->ExecQuery();

  // Stays empty without a script, or when the script starts no sector. That decides below between
  // a sector start and a plain status report.
  std::optional<ScriptSectorStart> sector;
  if (!Trim(script).empty()) {
    step = "Script";
    LogDebug("{}Possui Script", prefix);
    FunctionScriptRunner runner(*transaction_, [this, &prefix](bool failure,
                                                               const std::string& line) {
      if (failure)
        Log().AdicionarFmt(false, TLogLevel::stError, "{}{}", prefix, line);
      else
        LogDebug("{}{}", prefix, line);
    });
    sector = runner.Run(script, mobile, key, vehicle.CodigoVeiculo, status_funcao != 0);
  }

  if (sector) {
    step = "Iniciar Setor";
    LogDebug("{}Iniciar Setor: Chave Estrangeira[{}] SetorTipo[{}]", prefix, sector->key,
             sector->type);
    std::unique_ptr<fb::Query> start;
    SetParametrosConsulta(start, *transaction_,
                          "INSERT INTO SETORES_BUFFER (CODIGO_VEICULO, CODIGO_STATUS, CONTROLE,"
                          " SETOR, TIPO, DATAHORA, LATITUDE, LONGITUDE) VALUES (:CODIGO_VEICULO,"
                          " :CODIGO_STATUS, :CONTROLE, :SETOR, :TIPO, :DATAHORA, :LATITUDE,"
                          " :LONGITUDE)");
    start->ParamByName("CODIGO_VEICULO").SetInteger(vehicle.CodigoVeiculo);
    start->ParamByName("CODIGO_STATUS").SetInteger(status_funcao);
    start->ParamByName("CONTROLE").SetString(mobile.Sessao);
    start->ParamByName("SETOR").SetString(sector->key);
    start->ParamByName("TIPO").SetString(sector->type);
    start->ParamByName("DATAHORA").SetDateTime(mobile.DataHora);
    start->ParamByName("LATITUDE").SetInteger(mobile.Latitude);
    start->ParamByName("LONGITUDE").SetInteger(mobile.Longitude);
    start->ExecQuery();
    // Prepared now, while the values are at hand, but only placed in outgoing. ProcessarMacro
    // sends it once the SETORES_BUFFER row is committed.
    SectorReport report;
    report.codigo_veiculo = vehicle.CodigoVeiculo;
    report.status = status_funcao;
    report.latitude = mobile.Latitude;
    report.longitude = mobile.Longitude;
    report.data_hora = mobile.DataHora;
    report.controle = mobile.Sessao;
    report.identificador_veiculo = vehicle.Identificador_Veiculo;
    report.descricao = sector->key;
    report.tipo = sector->type;
    outgoing.sector_start = SectorOf(report);
  } else {
    // The function's own status first, then those of the valid values chosen.
    LogDebug("{}Inserindo Status[{}] em lista de notificação - Não é inicio de setor", prefix,
             status_funcao);
    // A status of 0 is queued as well; ReportStatus filters it out later.
    outgoing.statuses.push_back(status_funcao);
  }
  // One event exists even for a macro without fields. StoreFields uses it for field 0 and adds
  // others for later fields, so three stored fields give three events. If field 0 is skipped, this
  // event keeps the function alone and the later fields still add their own.
  TNotificacaoColetor& first = outgoing.notifications.Add();
  first.CodigoVeiculo = vehicle.CodigoVeiculo;
  first.CodigoDispositivo = vehicle.CodigoDispositivo;
  first.DataHora = mobile.DataHora;
  first.Latitude = mobile.Latitude;
  first.Longitude = mobile.Longitude;
  first.CodigoFuncao = codigo_funcao;

  step = fmt::format("Inserir campos [{}]", mobile.ListaCampos.Get().Count());
  StoreFields(mobile, key, codigo_funcao, vehicle, identifier, outgoing, step);

  // The letter is known for certain only after the last field, while the macro's row had to exist
  // before the fields. Hence a separate update, left out when there is no letter.
  if (!identifier.empty()) {
    step = "AtualizarIdentificador";
    LogDebug("{}AtualizarIdentificador FINALBUSCA = {}", prefix, identifier);
    std::unique_ptr<fb::Query> update;
    SetParametrosConsulta(update, *transaction_,
                          "UPDATE TABELAS_REPOSITORIO SET IDENTIFICADOR_APONTAMENTO = :LETRA"
                          " WHERE CODIGO = :CODIGO");
    update->ParamByName("LETRA").SetString(identifier);
    update->ParamByName("CODIGO").SetInt64(key);
    update->ExecQuery();
  }

  step = "Atualizar DISPOSITIVOS_INFO_MACROS";
  const int32_t packet = macro.TipoBaixa ? mobile.IDBaixa : mobile.IDPacote;
  std::unique_ptr<fb::Query> info;
  SetParametrosConsulta(info, *transaction_, kSqlUpdateInfo);
  info->ParamByName("ULTIMO_PACOTE_TR").SetInteger(packet);
  // The GMT time is stored, not the local one, because MacroInTimeOrder compares the next
  // reading's GMT time with it. The same value goes into the cached record after the commit.
  info->ParamByName("DATAHORA").SetDateTime(mobile.DataHoraGMT);
  info->ParamByName("SEQUENCIAL").SetInteger(sequencial);
  info->ParamByName("SESSAO").SetString(session);
  info->ParamByName("VERSAO_ARVORE").SetString(mobile.VersaoArvore);
  info->ParamByName("CRC").SetInteger(mobile.CRC);
  info->ParamByName("CODIGODISPOSITIVO").SetInteger(vehicle.CodigoDispositivo);
  info->ExecQuery();
  LogDebug("{}Atualizar - Sequencial [{}] Data [{}]", prefix, packet, mobile.DataHoraGMT.Value());
}

void TProcessarMacrosInformarDados::StoreFields(const TMobile& mobile, int64_t key,
                                                int32_t codigo_funcao, const MacroVehicle& vehicle,
                                                std::string& identifier, Outgoing& outgoing,
                                                std::string& step) {
  const std::string prefix = fmt::format("Processar[{}].", mobile.NumeroSerieAVL);
  std::unique_ptr<fb::DataSet> field_query, valid_query, dynamic_query, register_query;
  std::unique_ptr<fb::Query> insert, link;
  // The six statements are prepared once and reused for all the fields. The reading queries are
  // closed after each use so they can be opened again with the next field's parameters.
  SetParametrosConsulta(field_query, *transaction_, kSqlField);
  SetParametrosConsulta(valid_query, *transaction_, kSqlValidValue);
  SetParametrosConsulta(dynamic_query, *transaction_, kSqlDynamicField);
  SetParametrosConsulta(register_query, *transaction_, kSqlRegisterReturn);
  SetParametrosConsulta(insert, *transaction_, kSqlInsertField);
  SetParametrosConsulta(link, *transaction_, kSqlInsertRegisterLink);
  const auto& fields = mobile.ListaCampos.Get();
  for (int i = 0; i < fields.Count(); ++i) {
    const TMobileCampos& field = fields[i];
    // Clears both write statements at the start of a pass, so a value bound for an earlier field
    // cannot slip into this one's row.
    insert->ClearParams();
    link->ClearParams();
    step = fmt::format("Procurando campo = {}", field.IdCampo);
    field_query->ParamByName("VERSAO").SetString(mobile.VersaoArvore);
    field_query->ParamByName("CRC").SetInteger(mobile.CRC);
    field_query->ParamByName("POSICAO").SetString(field.IdCampo);
    field_query->Open();
    const bool found = !field_query->Eof();
    int32_t codigo_campo = 0;
    std::string tipo_dado;
    if (found) {
      codigo_campo = field_query->FieldByName("CODIGO_CAMPO").AsInteger();
      tipo_dado = TextOrEmpty(field_query->FieldByName("TIPO_DADO"));
    }
    field_query->Close();
    std::string valor = field.ValorCampo;
    // Numbers are trimmed before the test for emptiness, so a numeric field of blanks counts as
    // not answered and is skipped. Text keeps its spaces, and a text of blanks is stored as it
    // came.
    if (tipo_dado == "INTEGER" || tipo_dado == "DECIMAL") valor = Trim(valor);
    if (!found || valor.empty()) {
      LogDebug("{}Campo Não Encontrado = {} Valor = {}", prefix, field.IdCampo, field.ValorCampo);
      continue;
    }

    // A value picked from a dynamic table is the key of its entry: the field takes the entry's
    // return value, and the macro is linked to the entry below.
    std::optional<int32_t> chosen_register;
    dynamic_query->ParamByName("VERSAO").SetString(mobile.VersaoArvore);
    dynamic_query->ParamByName("CRC").SetInteger(mobile.CRC);
    dynamic_query->ParamByName("POSICAO").SetString(field.IdCampo);
    dynamic_query->Open();
    const bool dynamic_field = !dynamic_query->Eof();
    dynamic_query->Close();
    if (dynamic_field) {
      step = fmt::format("TABELAS_DINAMICAS [{} - {} - {}]", mobile.VersaoArvore, mobile.CRC,
                         field.IdCampo);
      LogDebug("{}{}", prefix, step);
      chosen_register = TypedValueOf("INTEGER", valor).integer;
      register_query->ParamByName("CODIGO").SetInteger(*chosen_register);
      register_query->Open();
      // With key 42 and an entry returning NORTE, the field's value becomes NORTE while
      // chosen_register stays 42 for the link. When the entry is missing or returns nothing, the
      // key itself remains the value.
      if (!register_query->Eof()) {
        const std::string retorno = TextOrEmpty(register_query->FieldByName("VALOR_RETORNO"));
        if (!retorno.empty()) valor = retorno;
      }
      register_query->Close();
    }

    valid_query->ParamByName("VERSAO").SetString(mobile.VersaoArvore);
    valid_query->ParamByName("CRC").SetInteger(mobile.CRC);
    // The position is that of the chosen valid value, not of the field. The value compared is the
    // one after trimming and after a dynamic entry's replacement.
    valid_query->ParamByName("POSICAO").SetString(field.IdValorValido);
    valid_query->ParamByName("VALOR").SetString(valor);
    valid_query->Open();
    std::optional<std::pair<int32_t, int32_t>> valid;  // code, status
    if (!valid_query->Eof())
      valid = {valid_query->FieldByName("CODIGO").AsInteger(),
               IntegerOrZero(valid_query->FieldByName("STATUS"))};
    valid_query->Close();

    // Fetched again on each pass and used before another event is added, so the code does not
    // depend on whether Add moves earlier events.
    TNotificacaoColetor* notification = nullptr;
    if (i == 0) {
      notification = &outgoing.notifications[0];
    } else {
      TNotificacaoColetor& more = outgoing.notifications.Add();
      more.CodigoVeiculo = vehicle.CodigoVeiculo;
      more.CodigoDispositivo = vehicle.CodigoDispositivo;
      more.DataHora = mobile.DataHora;
      more.Latitude = mobile.Latitude;
      more.Longitude = mobile.Longitude;
      more.CodigoFuncao = codigo_funcao;
      notification = &more;
    }
    notification->CodigoCampo = codigo_campo;
    notification->CodigoValorValido = valid ? valid->first : 0;
    notification->Valor = valor;

    insert->ParamByName("CODIGO_TABELAS_REPOSITORIO").SetInt64(key);
    insert->ParamByName("CODIGO_MACROS_ARVORE").SetInteger(codigo_campo);
    insert->ParamByName("STATUS").SetInteger(field.Status);
    if (!valid) {
      LogDebug("{}Não encontrou valor válido!", prefix);
      insert->ParamByName("CODIGO_MACROS_VALORVALIDO").SetNull();
    } else {
      LogDebug("{}ValorVálido Encontrado para: {}", prefix, field.IdValorValido);
      const std::string status_text = std::to_string(valid->second);
      // A later letter replaces an earlier one. If the function gave A and the second field's
      // valid value gives B, the macro ends with B; valid values whose status has no letter change
      // nothing.
      if (auto letter = identifiers_.find(status_text); letter != identifiers_.end()) {
        LogDebug("{}BUSCA VALOR_VALIDO: Status [{}] Posicao[{}] IdtAtual[{}] Retorno[{}]", prefix,
                 status_text, field.IdValorValido, identifier, letter->second);
        identifier = letter->second;
      }
      insert->ParamByName("CODIGO_MACROS_VALORVALIDO").SetInteger(valid->first);
      LogDebug("{}Inserindo Status[{}] em lista de notificação - Por valor válido do campo", prefix,
               valid->second);
      outgoing.statuses.push_back(valid->second);
    }
    step = fmt::format("Valor do campo {} ({})", field.IdCampo, tipo_dado);
    // Uses the final value, so a dynamic entry's return text must suit the field's data type and
    // not that of the key. The step set just before names the field should the conversion fail.
    const TypedFieldValue typed = TypedValueOf(tipo_dado, valor);
    if (typed.text)
      insert->ParamByName("VALOR_STRING").SetString(*typed.text);
    else
      insert->ParamByName("VALOR_STRING").SetNull();
    BindOptional(insert->ParamByName("VALOR_INTEIRO"), typed.integer);
    if (typed.decimal)
      insert->ParamByName("VALOR_FLOAT").SetDouble(*typed.decimal);
    else
      insert->ParamByName("VALOR_FLOAT").SetNull();
    step = fmt::format("Executar CmdCampos: Macro Árvore [{}]", codigo_campo);
    insert->ExecQuery();

    if (!chosen_register) continue;
    // Key 0 means no entry was chosen. The field's row is already written at this point and stays;
    // only the link between macro and entry is left out.
    if (*chosen_register < 1) {
      LogDebug("{}Cliente de tabela dinâmica zerado!", prefix);
      continue;
    }
    step = fmt::format("Parametrizar CmdTabelasDinamicasMacros [{} - {}]", key, *chosen_register);
    LogDebug("{}{}", prefix, step);
    link->ParamByName("CODIGO_REGISTRO").SetInteger(*chosen_register);
    link->ParamByName("CODIGO_MACRO").SetInt64(key);
    step = "Executar CmdTabelasDinamicasMacros";
    link->ExecQuery();
    LogDebug("{}{}", prefix, step);
  }
}

void TProcessarMacrosInformarDados::ReportStatus(const MacroVehicle& vehicle, const TMobile& mobile,
                                                 int32_t status) {
  // Functions and valid values without a status arrive here as 0, and there is nothing to report
  // for them.
  if (status == 0) return;
  LogDebug("Processar[{}].Solicitando notificação para DBCLient - Status[{}]",
           mobile.NumeroSerieAVL, status);
  SectorReport report;
  report.codigo_veiculo = vehicle.CodigoVeiculo;
  report.status = status;
  report.latitude = mobile.Latitude;
  report.longitude = mobile.Longitude;
  report.data_hora = mobile.DataHora;
  report.numero_serie = vehicle.NumeroSerie;
  report.controle = Trim(mobile.Sessao);
  report.identificador_veiculo = vehicle.Identificador_Veiculo;
  InformarStatusSetor(report);
}

void TProcessarMacrosInformarDados::RequestDownload(const TDadosMacros& macro,
                                                    const TMobile& mobile, MacroVehicle& vehicle) {
  const std::string prefix = fmt::format("Processar[{}].", mobile.NumeroSerieAVL);
  LogDebug("{}Adicionando Comando Baixa Macro - NumeroSerie = {}", prefix, mobile.NumeroSerieAVL);
  // The same time and packet number as the last stored reading means the terminal repeated itself
  // and nothing is missing. With packet 40 stored, the same 40 again ends here, while 42 goes on
  // to ask for a download.
  if (mobile.DataHoraGMT == vehicle.DataHoraBaixaHistorico && mobile.IDPacote == vehicle.IDPacote) {
    LogDebug("{}Comando Baixa Macro já inserido [Dispositivo = {} - {}]", prefix,
             mobile.NumeroSerieAVL, vehicle.CodigoDispositivo);
    return;
  }
  // Set before the command is sent and kept even if sending fails. AcceptMacro receives the flag
  // with the vehicle's next packet, and a successful store clears it.
  vehicle.download_pending = true;
  UpdateCache(vehicle);
  if (SendCommand(MacroDownloadCommand(
          vehicle, mobile.NumeroSerieAVL,
          {macro.TunelOrigem, macro.Tecnologia, macro.Dispositivo, mobile.NumeroSerieMobile})))
    LogDebug("{}Adicionado Comando Baixa Macro [Dispositivo = {} - {}] =-> TunelOrigem = {}",
             prefix, mobile.NumeroSerieAVL, vehicle.CodigoDispositivo,
             TunnelLabel(macro.TunelOrigem));
}

}  // namespace quorvel::devicedb
