/*
 * Takes requests about tracker units, such as ignition and sensor states, connections, keyboard
 * and UBT logins and odometer calibration, and writes them to the database. AddRequestItem turns a
 * request into a typed report, and each Processar pass works through the queues, calling one
 * Process method per kind of work. Ignition and connection reports rely on vehicles_, a cache of
 * the units loaded by CarregarVeiculos, so a requested reload runs before any queue is touched.
 * These two handlers commit first, then change the cache under its lock, and finally pass the
 * result to InformarNovoStatus. One transaction_ serves all steps, so each must commit or roll
 * back before the next begins. Failed does the rollback and can request a reload.
 */
#include "devicedb/processors/ignition_processor.h"
#include "devicedb/processors/processor_text.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "common/db/funcoes_comuns_db.h"

namespace quorvel::devicedb {

namespace {

using common::TLogLevel;

// The left joins keep units that have no vehicle or no sensor row. Such a unit is loaded with
// CODIGOVEICULO 0 or with empty sensor texts. The inner joins drop units whose type is not marked
// RASTREADOR 'T' or has no technology row.
const char* const kSqlVehicles =
    "SELECT DISTINCT D.NUMERO_SERIE, D.CODIGO, COALESCE(VD.CODIGOVEICULO, 0) AS CODIGOVEICULO,"
    " D.VERSAO_FW, D.VERSAO_HW, D.VERSAO_FW_KEY, D.CONECTADO, D.STATUS_IGNICAO,"
    " D.SERIAL_CHIP_GSM, D.DATAHORA_ULTIMACONEXAO, S.STATUS_SENSOR1, S.STATUS_SENSOR2,"
    " S.STATUS_SENSOR3, S.STATUS_SENSOR4, S.STATUS_SENSOR5, S.STATUS_SENSOR6"
    " FROM DISPOSITIVOS D"
    " JOIN TIPOS_DISPOSITIVOS TD ON TD.CODIGO = D.CODIGOTIPODISPOSITIVO AND TD.RASTREADOR = 'T'"
    " JOIN TECNOLOGIAS T ON T.CODIGO = TD.CODIGOTECNOLOGIA"
    " LEFT JOIN VEICULOS_DISPOSITIVOS VD ON VD.CODIGODISPOSITIVO = D.CODIGO AND VD.REMOVIDO = 'F'"
    " LEFT JOIN DISPOSITIVOS_STATUS_SENSORES S ON S.CODIGODISPOSITIVO = D.CODIGO"
    " WHERE D.APAGADO = 'F'";

// The keyboard linked to a unit: only devices of the keyboard type, the oldest link first.
const char* const kSqlKeyboardLink =
    "SELECT FIRST 1 VD.CODIGODISPOSITIVO, VD.CODIGOAVLS, D.MACADDRESS_BT, D.VERSAO_FW_KEY"
    " FROM VEICULOS_DISPOSITIVOS VD"
    " JOIN DISPOSITIVOS D ON D.CODIGO = VD.CODIGOAVLS AND D.APAGADO = 'F'"
    "  AND D.NUMERO_SERIE = :NUMERO_SERIE"
    " JOIN TIPOS_DISPOSITIVOS TD ON TD.CODIGO = D.CODIGOTIPODISPOSITIVO"
    " JOIN TECNOLOGIAS T ON T.CODIGO = TD.CODIGOTECNOLOGIA AND T.IDENTIFICADOR = :TECNOLOGIA"
    " JOIN DISPOSITIVOS K ON K.CODIGO = VD.CODIGODISPOSITIVO"
    " JOIN TIPOS_DISPOSITIVOS TK ON TK.CODIGO = K.CODIGOTIPODISPOSITIVO AND TK.IDENTIFICADOR = '10'"
    " WHERE VD.REMOVIDO = 'F' AND VD.CODIGOAVLS <> 0"
    " ORDER BY VD.CODIGO";

}  // namespace

// Maps the reported number to the letter stored in STATUS_IGNICAO: 0 gives "L", 1 gives "D", and
// any other number, negative ones included, gives "I", so an unexpected value still yields a valid
// letter.
std::string IgnitionLetter(int64_t status) {
  if (status == 0) return "L";
  if (status == 1) return "D";
  return "I";
}

// The base is initialised before the members, so services is still whole when it is passed up. The
// move into ignition_services_ happens after that.
TProcessarIgnicao::TProcessarIgnicao(WorkerEnvironment environment, IgnitionServices services)
    : DeviceDataProcessor(std::move(environment), "TProcessarIgnicao", services),
      ignition_services_(std::move(services)) {}

// Join has to happen here and not be left to the base destructor: the queues, the vehicle cache
// and the callbacks that Processar uses are destroyed as soon as this body ends.
TProcessarIgnicao::~TProcessarIgnicao() {
  Finalizar();
  Join();
}

// Picks the report type by operation name and copies the fields out of the item, so nothing queued
// refers back to it. No database work is done here. An unknown operation is logged with the item's
// serial and dropped.
void TProcessarIgnicao::AddRequestItem(RequestItem item) {
  const std::string& op = item.operation;
  if (op == "AtualizarStatusIgnicao") {
    IgnitionReport report;
    report.NumeroSerie = item.Text("NumeroSerie");
    report.Tecnologia = item.Text("IdentificadorTecnologia");
    report.DataHora = item.DateTime("DataHora");
    report.DataHoraGMT = item.DateTime("DataHoraGMT");
    report.StatusIgnicao = item.Integer("StatusIgnicao");
    // The field names count from 1 and the array from 0, so "StatusSensor1" lands in index 0 and
    // "StatusSensor6" in index 5.
    for (int i = 0; i < 6; ++i)
      report.StatusSensor[static_cast<std::size_t>(i)] =
          item.Text(fmt::format("StatusSensor{}", i + 1));
    AtualizarStatusIgnicao(std::move(report));
  } else if (op == "SetarVeiculoLogado") {
    ConnectionReport report;
    report.NumeroSerie = item.Text("NumeroSerie");
    report.VersaoFW = item.Text("Versao_FW");
    report.VersaoHW = item.Text("Versao_HW");
    report.SerialChipGSM = item.Text("Serial_Chip_GSM");
    report.Tecnologia = item.Text("Tecnologia");
    report.Imei = item.Text("Imei");
    report.Logado = item.Boolean("Logado");
    SetarVeiculoLogado(std::move(report));
  } else if (op == "DesconectarTodosVeiculos") {
    std::vector<std::string> serials;
    // A missing record or one of another type makes the cast null. The list then stays empty and
    // no unit is disconnected.
    if (auto* list =
            dynamic_cast<const contracts::Tarnwell_Intf::ListaAVLBD*>(item.Record("Lista")))
      for (int i = 0; i < list->Count(); ++i) serials.push_back((*list)[i]);
    DesconectarTodosVeiculos(serials, item.Text("Mensagem"));
  } else if (op == "LoginTeclado" || op == "LoginUBT") {
    LoginReport login;
    login.NumeroSerie = item.Text("NumeroSerie");
    login.Tecnologia = item.Text("Tecnologia");
    // Without a matching Info_Login record the login is still passed on, with Login left at its
    // defaults.
    if (auto* info = dynamic_cast<const TLoginTeclado*>(item.Record("Info_Login")))
      login.Login.Assign(*info);
    if (op == "LoginTeclado")
      LoginTeclado(std::move(login));
    else
      LoginUBT(std::move(login));
  } else if (op == "AtualizarFatorCalibragem") {
    AtualizarFatorCalibragem(item.Text("Mensagem"));
  } else {
    Log().AdicionarFmt(false, TLogLevel::stError, "[{}] TProcessarIgnicao: operação {} descartada",
                       item.serial, op);
  }
}

// Queues one disconnection per serial. The versions, chip serial and IMEI stay empty on purpose,
// since ProcessConnection reads an empty text as "keep the stored value".
void TProcessarIgnicao::DesconectarTodosVeiculos(const std::vector<std::string>& serials,
                                                 const std::string& identifier) {
  for (const std::string& serial : serials) {
    ConnectionReport report;
    report.NumeroSerie = serial;
    report.Tecnologia = identifier;
    report.Logado = false;
    connection_.Add(std::move(report));
  }
}

// Requesting a reload here makes the first pass fill vehicles_ before it looks at any report; with
// an empty cache every serial would be treated as unknown. The sensor clean-up is armed for that
// pass as well.
void TProcessarIgnicao::InicializarVariaveis() {
  DeviceDataProcessor::InicializarVariaveis();
  SetParametrosConexao(transaction_);
  reload_.Request();
  clean_sensors_ = true;
}

// Rolls back whatever is still open before the transaction object is released, so unfinished work
// is not committed by accident.
void TProcessarIgnicao::FreeResources() {
  common::ReverterTransacao(transaction_.get());
  transaction_.reset();
}

// Shared ending for failed steps. The rollback frees transaction_ for the next step, which opens
// it again. Pass reload as true when the cache may no longer match the database; the list is then
// read again at the start of the next pass.
void TProcessarIgnicao::Failed(const std::exception& e, const std::string& step, bool reload) {
  LogFailure(e, step);
  common::ReverterTransacao(transaction_.get());
  if (reload) reload_.Request();
}

// Runs one pass. The handlers catch their own database errors, so one bad report does not stop the
// rest of its queue or the queues after it. A report whose handler failed is not queued again.
void TProcessarIgnicao::Processar() {
  if (reload_.Take()) {
    LogDebug("Processar.Atualizar Lista Veiculos");
    try {
      CarregarVeiculos();
    } catch (const std::exception& e) {
      // The queued work waits for the next cycle.
      Failed(e, "Processar", false);
      // The early return counts the pass too, so a failed load is still seen as a completed cycle.
      CountPass();
      return;
    }
  }
  // The flag falls only after a successful clean-up, so a failure here is tried again on the next
  // pass while the queues below are still served.
  if (clean_sensors_) LimparSensores();
  if (!ignition_.Empty()) {
    auto reports = ignition_.Drain();
    for (std::size_t i = 0; i < reports.size(); ++i) {
      LogDebug("StatusIgnicao.Correr lista: {} de {}", i + 1, reports.size());
      ProcessIgnition(reports[i]);
    }
  }
  if (!connection_.Empty()) {
    auto reports = connection_.Drain();
    LogDebug("VeiculoLogado.Correr lista: {}", reports.size());
    for (const auto& report : reports) ProcessConnection(report);
  }
  if (!keyboard_.Empty()) {
    auto logins = keyboard_.Drain();
    LogDebug("Correr lista Login Teclado: {}", logins.size());
    for (const auto& login : logins) ProcessKeyboardLogin(login);
  }
  if (!ubt_.Empty()) ProcessUbtLogins(ubt_.Drain());
  if (!calibration_.Empty()) {
    auto serials = calibration_.Drain();
    LogDebug("Correr lista Calibração: {}", serials.size());
    for (const auto& serial : serials) ProcessCalibration(serial);
  }
  try {
    // The handlers close their own transactions; this ends one that is still open, so it does not
    // stay open between passes. The check avoids committing when nothing was started.
    if (transaction_->InTransaction()) transaction_->Commit();
  } catch (const std::exception& e) {
    Failed(e, "Processar.Commitar", false);
  }
  CountPass();
}

// Reads all units into a local vector and hands it to the cache in one Replace, so readers of
// vehicles_ are not held up while the query runs.
void TProcessarIgnicao::CarregarVeiculos() {
  std::vector<TVeiculoBaixaIgnicao> records;
  AbrirTransacao(*transaction_);
  LogDebug("CreateAndOpenDataSet");
  std::unique_ptr<fb::DataSet> query;
  SetParametrosConsulta(query, *transaction_, kSqlVehicles);
  try {
    query->Open();
    for (; !query->Eof(); query->Next()) {
      TVeiculoBaixaIgnicao vehicle;
      vehicle.NumeroSerie = query->FieldByName("NUMERO_SERIE").AsString();
      vehicle.CodigoDispositivo = query->FieldByName("CODIGO").AsInteger();
      vehicle.CodigoVeiculo = query->FieldByName("CODIGOVEICULO").AsInteger();
      vehicle.VersaoFW = TextOrEmpty(query->FieldByName("VERSAO_FW"));
      vehicle.VersaoHW = TextOrEmpty(query->FieldByName("VERSAO_HW"));
      vehicle.Versao_FW_KEY = TextOrEmpty(query->FieldByName("VERSAO_FW_KEY"));
      // A NULL flag reads as an empty text and so counts as not connected. Only "T" means
      // connected.
      vehicle.Conectado = TextOrEmpty(query->FieldByName("CONECTADO")) == "T";
      vehicle.StatusIgnicao = TextOrEmpty(query->FieldByName("STATUS_IGNICAO"));
      vehicle.SerialChipGSM = TextOrEmpty(query->FieldByName("SERIAL_CHIP_GSM"));
      auto time = query->FieldByName("DATAHORA_ULTIMACONEXAO");
      // A unit that has no recorded connection time keeps the default value of
      // DataHoraBaixaHistorico.
      if (!time.IsNull()) vehicle.DataHoraBaixaHistorico = time.AsDateTime();
      for (int i = 0; i < 6; ++i)
        vehicle.StatusSensor[static_cast<std::size_t>(i)] =
            TextOrEmpty(query->FieldByName(fmt::format("STATUS_SENSOR{}", i + 1)));
      records.push_back(std::move(vehicle));
    }
    query->Close();
    transaction_->Commit();
  } catch (...) {
    vehicles_.Replace(std::move(records));
    throw;
  }
  // The count has to be logged before the move below, because the size of a moved-from vector
  // cannot be relied on.
  LogDebug("Total de Veículos carregados: {}", records.size());
  vehicles_.Replace(std::move(records));
}

// Runs the select, logs its TOTAL as the number of removed rows, and commits so that the effects
// of the statement are kept. An empty result counts as 0.
void TProcessarIgnicao::LimparSensores() {
  try {
    LogDebug("Preparando para Limpar Sensores");
    AbrirTransacao(*transaction_);
    std::unique_ptr<fb::DataSet> query;
    SetParametrosConsulta(query, *transaction_, "SELECT TOTAL  FROM APAGAR_SENSORES_HISTORICO ");
    query->Open();
    const int total = query->Eof() ? 0 : query->FieldByName("TOTAL").AsInteger();
    query->Close();
    LogDebug("{:02d} removidos HistoricoSensores", total);
    transaction_->Commit();
    // Cleared only after the commit, so an exception anywhere above leaves the flag set and the
    // work is repeated next pass.
    clean_sensors_ = false;
  } catch (const std::exception& e) {
    Failed(e, "LimparSensores", false);
  }
}

// Stores the ignition letter and, when sensors were reported, adds a history row in the same
// transaction, so either both are kept or neither is. The variable step names the current stage
// for the error log.
void TProcessarIgnicao::ProcessIgnition(const IgnitionReport& report) {
  std::string step = "Buscar Veiculo";
  std::optional<TVeiculoBaixaIgnicao> found;
  try {
    // Works on a copy, so the cache is not locked during the database work. An unknown serial
    // leaves the method here, with nothing written and no status sent.
    found = vehicles_.CopyOf(report.NumeroSerie);
    if (!found) {
      LogDebug("Veiculo não encontrado: {}", report.NumeroSerie);
      return;
    }
    const std::string letter = IgnitionLetter(report.StatusIgnicao);
    step = "Atualizar Ignição";
    AbrirTransacao(*transaction_);
    std::unique_ptr<fb::Query> update;
    SetParametrosConsulta(update, *transaction_,
                          "UPDATE DISPOSITIVOS D  SET STATUS_IGNICAO = :STATUS, CONECTADO = 'T' "
                          " WHERE D.APAGADO = 'F' AND D.NUMERO_SERIE = :NUMERO_SERIE");
    update->ParamByName("STATUS").SetString(letter);
    update->ParamByName("NUMERO_SERIE").SetString(report.NumeroSerie);
    update->ExecQuery();
    LogDebug("StatusSensor: {}", report.StatusSensor[0]);
    // An "A" in the first sensor means that no sensor data is taken from this report: no history
    // row is added and the cached sensors stay. The other five values are not examined for this.
    const bool sensors = report.StatusSensor[0] != "A";
    if (sensors) {
      step = "Atualizar Sensores";
      std::unique_ptr<fb::Query> history;
      SetParametrosConsulta(
          history, *transaction_,
          "INSERT INTO DISPOSITIVOS_STATUS_SENSOR_HIST (CODIGODISPOSITIVO, CODIGOVEICULO, DATAHORA,"
          " DATAHORA_GMT, STATUS_SENSOR1, STATUS_SENSOR2, STATUS_SENSOR3, STATUS_SENSOR4,"
          " STATUS_SENSOR5, STATUS_SENSOR6) VALUES (:CODIGODISPOSITIVO, :CODIGOVEICULO, :DATAHORA,"
          " :DATAHORA_GMT, :S1, :S2, :S3, :S4, :S5, :S6)");
      history->ParamByName("CODIGODISPOSITIVO").SetInteger(found->CodigoDispositivo);
      history->ParamByName("CODIGOVEICULO").SetInteger(found->CodigoVeiculo);
      history->ParamByName("DATAHORA").SetDateTime(report.DataHora);
      history->ParamByName("DATAHORA_GMT").SetDateTime(report.DataHoraGMT);
      for (int i = 0; i < 6; ++i)
        history->ParamByName(fmt::format("S{}", i + 1))
            .SetString(report.StatusSensor[static_cast<std::size_t>(i)]);
      history->ExecQuery();
    }
    step = "Commitando";
    transaction_->Commit();
    auto lock = vehicles_.Lock();
    // Looked up again because the earlier lookup gave a copy, and changes to that copy would not
    // reach the cache. This runs after the commit, so the cache does not get ahead of a write that
    // fails.
    if (auto* cached = vehicles_.Find(report.NumeroSerie)) {
      cached->StatusIgnicao = letter;
      if (sensors) cached->StatusSensor = report.StatusSensor;
      // Refreshes the copy so that the status sent below carries the new letter and sensors.
      found = *cached;
    }
  } catch (const std::exception& e) {
    Failed(e, fmt::format("AtualizarStatusIgnicao[{}].{}", report.NumeroSerie, step), true);
  }
  // Also reached after a failed write. In that case found still holds the copy taken at the start,
  // so the status known before the report is sent.
  if (found) InformarNovoStatus(*found);
}

// Records a unit going online or offline. Whether or not the state changed, the status of a known
// unit is sent at the end.
void TProcessarIgnicao::ProcessConnection(const ConnectionReport& report) {
  const char* logged = report.Logado ? "T" : "F";
  std::string step = "BuscarVeiculo";
  std::optional<TVeiculoBaixaIgnicao> found;
  std::string version_before;
  try {
    found = vehicles_.CopyOf(report.NumeroSerie);
    if (!found) {
      LogDebug("Veiculo não encontrado: {}", report.NumeroSerie);
      return;
    }
    // The row is written only when the connected state changes. If the cache says connected and
    // the report says so again, the update is skipped and DATAHORA_ULTIMACONEXAO keeps its time.
    if (found->Conectado != report.Logado) {
      version_before = found->VersaoFW;
      step = "Atualizar";
      AbrirTransacao(*transaction_);
      LogDebug("Veiculo Encontrado: Cód:{} FW:{} HW:{}", found->CodigoVeiculo, found->VersaoFW,
               found->VersaoHW);
      std::unique_ptr<fb::Query> update;
      SetParametrosConsulta(
          update, *transaction_,
          "UPDATE DISPOSITIVOS SET CONECTADO = :CONECTADO, VERSAO_FW = :VERSAO_FW,"
          " VERSAO_HW = :VERSAO_HW, SERIAL_CHIP_GSM = :SERIAL_CHIP_GSM,"
          " DATAHORA_ULTIMACONEXAO = CURRENT_TIMESTAMP, IMEI = COALESCE(:IMEI, IMEI)"
          " WHERE CODIGO = :CODIGO");
      // An empty reported text must not wipe a known value: with "1.2" cached and nothing
      // reported, "1.2" is written back.
      auto pick = [](const std::string& reported, const std::string& cached) {
        return reported.empty() ? cached : reported;
      };
      update->ParamByName("CONECTADO").SetString(logged);
      update->ParamByName("VERSAO_FW").SetString(pick(report.VersaoFW, found->VersaoFW));
      update->ParamByName("VERSAO_HW").SetString(pick(report.VersaoHW, found->VersaoHW));
      update->ParamByName("SERIAL_CHIP_GSM")
          .SetString(pick(report.SerialChipGSM, found->SerialChipGSM));
      // NULL makes COALESCE(:IMEI, IMEI) fall back to the stored IMEI. An empty string would not
      // be NULL and would overwrite it.
      if (report.Imei.empty())
        update->ParamByName("IMEI").SetNull();
      else
        update->ParamByName("IMEI").SetString(report.Imei);
      update->ParamByName("CODIGO").SetInteger(found->CodigoDispositivo);
      update->ExecQuery();
      step = "ComitarTransacao";
      transaction_->Commit();
      auto lock = vehicles_.Lock();
      if (auto* cached = vehicles_.Find(report.NumeroSerie)) {
        cached->Conectado = report.Logado;
        // Applies the same rule as pick above, so the cache ends up with the values that were just
        // committed.
        if (!report.VersaoFW.empty()) cached->VersaoFW = report.VersaoFW;
        if (!report.VersaoHW.empty()) cached->VersaoHW = report.VersaoHW;
        if (!report.SerialChipGSM.empty()) cached->SerialChipGSM = report.SerialChipGSM;
        found = *cached;
      }
    }
    // Comes after the commit, so an update that fails announces no version. The callback is
    // optional and is tested before use.
    if (!report.VersaoFW.empty() && report.VersaoFW != version_before &&
        ignition_services_.firmware_version)
      ignition_services_.firmware_version(found->NumeroSerie, report.VersaoFW);
  } catch (const std::exception& e) {
    Failed(e, fmt::format("SetarVeiculoLogado[{}, {}].{}", report.NumeroSerie, logged, step), true);
  }
  if (found) {
    LogDebug("Informar Novo Status : {}", found->CodigoVeiculo);
    // Units without a positive device code are not announced.
    if (found->CodigoDispositivo > 0) InformarNovoStatus(*found);
  }
}

// Finds the keyboard linked to the reporting unit, then replaces its DISPOSITIVOS_INCONFORMIDADES
// row and updates version and MAC address, all in one transaction. Without a link nothing is
// written.
void TProcessarIgnicao::ProcessKeyboardLogin(const LoginReport& login) {
  std::string step = "Buscar Teclado";
  const TLoginTeclado& info = login.Login;
  try {
    AbrirTransacao(*transaction_);
    std::unique_ptr<fb::DataSet> link;
    SetParametrosConsulta(link, *transaction_, kSqlKeyboardLink);
    link->ParamByName("NUMERO_SERIE").SetString(login.NumeroSerie);
    link->ParamByName("TECNOLOGIA").SetString(login.Tecnologia);
    link->Open();
    std::string stored_version;
    if (!link->Eof()) {
      const int32_t keyboard = link->FieldByName("CODIGODISPOSITIVO").AsInteger();
      const int32_t unit = link->FieldByName("CODIGOAVLS").AsInteger();
      // The stored MAC and version come from the unit's row, not the keyboard's. The update below
      // writes the same values to both. They are copied out before the query is closed.
      const std::string stored_mac = TextOrEmpty(link->FieldByName("MACADDRESS_BT"));
      stored_version = TextOrEmpty(link->FieldByName("VERSAO_FW_KEY"));
      link->Close();
      step = "Apagar Inconformidades";
      std::unique_ptr<fb::Query> erase, update, insert;
      // Deleting first and inserting later leaves one row per keyboard, with the latest login.
      // Both share a transaction, so a failure in between brings the old row back.
      SetParametrosConsulta(erase, *transaction_,
                            "delete from DISPOSITIVOS_INCONFORMIDADES di where"
                            " di.CODIGODISPOSITIVO = :CODIGO_DISPOSITIVO");
      erase->ParamByName("CODIGO_DISPOSITIVO").SetInteger(keyboard);
      erase->ExecQuery();
      step = "Atualizar Dispositivos";
      SetParametrosConsulta(update, *transaction_,
                            "UPDATE DISPOSITIVOS SET VERSAO_FW_KEY = :VERSAO_FW , MACADDRESS_BT ="
                            " :MACADDRESS WHERE  (CODIGO = :CODIGODISPOSITIVO OR CODIGO ="
                            " :CODIGOAVLS) AND APAGADO = 'F'");
      const std::string mac = Trim(info.BT_MacAddress);
      update->ParamByName("VERSAO_FW").SetString(Trim(info.Versao_FW));
      // These two fillers are not taken as real addresses. A login that reports 000000000000
      // leaves the stored MAC in place, while its version is still updated.
      if (mac == "000000000000" || mac == "777777777777")
        update->ParamByName("MACADDRESS").SetString(stored_mac);
      else
        update->ParamByName("MACADDRESS").SetString(mac);
      update->ParamByName("CODIGODISPOSITIVO").SetInteger(keyboard);
      update->ParamByName("CODIGOAVLS").SetInteger(unit);
      update->ExecQuery();
      step = "Inserir Inconformidades";
      SetParametrosConsulta(
          insert, *transaction_,
          "INSERT INTO DISPOSITIVOS_INCONFORMIDADES (CODIGODISPOSITIVO, SERIAL_EQUIPAMENTO,"
          " FUSO_HORARIO, VERSAO_ARVORE_MACRO, MACRO, CHAT, NUMERICO, ASTERISCO, BT_VISIVEL, KMCAL,"
          " PULSOS, FATOR) VALUES (:CODIGODISPOSITIVO, :SERIAL_EQUIPAMENTO, :FUSO_HORARIO,"
          " :VERSAO_ARVORE_MACRO, :MACRO, :CHAT, :NUMERICO, :ASTERISCO, :BT_VISIVEL, :KMCAL,"
          " :PULSOS, :FATOR)");
      insert->ParamByName("CODIGODISPOSITIVO").SetInteger(keyboard);
      insert->ParamByName("SERIAL_EQUIPAMENTO").SetString(info.Serial_Equipamento);
      insert->ParamByName("FUSO_HORARIO").SetInteger(info.Fuso_Horario);
      insert->ParamByName("VERSAO_ARVORE_MACRO").SetInteger(info.Versao_Arvore_Macro);
      insert->ParamByName("MACRO").SetString(info.Macro);
      insert->ParamByName("CHAT").SetString(info.Chat);
      insert->ParamByName("NUMERICO").SetString(info.Numerico);
      insert->ParamByName("ASTERISCO").SetString(info.Asterisco);
      insert->ParamByName("BT_VISIVEL").SetString(info.BT_Visivel);
      insert->ParamByName("KMCAL").SetDouble(info.KmCal);
      insert->ParamByName("PULSOS").SetInteger(info.Pulsos);
      insert->ParamByName("FATOR").SetInteger(info.Fator);
      insert->ExecQuery();
    } else {
      link->Close();
      LogDebug("LoginTeclado [{}].Teclado não vinculado", login.NumeroSerie);
    }
    step = "Connection.Commit";
    transaction_->Commit();
    // Follows the commit, so a keyboard version is announced only once the transaction has gone
    // through.
    if (!info.Versao_FW.empty() && info.Versao_FW != stored_version) {
      LogDebug("AtualizarVersaoFW_Key:{}", info.Versao_FW);
      if (ignition_services_.keyboard_version)
        ignition_services_.keyboard_version(login.NumeroSerie, info.Versao_FW);
    }
  } catch (const std::exception& e) {
    Failed(e, fmt::format("LoginTeclado [{}].{}", login.NumeroSerie, step), false);
  }
}

// Reads the whole table once and decides for each login from that map whether to insert, update or
// do nothing, which saves a lookup query per login.
void TProcessarIgnicao::ProcessUbtLogins(std::vector<LoginReport> logins) {
  try {
    AbrirTransacao(*transaction_);
    // The table as it stands at the start of the pass, by upper-case serial.
    std::map<std::string, std::pair<std::string, std::string>> rows;
    {
      std::unique_ptr<fb::DataSet> query;
      SetParametrosConsulta(query, *transaction_,
                            " SELECT D.CODIGO       , D.NUMERO_SERIE       , D.VERSAO       ,"
                            " D.SERIAL    FROM DISPOSITIVOS_UBT D ");
      query->Open();
      for (; !query->Eof(); query->Next())
        rows.emplace(Upper(query->FieldByName("NUMERO_SERIE").AsString()),
                     std::make_pair(TextOrEmpty(query->FieldByName("VERSAO")),
                                    TextOrEmpty(query->FieldByName("SERIAL"))));
      query->Close();
    }
    transaction_->Commit();
    // Both statements are set up once and reused for the whole batch.
    std::unique_ptr<fb::Query> update, insert;
    SetParametrosConsulta(update, *transaction_,
                          "UPDATE DISPOSITIVOS_UBT SET VERSAO = :VERSAO, SERIAL = :SERIAL"
                          " WHERE UPPER(NUMERO_SERIE) = UPPER(:NUMERO_SERIE)");
    SetParametrosConsulta(insert, *transaction_,
                          "INSERT INTO DISPOSITIVOS_UBT (NUMERO_SERIE, VERSAO, SERIAL)"
                          " VALUES (:NUMERO_SERIE, :VERSAO, :SERIAL)");
    for (const LoginReport& login : logins) {
      if (!vehicles_.CopyOf(login.NumeroSerie)) {
        LogDebug("LoginUBT [{}].Veículo não encontrado", login.NumeroSerie);
        continue;
      }
      const std::string& version = login.Login.Versao_FW;
      const std::string& serial = login.Login.Serial_Equipamento;
      // Every login has its own transaction and its own catch, so one failure loses only that
      // login and those already committed stay.
      try {
        AbrirTransacao(*transaction_);
        const std::string key = Upper(login.NumeroSerie);
        auto row = rows.find(key);
        // Stays null when nothing needs writing. With version "2" and serial "7" stored, a login
        // with the same pair writes nothing, one with version "3" updates, and a serial not in the
        // map is inserted.
        fb::Query* query = nullptr;
        if (row == rows.end()) {
          query = insert.get();
        } else if (row->second.first != version || row->second.second != serial) {
          query = update.get();
        }
        if (query) {
          // The statement may still hold the parameters of an earlier login in this batch.
          query->ClearParams();
          query->ParamByName("NUMERO_SERIE").SetString(login.NumeroSerie);
          query->ParamByName("VERSAO").SetString(version);
          query->ParamByName("SERIAL").SetString(serial);
          query->ExecQuery();
        }
        transaction_->Commit();
        // A second login of the serial in this pass finds what this one wrote.
        rows[key] = {version, serial};
      } catch (const std::exception& e) {
        Failed(e, fmt::format("LoginUBT [{}]", login.NumeroSerie), false);
      }
    }
  } catch (const std::exception& e) {
    Failed(e, "LoginUBT", false);
    Log().AdicionarFmt(false, TLogLevel::stError, "{} logins UBT perdidos", logins.size());
  }
}

// Marks a unit as calibrated, sets the factor of its vehicles to 1 and adds an odometer row that
// starts at zero. A unit already marked is left alone, so repeated requests do not reset it again.
void TProcessarIgnicao::ProcessCalibration(const std::string& serial) {
  LogDebug("AtualizarFatorCalibragem[{}]", serial);
  std::string step = "Verificar";
  bool changed = false;
  try {
    AbrirTransacao(*transaction_);
    std::unique_ptr<fb::DataSet> query;
    SetParametrosConsulta(query, *transaction_,
                          "SELECT FIRST 1 D.CODIGO, D.HODOMETROCALIBRADO, VD.CODIGOVEICULO"
                          " FROM DISPOSITIVOS D JOIN VEICULOS_DISPOSITIVOS VD"
                          " ON VD.CODIGODISPOSITIVO = D.CODIGO AND VD.REMOVIDO = 'F'"
                          " AND VD.CODIGOAVLS = 0"
                          " WHERE D.APAGADO = 'F' AND D.NUMERO_SERIE = :NUMERO_SERIE");
    query->ParamByName("NUMERO_SERIE").SetString(serial);
    query->Open();
    // Also the case for a known serial without an active vehicle link whose CODIGOAVLS is 0, since
    // the join is an inner one.
    if (query->Eof()) {
      query->Close();
      LogDebug("Fator de calibragem não encontrado");
      common::ReverterTransacao(transaction_.get());
      return;
    }
    const int32_t device = query->FieldByName("CODIGO").AsInteger();
    const int32_t vehicle = query->FieldByName("CODIGOVEICULO").AsInteger();
    auto flag = query->FieldByName("HODOMETROCALIBRADO");
    // NULL counts as not calibrated. Any text other than "F" ends the method below.
    const std::string calibrated = flag.IsNull() ? "F" : flag.AsString();
    query->Close();
    LogDebug("Verificando status calibração[{}]", calibrated);
    // Nothing has been written yet, so the reading transaction is simply rolled back; the writes
    // start in a fresh one.
    common::ReverterTransacao(transaction_.get());
    if (calibrated != "F") return;

    changed = true;
    step = "Marcar calibrado";
    AbrirTransacao(*transaction_);
    std::unique_ptr<fb::Query> mark, factor, point;
    // Deleted devices that carry the same serial stay as they are.
    SetParametrosConsulta(mark, *transaction_,
                          "UPDATE DISPOSITIVOS   SET HODOMETROCALIBRADO = 'T'"
                          "   WHERE NUMERO_SERIE = :NUMERO_SERIE AND APAGADO = 'F'");
    mark->ParamByName("NUMERO_SERIE").SetString(serial);
    mark->ExecQuery();
    SetParametrosConsulta(factor, *transaction_,
                          "UPDATE VEICULOS_FATORCALIBRAGEM SET FATORCALIBRAGEM = 1,"
                          " DATAHORA = CURRENT_TIMESTAMP WHERE CODIGOVEICULO IN (SELECT"
                          " VD.CODIGOVEICULO FROM VEICULOS_DISPOSITIVOS VD JOIN DISPOSITIVOS D"
                          " ON D.CODIGO = VD.CODIGODISPOSITIVO JOIN VEICULOS V ON V.CODIGO ="
                          " VD.CODIGOVEICULO AND V.APAGADO = 'F' WHERE VD.REMOVIDO = 'F' AND"
                          " VD.CODIGOAVLS = 0 AND D.APAGADO = 'F' AND D.NUMERO_SERIE ="
                          " :NUMERO_SERIE)");
    factor->ParamByName("NUMERO_SERIE").SetString(serial);
    factor->ExecQuery();
    SetParametrosConsulta(point, *transaction_,
                          "INSERT INTO VEICULOS_HODOMETRO (CODIGOVEICULO, CODIGODISPOSITIVO,"
                          " DATAHORA, LATITUDE, LONGITUDE, KM_ACUMULADO, HODOMETRO,"
                          " PULSOS_ACUMULADOS, TIPO) VALUES (:CODIGOVEICULO, :CODIGODISPOSITIVO,"
                          " CURRENT_TIMESTAMP, 0, 0, NULL, 0, 0, NULL)");
    point->ParamByName("CODIGOVEICULO").SetInteger(vehicle);
    point->ParamByName("CODIGODISPOSITIVO").SetInteger(device);
    point->ExecQuery();
    step = "Commit";
    // The mark, the factor and the odometer row are committed together, so a unit is not left
    // marked without the other two.
    transaction_->Commit();
  } catch (const std::exception& e) {
    Failed(e, fmt::format("AtualizarFatorCalibragem[{}].{}", serial, step), false);
  }
  // Called outside the try block, after the transaction has ended. The early returns above skip
  // it, so a unit that is unknown or already calibrated causes no reload.
  if (changed && ignition_services_.reload_all) ignition_services_.reload_all();
}

// Builds the status message from the given copy of the vehicle, so the cache lock is not needed
// here. The technology is always sent as "10", whatever the unit.
void TProcessarIgnicao::InformarNovoStatus(const TVeiculoBaixaIgnicao& vehicle) {
  IgnitionServices::TStatusVeiculo status;
  status.CodigoVeiculo = vehicle.CodigoVeiculo;
  status.CodigoAVL = vehicle.CodigoDispositivo;
  status.Conectado = vehicle.Conectado ? "T" : "F";
  status.Ignicao = vehicle.StatusIgnicao;
  status.NumeroSerie = vehicle.NumeroSerie;
  status.Tecnologia = "10";
  status.StatusSensor1 = vehicle.StatusSensor[0];
  status.StatusSensor2 = vehicle.StatusSensor[1];
  status.StatusSensor3 = vehicle.StatusSensor[2];
  status.StatusSensor4 = vehicle.StatusSensor[3];
  status.StatusSensor5 = vehicle.StatusSensor[4];
  status.StatusSensor6 = vehicle.StatusSensor[5];
  LogDebug("InformarNovoStatus.NovoStatus : {}", vehicle.CodigoVeiculo);
  // A missing callback and one that returns false are handled alike: a warning is logged and the
  // status is not kept for another try. What was already committed is not affected.
  if (!ignition_services_.status || !ignition_services_.status(status))
    Log().AdicionarFmt(false, TLogLevel::stWarning,
                       "InformarNovoStatus[{}]: envio de status parado, status do veículo {} não "
                       "informado",
                       vehicle.NumeroSerie, vehicle.CodigoVeiculo);
}

}  // namespace quorvel::devicedb
