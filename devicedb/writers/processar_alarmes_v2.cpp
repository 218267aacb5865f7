/*
 * Stores packets of alarms per device and keeps, for each device, the serial and time of the last
 * alarm stored. Packets queue under SecaoCritica; Processar reloads the cached vehicles and the
 * technology tree when asked, then works each packet in a transaction of its own. StoreEvents
 * compares the packet's first serial with the cached one and either inserts the events or calls
 * AskForDownload for the missing ones. UpdateCounters writes the new position beside the rows it
 * covers, and the cache takes it over only after the commit. Device identifier "00" uses one pair
 * of counters, other identifiers the CAN pair.
 */
#include "devicedb/writers/processar_alarmes_v2.h"

#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "common/config/common_functions.h"
#include "common/db/funcoes_comuns_db.h"
#include "platform/firebird/error.h"
#include "devicedb/writers/alarm_packets.h"
#include "devicedb/writers/alarm_writers.h"

namespace quorvel::devicedb {

namespace {

using common::TLogLevel;
using contracts::Tarnwell_Intf::Lista_AlarmesV2;
using contracts::Tarnwell_Intf::TAlarmesV2;

// Moves the generator by a whole packet in one round trip. Generators stand outside transaction
// control in Firebird, so parallel writers get separate ranges, and a packet that is rolled back
// leaves a gap in the keys.
const char* const kSqlKeyBlock =
    "SELECT GEN_ID(GEN_ALARMES_TEMPOREAL, COALESCE(CAST(:QUANTIDADE AS INTEGER), 0)) AS CODIGO"
    " FROM RDB$DATABASE";

const char* const kSqlInsertAlarm =
    "INSERT INTO ALARMES_TEMPOREAL (CODIGO, IDENTIFICADOR_TECNOLOGIA, IDENTIFICADOR_EVENTO,"
    " IDENTIFICADOR_DISPOSITIVO, NUMERO_SERIE, DATAHORA, DATAHORA_GMT, LONGITUDE, LATITUDE,"
    " VELOCIDADE, SINALGPS, DIRECAO, INFORMACAO_ADICIONAL, MOTORISTA, HODOMETRO, HODOMETRO_BK,"
    " HORIMETRO, SINCRONIZADOR_EVENTO, TEMPO_VALIDACAO, HODOMETRO_SOBRA) VALUES (:CODIGO,"
    " :IDENTIFICADOR_TECNOLOGIA, :IDENTIFICADOR_EVENTO, :IDENTIFICADOR_DISPOSITIVO, :NUMERO_SERIE,"
    " :DATAHORA, :DATAHORA_GMT, :LONGITUDE, :LATITUDE, :VELOCIDADE, :SINALGPS, :DIRECAO,"
    " :INFORMACAO_ADICIONAL, :MOTORISTA, :HODOMETRO, :HODOMETRO_BK, :HORIMETRO,"
    " :SINCRONIZADOR_EVENTO, :TEMPO_VALIDACAO, :HODOMETRO_SOBRA)";

// These rows refer to their alarm by key, which is why the key is reserved beforehand here instead
// of being left to the database.
const char* const kSqlInsertInformation =
    "INSERT INTO ALARMES_TEMPOREAL_INF_DIN (CODIGO_ALARMES_TEMPOREAL, INFORMACAO)"
    " VALUES (:CODIGO_ALARMES_TEMPOREAL, :INFORMACAO)";

const char* const kSqlUpdateCounters =
    "UPDATE DISPOSITIVOS_INFO_ALARMES SET ULTIMO_PACOTE_ALARME = :ULTIMO_PACOTE_ALARME,"
    " DATAHORA_ULTIMO_PACOTE_ALARME = :MAIOR_DATA WHERE CODIGODISPOSITIVO = :CODIGODISPOSITIVO";

const char* const kSqlUpdateCanCounters =
    "UPDATE DISPOSITIVOS_INFO_ALARMESCAN SET ULTIMO_PACOTE_ALARME = :ULTIMO_PACOTE_ALARME,"
    " DATAHORA_ULTIMO_PACOTE_ALARME = :MAIOR_DATA WHERE CODIGODISPOSITIVO = :CODIGODISPOSITIVO";

const char* const kSqlInsertOdometerFailure =
    "INSERT INTO HODOMETROFALHAS (CODIGOVEICULO, CODIGODISPOSITIVO, DATAHORA, DATAHORA_GMT, ALARME)"
    " VALUES (:CODIGOVEICULO, :CODIGODISPOSITIVO, :DATAHORA, :DATAHORA_GMT, 'T')";

// The inner joins decide which devices are known at all: a device without a
// DISPOSITIVOS_INFO_ALARMES row is missing from the cache, while a missing CAN row or calibration
// value only gives nulls. The cast before the division keeps the fraction, so a VALOR of 384 gives
// 1.5 and not 1. The subselects take the newest odometer record of the vehicle.
const char* const kSqlVehicles =
    "SELECT D.NUMERO_SERIE, VD.CODIGODISPOSITIVO, VD.CODIGOVEICULO,"
    " DIA.ULTIMO_PACOTE_ALARME, DIA.DATAHORA_ULTIMO_PACOTE_ALARME AS MAIOR_DATA,"
    " DIA_CAN.ULTIMO_PACOTE_ALARME AS ULTIMO_PACOTE_ALARME_CAN,"
    " DIA_CAN.DATAHORA_ULTIMO_PACOTE_ALARME AS MAIOR_DATA_CAN,"
    " D.VERSAO_FW, D.VERSAO_HW, D.VERSAO_FW_KEY, D.HODOMETROCALIBRADO,"
    " CAST(VCG.VALOR AS NUMERIC(15, 3)) / 256 AS FATORCALIBRAGEM,"
    " (SELECT FIRST 1 VH.HODOMETRO FROM VEICULOS_HODOMETRO VH WHERE VH.CODIGOVEICULO = V.CODIGO"
    "  ORDER BY VH.DATAHORA DESC) AS HODOMETRO,"
    " (SELECT FIRST 1 VH.PULSOS_ACUMULADOS FROM VEICULOS_HODOMETRO VH"
    "  WHERE VH.CODIGOVEICULO = V.CODIGO ORDER BY VH.DATAHORA DESC) AS PULSOS_ACUMULADOS"
    " FROM VEICULOS_DISPOSITIVOS VD"
    " JOIN VEICULOS V ON V.CODIGO = VD.CODIGOVEICULO AND V.APAGADO = 'F'"
    " JOIN DISPOSITIVOS D ON D.CODIGO = VD.CODIGODISPOSITIVO AND D.APAGADO = 'F'"
    " JOIN DISPOSITIVOS_INFO_ALARMES DIA ON DIA.CODIGODISPOSITIVO = D.CODIGO"
    " LEFT JOIN DISPOSITIVOS_INFO_ALARMESCAN DIA_CAN ON DIA_CAN.CODIGODISPOSITIVO = D.CODIGO"
    " JOIN TIPOS_DISPOSITIVOS TD ON TD.CODIGO = D.CODIGOTIPODISPOSITIVO AND TD.RASTREADOR = 'T'"
    " JOIN TECNOLOGIAS T ON T.CODIGO = TD.CODIGOTECNOLOGIA"
    " JOIN TIPOS_DISPOSITIVOS_CG TCG ON TCG.CODIGOTIPO_DISPOSITIVO = D.CODIGOTIPODISPOSITIVO"
    "  AND TCG.IDENTIFICAO = '$51'"
    " JOIN CG_GERAL CG ON CG.CODIGO = V.CODIGO_GRUPO_CG AND CG.APAGADO = 'F'"
    " LEFT JOIN VEICULOS_CG VCG ON VCG.CODIGO_VEICULO = V.CODIGO"
    "  AND VCG.CODIGO_CG_DISPOSITIVO = TCG.CODIGO AND VCG.ATIVO = 'T'"
    " WHERE VD.REMOVIDO = 'F'"
    " ORDER BY D.NUMERO_SERIE";

// Cuts the milliseconds off, so that times are compared by the second: 1500 ms becomes 1000 ms.
platform::TDateTime WholeSeconds(platform::TDateTime time) {
  const int64_t ms = time.TotalMilliseconds();
  return platform::TDateTime::FromTotalMilliseconds(ms - ms % 1000);
}

int32_t IntegerOrZero(fb::Field field) { return field.IsNull() ? 0 : field.AsInteger(); }

}  // namespace

TProcessarAlarmes_V2::TProcessarAlarmes_V2(WorkerEnvironment environment,
                                           AlarmWriterServices services)
    : TProcessar(std::move(environment), "TProcessarAlarmes_V2"), services_(std::move(services)) {}

TProcessarAlarmes_V2::~TProcessarAlarmes_V2() {
  // The worker must have ended before the members its passes use are destroyed.
  Finalizar();
  Join();
}

void TProcessarAlarmes_V2::AddRequestItem(RequestItem item) {
  // This request carries no packet, so it returns before anything is queued.
  if (item.operation == "AtualizarTecnologia") {
    AtualizarTecnologia();
    return;
  }
  TEventosRecebidosV2 packet;
  packet.NumeroSerie = item.Text("NumeroSerie");
  packet.Tecnologia = item.Text("Tecnologia");
  packet.IdentificadorDispositivo = item.Text("IdentificadorDispositivo");
  packet.TipoBaixa = item.Boolean("TipoBaixa");
  // Without a list of the expected type the packet is still queued, with no events; StoreEvents
  // then decides from TipoBaixa whether to ask for a download.
  if (auto* events = dynamic_cast<const Lista_AlarmesV2*>(item.Record("ListaAlarmes")))
    packet.GetAlarmes() = *events;
  InserirComandoAlarmeV2(std::move(packet));
}

void TProcessarAlarmes_V2::InserirComandoAlarmeV2(TEventosRecebidosV2 packet) {
  // The size is copied under the lock, so the log line below does not touch the queue after its
  // release.
  std::size_t count = 0;
  {
    std::lock_guard lock(SecaoCritica);
    input_.push_back(std::move(packet));
    count = input_.size();
    TotalEspera = static_cast<int32_t>(count);
  }
  LogDebug("InserirComandoAlarmeV2[LISTAEVENTOS.COUNT = {}]", count);
  StartOneSecondPasses(*this);
}

std::size_t TProcessarAlarmes_V2::PendingPackets() {
  std::lock_guard lock(SecaoCritica);
  return input_.size();
}

void TProcessarAlarmes_V2::InicializarVariaveis() {
  TProcessar::InicializarVariaveis();
  SetParametrosConexao(transaction_);
  // Both flags start set, so the first pass loads the vehicles and the technology tree before it
  // takes a packet.
  reload_vehicles_ = true;
  reload_technology_ = true;
}

void TProcessarAlarmes_V2::FreeResources() {
  // The broker stops before the workers: packets already taken are stored before the
  // connection goes, and any that cannot be are named in the log.
  if (PendingPackets() > 0) {
    // A failure here is logged and goes no further, because the release of the queries and the
    // transaction below still has to happen.
    try {
      Processar();
    } catch (const std::exception& e) {
      LogWriterFailure(Log(), Environment().main_log, e, StepText());
    }
  }
  {
    // What is left was put back after a lost connection, was not taken because a reload failed, or
    // arrived in the meantime.
    std::lock_guard lock(SecaoCritica);
    for (auto& packet : input_)
      Log().AdicionarFmt(true, TLogLevel::stError, "[{}] Pacote de {} eventos não armazenado",
                         packet.NumeroSerie, packet.GetAlarmes().Count());
    input_.clear();
  }
  for (auto* query : {key_query_.get(), vehicle_query_.get()}) LimparConsulta(query);
  key_query_.reset();
  vehicle_query_.reset();
  // The statements were prepared on transaction_, so they are all destroyed before it.
  insert_alarm_.reset();
  insert_information_.reset();
  update_counters_.reset();
  update_can_counters_.reset();
  insert_odometer_failure_.reset();
  common::ReverterTransacao(transaction_.get());
  transaction_.reset();
}

void TProcessarAlarmes_V2::Step(std::string_view serial, std::string_view step) {
  step_serial_.assign(serial);
  step_.assign(step);
  if (LogsAt(TLogLevel::stDebug)) Log().Adicionar(StepText(), false, TLogLevel::stDebug);
}

std::string TProcessarAlarmes_V2::StepText() const {
  return fmt::format("{}Processar AlarmeV2 - {}",
                     step_serial_.empty() ? "" : "[" + step_serial_ + "]", step_);
}

void TProcessarAlarmes_V2::RecarregarTecnologia() {
  tree_.RecarregarTecnologia(*transaction_);
  // Ends a transaction the reload may have left open, so that its reading does not run on into the
  // work on packets.
  if (transaction_->InTransaction()) transaction_->Commit();
}

void TProcessarAlarmes_V2::CarregarVeiculos() {
  // The cache is emptied before the query runs, so a failed load leaves it empty or partial.
  // Processar therefore returns on such a failure before it takes packets, which would otherwise
  // be dropped as unidentified.
  vehicles_.clear();
  vehicle_index_.clear();
  if (!vehicle_query_) SetParametrosConsulta(vehicle_query_, *transaction_, kSqlVehicles);
  try {
    if (!transaction_->InTransaction()) transaction_->Start();
    vehicle_query_->Open();
    for (; !vehicle_query_->Eof(); vehicle_query_->Next()) {
      TVeiculoBaixaHistorico vehicle;
      vehicle.NumeroSerie = vehicle_query_->FieldByName("NUMERO_SERIE").AsString();
      vehicle.CodigoVeiculo = IntegerOrZero(vehicle_query_->FieldByName("CODIGOVEICULO"));
      vehicle.CodigoDispositivo = IntegerOrZero(vehicle_query_->FieldByName("CODIGODISPOSITIVO"));
      auto serial = vehicle_query_->FieldByName("ULTIMO_PACOTE_ALARME");
      // -1 stands for "nothing stored yet" and stays distinct from a stored serial of 0.
      vehicle.IDPacote = serial.IsNull() ? -1 : serial.AsInteger();
      auto time = vehicle_query_->FieldByName("MAIOR_DATA");
      if (!time.IsNull()) vehicle.DataHoraBaixaHistorico = time.AsDateTime();
      auto can_serial = vehicle_query_->FieldByName("ULTIMO_PACOTE_ALARME_CAN");
      vehicle.IDPacoteCan = can_serial.IsNull() ? -1 : can_serial.AsInteger();
      auto can_time = vehicle_query_->FieldByName("MAIOR_DATA_CAN");
      if (!can_time.IsNull()) vehicle.DataHoraBaixaHistoricoCan = can_time.AsDateTime();
      vehicle.Calibracao_HodometroCalibrado =
          vehicle_query_->FieldByName("HODOMETROCALIBRADO").AsString();
      auto factor = vehicle_query_->FieldByName("FATORCALIBRAGEM");
      vehicle.Calibracao_FatorCalibragem = factor.IsNull() ? 0.0 : factor.AsDouble();
      vehicle.Calibracao_Hodometro = IntegerOrZero(vehicle_query_->FieldByName("HODOMETRO"));
      vehicle.Calibracao_PulsosAcumulados =
          IntegerOrZero(vehicle_query_->FieldByName("PULSOS_ACUMULADOS"));
      LogDebug("Identificar Veiculo e Dispositivo [{:04d} - {:04d}] - [{}]", vehicle.CodigoVeiculo,
               vehicle.CodigoDispositivo, vehicle.NumeroSerie);
      // emplace keeps the first entry of a serial: if rows 0 and 1 share one, the index stays at 0
      // and the second row is never found by BuscarVeiculo. The index is taken before the push,
      // when the size equals the position the vehicle will get.
      vehicle_index_.emplace(vehicle.NumeroSerie, vehicles_.size());
      vehicles_.push_back(std::move(vehicle));
    }
    vehicle_query_->Close();
    vehicle_query_->ClearParams();
    if (transaction_->InTransaction()) transaction_->Commit();
  } catch (const std::exception& e) {
    // The open query is closed before its transaction is rolled back; the error then goes on to
    // Processar, which logs it and asks for the load again.
    LimparConsulta(vehicle_query_.get());
    common::ReverterTransacao(transaction_.get());
    throw;
  }
}

// The pointer leads into vehicles_ and holds until the next CarregarVeiculos, which runs only at
// the start of a pass.
TProcessarAlarmes_V2::TVeiculoBaixaHistorico* TProcessarAlarmes_V2::BuscarVeiculo(
    const std::string& serial) {
  auto found = vehicle_index_.find(serial);
  return found == vehicle_index_.end() ? nullptr : &vehicles_[found->second];
}

void TProcessarAlarmes_V2::Processar() {
  bool stored_any = false;
  // A flag is taken before its reload runs, so a request made meanwhile asks for another one; a
  // reload that fails leaves its flag set, and any failure asks for the vehicles again.
  bool technology = false;
  try {
    if ((technology = reload_technology_.exchange(false))) {
      Step("", "RecarregarTecnologia");
      RecarregarTecnologia();
      technology = false;
    }
    if (reload_vehicles_.exchange(false)) {
      Step("", "Carregar Veículos");
      CarregarVeiculos();
    }
  } catch (const std::exception& e) {
    if (technology) reload_technology_ = true;
    reload_vehicles_ = true;
    LogWriterFailure(Log(), Environment().main_log, e, StepText());
    common::ReverterTransacao(transaction_.get());
    // Returning before the swap leaves the packets in input_, where they wait until a reload
    // succeeds.
    return;
  }

  std::deque<TEventosRecebidosV2> packets;
  {
    std::lock_guard lock(SecaoCritica);
    packets.swap(input_);
    TotalEspera = 0;
  }
  if (packets.empty()) return;
  LogDebug("Percorrer {} itens", packets.size());

  const std::size_t count = packets.size();
  bool put_back = false;
  for (std::size_t i = 0; i < count; ++i) {
    TEventosRecebidosV2& packet = packets[i];
    TotalExecutando = static_cast<int32_t>(count - i);
    LogDebug("Identificador = {} Item ListaInterna = {}/{}", packet.IdentificadorDispositivo, i + 1,
             count);
    try {
      TVeiculoBaixaHistorico* vehicle = BuscarVeiculo(packet.NumeroSerie);
      if (!vehicle) {
        Log().AdicionarFmt(false, TLogLevel::stWarning,
                           "[{}] Veículo não identificado: pacote de {} eventos descartado",
                           packet.NumeroSerie, packet.GetAlarmes().Count());
        continue;
      }
      // The cache changes only once the packet's rows are committed.
      TVeiculoBaixaHistorico updated = *vehicle;
      // The identifier selects which serial, time and counter table the packet is checked against
      // and updates.
      const bool main_side = packet.IdentificadorDispositivo == "00";
      if (!transaction_->InTransaction()) {
        Step(packet.NumeroSerie, "Abrindo Transação");
        transaction_->Start();
      }
      // Both flags speak of the current packet only and must be cleared before StoreEvents:
      // rows_committed_ tells the handler below that part of the packet is already durable,
      // counters_updated_ that the packet moved the counters.
      rows_committed_ = false;
      counters_updated_ = false;
      StoreEvents(packet, updated, main_side);
      // A packet that only asked for a download wrote nothing, but its transaction is ended here
      // as well.
      if (transaction_->InTransaction()) {
        Step(packet.NumeroSerie, "Comitando Transação 01");
        transaction_->Commit();
      }
      // Tested after the commit, because UpdateCounters sets the flag while its update can still
      // be rolled back.
      if (counters_updated_) stored_any = true;
      *vehicle = std::move(updated);
    } catch (const std::exception& e) {
      LogWriterFailure(Log(), Environment().main_log, e, StepText());
      common::ReverterTransacao(transaction_.get());
      // A partial commit may have moved the counters in the database while the cache entry was
      // left alone, so the cache is read again at the next pass.
      reload_vehicles_ = true;
      // Rows committed before the failure are stored: they are new alarms all the same.
      if (rows_committed_) stored_any = true;
      if (fb::ClassifyError(e) == fb::ErrorKind::LostConnection) {
        // The connection is gone: this packet and those not begun wait for the next pass.
        std::lock_guard lock(SecaoCritica);
        // Pushing from the last packet back to the current one restores the order: with five
        // packets and a failure at index 3, index 4 goes in first and index 3 in front of it, both
        // ahead of newer arrivals.
        for (std::size_t k = count; k > i; --k) input_.push_front(std::move(packets[k - 1]));
        TotalEspera = static_cast<int32_t>(input_.size());
        put_back = true;
        break;
      }
      // With the connection still there, the failure costs this packet alone: it is not queued
      // again and the loop goes on with the next one.
      Log().AdicionarFmt(false, TLogLevel::stError,
                         "[{}] Pacote de {} eventos descartado por erro: {}", packet.NumeroSerie,
                         packet.GetAlarmes().Count(), e.what());
    }
  }
  TotalExecutando = 0;
  // The statements are cleared but not destroyed, so the next pass can use them again;
  // FreeResources is what releases them.
  for (auto* query : {insert_alarm_.get(), insert_information_.get(), update_counters_.get(),
                      update_can_counters_.get(), insert_odometer_failure_.get()})
    if (query) LimparConsulta(query);
  if (key_query_) LimparConsulta(key_query_.get());
  if (stored_any) {
    // One call covers the whole pass, however many packets were stored.
    Step("", "Processando Alarmes Novos");
    if (services_.new_alarms) services_.new_alarms();
  }
  // Packets put back after a lost connection wait for the next regular pass instead of starting
  // one at once.
  if (!put_back) RunNextPassAtOnceIf(PendingPackets() > 0);
}

// Needs an open transaction and leaves the last commit to the caller. `vehicle` is the caller's
// working copy, so changes made here are lost with it when an exception leaves the method.
void TProcessarAlarmes_V2::StoreEvents(TEventosRecebidosV2& packet,
                                       TVeiculoBaixaHistorico& vehicle, bool main_side) {
  const std::string& serial = packet.NumeroSerie;
  Lista_AlarmesV2& events = packet.GetAlarmes();
  const int m = events.Count();
  const int32_t stored = main_side ? vehicle.IDPacote : vehicle.IDPacoteCan;
  const platform::TDateTime stored_time =
      main_side ? vehicle.DataHoraBaixaHistorico : vehicle.DataHoraBaixaHistoricoCan;
  LogDebug("Qtde Alarmes = {}", m);

  // Stays false for an empty packet that is not a download answer, and such a packet then leads to
  // a download request.
  bool store = false;
  if (m == 0) {
    Log().Adicionar("Veículo sem Alarmes", false, TLogLevel::stDebug);
    if (packet.TipoBaixa) {
      // An empty answer to a download: asking again would repeat forever.
      LogDebug("[{}] Pacote vazio de baixa: nenhuma nova baixa solicitada", serial);
      return;
    }
  } else {
    const int32_t first = events[0].Serial_Sincronizacao;
    // Only the first event's serial is held against the stored one; the order of the events within
    // the packet is not examined.
    store = PacoteEmSequencia(stored, first);
    LogDebug("Validando Pacotes: {}", stored);
    if (stored < 0)
      LogDebug("DiferençasPacotes : Recebido [{}] No Banco [{}]", first, stored);
    else
      LogDebug("ValidandoPacotes - {} - {}", stored, first);
    const bool replicated = services_.replicated && services_.replicated(vehicle.NumeroSerie);
    // A download answer is stored whatever its first serial is, since refusing it would ask for
    // yet another download. A replicated serial is forced through in the same way, and an unset
    // `replicated` service counts as not replicated.
    if (packet.TipoBaixa || replicated) {
      LogDebug("Forçar Processamento: TipoBaixa [{}] OR Replicado[{}]",
               packet.TipoBaixa ? "True" : "False", replicated ? "True" : "False");
      store = true;
    }
  }
  LogDebug("Processar [{}]", store ? "True" : "False");
  if (!store) {
    AskForDownload(packet, vehicle, main_side);
    // None of the packet's events are stored on this path; the request carries the last stored
    // serial and time instead.
    return;
  }

  if (!key_query_) SetParametrosConsulta(key_query_, *transaction_, kSqlKeyBlock);
  if (!insert_alarm_) SetParametrosConsulta(insert_alarm_, *transaction_, kSqlInsertAlarm);
  if (!insert_information_)
    SetParametrosConsulta(insert_information_, *transaction_, kSqlInsertInformation);
  if (!insert_odometer_failure_)
    SetParametrosConsulta(insert_odometer_failure_, *transaction_, kSqlInsertOdometerFailure);
  // A reference to the member itself, so a statement created here stays with its side for later
  // packets.
  auto& counters = main_side ? update_counters_ : update_can_counters_;
  if (!counters)
    SetParametrosConsulta(counters, *transaction_, main_side ? kSqlUpdateCounters
                                                             : kSqlUpdateCanCounters);

  Step(serial, "Reservar Códigos");
  key_query_->ClearParams();
  key_query_->ParamByName("QUANTIDADE").SetInteger(m);
  key_query_->Open();
  // The generator returns the last key of the block. From 100 with three events it returns 103,
  // minus 3 gives 100, and the increment in the loop hands out 101, 102 and 103. The count m is at
  // least 1 here, as an empty packet has already returned.
  int64_t code = key_query_->FieldByName("CODIGO").AsInt64() - m;
  key_query_->Close();

  // Zero means that no event with a usable serial was stored, which the test after the loop relies
  // on.
  int32_t last_serial = 0;
  platform::TDateTime last_time;
  // Fixed before the loop, so events are measured against the time stored before this packet and
  // not against each other. With 10:00:05.700 stored, an event of 10:00:05.200 is kept, because
  // both fall in the same second, and one of 10:00:04.999 is skipped.
  const platform::TDateTime floor = WholeSeconds(stored_time);
  for (int j = 0; j < m; ++j) {
    TAlarmesV2& event = events[j];
    if (WholeSeconds(event.DataHoraGMT) < floor) {
      Log().AdicionarFmt(false, TLogLevel::stWarning,
                         "[{}] Pacote [{}] Descartado devido a diferença de datas do pacote "
                         "(GMT) [{}] e BD [{}]",
                         serial, event.Serial_Sincronizacao,
                         common::DateTimeToStrSec(event.DataHoraGMT),
                         common::DateTimeToStrSec(floor));
      continue;
    }
    // Advanced only for events that are kept, so skipped ones leave keys unused at the end of the
    // block, not between the rows.
    ++code;
    StepFmt(serial, "Parametrizar alarme [{}]: T[{}] D[{}] E[{:02d}]", j, packet.Tecnologia,
            packet.IdentificadorDispositivo, event.Evento);
    fb::Query& insert = *insert_alarm_;
    insert.ClearParams();
    insert.ParamByName("CODIGO").SetInt64(code);
    insert.ParamByName("DATAHORA").SetDateTime(event.DataHora);
    insert.ParamByName("DATAHORA_GMT").SetDateTime(event.DataHoraGMT);
    insert.ParamByName("IDENTIFICADOR_TECNOLOGIA").SetString(packet.Tecnologia);
    insert.ParamByName("IDENTIFICADOR_EVENTO").SetString(EventIdentifier(event.Evento));
    insert.ParamByName("IDENTIFICADOR_DISPOSITIVO").SetString(packet.IdentificadorDispositivo);
    insert.ParamByName("NUMERO_SERIE").SetString(serial);
    insert.ParamByName("LONGITUDE").SetInteger(event.Longitude);
    insert.ParamByName("LATITUDE").SetInteger(event.Latitude);
    insert.ParamByName("VELOCIDADE").SetInteger(event.Velocidade);
    insert.ParamByName("SINALGPS").SetInteger(event.Precisao_GPS);
    insert.ParamByName("SINCRONIZADOR_EVENTO").SetInteger(event.Sincronizador_Evento);
    insert.ParamByName("DIRECAO").SetNull();
    // The texts of the event go to ALARMES_TEMPOREAL_INF_DIN below, one row each, so this column
    // stays null.
    insert.ParamByName("INFORMACAO_ADICIONAL").SetNull();
    if (event.Motorista.empty())
      insert.ParamByName("MOTORISTA").SetNull();
    else
      insert.ParamByName("MOTORISTA").SetString(event.Motorista);

    const OdometerColumns odometer = ConvertOdometer(event.Hodometro, vehicle);
    if (odometer.converted)
      LogDebug(
          "AVLS[{}] Hodômetro original[{}](Último hodômetro[{}] "
          "Pulsos acumulados[{}] "
          "Fator[{:.3f}]) = Hodômetro convertido[{}]",
          vehicle.NumeroSerie, *odometer.raw, vehicle.Calibracao_Hodometro,
          vehicle.Calibracao_PulsosAcumulados, vehicle.Calibracao_FatorCalibragem,
          *odometer.hodometro * 1000 + *odometer.sobra);
    // The alarm is stored even without a calibration factor; this extra row records the gap and
    // shares the alarm's transaction, so both are kept or rolled back together.
    if (odometer.factor_missing) {
      Log().Adicionar("FatorK não definido!", false, TLogLevel::stDebug);
      insert_odometer_failure_->ClearParams();
      insert_odometer_failure_->ParamByName("CODIGOVEICULO").SetInteger(vehicle.CodigoVeiculo);
      insert_odometer_failure_->ParamByName("CODIGODISPOSITIVO")
          .SetInteger(vehicle.CodigoDispositivo);
      insert_odometer_failure_->ParamByName("DATAHORA").SetDateTime(event.DataHora);
      insert_odometer_failure_->ParamByName("DATAHORA_GMT").SetDateTime(event.DataHoraGMT);
      insert_odometer_failure_->ExecQuery();
    }
    // Null keeps an absent value apart from a true zero.
    auto bind_optional = [&insert](const char* name, const auto& value) {
      if (value)
        insert.ParamByName(name).SetInt64(*value);
      else
        insert.ParamByName(name).SetNull();
    };
    bind_optional("HODOMETRO", odometer.hodometro);
    bind_optional("HODOMETRO_SOBRA", odometer.sobra);
    if (odometer.raw)
      insert.ParamByName("HODOMETRO_BK").SetString(std::to_string(*odometer.raw));
    else
      insert.ParamByName("HODOMETRO_BK").SetNull();
    if (event.Horimetro.empty())
      insert.ParamByName("HORIMETRO").SetNull();
    else
      insert.ParamByName("HORIMETRO").SetString(std::to_string(ParseInteger64(event.Horimetro)));

    // Collected once because the texts are needed twice, for the validation time and for the rows
    // written after the alarm. An event whose list was not created leaves the vector empty.
    std::vector<std::string> texts;
    if (event.Informacoes_Dinamicas.Created()) {
      auto& list = event.GetInformacoes_Dinamicas();
      for (int k = 0; k < list.Count(); ++k) texts.push_back(list[k]);
    }
    insert.ParamByName("TEMPO_VALIDACAO")
        .SetInteger(tree_.ObterTempoValidacao(packet.Tecnologia, packet.IdentificadorDispositivo,
                                              event.Evento, texts));
    StepFmt(serial, "ExecutarComando - Pacote[{}] Data[{}]", event.Serial_Sincronizacao,
            common::DateTimeToStrSec(event.DataHora));
    // The alarm goes in before its texts, whose rows carry its key.
    insert.ExecQuery();
    LogDebug("Informações Dinâmicas:{}", texts.size());
    for (const std::string& text : texts) {
      // Empty texts get no row, though they were passed to ObterTempoValidacao with the others.
      if (text.empty()) continue;
      insert_information_->ClearParams();
      insert_information_->ParamByName("CODIGO_ALARMES_TEMPOREAL").SetInt64(code);
      insert_information_->ParamByName("INFORMACAO").SetString(text);
      insert_information_->ExecQuery();
    }
    // Follows the last event stored in list order; skipped events do not move it.
    last_serial = event.Serial_Sincronizacao;
    last_time = event.DataHoraGMT;
    // For 1200 kept events this commits after 501 and after 1001 of them, and the caller's commit
    // covers the last 199. A skipped event at such an index has already left the iteration, so
    // that commit does not take place and its rows join the next one.
    if (j > 0 && j % 500 == 0) {
      // The counters are committed with the rows they cover: should the rest of the packet
      // fail, the download it leads to starts after the last committed event.
      if (last_serial >= 1) UpdateCounters(*counters, vehicle, main_side, last_serial, last_time);
      transaction_->CommitRetaining();
      // Set after the commit has returned, so a commit that throws does not count as stored rows.
      rows_committed_ = true;
    }
  }

  // Reached when all events were skipped or the last one stored has a serial below 1. The counters
  // keep their old position, and rows already inserted are still committed by the caller.
  if (last_serial < 1) {
    Log().Adicionar("Ultimo Serial não identificado - Informação não atualizada", false,
                    TLogLevel::stDebug);
    return;
  }
  Step(serial, "Atualizar Contadores");
  LogDebug("Atualizando Identificador [{}] CodigoDispositivo [{}] MaiorData[{}] Controle[{}]",
           packet.IdentificadorDispositivo, vehicle.CodigoDispositivo,
           common::DateTimeToStrSec(last_time), last_serial);
  UpdateCounters(*counters, vehicle, main_side, last_serial, last_time);
}

// Writes the position to the database and to the working copy together, so that a later call or
// the caller's commit finds both in step. It must run in the transaction that holds the rows it
// covers.
void TProcessarAlarmes_V2::UpdateCounters(fb::Query& counters, TVeiculoBaixaHistorico& vehicle,
                                          bool main_side, int32_t last_serial,
                                          platform::TDateTime last_time) {
  counters.ClearParams();
  counters.ParamByName("CODIGODISPOSITIVO").SetInteger(vehicle.CodigoDispositivo);
  counters.ParamByName("MAIOR_DATA").SetDateTime(last_time);
  counters.ParamByName("ULTIMO_PACOTE_ALARME").SetInteger(last_serial);
  counters.ExecQuery();
  counters_updated_ = true;
  if (main_side) {
    vehicle.IDPacote = last_serial;
    vehicle.DataHoraBaixaHistorico = last_time;
  } else {
    vehicle.IDPacoteCan = last_serial;
    vehicle.DataHoraBaixaHistoricoCan = last_time;
  }
}

// Touches neither the database nor the vehicle: it only hands over a request that starts from the
// position in the cache.
void TProcessarAlarmes_V2::AskForDownload(const TEventosRecebidosV2& packet,
                                          const TVeiculoBaixaHistorico& vehicle, bool main_side) {
  LogDebug(
      "* * * * * Adicionando Comando Baixa Alarmes [{}] - Falta de Pacote - "
      "NumeroSerie = {}",
      packet.IdentificadorDispositivo, packet.NumeroSerie);
  contracts::Tarnwell_Intf::TEnvioComandos request;
  request.CodigoDispositivo = vehicle.CodigoDispositivo;
  request.CodigoVeiculo = vehicle.CodigoVeiculo;
  // The position belongs to the side the packet came from; it is -1 when nothing was stored for
  // that side.
  request.UltimoSerial = main_side ? vehicle.IDPacote : vehicle.IDPacoteCan;
  request.Ultima_DataHora =
      main_side ? vehicle.DataHoraBaixaHistorico : vehicle.DataHoraBaixaHistoricoCan;
  request.NumeroSerie = packet.NumeroSerie;
  request.IdentificadorDispositivo = packet.IdentificadorDispositivo;
  request.IdentificadorTecnologia = packet.Tecnologia;
  request.Descricao = "Baixa Alarmes - Falta de Pacote";
  request.TipoComando = "BAL";
  request.CRC = vehicle.CgVeiculoCrc;
  request.CodigoGrupoCRC = vehicle.CodigoGrupoCgVeiculo;
  request.CodigoTipoDispositivo = vehicle.CodigoTipoDispositivo;
  request.TunelOrigem = "00";
  // An unset service and one that returns false end in the same log line. The request is not kept
  // for another try here; a later packet out of sequence builds a new one.
  if (!services_.download || !services_.download(request))
    Log().AdicionarFmt(false, TLogLevel::stError,
                       "[{}] Baixa de alarmes não solicitada (último pacote {}): construtor de "
                       "comandos ausente",
                       packet.NumeroSerie, request.UltimoSerial);
}

}  // namespace quorvel::devicedb
