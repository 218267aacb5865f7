/*
 * Takes queued reports about vehicle accessories, stores them in the database and answers some of
 * them with commands to the units. Requests arrive through AddRequestItem, which files them in a
 * firmware, a checksum or a packet queue and signals the worker; Processar later drains those
 * queues. Nearly everything depends on the vehicle list that CarregarVeiculos builds and that
 * later steps search by serial number. The base class holds the common flow, a constant descriptor
 * supplies the SQL, names and flags of a kind, and the APC and RFID classes add packet storage.
 * All database work shares one transaction object, so each step has to commit or roll back before
 * the next one starts.
 */
#include "devicedb/processors/accessory_processors.h"
#include "devicedb/processors/processor_text.h"

#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "common/db/funcoes_comuns_db.h"

namespace quorvel::devicedb {

namespace {

using common::TLogLevel;
using contracts::Tarnwell_Intf::Lista_AlarmesV2;
using contracts::Tarnwell_Intf::ListaAPCEventos;

// The calibration of the newest odometer row of the vehicle, shared by the packet members.
#define QV_NEWEST_ODOMETER(column)                                \
  " (SELECT FIRST 1 VH." column                                   \
  " FROM VEICULOS_HODOMETRO VH WHERE VH.CODIGOVEICULO = V.CODIGO" \
  "  ORDER BY VH.DATAHORA DESC) AS " column

// VD is the link of the tracking unit itself (CODIGOAVLS = 0) and VDI the link of the accessory
// hanging from that unit, so NUMERO_SERIE is the unit's serial while CODIGO_ACESSORIO is the
// accessory. The inner joins on VEICULOS_CG_CRC and DISPOSITIVOS_INFO_APC drop vehicles without a
// row there. The calibration value is a left join, so a vehicle without an active one still loads,
// with a null factor; a stored 384 gives 384 / 256 = 1.5.
const char* const kSqlVehiclesApc =
    "SELECT DISTINCT V.CODIGO AS CODIGOVEICULO, DI.CODIGO AS CODIGO_ACESSORIO,"
    " D.CODIGO AS CODIGOAVLS, D.CODIGOTIPODISPOSITIVO, V.PLACA, V.CODIGO_GRUPO_CG, VCC.CRC,"
    " TD.IDENTIFICADOR, DIA.ULTIMO_PACOTE_APC AS ULTIMO_PACOTE,"
    " DIA.DATAHORA_ULTIMO_PACOTE_APC AS MAIOR_DATA, D.NUMERO_SERIE, D.HODOMETROCALIBRADO,"
    " CAST(VCG.VALOR AS NUMERIC(15, 3)) / 256 AS FATORCALIBRAGEM,"
    QV_NEWEST_ODOMETER("HODOMETRO") "," QV_NEWEST_ODOMETER("PULSOS_ACUMULADOS")
    " FROM VEICULOS_DISPOSITIVOS VD"
    " JOIN DISPOSITIVOS D ON D.CODIGO = VD.CODIGODISPOSITIVO AND D.APAGADO = 'F'"
    " JOIN VEICULOS V ON V.CODIGO = VD.CODIGOVEICULO"
    " JOIN VEICULOS_DISPOSITIVOS VDI ON VDI.CODIGOAVLS = D.CODIGO AND VDI.REMOVIDO = 'F'"
    " JOIN DISPOSITIVOS DI ON DI.CODIGO = VDI.CODIGODISPOSITIVO AND DI.APAGADO = 'F'"
    " JOIN TIPOS_DISPOSITIVOS TD ON TD.CODIGO = DI.CODIGOTIPODISPOSITIVO"
    "  AND TD.IDENTIFICADOR = '28'"
    " JOIN TECNOLOGIAS T ON T.CODIGO = TD.CODIGOTECNOLOGIA"
    " JOIN VEICULOS_CG_CRC VCC ON VCC.CODIGO_VEICULO = V.CODIGO"
    "  AND VCC.DISPOSITIVO_IDENTIFICADOR = TD.IDENTIFICADOR"
    " JOIN TIPOS_DISPOSITIVOS_CG TCG ON TCG.CODIGOTIPO_DISPOSITIVO = D.CODIGOTIPODISPOSITIVO"
    "  AND TCG.IDENTIFICAO = '$51'"
    " JOIN CG_GERAL CG ON CG.CODIGO = V.CODIGO_GRUPO_CG AND CG.APAGADO = 'F'"
    " LEFT JOIN VEICULOS_CG VCG ON VCG.CODIGO_VEICULO = V.CODIGO"
    "  AND VCG.CODIGO_CG_DISPOSITIVO = TCG.CODIGO AND VCG.ATIVO = 'T'"
    " JOIN DISPOSITIVOS_INFO_APC DIA ON DIA.CODIGODISPOSITIVO = D.CODIGO"
    " WHERE VD.REMOVIDO = 'F' AND VD.CODIGOAVLS = 0"
    " ORDER BY D.NUMERO_SERIE";

// The serial and CAN members: the same links, without packets or calibration.
#define QV_PLAIN_ACCESSORY_SQL(identifier, order)                                          \
  "SELECT DISTINCT V.CODIGO AS CODIGOVEICULO, DI.CODIGO AS CODIGO_ACESSORIO,"              \
  " D.CODIGO AS CODIGOAVLS, D.CODIGOTIPODISPOSITIVO, V.PLACA, V.CODIGO_GRUPO_CG, VCC.CRC," \
  " TD.IDENTIFICADOR, CAST(NULL AS INTEGER) AS ULTIMO_PACOTE,"                             \
  " CAST(NULL AS TIMESTAMP) AS MAIOR_DATA, D.NUMERO_SERIE,"                                \
  " CAST(NULL AS CHAR(1)) AS HODOMETROCALIBRADO, CAST(NULL AS DOUBLE PRECISION) AS "       \
  "FATORCALIBRAGEM,"                                                                       \
  " CAST(NULL AS BIGINT) AS HODOMETRO, CAST(NULL AS BIGINT) AS PULSOS_ACUMULADOS"          \
  " FROM VEICULOS_DISPOSITIVOS VD"                                                         \
  " JOIN DISPOSITIVOS D ON D.CODIGO = VD.CODIGODISPOSITIVO AND D.APAGADO = 'F'"            \
  " JOIN VEICULOS V ON V.CODIGO = VD.CODIGOVEICULO"                                        \
  " JOIN VEICULOS_DISPOSITIVOS VDI ON VDI.CODIGOAVLS = D.CODIGO AND VDI.REMOVIDO = 'F'"    \
  " JOIN DISPOSITIVOS DI ON DI.CODIGO = VDI.CODIGODISPOSITIVO AND DI.APAGADO = 'F'"        \
  " JOIN TIPOS_DISPOSITIVOS TD ON TD.CODIGO = DI.CODIGOTIPODISPOSITIVO"                    \
  "  AND TD.IDENTIFICADOR = '" identifier                                                  \
  "'"                                                                                      \
  " JOIN TECNOLOGIAS T ON T.CODIGO = TD.CODIGOTECNOLOGIA"                                  \
  " JOIN VEICULOS_CG_CRC VCC ON VCC.CODIGO_VEICULO = V.CODIGO"                             \
  "  AND VCC.DISPOSITIVO_IDENTIFICADOR = TD.IDENTIFICADOR"                                 \
  " WHERE VD.REMOVIDO = 'F' AND VD.CODIGOAVLS = 0" order

// One row per reader link; the tracking unit's deletion is not looked at, the reader's is.
const char* const kSqlVehiclesRfid =
    "SELECT DISTINCT VD.CODIGODISPOSITIVO AS CODIGO_ACESSORIO, VD.CODIGOVEICULO,"
    " VD.CODIGOAVLS, DA.NUMERO_SERIE, DIR.ULTIMO_PACOTE_RFID AS ULTIMO_PACOTE,"
    " DIR.DATAHORA_ULTIMO_PACOTE_RFID AS MAIOR_DATA, V.PLACA, V.CODIGO_GRUPO_CG,"
    " TD.IDENTIFICADOR, TD.CODIGO AS CODIGOTIPODISPOSITIVO, COALESCE(VCC.CRC, 0) AS CRC,"
    " CAST(NULL AS CHAR(1)) AS HODOMETROCALIBRADO, CAST(NULL AS DOUBLE PRECISION) AS "
    "FATORCALIBRAGEM,"
    " CAST(NULL AS BIGINT) AS HODOMETRO, CAST(NULL AS BIGINT) AS PULSOS_ACUMULADOS"
    " FROM VEICULOS_DISPOSITIVOS VD"
    " JOIN DISPOSITIVOS DR ON DR.CODIGO = VD.CODIGODISPOSITIVO AND DR.APAGADO = 'F'"
    " JOIN TIPOS_DISPOSITIVOS TD ON TD.CODIGO = DR.CODIGOTIPODISPOSITIVO"
    "  AND TD.IDENTIFICADOR = '13'"
    " JOIN TECNOLOGIAS T ON T.CODIGO = TD.CODIGOTECNOLOGIA"
    " JOIN DISPOSITIVOS DA ON DA.CODIGO = VD.CODIGOAVLS"
    " JOIN VEICULOS V ON V.CODIGO = VD.CODIGOVEICULO AND V.APAGADO = 'F'"
    " JOIN DISPOSITIVOS_INFO_RFID DIR ON DIR.CODIGODISPOSITIVO = VD.CODIGOAVLS"
    " LEFT JOIN VEICULOS_CG_CRC VCC ON VCC.CODIGO_VEICULO = V.CODIGO"
    "  AND VCC.DISPOSITIVO_IDENTIFICADOR = '13'"
    " WHERE VD.REMOVIDO = 'F'";

// These strings steer behaviour and are more than labels: the table name is spliced into the
// firmware SQL and compared to choose columns, the checksum key is looked up in incoming requests,
// and the short word selects log wording. Change one only together with the code that reads it.
const AccessoryKind kApc{"TProcessarAPC", "APC",           "28",  "DISPOSITIVOS_APC",
                         "CRC_APC",       kSqlVehiclesApc, false, false};
const AccessoryKind kRfid{"TProcessarRFID", "RFID",           "13", "DISPOSITIVOS_RFID",
                          "CRC_RFID",       kSqlVehiclesRfid, true, false};
// The macro pastes its arguments between string literals at compile time, so both must be
// literals: "14" becomes TD.IDENTIFICADOR = '14'. The typed nulls in the query give it the same
// column names as the packet kinds, which lets CarregarVeiculos read all of them with one loop.
const AccessoryKind kSerial{"TProcessarSerial",
                            "Serial",
                            "14",
                            "DISPOSITIVOS_SERIAL",
                            "CRC_Serial",
                            QV_PLAIN_ACCESSORY_SQL("14", ""),
                            false,
                            false};
// The order clause is glued directly behind "VD.CODIGOAVLS = 0", so its leading space is required;
// without it the text would read "0ORDER BY".
const AccessoryKind kCan{"TProcessarCAN",
                         "Can",
                         "12",
                         "DISPOSITIVOS_CAN",
                         "CRC_Can",
                         QV_PLAIN_ACCESSORY_SQL("12", " ORDER BY D.NUMERO_SERIE"),
                         false,
                         false};

// Stores an empty text as NULL, so an event without a driver is told apart by IS NULL and not by
// comparing with an empty string.
void BindTextOrNull(fb::Param& param, const std::string& text) {
  if (text.empty())
    param.SetNull();
  else
    param.SetString(text);
}

}  // namespace

// --- The family ----------------------------------------------------------------------------

AccessoryProcessor::AccessoryProcessor(WorkerEnvironment environment, const AccessoryKind& kind,
                                       ProcessorServices services)
    : DeviceDataProcessor(std::move(environment), kind.class_name, std::move(services)),
      kind_(kind) {}

// Stops the worker and waits for it before the queues, the vehicle list and the transaction are
// destroyed. The concrete classes in the family do the same in their own destructors, so for them
// this is a second call on a worker that has already ended.
AccessoryProcessor::~AccessoryProcessor() {
  Finalizar();
  Join();
}

// Sorts a request by exact operation name into one of the three queues; no database work happens
// here. A kind without packets does not take the InserirEventos branch, so such a request falls
// through to the error log and is dropped like an unknown operation.
void AccessoryProcessor::AddRequestItem(RequestItem item) {
  if (item.operation == "AtualizarVersaoFirmware") {
    AtualizarVersaoFirmware(item.Text("NumeroSerie"), item.Text("Versao"), item.Text("Serial"),
                            item.Boolean("OrigemRFID"));
  } else if (item.operation == "VerificarCRCCG") {
    // The checksum sits under a key that differs per kind, for example CRC_APC or CRC_RFID, and is
    // narrowed to 32 bits before it is queued.
    VerificarCRCCG(item.Text("NumeroSerie"), item.Text("Tecnologia"),
                   static_cast<int32_t>(item.Integer(kind_.crc_key)));
  } else if (item.operation == "InserirEventos" && HasPackets()) {
    // The packet gets its own copy of the event lists, so it does not depend on the request item
    // once it is queued.
    TEventosRecebidosV2 packet;
    packet.NumeroSerie = item.Text("NumeroSerie");
    packet.Tecnologia = item.Text("Tecnologia");
    packet.IdentificadorDispositivo = item.Text("IdentificadorDispositivo");
    packet.TipoBaixa = item.Boolean("TipoBaixa");
    // The cast yields null when the record is absent or of another type, and the list then stays
    // empty. The packet is still queued; ExecutarEventos later reports it as a packet without
    // events.
    if (auto* events = dynamic_cast<const ListaAPCEventos*>(item.Record("ListaEventos")))
      packet.GetEventosAPC() = *events;
    if (auto* events = dynamic_cast<const Lista_AlarmesV2*>(item.Record("ListaAlarmes")))
      packet.GetAlarmes() = *events;
    InserirEventos(std::move(packet));
  } else {
    Log().AdicionarFmt(false, TLogLevel::stError, "[{}] {}: operação {} ({}) descartada",
                       item.serial, ClassName(), item.operation, item.function);
  }
}

// Queues a firmware report and wakes the worker. TRFID carries both firmware and checksum reports:
// here the second argument is the version and the checksum slot is filled with 0.
void AccessoryProcessor::AtualizarVersaoFirmware(const std::string& NumeroSerie,
                                                 const std::string& Versao,
                                                 const std::string& Serial, bool OrigemRFID) {
  firmware_.Add(TRFID(NumeroSerie, Versao, Serial, 0, OrigemRFID));
  // The signal follows the Add, so a worker that wakes at once already finds the report in the
  // queue.
  Sinalizar();
}

// Queues a checksum report for ExecutarEnvioCG. The second argument of TRFID holds the technology
// here, not a version, and the serial slot stays empty.
void AccessoryProcessor::VerificarCRCCG(const std::string& NumeroSerie,
                                        const std::string& Tecnologia, int32_t CRC) {
  crc_.Add(TRFID(NumeroSerie, Tecnologia, {}, CRC, false));
  Sinalizar();
}

// Takes over the packet and queues it. The logged count comes from Add because the packet has been
// moved away by then; it is the result of the queue and not the number of events in the packet.
void AccessoryProcessor::InserirEventos(TEventosRecebidosV2 packet) {
  const std::size_t count = packets_.Add(std::move(packet));
  LogDebug("InserirEventos[ListaEventos.Count = {}]", count);
  Sinalizar();
}

// The reload request makes the first cycle read the vehicles before it touches queued work.
// Without it, early reports would be looked up in an empty list and skipped as belonging to no
// vehicle.
void AccessoryProcessor::InicializarVariaveis() {
  DeviceDataProcessor::InicializarVariaveis();
  SetParametrosConexao(transaction_);
  reload_.Request();
}

// Releases the query before the transaction it was created on, and rolls back whatever is still
// open. Derived classes free their own statements first and call this last, for the same reason.
void AccessoryProcessor::FreeResources() {
  LimparConsulta(vehicle_query_.get());
  vehicle_query_.reset();
  common::ReverterTransacao(transaction_.get());
  transaction_.reset();
}

// One worker cycle: refresh the vehicles if asked, then firmware, then checksums and packets in
// the order the kind wants. Checksums and packets look vehicles up by serial, which is why the
// refresh comes first. Each queue is emptied in one go, and what arrives afterwards is left for a
// later cycle.
void AccessoryProcessor::Processar() {
  if (reload_.Take()) {
    try {
      CarregarVeiculos();
      // Counted after a complete load, so a failed reload does not raise the number.
      reloads_.fetch_add(1);
    } catch (const std::exception& e) {
      // What was read stays; the next notice reads again. The queued work waits for the next
      // cycle.
      LogFailure(e, "Processar");
      // A failed reload still counts as a pass, so the pass counter shows that the cycle ran and
      // not that it succeeded.
      CountPass();
      return;
    }
  }
  if (!firmware_.Empty()) ExecutarAtualizacaoVersaoFirmware(firmware_.Drain());
  // The flag is constant for a kind, so just one of the two packet branches can run in a cycle.
  // Packets are drained into a named variable because ExecutarEventos takes a non-const reference.
  if (kind_.packets_before_crc && !packets_.Empty()) {
    auto packets = packets_.Drain();
    ExecutarEventos(packets);
  }
  if (!crc_.Empty()) ExecutarEnvioCG(crc_.Drain());
  if (!kind_.packets_before_crc && !packets_.Empty()) {
    auto packets = packets_.Drain();
    ExecutarEventos(packets);
  }
  CountPass();
}

// Reads the kind's query into a local vector and swaps it into the shared list in one step, so
// readers do not see a list that is being filled. On an error the rows read so far replace the
// list and the exception goes on to Processar: if reading breaks after 300 of 1000 vehicles, the
// list holds those 300.
void AccessoryProcessor::CarregarVeiculos() {
  // The query is built on the first load and kept for later ones; FreeResources is what drops it.
  if (!vehicle_query_) SetParametrosConsulta(vehicle_query_, *transaction_, kind_.vehicles_sql);
  std::vector<TVeiculoBaixaHistorico> records;
  try {
    AbrirTransacao(*transaction_);
    fb::DataSet& query = *vehicle_query_;
    query.Open();
    for (; !query.Eof(); query.Next()) {
      TVeiculoBaixaHistorico vehicle;
      vehicle.CodigoVeiculo = IntegerOrZero(query.FieldByName("CODIGOVEICULO"));
      // The device code is that of the tracking unit, not of the accessory. StorePacket writes it
      // to the event rows and uses it to find the info row that holds the last packet number.
      vehicle.CodigoDispositivo = IntegerOrZero(query.FieldByName("CODIGOAVLS"));
      vehicle.NumeroSerie = query.FieldByName("NUMERO_SERIE").AsString();
      // Holds the accessory's code as text, despite the field's name. The RFID StorePacket
      // converts it back to a number for CODIGO_DISPOSITIVO, so it has to remain a plain decimal
      // number.
      vehicle.Identificador_Veiculo =
          std::to_string(IntegerOrZero(query.FieldByName("CODIGO_ACESSORIO")));
      vehicle.CodigoTipoDispositivo = IntegerOrZero(query.FieldByName("CODIGOTIPODISPOSITIVO"));
      vehicle.Placa = query.FieldByName("PLACA").AsString();
      vehicle.CodigoGrupoCgVeiculo = IntegerOrZero(query.FieldByName("CODIGO_GRUPO_CG"));
      vehicle.CgVeiculoCrc = IntegerOrZero(query.FieldByName("CRC"));
      vehicle.IdentificadorTipoDispositivo = query.FieldByName("IDENTIFICADOR").AsString();
      vehicle.IDPacote = IntegerOrZero(query.FieldByName("ULTIMO_PACOTE"));
      auto time = query.FieldByName("MAIOR_DATA");
      // A vehicle without a stored packet date keeps the default value of the field.
      if (!time.IsNull()) vehicle.DataHoraBaixaHistorico = time.AsDateTime();
      vehicle.Calibracao_HodometroCalibrado = query.FieldByName("HODOMETROCALIBRADO").AsString();
      auto factor = query.FieldByName("FATORCALIBRAGEM");
      // A missing calibration factor becomes 0.0, so null and zero look the same to the odometer
      // conversion later on.
      vehicle.Calibracao_FatorCalibragem = factor.IsNull() ? 0.0 : factor.AsDouble();
      vehicle.Calibracao_Hodometro = IntegerOrZero(query.FieldByName("HODOMETRO"));
      vehicle.Calibracao_PulsosAcumulados = IntegerOrZero(query.FieldByName("PULSOS_ACUMULADOS"));
      // None of the queries for the four kinds here selects CODIGOEMPRESA, so this flag may be
      // turned on for a kind only together with a query that returns that column.
      if (kind_.has_company) {
        auto company = query.FieldByName("CODIGOEMPRESA");
        vehicle.Empresa = company.IsNull() ? "" : std::to_string(company.AsInteger());
      }
      LogDebug("Identificar Veiculo e Dispositivo [{:04d} - {:04d}] - [{}]", vehicle.CodigoVeiculo,
               vehicle.CodigoDispositivo, vehicle.NumeroSerie);
      records.push_back(std::move(vehicle));
    }
    // The result set is closed before the commit, which ends the transaction it was read in.
    query.Close();
    LogDebug("Commit");
    if (transaction_->InTransaction()) transaction_->Commit();
  } catch (...) {
    // The cursor is cleared and the transaction rolled back before the partial list is published,
    // so the next cycle can start a new transaction on the same object.
    LimparConsulta(vehicle_query_.get());
    common::ReverterTransacao(transaction_.get());
    vehicles_.Replace(std::move(records));
    throw;
  }
  vehicles_.Replace(std::move(records));
}

// Brings the kind's firmware table in line with the drained reports. It reads the whole table,
// lets PlanFirmwareWrites choose an insert or an update for the reports, and runs all writes in
// one transaction, so a failure on one write undoes the others too. The reports have already left
// the queue, so after a failure they are gone and only their number is logged.
void AccessoryProcessor::ExecutarAtualizacaoVersaoFirmware(std::vector<TRFID> reports) {
  const std::string table = kind_.firmware_table;
  LogDebug("Processando atualização de firmware({})",
           table == "DISPOSITIVOS_APC" ? "ExecutarComando" : "ExecutarAtualizacaoVersaoFirmware");
  const bool rfid = table == "DISPOSITIVOS_RFID";
  // Names the stage in progress so that the failure log can tell where it stopped, for example
  // ExecutarAtualizacaoVersaoFirmware.Commitar. Set it before the work it describes.
  std::string step = "Iniciar Transação";
  try {
    AbrirTransacao(*transaction_);
    step = "Abrir qryConsultarFirmware";
    std::vector<FirmwareRow> rows;
    {
      // The inner scope closes and destroys the reading query before the first write on the same
      // transaction.
      std::unique_ptr<fb::DataSet> existing;
      SetParametrosConsulta(existing, *transaction_,
                            "SELECT CODIGO, NUMERO_SERIE, VERSAO, SERIAL FROM " + table);
      existing->Open();
      for (; !existing->Eof(); existing->Next())
        rows.push_back({existing->FieldByName("CODIGO").AsInt64(),
                        existing->FieldByName("NUMERO_SERIE").AsString(),
                        existing->FieldByName("VERSAO").AsString(),
                        existing->FieldByName("SERIAL").AsString()});
      existing->Close();
    }
    // The reports are reduced to the fields the planner needs; reports itself stays intact because
    // the error path still logs its size.
    std::vector<FirmwareReport> firmware;
    firmware.reserve(reports.size());
    for (const TRFID& report : reports)
      firmware.push_back({report.NumeroSerie, report.Versao, report.Serial, report.OrigemRFID});
    step = "Processar ListaEnvio";
    // Only the RFID table is written with an origin column. With these pieces its insert ends in
    // "SERIAL, ORIGEM_RFID) VALUES (:NUMERO_SERIE, :VERSAO, :SERIAL, :ORIGEM_RFID)"; for the other
    // tables the pieces are empty. Table and column names come from constants, while reported
    // values are bound as parameters.
    const std::string origin_column = rfid ? ", ORIGEM_RFID" : "";
    const std::string origin_value = rfid ? ", :ORIGEM_RFID" : "";
    const std::string origin_set = rfid ? ", ORIGEM_RFID = :ORIGEM_RFID" : "";
    std::unique_ptr<fb::Query> insert, update_code, update_serial;
    SetParametrosConsulta(insert, *transaction_,
                          "INSERT INTO " + table + " (NUMERO_SERIE, VERSAO, SERIAL" +
                              origin_column + ") VALUES (:NUMERO_SERIE, :VERSAO, :SERIAL" +
                              origin_value + ")");
    SetParametrosConsulta(update_code, *transaction_,
                          "UPDATE " + table + " SET VERSAO = :VERSAO, SERIAL = :SERIAL" +
                              origin_set + " WHERE CODIGO = :CODIGO");
    SetParametrosConsulta(update_serial, *transaction_,
                          "UPDATE " + table + " SET VERSAO = :VERSAO, SERIAL = :SERIAL" +
                              origin_set + " WHERE NUMERO_SERIE = :NUMERO_SERIE");
    // The plan is made from the rows read above and is not recomputed between writes, so the
    // planner itself has to account for several reports with the same serial number.
    for (const FirmwareWrite& write : PlanFirmwareWrites(rows, firmware)) {
      fb::Query* query = nullptr;
      if (write.kind == FirmwareWrite::Kind::Insert) {
        LogDebug("Inserindo informação de firmware {}[{}] - {}", kind_.word,
                 write.report.numero_serie, write.report.versao);
        query = insert.get();
        // The three statements are reused for many writes, so old parameter values are cleared
        // before new ones are bound.
        query->ClearParams();
        query->ParamByName("NUMERO_SERIE").SetString(write.report.numero_serie);
      } else {
        LogDebug("Atualizando informação de firmware {}[{}] - {}", kind_.word,
                 write.report.numero_serie, write.report.versao);
        if (write.kind == FirmwareWrite::Kind::UpdateByCode) {
          query = update_code.get();
          query->ClearParams();
          query->ParamByName("CODIGO").SetInt64(write.codigo);
        } else {
          // This form changes every row that carries the serial number, whereas the form above
          // addresses a row by its code.
          query = update_serial.get();
          query->ClearParams();
          query->ParamByName("NUMERO_SERIE").SetString(write.report.numero_serie);
        }
      }
      // These parameters exist in all three statements, so they are bound once here, after the
      // branch has chosen the statement and cleared it.
      query->ParamByName("VERSAO").SetString(write.report.versao);
      query->ParamByName("SERIAL").SetString(write.report.serial);
      // Must follow the same condition that added the column to the SQL; the statements for other
      // tables have no such parameter.
      if (rfid) query->ParamByName("ORIGEM_RFID").SetString(write.report.origem_rfid ? "T" : "F");
      query->ExecQuery();
    }
    step = "Commitar";
    transaction_->Commit();
  } catch (const std::exception& e) {
    LogFailure(e, "ExecutarAtualizacaoVersaoFirmware." + step);
    common::ReverterTransacao(transaction_.get());
    Log().AdicionarFmt(false, TLogLevel::stError, "{} relatos de firmware {} perdidos",
                       reports.size(), kind_.word);
  }
}

// Compares the checksum a unit reported with the one cached for its vehicle and sends a command
// when CrcCommand returns one. The kind's word changes only the log lines; lookup, comparison and
// sending are the same for all. No database access happens here, so the result is only as recent
// as the last vehicle load.
void AccessoryProcessor::ExecutarEnvioCG(std::vector<TRFID> reports) {
  const std::string_view word = kind_.word;
  const bool mifare = word == "Mifare";
  if (word == "Serial") {
    LogDebug("Inicio ExecutarEnvioCG");
    LogDebug("Copiar Lista de Status");
  } else if (mifare) {
    LogDebug("Copiar Lista: {}", reports.size());
    LogDebug("Percorrer Lista");
  } else {
    LogDebug("Processando verificação de CG(ExecutarEnvioCG)");
    LogDebug("Copiar Lista de ProcessarEnvioCG");
  }
  const std::size_t count = reports.size();
  for (std::size_t i = 0; i < count; ++i) {
    const TRFID& report = reports[i];
    LogDebug("Processando [{}] lista [{}/{}]", report.NumeroSerie, i + 1, count);
    if (mifare) LogDebug("Buscar Veiculo");
    // A copy is taken so that the comparison and the sending below work without holding the list's
    // lock.
    const std::optional<TVeiculoBaixaHistorico> vehicle = vehicles_.CopyOf(report.NumeroSerie);
    if (!vehicle) {
      if (mifare)
        LogDebug("Veículo sem dispositivo[{}] Mifare vinculado", report.NumeroSerie);
      else
        LogDebug("Veículo sem dispositivo {} vinculado.", word);
      // A report from a unit that is not in the list is dropped and not queued again; the rest of
      // the batch goes on.
      continue;
    }
    if (mifare) LogDebug("Comparar CGS");
    const auto command = CrcCommand(*vehicle, report.CRC);
    // For kinds other than Mifare this line is written even when no command follows, so the "<>"
    // in its text does not prove that the checksums differ.
    if (!mifare || command)
      LogDebug("CRC_{} ({}) <> NovoCRC({})", word, report.CRC, vehicle->CgVeiculoCrc);
    if (!command) continue;
    if (mifare) LogDebug("Enviando Comando MIFARE_CG");
    SendCommand(*command);
  }
  if (mifare) LogDebug("Processar Finally");
}

// Overwrites the last packet number in memory only; the database keeps its own. The next packet
// from this unit is then checked against this value, until a stored packet or a reload replaces
// it. A serial that is not in the list is ignored.
void AccessoryProcessor::PacketFailed(const std::string& serial, int32_t failure_value) {
  auto lock = vehicles_.Lock();
  if (auto* cached = vehicles_.Find(serial)) cached->IDPacote = failure_value;
}

// Answers true when the packet has no events, after logging it and marking the unit through
// PacketFailed. Callers must ask this before they read event 0, and skip the packet on true.
bool AccessoryProcessor::EmptyPacketFailed(std::string_view prefix, const std::string& serial,
                                           int event_count, int32_t failure_value) {
  if (event_count > 0) return false;
  Log().AdicionarFmt(false, TLogLevel::stError,
                     "{}Pacote sem eventos de {}: índice 0 fora da lista, nada gravado", prefix,
                     serial);
  PacketFailed(serial, failure_value);
  return true;
}

// Decides whether a packet fits what is already stored, from its first event number, the cached
// last number, the download flag and the replication state. If it does not fit, a download command
// for the missing events is sent, the packet is dropped, and false tells the caller to move on.
// log_form affects only the debug text.
bool AccessoryProcessor::PacketAccepted(const TEventosRecebidosV2& packet, int32_t first_number,
                                        const TVeiculoBaixaHistorico& vehicle, const char* kind,
                                        const char* description, std::string_view log_form) {
  const bool replicated = Replicated(packet.NumeroSerie);
  LogDebug("Validando Pacotes: Recebido [{}] No Banco [{}]{}[{}] OR [Replicado = {}]", first_number,
           vehicle.IDPacote, log_form, packet.TipoBaixa ? "True" : "False",
           replicated ? "True" : "False");
  if (CheckPacket(vehicle.IDPacote, first_number, packet.TipoBaixa, replicated) ==
      PacketVerdict::Store)
    return true;
  // For BRF the warning leaves out the last stored number; the command sent below is built the
  // same way for both kinds.
  if (std::string_view(kind) == "BRF")
    Log().AdicionarFmt(false, TLogLevel::stWarning, "Adicionando Comando {} - NumeroSerie = {}",
                       description, packet.NumeroSerie);
  else
    Log().AdicionarFmt(false, TLogLevel::stWarning,
                       "Adicionando Comando {}[{}] - NumeroSerie = {}", description,
                       vehicle.IDPacote, packet.NumeroSerie);
  SendCommand(DownloadCommand(vehicle, packet.Tecnologia, packet.IdentificadorDispositivo, kind,
                              description));
  return false;
}

// --- Passenger counter -------------------------------------------------------------------------

TProcessarAPC::TProcessarAPC(WorkerEnvironment environment, ProcessorServices services)
    : AccessoryProcessor(std::move(environment), kApc, std::move(services)) {}

// The worker must end here, while the APC statements and the overridden methods still exist.
// Waiting until the base destructor would let a running cycle use members that are already
// destroyed.
TProcessarAPC::~TProcessarAPC() {
  Finalizar();
  Join();
}

// The statements were prepared on the base class's transaction, so they go before the base call
// resets it.
void TProcessarAPC::FreeResources() {
  LimparConsulta(key_.get());
  key_.reset();
  insert_event_.reset();
  insert_door_.reset();
  update_info_.reset();
  insert_failure_.reset();
  AccessoryProcessor::FreeResources();
}

// Stores a drained batch of passenger counter packets. The statements are prepared once and
// reused, then each packet is looked up, checked and stored in a transaction of its own, so a bad
// one does not undo its neighbours. If preparing fails, the whole batch is lost, because it has
// already left the queue.
void TProcessarAPC::ExecutarEventos(std::vector<TEventosRecebidosV2>& packets) {
  constexpr const char* kPrefix = "TProcessarAPC.ExecutarInserirEventos - ";
  try {
    // Each statement has its own test, so after a failure halfway the next batch prepares only
    // those that are still missing.
    if (!key_)
      SetParametrosConsulta(key_, *transaction_,
                            "SELECT GEN_ID(GEN_APC_EVENTOS, 1) AS CODIGO FROM RDB$DATABASE");
    if (!insert_event_)
      SetParametrosConsulta(
          insert_event_, *transaction_,
          "INSERT INTO APC_EVENTOS (CODIGO, CODIGOVEICULO, CODIGODISPOSITIVO, ID_PACOTE, DATAHORA,"
          " DATAHORA_GMT, LATITUDE, LONGITUDE, MOTORISTA, HODOMETRO, HODOMETRO_BK, HORIMETRO,"
          " TOTALPESSOAS, HODOMETRO_SOBRA) VALUES (:CODIGO, :CODIGOVEICULO, :CODIGODISPOSITIVO,"
          " :ID_PACOTE, :DATAHORA, :DATAHORA_GMT, :LATITUDE, :LONGITUDE, :MOTORISTA, :HODOMETRO,"
          " :HODOMETRO_BK, :HORIMETRO, :TOTALPESSOAS, :HODOMETRO_SOBRA)");
    if (!insert_door_)
      SetParametrosConsulta(insert_door_, *transaction_,
                            "INSERT INTO APC_EVENTOS_INF_DIN (CODIGO_APC_EVENTOS, PORTA,"
                            " QTDEENTRADA, QTDESAIDA) VALUES (:CODIGO_APC_EVENTOS, :PORTA,"
                            " :QTDEENTRADA, :QTDESAIDA)");
    if (!update_info_)
      SetParametrosConsulta(update_info_, *transaction_,
                            "UPDATE DISPOSITIVOS_INFO_APC SET ULTIMO_PACOTE_APC = :ULTIMO_PACOTE,"
                            " DATAHORA_ULTIMO_PACOTE_APC = :DATAHORA,"
                            " DATAHORA_ATUALIZACAO = CURRENT_TIMESTAMP"
                            " WHERE CODIGODISPOSITIVO = :CODIGODISPOSITIVO");
    if (!insert_failure_)
      SetParametrosConsulta(insert_failure_, *transaction_,
                            "INSERT INTO HODOMETROFALHAS (CODIGOVEICULO, CODIGODISPOSITIVO,"
                            " DATAHORA, DATAHORA_GMT, APC) VALUES (:CODIGOVEICULO,"
                            " :CODIGODISPOSITIVO, :DATAHORA, :DATAHORA_GMT, 'T')");
    // Ends any transaction left open by the preparation, so that StorePacket begins a new one for
    // the first packet.
    common::ReverterTransacao(transaction_.get());
  } catch (const std::exception& e) {
    LogFailure(e, "ExecutarInserirEventos.Criar Comandos");
    Log().AdicionarFmt(false, TLogLevel::stError, "{}{} pacotes perdidos", kPrefix, packets.size());
    return;
  }
  LogDebug("{}ListaDeEnvio.Count = {}", kPrefix, packets.size());
  const std::size_t count = packets.size();
  for (std::size_t i = 0; i < count; ++i) {
    const TEventosRecebidosV2& packet = packets[i];
    LogDebug("{}Iniciando Processo [{}/{}]- NumeroSerie = {}", kPrefix, i + 1, count,
             packet.NumeroSerie);
    // Looked up again for every packet and not once per batch, because storing a packet changes
    // the cached number. If a first packet ends at 120, a second one from the same unit is checked
    // against 120.
    const std::optional<TVeiculoBaixaHistorico> vehicle = vehicles_.CopyOf(packet.NumeroSerie);
    if (!vehicle) {
      Log().AdicionarFmt(false, TLogLevel::stWarning, "{}Veículo não identificado: {}", kPrefix,
                         packet.NumeroSerie);
      continue;
    }
    // An empty packet leaves 8000 as the unit's last number in memory. This test has to stay ahead
    // of the next one, which reads event 0.
    if (EmptyPacketFailed(kPrefix, packet.NumeroSerie, packet.EventosAPC.Get().Count(), 8000))
      continue;
    if (!PacketAccepted(packet, packet.EventosAPC.Get()[0].Serial_Sincronizacao, *vehicle, "BCP",
                        "Baixa eventos APC - Falta de Pacote", " - Tipo Baixa = "))
      continue;
    try {
      StorePacket(packet, *vehicle);
    } catch (const std::exception& e) {
      LogFailure(e, "ExecutarInserirEventos." + step_);
      // Undoes all events of this packet, then marks the unit as failed. The loop goes on with the
      // next packet, which needs the transaction to be free again.
      common::ReverterTransacao(transaction_.get());
      Log().AdicionarFmt(false, TLogLevel::stError, "{}Pacote de {} eventos de {} desfeito",
                         kPrefix, packet.EventosAPC.Get().Count(), packet.NumeroSerie);
      PacketFailed(packet.NumeroSerie, 8000);
    }
  }
  // The cast gives all entries of the list one pointer type, since key_ is a data set and the
  // others are plain queries. Clearing the parameters leaves the statements prepared for the next
  // batch.
  for (fb::Query* query : {static_cast<fb::Query*>(key_.get()), insert_event_.get(),
                           insert_door_.get(), update_info_.get(), insert_failure_.get()})
    LimparParametrosComando(query);
}

// Writes a packet in one transaction: an event row and its door rows for every event, then the
// unit's last packet number, then the commit. Errors are thrown to ExecutarEventos, which rolls
// back and uses step_ to name the place. The packet must have at least one event, which the caller
// has checked.
void TProcessarAPC::StorePacket(const TEventosRecebidosV2& packet, TVeiculoBaixaHistorico vehicle) {
  step_ = "Connection.StartTransaction";
  AbrirTransacao(*transaction_);
  const auto& events = packet.EventosAPC.Get();
  LogDebug("Qtde Eventos = {}", events.Count());
  // Taken once from the cached vehicle, so all events of the packet are converted with the same
  // calibration.
  const OdometerCalibration calibration = CalibrationOf(vehicle);
  for (int j = 0; j < events.Count(); ++j) {
    const auto& event = events[j];
    step_ = fmt::format("Parametrizar evento: {}", j);
    LogDebug("{}", step_);
    // The key is fetched before the insert because the door rows need it too. Firebird generators
    // stand outside transactions, so a packet that is rolled back leaves gaps in the codes.
    key_->Open();
    const int64_t code = key_->FieldByName("CODIGO").AsInt64();
    key_->Close();
    fb::Query& insert = *insert_event_;
    insert.ClearParams();
    insert.ParamByName("CODIGO").SetInt64(code);
    insert.ParamByName("CODIGOVEICULO").SetInteger(vehicle.CodigoVeiculo);
    insert.ParamByName("CODIGODISPOSITIVO").SetInteger(vehicle.CodigoDispositivo);
    insert.ParamByName("ID_PACOTE").SetInteger(event.Serial_Sincronizacao);
    insert.ParamByName("DATAHORA").SetDateTime(event.DataHora);
    insert.ParamByName("DATAHORA_GMT").SetDateTime(event.DataHoraGMT);
    insert.ParamByName("LATITUDE").SetInteger(event.Latitude);
    insert.ParamByName("LONGITUDE").SetInteger(event.Longitude);
    BindTextOrNull(insert.ParamByName("MOTORISTA"), event.Motorista);
    const OdometerValue odometer = ConvertOdometerMetres(event.Hodometro, calibration);
    if (odometer.converted)
      LogDebug(
          "AVLS[{}] Hodômetro original[{}](Último hodômetro[{}] Pulsos acumulados[{}] "
          "Fator[{:.3f}]) = Hodômetro convertido[{}]",
          vehicle.NumeroSerie, event.Hodometro, calibration.hodometro,
          calibration.pulsos_acumulados, calibration.fator, odometer.metres);
    // A missing factor does not stop the event: it is noted in HODOMETROFALHAS and the event row
    // is still written. Both belong to the same transaction, so a rollback removes the note as
    // well.
    if (odometer.factor_missing) {
      LogDebug("FatorK não definido!");
      insert_failure_->ClearParams();
      insert_failure_->ParamByName("CODIGOVEICULO").SetInteger(vehicle.CodigoVeiculo);
      insert_failure_->ParamByName("CODIGODISPOSITIVO").SetInteger(vehicle.CodigoDispositivo);
      insert_failure_->ParamByName("DATAHORA").SetDateTime(event.DataHora);
      insert_failure_->ParamByName("DATAHORA_GMT").SetDateTime(event.DataHoraGMT);
      insert_failure_->ExecQuery();
    }
    // The odometer columns are 32 bits wide, with 2,147,483,647 as the highest value; a reading of
    // 3,000,000,000 does not fit. Such an event is still stored, and the warning keeps the
    // original and the converted value.
    const OdometerColumns32 columns = OdometerColumnsOf(odometer, event.Hodometro);
    if (columns.out_of_range)
      Log().AdicionarFmt(false, TLogLevel::stWarning,
                         "AVLS[{}] Hodômetro fora do limite de 32 bits (original {}, convertido "
                         "{}): gravado como nulo, pacote {}",
                         vehicle.NumeroSerie, event.Hodometro, odometer.metres,
                         event.Serial_Sincronizacao);
    // The three values are optional, and an absent one is bound as null, so the columns do not
    // receive an invented zero.
    BindOptional(insert.ParamByName("HODOMETRO"), columns.hodometro);
    BindOptional(insert.ParamByName("HODOMETRO_SOBRA"), columns.sobra);
    BindOptional(insert.ParamByName("HODOMETRO_BK"), columns.bk);
    insert.ParamByName("HORIMETRO").SetInteger(event.Horimetro);
    insert.ParamByName("TOTALPESSOAS").SetInteger(event.QtdePessoas);
    step_ = "CommandInserirEvento.Execute";
    insert.ExecQuery();
    // The door rows carry the event's code, so the event row is inserted first. An event without
    // doors simply adds none.
    const auto& doors = event.Informacoes_Dinamicas.Get();
    for (int k = 0; k < doors.Count(); ++k) {
      insert_door_->ClearParams();
      insert_door_->ParamByName("CODIGO_APC_EVENTOS").SetInt64(code);
      insert_door_->ParamByName("PORTA").SetString(doors[k].Porta);
      insert_door_->ParamByName("QTDEENTRADA").SetInteger(doors[k].QtdeEntrada);
      insert_door_->ParamByName("QTDESAIDA").SetInteger(doors[k].QtdeSaida);
      insert_door_->ExecQuery();
    }
  }
  // The last event in list order counts, not the highest number: events 41, 42 and 43 leave 43 as
  // the last packet. The index is valid because empty packets do not get this far.
  const auto& last = events[events.Count() - 1];
  LogDebug("CommandIDPacote: {}", last.Serial_Sincronizacao);
  step_ = "CommandIDPacote.Execute";
  update_info_->ClearParams();
  update_info_->ParamByName("ULTIMO_PACOTE").SetInteger(last.Serial_Sincronizacao);
  update_info_->ParamByName("DATAHORA").SetDateTime(last.DataHora);
  update_info_->ParamByName("CODIGODISPOSITIVO").SetInteger(vehicle.CodigoDispositivo);
  update_info_->ExecQuery();
  step_ = "Connection.Commit";
  transaction_->Commit();
  // The cache changes only after the commit, so memory does not run ahead of the database. The
  // lock is held from here to the end of the method, and a serial that has left the list is
  // ignored.
  auto lock = vehicles_.Lock();
  if (auto* cached = vehicles_.Find(packet.NumeroSerie)) {
    cached->IDPacote = last.Serial_Sincronizacao;
    cached->DataHoraBaixaHistorico = last.DataHora;
  }
}

// --- RFID reader --------------------------------------------------------------------------------

TProcessarRFID::TProcessarRFID(WorkerEnvironment environment, ProcessorServices services)
    : AccessoryProcessor(std::move(environment), kRfid, std::move(services)) {}

// Ends the worker while the RFID statements it may be using are still alive.
TProcessarRFID::~TProcessarRFID() {
  Finalizar();
  Join();
}

// Same order as in the passenger counter: first the statements, then the base call that releases
// the transaction they use.
void TProcessarRFID::FreeResources() {
  LimparConsulta(key_block_.get());
  key_block_.reset();
  insert_event_.reset();
  insert_information_.reset();
  update_info_.reset();
  AccessoryProcessor::FreeResources();
}

// Follows the same course as the passenger counter but takes its events from the Alarmes list. It
// also requests a vehicle reload after an empty or failed packet, so the number set in memory
// gives way to the database's own at the next cycle that reloads successfully.
void TProcessarRFID::ExecutarEventos(std::vector<TEventosRecebidosV2>& packets) {
  constexpr const char* kPrefix = "ExecutarEventos - ";
  try {
    // Advances the generator by a whole packet's worth at once. The CAST gives the parameter a
    // type that Firebird could not derive from its place in the call.
    if (!key_block_)
      SetParametrosConsulta(key_block_, *transaction_,
                            "SELECT GEN_ID(GEN_RFID_EVENTOS, COALESCE(CAST(:QUANTIDADE AS"
                            " INTEGER), 0)) AS CODIGO FROM RDB$DATABASE");
    if (!insert_event_)
      SetParametrosConsulta(
          insert_event_, *transaction_,
          "INSERT INTO RFID_EVENTOS (CODIGO, CODIGOVEICULO, CODIGO_AVLS, CODIGO_DISPOSITIVO,"
          " DATAHORA, DATAHORA_GMT, LONGITUDE, LATITUDE, SINCRONIZADOR_EVENTO, ID_PACOTE,"
          " MOTORISTA, ORIGEM) VALUES (:CODIGO, :CODIGOVEICULO, :CODIGO_AVLS,"
          " :CODIGO_DISPOSITIVO, :DATAHORA, :DATAHORA_GMT, :LONGITUDE, :LATITUDE,"
          " :SINCRONIZADOR_EVENTO, :ID_PACOTE, :MOTORISTA, '13')");
    if (!insert_information_)
      SetParametrosConsulta(insert_information_, *transaction_,
                            "INSERT INTO RFID_EVENTOS_INF_DIN (CODIGO_RFID_EVENTOS, INFORMACAO)"
                            " VALUES (:CODIGO_RFID_EVENTOS, :INFORMACAO)");
    if (!update_info_)
      SetParametrosConsulta(
          update_info_, *transaction_,
          "UPDATE DISPOSITIVOS_INFO_RFID SET ULTIMO_PACOTE_RFID = :ULTIMO_PACOTE,"
          " DATAHORA_ULTIMO_PACOTE_RFID = COALESCE(:DATAHORA,"
          " DATAHORA_ULTIMO_PACOTE_RFID), DATAHORA_ATUALIZACAO = CURRENT_TIMESTAMP"
          " WHERE CODIGODISPOSITIVO = :CODIGODISPOSITIVO");
  } catch (const std::exception& e) {
    LogFailure(e, "ExecutarEventos.Criar Comandos");
    Log().AdicionarFmt(false, TLogLevel::stError, "{}{} pacotes perdidos", kPrefix, packets.size());
    return;
  }
  const std::size_t count = packets.size();
  for (std::size_t i = 0; i < count; ++i) {
    const TEventosRecebidosV2& packet = packets[i];
    LogDebug("{}Iniciando Processo [{}/{}]- NumeroSerie = {}", kPrefix, i + 1, count,
             packet.NumeroSerie);
    const std::optional<TVeiculoBaixaHistorico> vehicle = vehicles_.CopyOf(packet.NumeroSerie);
    if (!vehicle) {
      Log().AdicionarFmt(false, TLogLevel::stWarning, "Veículo não identificado: {}",
                         packet.NumeroSerie);
      continue;
    }
    if (EmptyPacketFailed(kPrefix, packet.NumeroSerie, packet.Alarmes.Get().Count(), 80000)) {
      // The reload is picked up at the start of a later cycle; until then the rest of this batch
      // works with the 80000 just set.
      reload_.Request();
      continue;
    }
    if (!PacketAccepted(packet, packet.Alarmes.Get()[0].Serial_Sincronizacao, *vehicle, "BRF",
                        "Baixa RFID - Falta de Pacote", ", Baixa = "))
      continue;
    try {
      StorePacket(packet, *vehicle);
    } catch (const std::exception& e) {
      LogFailure(e, "ExecutarEventos." + step_);
      common::ReverterTransacao(transaction_.get());
      Log().AdicionarFmt(false, TLogLevel::stError, "{}Pacote de {} eventos de {} desfeito",
                         kPrefix, packet.Alarmes.Get().Count(), packet.NumeroSerie);
      // The mark comes after the rollback and stays in memory, so later packets of this unit in
      // the same batch are checked against 80000 and not against the last stored number.
      PacketFailed(packet.NumeroSerie, 80000);
      reload_.Request();
    }
  }
  for (fb::Query* query : {static_cast<fb::Query*>(key_block_.get()), insert_event_.get(),
                           insert_information_.get(), update_info_.get()})
    LimparParametrosComando(query);
  LogDebug("{}Finalizando com sucesso!", kPrefix);
}

// Writes a packet in one transaction, with all event codes reserved beforehand. The vehicle is a
// private copy that doubles as a running record: each event overwrites its number and date, and
// the final state goes to the database and then to the shared list. As in the passenger counter,
// errors are left to the caller.
void TProcessarRFID::StorePacket(const TEventosRecebidosV2& packet,
                                 TVeiculoBaixaHistorico vehicle) {
  step_ = "Connection.StartTransaction";
  AbrirTransacao(*transaction_);
  const auto& events = packet.Alarmes.Get();
  const int m = events.Count();
  LogDebug("Qtde Alarmes = {}", m);
  step_ = "Reservar Códigos";
  key_block_->ClearParams();
  // GEN_ID returns the generator's value after the step, which is the end of the block: from 100
  // with 3 events it returns 103, reserving 101 to 103. KeysOfBlock turns that end and the count
  // into one code per event, with one database call where the passenger counter makes one per
  // event.
  key_block_->ParamByName("QUANTIDADE").SetInteger(m);
  key_block_->Open();
  const std::vector<int64_t> keys = KeysOfBlock(key_block_->FieldByName("CODIGO").AsInt64(), m);
  key_block_->Close();
  for (int j = 0; j < m; ++j) {
    const auto& event = events[j];
    step_ = fmt::format("Parametrizar alarme: {}", j);
    LogDebug("{}", step_);
    fb::Query& insert = *insert_event_;
    insert.ClearParams();
    insert.ParamByName("CODIGO").SetInt64(keys[static_cast<std::size_t>(j)]);
    insert.ParamByName("CODIGOVEICULO").SetInteger(vehicle.CodigoVeiculo);
    insert.ParamByName("CODIGO_AVLS").SetInteger(vehicle.CodigoDispositivo);
    // Converts the accessory code that CarregarVeiculos stored as text. The tracking unit's own
    // code goes to CODIGO_AVLS, so the event points to both devices.
    insert.ParamByName("CODIGO_DISPOSITIVO")
        .SetInteger(std::atoi(vehicle.Identificador_Veiculo.c_str()));
    insert.ParamByName("DATAHORA").SetDateTime(event.DataHora);
    insert.ParamByName("DATAHORA_GMT").SetDateTime(event.DataHoraGMT);
    insert.ParamByName("LONGITUDE").SetInteger(event.Longitude);
    insert.ParamByName("LATITUDE").SetInteger(event.Latitude);
    insert.ParamByName("SINCRONIZADOR_EVENTO").SetInteger(event.Sincronizador_Evento);
    insert.ParamByName("ID_PACOTE").SetInteger(event.Serial_Sincronizacao);
    BindTextOrNull(insert.ParamByName("MOTORISTA"), event.Motorista);
    step_ = "CmdInserirEvento.Execute";
    insert.ExecQuery();
    const auto& texts = event.Informacoes_Dinamicas.Get();
    for (int k = 0; k < texts.Count(); ++k) {
      // Empty texts get no row, so the number of information rows can be smaller than the number
      // of texts in the event.
      if (texts[k].empty()) continue;
      insert_information_->ClearParams();
      insert_information_->ParamByName("CODIGO_RFID_EVENTOS")
          .SetInt64(keys[static_cast<std::size_t>(j)]);
      insert_information_->ParamByName("INFORMACAO").SetString(texts[k]);
      insert_information_->ExecQuery();
    }
    // After the loop the copy holds the values of the last event in list order. The date kept here
    // is DataHoraGMT, while the passenger counter keeps DataHora, so the two cached dates are not
    // directly comparable.
    vehicle.IDPacote = event.Serial_Sincronizacao;
    vehicle.DataHoraBaixaHistorico = event.DataHoraGMT;
  }
  step_ = "CommandIDPacote.Execute";
  update_info_->ClearParams();
  update_info_->ParamByName("ULTIMO_PACOTE").SetInteger(vehicle.IDPacote);
  // When no date is bound, the COALESCE in the statement keeps the date already stored; the packet
  // number is overwritten in either case.
  BindDateTimeOrNull(update_info_->ParamByName("DATAHORA"), vehicle.DataHoraBaixaHistorico);
  update_info_->ParamByName("CODIGODISPOSITIVO").SetInteger(vehicle.CodigoDispositivo);
  update_info_->ExecQuery();
  step_ = "Comitando Transação";
  if (transaction_->InTransaction()) transaction_->Commit();
  // Reached only once the commit has gone through, so a failed packet leaves the shared entry to
  // PacketFailed.
  auto lock = vehicles_.Lock();
  if (auto* cached = vehicles_.Find(packet.NumeroSerie)) {
    cached->IDPacote = vehicle.IDPacote;
    cached->DataHoraBaixaHistorico = vehicle.DataHoraBaixaHistorico;
  }
}

// --- Serial and CAN
// --------------------------------------------------------------------------------

TProcessarSerial::TProcessarSerial(WorkerEnvironment environment, ProcessorServices services)
    : AccessoryProcessor(std::move(environment), kSerial, std::move(services)) {}
// The class adds no members in this code, but the worker still has to stop here: once this
// destructor is done, virtual calls from a running cycle would land in the base class.
TProcessarSerial::~TProcessarSerial() {
  Finalizar();
  Join();
}

// CAN runs on the base class alone, and its descriptor supplies the query, the firmware table and
// the checksum key. A new kind without packets can be added in the same way, with a descriptor, a
// constructor and a destructor.
TProcessarCAN::TProcessarCAN(WorkerEnvironment environment, ProcessorServices services)
    : AccessoryProcessor(std::move(environment), kCan, std::move(services)) {}
// Stops the worker before the object falls back to its base type, as the other kinds do.
TProcessarCAN::~TProcessarCAN() {
  Finalizar();
  Join();
}

}  // namespace quorvel::devicedb
