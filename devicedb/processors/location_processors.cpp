/*
 * Turns reports queued by other callers into status messages and database rows. Requests arrive as
 * generic items, are unpacked into typed records, placed on an input list and announced with a
 * signal; the worker pass then drains the list and handles the records one after another. The
 * real-time processor loads the vehicle list from the database, and the location and calibration
 * processors borrow it through a service callback, so they discard their input while that
 * processor is absent. Each processor has its own transaction, created at initialisation and
 * released in FreeResources.
 */
#include "devicedb/processors/location_processors.h"
#include "devicedb/processors/processor_text.h"

#include <cctype>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "common/db/funcoes_comuns_db.h"

namespace quorvel::devicedb {

namespace {

using common::TLogLevel;

// One row per live link of a tracking unit with a history row; the vehicle's company travels in
// Chave_Estrangeira.
const char* const kSqlVehicles =
    "SELECT VD.CODIGOVEICULO, VD.CODIGODISPOSITIVO, D.NUMERO_SERIE, V.CODIGOEMPRESA,"
    " DIH.DATAHORA_ULTIMO_HISTORICO, DIH.ULTIMO_PACOTE_PERIODICO"
    " FROM VEICULOS_DISPOSITIVOS VD"
    " JOIN VEICULOS V ON V.CODIGO = VD.CODIGOVEICULO AND V.APAGADO = 'F'"
    " JOIN DISPOSITIVOS D ON D.CODIGO = VD.CODIGODISPOSITIVO AND D.APAGADO = 'F'"
    " JOIN DISPOSITIVOS_INFO_HISTORICOS DIH ON DIH.CODIGODISPOSITIVO = D.CODIGO"
    " JOIN TIPOS_DISPOSITIVOS TD ON TD.CODIGO = D.CODIGOTIPODISPOSITIVO AND TD.RASTREADOR = 'T'"
    " JOIN TECNOLOGIAS T ON T.CODIGO = TD.CODIGOTECNOLOGIA"
    " WHERE VD.REMOVIDO = 'F'"
    " ORDER BY D.NUMERO_SERIE";

}  // namespace

// --- Real-time data ----------------------------------------------------------------------------

TProcessarDadosTempoReal::TProcessarDadosTempoReal(WorkerEnvironment environment,
                                                   LocationServices services)
    : DeviceDataProcessor(std::move(environment), "TProcessarDadosTempoReal", services),
      location_services_(std::move(services)) {}

// The worker is stopped and joined here rather than left to a base destructor: once this body
// ends, the lists and the transaction are destroyed and virtual calls no longer reach this class's
// overrides.
TProcessarDadosTempoReal::~TProcessarDadosTempoReal() {
  Finalizar();
  Join();
}

// The cast gives null when the record is absent or of another type. The report is then still
// queued, with its position left as default-constructed.
void TProcessarDadosTempoReal::AddRequestItem(RequestItem item) {
  Report report;
  report.NumeroSerie = item.Text("NumeroSerie");
  report.Tecnologia = item.Text("Tecnologia");
  report.IdentificadorComandos = item.Text("IdentificadorComandos");
  if (auto* position = dynamic_cast<const TLocalizacaoAVLS*>(item.Record("Posicao")))
    report.Posicao.Assign(*position);
  InformarDadosTempoReal(std::move(report));
}

// The report is added before the signal, so a worker woken by it finds the report already on the
// list.
void TProcessarDadosTempoReal::InformarDadosTempoReal(Report report) {
  reports_.Add(std::move(report));
  Sinalizar();
}

// The reload requested here makes the first pass fill the vehicle list before it looks up any
// report.
void TProcessarDadosTempoReal::InicializarVariaveis() {
  DeviceDataProcessor::InicializarVariaveis();
  SetParametrosConexao(transaction_);
  reload_.Request();
}

// Rolls back through the raw pointer first, because the transaction object must still exist at
// that point; only then is it destroyed.
void TProcessarDadosTempoReal::FreeResources() {
  common::ReverterTransacao(transaction_.get());
  transaction_.reset();
}

// Rows are gathered in a local vector and handed to the cache in one step, so lookups from other
// threads keep using the previous list while the query runs. On failure the rows read so far,
// possibly none, replace the cache, and the exception goes on to Processar, which logs it and
// requests another load.
void TProcessarDadosTempoReal::CarregarVeiculos() {
  std::vector<TVeiculoBaixaHistorico> records;
  try {
    AbrirTransacao(*transaction_);
    std::unique_ptr<fb::DataSet> query;
    SetParametrosConsulta(query, *transaction_, kSqlVehicles);
    query->Open();
    for (; !query->Eof(); query->Next()) {
      TVeiculoBaixaHistorico vehicle;
      vehicle.NumeroSerie = query->FieldByName("NUMERO_SERIE").AsString();
      vehicle.CodigoVeiculo = query->FieldByName("CODIGOVEICULO").AsInteger();
      vehicle.CodigoDispositivo = query->FieldByName("CODIGODISPOSITIVO").AsInteger();
      // The company code is carried as text and converted back in TProcessarLocalizacao::Store: 12
      // becomes "12" and then 12 again, while NULL becomes an empty string and then 0.
      auto company = query->FieldByName("CODIGOEMPRESA");
      vehicle.Chave_Estrangeira = company.IsNull() ? "" : std::to_string(company.AsInteger());
      auto history = query->FieldByName("DATAHORA_ULTIMO_HISTORICO");
      // A NULL date leaves the field at its default value.
      if (!history.IsNull()) vehicle.DataHoraBaixaHistorico = history.AsDateTime();
      auto packet = query->FieldByName("ULTIMO_PACOTE_PERIODICO");
      // -1 stands for a NULL packet, which keeps it distinct from a stored packet 0.
      vehicle.IDPacote = packet.IsNull() ? -1 : packet.AsInteger();
      LogDebug("Identificar Veiculo e Dispositivo [{:04d} - {:04d}] - [{}]", vehicle.CodigoVeiculo,
               vehicle.CodigoDispositivo, vehicle.NumeroSerie);
      records.push_back(std::move(vehicle));
    }
    query->Close();
    LogDebug("CarregarVeiculos [Total de registros: {}]", records.size());
    // The commit ends the read before the new list is published; an exception from the commit
    // itself also takes the path below.
    transaction_->Commit();
  } catch (...) {
    common::ReverterTransacao(transaction_.get());
    vehicles_.Replace(std::move(records));
    throw;
  }
  vehicles_.Replace(std::move(records));
}

// The list is reloaded before the reports are drained. If the load throws, Drain is not reached,
// so the waiting reports stay queued for a later pass. The step text records how far the pass got
// and goes into the failure log.
void TProcessarDadosTempoReal::Processar() {
  std::string step = "Carregar Veículos";
  try {
    if (reload_.Take()) CarregarVeiculos();
    step = "Copiar Lista";
    auto reports = reports_.Drain();
    LogDebug("Criar Lista Status: {}", reports.size());
    step = "Correr lista";
    for (const Report& report : reports) {
      // Works on a copy, so a reload cannot change the record while the status is being built. A
      // report with an unknown serial is logged and dropped, not put back on the list.
      const auto vehicle = vehicles_.CopyOf(report.NumeroSerie);
      if (!vehicle) {
        Log().AdicionarFmt(false, TLogLevel::stWarning, "Veiculo não identificado: {}",
                           report.NumeroSerie);
        continue;
      }
      LogDebug("AtualizarTemporeal: {}", report.NumeroSerie);
      LocationServices::TStatusComando status;
      status.Codigo = 0;
      status.CodigoDispositivo = vehicle->CodigoDispositivo;
      status.NumeroSerie = vehicle->NumeroSerie;
      // Add returns a reference to the new point inside the status, so the assignments below fill
      // it in place. Each status carries exactly one point.
      auto& point = status.GetListaPontos().Add();
      point.DataHora = report.Posicao.DataHora;
      point.Latitude = report.Posicao.Latitude;
      point.Longitude = report.Posicao.Longitude;
      point.Velocidade = report.Posicao.Velocidade;
      point.SinalGPS = report.Posicao.SinalGPS;
      point.SinalCelular = 0;
      LogDebug("Atualizando Tempo Real");
      // The callback is tested before it is called because invoking an empty std::function throws,
      // which would end the whole loop. A missing callback and a false result are treated alike:
      // the position is dropped with a warning.
      if (!location_services_.real_time_status || !location_services_.real_time_status(status))
        Log().AdicionarFmt(false, TLogLevel::stWarning,
                           "[{}] Envio de status parado: posição de tempo real descartada",
                           report.NumeroSerie);
    }
  } catch (const std::exception& e) {
    // No rollback is needed here, since CarregarVeiculos does its own before rethrowing. Any
    // failure in the pass, not just a failed load, makes the next pass rebuild the vehicle list.
    LogFailure(e, step);
    reload_.Request();
  }
  CountPass();
}

// --- Locations ---------------------------------------------------------------------------------

TProcessarLocalizacao::TProcessarLocalizacao(WorkerEnvironment environment,
                                             LocationServices services)
    : DeviceDataProcessor(std::move(environment), "TProcessarLocalizacao", services),
      location_services_(std::move(services)) {}

// Stops and joins the worker while the location list and the transaction it uses still exist.
TProcessarLocalizacao::~TProcessarLocalizacao() {
  Finalizar();
  Join();
}

// A missing or differently typed PontoAVL does not reject the request: the location is queued with
// a default position.
void TProcessarLocalizacao::AddRequestItem(RequestItem item) {
  Location location;
  location.NumeroSerie = item.Text("NumeroSerie");
  location.Tecnologia = item.Text("Tecnologia");
  location.CodigoCliente = item.Text("CodigoCliente");
  location.Descricao = item.Text("Descricao");
  if (auto* position = dynamic_cast<const TLocalizacaoAVLS*>(item.Record("PontoAVL")))
    location.Posicao.Assign(*position);
  CadastrarLocalizacao(std::move(location));
}

// Queues first and signals second, so the woken pass sees the new location.
void TProcessarLocalizacao::CadastrarLocalizacao(Location location) {
  locations_.Add(std::move(location));
  Sinalizar();
}

// No reload is requested here, as this processor keeps no vehicle list of its own.
void TProcessarLocalizacao::InicializarVariaveis() {
  DeviceDataProcessor::InicializarVariaveis();
  SetParametrosConexao(transaction_);
}

void TProcessarLocalizacao::FreeResources() {
  common::ReverterTransacao(transaction_.get());
  transaction_.reset();
}

// The shared pointer is fetched once and held for the whole batch, which keeps the real-time
// processor object alive even if it is replaced meanwhile. When there is none, the drained batch
// is discarded with a single error giving its size.
void TProcessarLocalizacao::Processar() {
  auto locations = locations_.Drain();
  if (!locations.empty()) {
    auto real_time = location_services_.real_time ? location_services_.real_time() : nullptr;
    if (!real_time)
      Log().AdicionarFmt(false, TLogLevel::stError,
                         "thrProcessarDadosTempoReal não está ativa! {} localizações descartadas",
                         locations.size());
    // The pointer is part of the loop condition, so without a real-time processor the body never
    // runs and the pass goes straight to CountPass.
    for (std::size_t i = 0; real_time && i < locations.size(); ++i) {
      const Location& location = locations[i];
      const auto vehicle = real_time->BuscarVeiculo(location.NumeroSerie);
      if (!vehicle) {
        Log().AdicionarFmt(false, TLogLevel::stWarning,
                           "Veiculo não identificado: {} (localização {} descartada)",
                           location.NumeroSerie, location.CodigoCliente);
        continue;
      }
      // Each location is committed on its own: one that fails loses only itself.
      try {
        Store(location, *vehicle);
      } catch (const std::exception& e) {
        LogFailure(e, fmt::format("Processar[{}]", location.NumeroSerie));
        // Clears the failed location's partial work, so that the next one can open the same
        // transaction object again.
        common::ReverterTransacao(transaction_.get());
        Log().AdicionarFmt(false, TLogLevel::stError, "Localização {} de {} descartada",
                           location.CodigoCliente, location.NumeroSerie);
      }
    }
  }
  CountPass();
}

// Inserts the location, then copies its coordinates to the matching reference and client rows, all
// in one transaction. An exception from any statement leaves the method before the commit, and
// Processar rolls the three back together.
void TProcessarLocalizacao::Store(const Location& location, const TVeiculoBaixaHistorico& vehicle) {
  AbrirTransacao(*transaction_);
  // The same upper-cased code is stored in the new row and compared with CHAVEESTRANGEIRA in both
  // updates.
  const std::string code = Upper(location.CodigoCliente);
  // atoi returns 0 for the empty text of a vehicle without a company, where std::stoi would throw.
  const int32_t company = std::atoi(vehicle.Chave_Estrangeira.c_str());
  std::unique_ptr<fb::Query> insert, references, clients;
  SetParametrosConsulta(insert, *transaction_,
                        "INSERT INTO LOCALIZACAO (DATAHORA, DESCRICAO, LATITUDE, LONGITUDE,"
                        " CODIGOSISTEMA, CODIGOEMPRESA, CODIGODISPOSITIVO) VALUES (:DATAHORA,"
                        " :DESCRICAO, :LATITUDE, :LONGITUDE, :CODIGOSISTEMA, :CODIGOEMPRESA,"
                        " :CODIGODISPOSITIVO)");
  insert->ParamByName("DATAHORA").SetDateTime(location.Posicao.DataHora);
  insert->ParamByName("DESCRICAO").SetString(Upper(location.Descricao));
  insert->ParamByName("LATITUDE").SetInteger(location.Posicao.Latitude);
  insert->ParamByName("LONGITUDE").SetInteger(location.Posicao.Longitude);
  insert->ParamByName("CODIGOSISTEMA").SetString(code);
  insert->ParamByName("CODIGOEMPRESA").SetInteger(company);
  // Device code 0 means no device and is stored as NULL.
  if (vehicle.CodigoDispositivo == 0)
    insert->ParamByName("CODIGODISPOSITIVO").SetNull();
  else
    insert->ParamByName("CODIGODISPOSITIVO").SetInteger(vehicle.CodigoDispositivo);
  insert->ExecQuery();
  // Coordinates already known are never overwritten.
  const char* const unset =
      " WHERE R.CHAVEESTRANGEIRA = :CODIGOSISTEMA AND R.CODIGOEMPRESA = :CODIGOEMPRESA"
      " AND (R.LONGITUDE = 0 OR R.LONGITUDE IS NULL) AND (R.LATITUDE IS NULL OR R.LATITUDE = 0)";
  // The shared condition refers to alias R, so both updates must use that alias for their table.
  // Both coordinates have to be unset: a row with latitude 0 and longitude 5 is left alone.
  SetParametrosConsulta(references, *transaction_,
                        std::string("UPDATE REFERENCIAS R SET R.LONGITUDE = :LONGITUDE,"
                                    " R.LATITUDE = :LATITUDE, R.LONGITUDE_ROTERIZACAO = :LONGITUDE,"
                                    " R.LATITUDE_ROTERIZACAO = :LATITUDE") +
                            unset);
  // Unlike the reference update, this one also stamps the row's last change time.
  SetParametrosConsulta(clients, *transaction_,
                        std::string("UPDATE CLIENTES R SET R.LONGITUDE = :LONGITUDE,"
                                    " R.LATITUDE = :LATITUDE, R.LONGITUDE_ROTERIZACAO = :LONGITUDE,"
                                    " R.LATITUDE_ROTERIZACAO = :LATITUDE,"
                                    " R.DATAHORA_ULTIMA_ALTERACAO = CURRENT_TIMESTAMP") +
                            unset);
  // One loop serves both statements because they take the same four parameters. An update that
  // matches no row changes nothing, and the inserted location is still committed.
  for (fb::Query* query : {references.get(), clients.get()}) {
    query->ParamByName("LONGITUDE").SetInteger(location.Posicao.Longitude);
    query->ParamByName("LATITUDE").SetInteger(location.Posicao.Latitude);
    query->ParamByName("CODIGOSISTEMA").SetString(code);
    query->ParamByName("CODIGOEMPRESA").SetInteger(company);
    query->ExecQuery();
  }
  transaction_->Commit();
}

// --- Odometer calibration ------------------------------------------------------------------------

TProcessarCalibrarHodometro::TProcessarCalibrarHodometro(WorkerEnvironment environment,
                                                         LocationServices services)
    : DeviceDataProcessor(std::move(environment), "TProcessarCalibrarHodometro", services),
      location_services_(std::move(services)) {}

// Joins the worker before the two input lists and the transaction are destroyed.
TProcessarCalibrarHodometro::~TProcessarCalibrarHodometro() {
  Finalizar();
  Join();
}

// Only the exact operation name "CalibrarHodometro" selects the pulse form; any other name is read
// as an equipment calibration. The constructor arguments are positional with four int32_t values
// in a row, so swapping two of them would still compile.
void TProcessarCalibrarHodometro::AddRequestItem(RequestItem item) {
  if (item.operation == "CalibrarHodometro") {
    CalibrarHodometro(std::make_unique<TInfoHodometro>(
        item.Text("NumeroSerie"), item.DateTime("DataHora"),
        static_cast<int32_t>(item.Integer("Latitude")),
        static_cast<int32_t>(item.Integer("Longitude")),
        static_cast<int32_t>(item.Integer("HodometroAcumulado")),
        static_cast<int32_t>(item.Integer("KM")), item.Text("IdentificadorDispositivo"),
        item.Text("Tecnologia")));
  } else {
    TInfoCalibracaoHodometro calibration;
    calibration.NumeroSerie = item.Text("NumeroSerie");
    calibration.Equipamento = item.Text("Equipamento");
    calibration.Horimetro = static_cast<int32_t>(item.Integer("Horimetro"));
    calibration.Hodometro = static_cast<int32_t>(item.Integer("Hodometro"));
    CalibracaoHodometro(std::move(calibration));
  }
}

// Ownership moves to the list and from there to the draining pass, which destroys the item when
// its loop ends.
void TProcessarCalibrarHodometro::CalibrarHodometro(std::unique_ptr<TInfoHodometro> item) {
  pulses_.Add(std::move(item));
  Sinalizar();
}

void TProcessarCalibrarHodometro::CalibracaoHodometro(TInfoCalibracaoHodometro item) {
  equipment_.Add(std::move(item));
  Sinalizar();
}

void TProcessarCalibrarHodometro::InicializarVariaveis() {
  DeviceDataProcessor::InicializarVariaveis();
  SetParametrosConexao(transaction_);
}

void TProcessarCalibrarHodometro::FreeResources() {
  common::ReverterTransacao(transaction_.get());
  transaction_.reset();
}

// Looks the processor up anew for each item, so one that starts or stops during a batch is
// noticed. Returns an empty optional both when the processor is absent and when the serial is
// unknown; the first case logs two warnings.
std::optional<TVeiculoBaixaHistorico> TProcessarCalibrarHodometro::Vehicle(
    const std::string& serial) {
  auto real_time = location_services_.real_time ? location_services_.real_time() : nullptr;
  std::optional<TVeiculoBaixaHistorico> vehicle;
  if (!real_time)
    Log().Adicionar("thrProcessarDadosTempoReal não está ativa!", false, TLogLevel::stWarning);
  else
    vehicle = real_time->BuscarVeiculo(serial);
  if (!vehicle)
    Log().AdicionarFmt(false, TLogLevel::stWarning, "Veículo [{}] não encontrado!", serial);
  return vehicle;
}

// Handles the pulse items first and the equipment items second. Each item has its own transaction
// and its own catch, so a failure costs only that item; items without a vehicle are skipped before
// a transaction is opened.
void TProcessarCalibrarHodometro::Processar() {
  for (const auto& pulse : pulses_.Drain()) {
    const TInfoHodometro& item = *pulse;
    const auto vehicle = Vehicle(item.NumeroSerie);
    if (!vehicle) continue;
    try {
      AbrirTransacao(*transaction_);
      std::unique_ptr<fb::Query> insert;
      // TIPO stays NULL for these rows, whereas the equipment rows written further down carry "A"
      // or "C".
      SetParametrosConsulta(insert, *transaction_,
                            "INSERT INTO VEICULOS_HODOMETRO (CODIGOVEICULO, CODIGODISPOSITIVO,"
                            " DATAHORA, LATITUDE, LONGITUDE, HODOMETRO, PULSOS_ACUMULADOS,"
                            " KM_ACUMULADO, TIPO) VALUES (:CODIGOVEICULO, :CODIGODISPOSITIVO,"
                            " :DATAHORA, :LATITUDE, :LONGITUDE, :HODOMETRO, :PULSOS_ACUMULADOS,"
                            " NULL, NULL)");
      insert->ParamByName("CODIGOVEICULO").SetInteger(vehicle->CodigoVeiculo);
      insert->ParamByName("CODIGODISPOSITIVO").SetInteger(vehicle->CodigoDispositivo);
      insert->ParamByName("DATAHORA").SetDateTime(item.DataHora);
      insert->ParamByName("LATITUDE").SetInteger(item.Latitude);
      insert->ParamByName("LONGITUDE").SetInteger(item.Longitude);
      // The names cross over here: KM fills HODOMETRO, while HodometroAcumulado is the pulse
      // count.
      insert->ParamByName("HODOMETRO").SetInteger(item.KM);
      insert->ParamByName("PULSOS_ACUMULADOS").SetInteger(item.HodometroAcumulado);
      insert->ExecQuery();
      transaction_->Commit();
    } catch (const std::exception& e) {
      LogFailure(e, fmt::format("ProcessarCalibracaoOld[{}]: Execute", item.NumeroSerie));
      common::ReverterTransacao(transaction_.get());
    }
  }
  for (const TInfoCalibracaoHodometro& item : equipment_.Drain()) {
    const auto vehicle = Vehicle(item.NumeroSerie);
    if (!vehicle) continue;
    try {
      // Position comes from the vehicle's last position row and time from the database clock, as
      // the item carries neither. When the SELECT finds no row, the insert succeeds with nothing
      // written, the commit still runs and no failure is logged.
      AbrirTransacao(*transaction_);
      std::unique_ptr<fb::Query> insert;
      // Nothing is written for a vehicle without a last position.
      SetParametrosConsulta(
          insert, *transaction_,
          "INSERT INTO VEICULOS_HODOMETRO (CODIGOVEICULO, CODIGODISPOSITIVO, DATAHORA, LATITUDE,"
          " LONGITUDE, HODOMETRO, HODOMETRO_SOBRA, HORIMETRO, TIPO) SELECT VUP.CODIGOVEICULO,"
          " VUP.CODIGODISPOSITIVO, CURRENT_TIMESTAMP, VUP.LATITUDE, VUP.LONGITUDE, :HODOMETRO,"
          " :HODOMETRO_SOBRA, :HORIMETRO, :TIPO FROM VEICULO_ULTIMA_POSICAO VUP"
          " WHERE VUP.CODIGODISPOSITIVO = :CODIGODISPOSITIVO AND VUP.CODIGOVEICULO = "
          ":CODIGOVEICULO");
      // Splits the reading into thousands and remainder: 123456 is stored as 123 in HODOMETRO and
      // 456 in HODOMETRO_SOBRA. Both columns are needed to rebuild the value.
      insert->ParamByName("HODOMETRO").SetInteger(item.Hodometro / 1000);
      insert->ParamByName("HODOMETRO_SOBRA").SetInteger(item.Hodometro % 1000);
      insert->ParamByName("HORIMETRO").SetInteger(item.Horimetro);
      // Only the exact text "00" gives "A"; anything else, such as "01" or an empty text, gives
      // "C".
      insert->ParamByName("TIPO").SetString(item.Equipamento == "00" ? "A" : "C");
      insert->ParamByName("CODIGODISPOSITIVO").SetInteger(vehicle->CodigoDispositivo);
      insert->ParamByName("CODIGOVEICULO").SetInteger(vehicle->CodigoVeiculo);
      insert->ExecQuery();
      transaction_->Commit();
    } catch (const std::exception& e) {
      LogFailure(e, fmt::format("ProcessarCalibracao[{}]: Execute", item.NumeroSerie));
      common::ReverterTransacao(transaction_.get());
    }
  }
  // Reached even when items failed, because their exceptions are caught inside the loops.
  CountPass();
}

}  // namespace quorvel::devicedb
