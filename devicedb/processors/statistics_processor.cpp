/*
 * Stores the statistics packets of tracking units record by record and asks a unit for a new
 * download when a packet is refused or fails. Other threads only queue work; Processar reloads the
 * vehicle cache when asked, sends the queued download commands and then stores each packet in a
 * transaction of its own. The cached vehicle carries the last packet number, time, odometer and
 * consumption from one record to the next, so records must be stored in their order. Statements in
 * commands_ and key_block_ belong to transaction_ and are dropped with it or after a failure.
 * Command codes use a separate transaction guarded by pending_mutex_.
 */
#include "devicedb/processors/statistics_processor.h"
#include "devicedb/processors/processor_text.h"

#include <chrono>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "common/db/funcoes_comuns_db.h"
#include "devicedb/processors/statistics_rules.h"

namespace quorvel::devicedb {

namespace {

using common::TLogLevel;

// One row per live link of a tracking unit and primary operation of its vehicle; the first row
// of a serial is the one used.
const char* const kSqlVehicles =
    "SELECT DISTINCT D.NUMERO_SERIE, VD.CODIGODISPOSITIVO, VD.CODIGOVEICULO,"
    " DIE.ULTIMO_PACOTE_ESTATISTICO, DIE.DATAHORA_ULTPACOTE_ESTATISTICO AS MAIOR_DATA,"
    " D.VERSAO_FW, D.VERSAO_HW, D.VERSAO_FW_KEY, V.IDENTIFICADOR, E.APELIDO, V.CHAVE_ESTRANGEIRA,"
    " GCV.CODIGOOPERACOES AS CODIGOOPERACAO, GCV.DATAHORA_INI_OPERACAOPRIMARIA,"
    " E.UTILIZA_OPERACAO_TEMPOREAL AS EMPRESA_OPERACAO_TEMPOREAL,"
    " V.UTILIZA_OPERACAO_TEMPOREAL AS VEICULO_OPERACAO_TEMPOREAL, DIE.ULTIMO_HODOMETRO,"
    " DIE.ULTIMO_HODOMETRO_SOBRA, DIE.ULTIMO_CONSUMO_ABSOLUTO, D.HODOMETROCALIBRADO,"
    " CAST(VCG.VALOR AS NUMERIC(15, 3)) / 256 AS FATORCALIBRAGEM,"
    " (SELECT FIRST 1 VH.HODOMETRO FROM VEICULOS_HODOMETRO VH WHERE VH.CODIGOVEICULO ="
    " VD.CODIGOVEICULO ORDER BY VH.DATAHORA DESC) AS HODOMETRO,"
    " (SELECT FIRST 1 VH.PULSOS_ACUMULADOS FROM VEICULOS_HODOMETRO VH WHERE VH.CODIGOVEICULO ="
    " VD.CODIGOVEICULO ORDER BY VH.DATAHORA DESC) AS PULSOS_ACUMULADOS,"
    " (SELECT FIRST 1 EA.ESTATISTICO_PARCIAL FROM ESTATISTICOS_AVLS EA WHERE"
    " EA.CODIGODISPOSITIVO = VD.CODIGODISPOSITIVO AND EA.DATAHORA_GMT ="
    " DIE.DATAHORA_ULTPACOTE_ESTATISTICO ORDER BY EA.CODIGO DESC) AS ESTATISTICO_PARCIAL"
    " FROM VEICULOS_DISPOSITIVOS VD"
    " JOIN VEICULOS V ON V.CODIGO = VD.CODIGOVEICULO AND V.APAGADO = 'F'"
    " JOIN EMPRESAS E ON E.CODIGO = V.CODIGOEMPRESA AND E.APAGADO = 'F'"
    " JOIN DISPOSITIVOS D ON D.CODIGO = VD.CODIGODISPOSITIVO AND D.APAGADO = 'F'"
    " LEFT JOIN DISPOSITIVOS_INFO_ESTATISTICOS DIE ON DIE.CODIGODISPOSITIVO = VD.CODIGODISPOSITIVO"
    " JOIN TIPOS_DISPOSITIVOS TD ON TD.CODIGO = D.CODIGOTIPODISPOSITIVO AND TD.RASTREADOR = 'T'"
    " JOIN TECNOLOGIAS T ON T.CODIGO = TD.CODIGOTECNOLOGIA"
    " JOIN (SELECT DISTINCT CODIGOVEICULO, CODIGOOPERACAOPRIMARIA AS CODIGOOPERACOES,"
    " DATAHORA_INI_OPERACAOPRIMARIA FROM GRUPOSCONTROLE_VEICULOS) GCV"
    " ON GCV.CODIGOVEICULO = VD.CODIGOVEICULO"
    " JOIN TIPOS_DISPOSITIVOS_CG TCG ON TCG.CODIGOTIPO_DISPOSITIVO = TD.CODIGO"
    " AND TCG.IDENTIFICAO = '$51'"
    " JOIN CG_GERAL CG ON CG.CODIGO = V.CODIGO_GRUPO_CG AND CG.APAGADO = 'F'"
    " LEFT JOIN VEICULOS_CG VCG ON VCG.CODIGO_VEICULO = VD.CODIGOVEICULO"
    " AND VCG.CODIGO_CG_DISPOSITIVO = TCG.CODIGO AND VCG.ATIVO = 'T'"
    " WHERE VD.REMOVIDO = 'F'";

// StoreRecord binds each of these parameters for every record, with an explicit NULL where there
// is no value, because one statement object serves all records. A column added here needs a
// binding there on both sides of its conditions.
const char* const kSqlInsert =
    "INSERT INTO ESTATISTICOS_AVLS (CODIGO, CODIGOVEICULO, CODIGODISPOSITIVO, DATAHORA,"
    " DATAHORA_GMT, INTERVALO, HODOMETRO, HODOMETRO_BK, TEMPO_MOVIMENTO, VELOCIDADE_MAXIMA,"
    " QTDE_ACIONAMENTOSFREIO_PE, ESTATISTICO_PARCIAL, TIPO, MOTORISTA, HODOMETRO_PARCIAL,"
    " HODOMETRO_PARCIAL_SOBRA, CODIGOOPERACAO, LONGITUDE, LATITUDE, CONSUMO_ABSOLUTO,"
    " CONSUMO_PARCIAL, HODOMETRO_SOBRA, VERSAO) VALUES (:CODIGO, :CODIGOVEICULO,"
    " :CODIGODISPOSITIVO, :DATAHORA, :DATAHORA_GMT, :INTERVALO, :HODOMETRO, :HODOMETRO_BK,"
    " :TEMPO_MOVIMENTO, :VELOCIDADE_MAXIMA, :QTDE_ACIONAMENTOSFREIO_PE, :ESTATISTICO_PARCIAL,"
    " :TIPO, :MOTORISTA, :HODOMETRO_PARCIAL, :HODOMETRO_PARCIAL_SOBRA, :CODIGOOPERACAO,"
    " :LONGITUDE, :LATITUDE, :CONSUMO_ABSOLUTO, :CONSUMO_PARCIAL, :HODOMETRO_SOBRA, :VERSAO)";

// Zero is written as NULL, so the event and band tables do not tell a measured zero from a missing
// value.
void SetOptional(fb::Param& param, int64_t value) {
  if (value == 0)
    param.SetNull();
  else
    param.SetInt64(value);
}

}  // namespace

TProcessarEstatistico::TProcessarEstatistico(WorkerEnvironment environment,
                                             ProcessorServices services)
    : DeviceDataProcessor(std::move(environment), "TProcessarEstatistico", std::move(services)) {}

// The worker is ended and joined here, not left to the base class, because its thread uses the
// overrides and members of this class, which are gone once this destructor is over.
TProcessarEstatistico::~TProcessarEstatistico() {
  Finalizar();
  Join();
}

// Unpacks a request item into a packet. An item without the "Estatistico" record is queued with an
// empty list; CheckPacket later throws on it, which leads to a download request if the serial is
// known.
void TProcessarEstatistico::AddRequestItem(RequestItem item) {
  ListaEstatisticosAVLS records;
  if (const auto* list = item.Record("Estatistico")) records.Assign(*list);
  InformarDadosEstatisticos(records, item.Text("NumeroSerie"),
                            item.Text("IdentificadorDispositivo"), item.Text("Tecnologia"),
                            item.Boolean("TipoBaixa"));
}

// Only queues: the packet gets its own list of records, and checking and storing happen later in
// Processar, on the worker's cycle.
void TProcessarEstatistico::InformarDadosEstatisticos(const ListaEstatisticosAVLS& Estatistico,
                                                      const std::string& NumeroSerie,
                                                      const std::string& IdentificadorDispositivo,
                                                      const std::string& Tecnologia,
                                                      bool TipoBaixa) {
  Packet packet;
  packet.Estatistico.Assign(Estatistico);
  packet.NumeroSerie = NumeroSerie;
  packet.IdentificadorDispositivo = IdentificadorDispositivo;
  packet.Tecnologia = Tecnologia;
  packet.TipoBaixa = TipoBaixa;
  LogDebug("Entrando Estatístico");
  TotalEspera = static_cast<int32_t>(packets_.Add(std::move(packet)));
}

// Queues the download request and returns a new command code. The request is queued first, so a
// result of -1 means only that no code was obtained; the worker still handles the request. The
// mutex stays held for the code query as well, because code_transaction_ is set up and released
// under it.
int64_t TProcessarEstatistico::InserirBaixaEstatistico(const std::string& NumeroSerie,
                                                       const std::string& IdentificadorDispositivo,
                                                       const std::string& IdentificadorTecnologia,
                                                       const std::string& Descricao) {
  std::lock_guard lock(pending_mutex_);
  pending_.push_back({NumeroSerie, IdentificadorDispositivo, IdentificadorTecnologia, Descricao});
  return getCodigoComandoDispositivo();
}

// Draws the next number of the command generator. It expects pending_mutex_ to be held and uses
// its own transaction, so a calling thread never enters the one in which the worker is storing a
// packet. The result is -1 when the transaction does not exist, before the set-up or after
// FreeResources, and when the query fails.
int64_t TProcessarEstatistico::getCodigoComandoDispositivo() {
  try {
    if (!code_transaction_) return -1;
    AbrirTransacao(*code_transaction_);
    std::unique_ptr<fb::DataSet> query;
    SetParametrosConsulta(
        query, *code_transaction_,
        "SELECT GEN_ID(GEN_COMANDOS_DISPOSITIVOS, 1) AS CODIGO FROM RDB$DATABASE");
    query->Open();
    const int64_t code = query->Fields(0).AsInt64();
    query->Close();
    code_transaction_->Commit();
    return code;
  } catch (const std::exception& e) {
    LogFailure(e, "getCodigoComandoDispositivo");
    common::ReverterTransacao(code_transaction_.get());
    return -1;
  }
}

// Parks the version by serial until ApplyFirmware picks it up with the unit's next packet; a
// second report before that replaces the first. The vehicle cache is not touched here, so the
// caller needs no vehicle to be loaded.
void TProcessarEstatistico::AtualizarVersaoFW(const std::string& NumeroSerie,
                                              const std::string& Versao) {
  std::lock_guard lock(firmware_mutex_);
  LogDebug("AtualizarVersaoFW({}, {})", NumeroSerie, Versao);
  avl_firmware_[NumeroSerie] = Versao;
}

void TProcessarEstatistico::AtualizarVersaoFW_Key(const std::string& NumeroSerie,
                                                  const std::string& Versao) {
  std::lock_guard lock(firmware_mutex_);
  keyboard_firmware_[NumeroSerie] = Versao;
}

// Prepares both transactions and asks for a load, so that the first pass fills the vehicle cache
// before it takes any packet.
void TProcessarEstatistico::InicializarVariaveis() {
  DeviceDataProcessor::InicializarVariaveis();
  SetParametrosConexao(transaction_);
  {
    // code_transaction_ is also reached from the threads that call InserirBaixaEstatistico, hence
    // the lock; transaction_ is used by the worker's own steps and needs none.
    std::lock_guard lock(pending_mutex_);
    SetParametrosConexao(code_transaction_);
  }
  reload_.Request();
}

// Releases in order of dependence: first the statements, then the transaction they were made on.
// Unfinished work is rolled back. Once code_transaction_ is gone, getCodigoComandoDispositivo
// answers -1 instead of using it.
void TProcessarEstatistico::FreeResources() {
  key_block_.reset();
  commands_.clear();
  common::ReverterTransacao(transaction_.get());
  transaction_.reset();
  std::lock_guard lock(pending_mutex_);
  common::ReverterTransacao(code_transaction_.get());
  code_transaction_.reset();
}

// Asks for a reload once the last successful load is more than 30 minutes old. loaded_at_ is empty
// until the first load succeeds, and a failed load sets its own request in Processar.
void TProcessarEstatistico::AposProcessar() {
  if (loaded_at_ && Clock().Now() - *loaded_at_ > std::chrono::minutes(30)) reload_.Request();
}

// Returns the statement for this SQL text, creating it on transaction_ at first use. The text is
// the key, so values belong in parameters; text with values written into it would add an entry for
// each one. The reference must not be used after commands_ is cleared.
fb::Query& TProcessarEstatistico::Command(const std::string& sql) {
  auto& command = commands_[sql];
  if (!command) SetParametrosConsulta(command, *transaction_, sql);
  return *command;
}

fb::Query& TProcessarEstatistico::Command(const char* sql) { return Command(std::string(sql)); }

// Reads the vehicles into a local list and replaces the cache only after the commit, so a failed
// load leaves the earlier cache whole. The exception is passed on so that Processar keeps the
// queued packets and tries again.
void TProcessarEstatistico::CarregarVeiculos() {
  std::vector<TVeiculoBaixaHistorico> records;
  try {
    AbrirTransacao(*transaction_);
    std::unique_ptr<fb::DataSet> query;
    SetParametrosConsulta(query, *transaction_, kSqlVehicles);
    query->Open();
    for (; !query->Eof(); query->Next()) {
      const auto text = [&](const char* name) { return query->FieldByName(name).AsString(); };
      const auto integer = [&](const char* name) {
        auto field = query->FieldByName(name);
        return field.IsNull() ? 0 : static_cast<int32_t>(field.AsInt64());
      };
      TVeiculoBaixaHistorico vehicle;
      vehicle.NumeroSerie = text("NUMERO_SERIE");
      vehicle.CodigoDispositivo = integer("CODIGODISPOSITIVO");
      vehicle.CodigoVeiculo = integer("CODIGOVEICULO");
      auto last = query->FieldByName("ULTIMO_PACOTE_ESTATISTICO");
      // A device with no stored packet gets -1, which keeps it apart from one whose last number is
      // 0.
      vehicle.IDPacote = last.IsNull() ? -1 : static_cast<int32_t>(last.AsInt64());
      auto latest = query->FieldByName("MAIOR_DATA");
      vehicle.DataHoraBaixaHistorico =
          latest.IsNull() ? platform::TDateTime() : latest.AsDateTime();
      // Three characters are enough for the comparison with "h78" in StoreRecord; a version "h781"
      // is cached as "h78".
      vehicle.VersaoFW = text("VERSAO_FW").substr(0, 3);
      vehicle.VersaoHW = text("VERSAO_HW");
      vehicle.Versao_FW_KEY = text("VERSAO_FW_KEY");
      vehicle.Identificador_Veiculo = text("IDENTIFICADOR");
      vehicle.Empresa = text("APELIDO");
      vehicle.Chave_Estrangeira = text("CHAVE_ESTRANGEIRA");
      vehicle.CodigoOperacao = integer("CODIGOOPERACAO");
      // In this worker the field holds the start of the vehicle's primary operation, whatever its
      // name suggests; OperationOf compares record times with it.
      auto start = query->FieldByName("DATAHORA_INI_OPERACAOPRIMARIA");
      vehicle.DataHora_UltimaInconformidade =
          start.IsNull() ? platform::TDateTime() : start.AsDateTime();
      vehicle.HodometroAnterior = integer("ULTIMO_HODOMETRO");
      vehicle.HodometroAnteriorSobra = integer("ULTIMO_HODOMETRO_SOBRA");
      vehicle.ConsumoAbsolutoAnterior = integer("ULTIMO_CONSUMO_ABSOLUTO");
      vehicle.EmpresaOperacaoTempoReal = text("EMPRESA_OPERACAO_TEMPOREAL");
      vehicle.VeiculoOperacaoTempoReal = text("VEICULO_OPERACAO_TEMPOREAL");
      vehicle.EstatisticoParcial = text("ESTATISTICO_PARCIAL");
      vehicle.Calibracao_HodometroCalibrado = text("HODOMETROCALIBRADO");
      // The query has already divided the stored value by 256, so 320 arrives as 1.25. A vehicle
      // without an active calibration row gets 0.0.
      auto factor = query->FieldByName("FATORCALIBRAGEM");
      vehicle.Calibracao_FatorCalibragem = factor.IsNull() ? 0.0 : factor.AsDouble();
      vehicle.Calibracao_Hodometro = integer("HODOMETRO");
      vehicle.Calibracao_PulsosAcumulados = integer("PULSOS_ACUMULADOS");
      LogDebug(
          "TProcessarEstatistico.CarregarVeiculos [Identificar Veiculo e Dispositivo "
          "[{:04d} - {:04d}] - [{}]]",
          vehicle.CodigoVeiculo, vehicle.CodigoDispositivo, vehicle.NumeroSerie);
      records.push_back(std::move(vehicle));
    }
    query->Close();
    LogDebug("Total de Veículos carregados: {}", records.size());
    transaction_->Commit();
  } catch (const std::exception& e) {
    LogFailure(e, "CarregarVeiculos");
    common::ReverterTransacao(transaction_.get());
    throw;
  }
  vehicles_.Replace(std::move(records));
}

// Moves parked firmware versions into the cached vehicle and removes them, so each report is
// applied once. The caller holds the vehicle cache lock and firmware_mutex_ is taken inside it;
// code that needs both must keep that order to avoid a deadlock.
void TProcessarEstatistico::ApplyFirmware(TVeiculoBaixaHistorico& vehicle) {
  std::lock_guard lock(firmware_mutex_);
  if (auto found = avl_firmware_.find(vehicle.NumeroSerie); found != avl_firmware_.end()) {
    const std::string version = Trim(found->second);
    LogDebug("Atualizar Info de Firmware de AVL de [{}] para [{}]", vehicle.VersaoFW, version);
    vehicle.VersaoFW = version;
    avl_firmware_.erase(found);
  }
  if (auto found = keyboard_firmware_.find(vehicle.NumeroSerie);
      found != keyboard_firmware_.end()) {
    const std::string version = Trim(found->second);
    LogDebug("Atualizar Info de Firmware de teclado de [{}] para [{}]", vehicle.Versao_FW_KEY,
             version);
    // An empty keyboard version is discarded and the known one stays.
    if (!version.empty()) vehicle.Versao_FW_KEY = version;
    keyboard_firmware_.erase(found);
  }
}

// Judges the whole packet by its first record, set against the vehicle's firmware, last packet
// number and last time; StatisticsPacketAccepted decides. Both a false result and an exception end
// in a download request, but only the exception also rolls back and reloads the cache.
bool TProcessarEstatistico::CheckPacket(const Packet& packet,
                                        const TVeiculoBaixaHistorico& vehicle) {
  // A packet without records fails like any other broken packet: a download is asked for.
  if (packet.Estatistico.Count() == 0)
    throw std::out_of_range("Pacote estatístico sem registros (índice 0 fora da lista)");
  const TEstatisticoAVLS& first = packet.Estatistico[0];
  StatisticsPacket checked;
  checked.tipo_baixa = packet.TipoBaixa;
  checked.first_id = first.IDPacote;
  checked.first_versao = first.Versao;
  checked.first_intervalo = first.Intervalo;
  checked.first_gmt = first.DataHoraGMT;
  const bool replicated = Replicated(packet.NumeroSerie);
  LogDebug("Replicado = [{}] - TipoBaixa = [{}] - Versao = [{}]", replicated, packet.TipoBaixa,
           vehicle.VersaoFW);
  return StatisticsPacketAccepted(
      checked, {vehicle.VersaoFW, vehicle.IDPacote, vehicle.DataHoraBaixaHistorico}, replicated);
}

// Sends a download command filled from the cached vehicle. It leaves the cache alone; both callers
// overwrite IDPacote before they call it.
void TProcessarEstatistico::RequestDownload(const TVeiculoBaixaHistorico& vehicle,
                                            const std::string& descricao,
                                            const std::string& tecnologia,
                                            const std::string& dispositivo) {
  TEnvioComandos command = DownloadCommand(vehicle, tecnologia, dispositivo, "BEST", descricao);
  command.VersaoFW_Key = vehicle.Versao_FW_KEY;
  command.VersaoHW = vehicle.VersaoHW;
  command.VersaoFW = vehicle.VersaoFW;
  command.UltimoSerial = 0;
  SendCommand(command);
}

// Sends a download command for each queued request. The list is swapped out under the mutex, so
// other threads can go on queuing while commands are sent. A request whose serial is not in the
// cache is logged and dropped, not queued again.
void TProcessarEstatistico::ProcessarComandosPendentes() {
  std::vector<Pending> pending;
  {
    std::lock_guard lock(pending_mutex_);
    pending.swap(pending_);
  }
  for (const Pending& request : pending) {
    TVeiculoBaixaHistorico* vehicle = vehicles_.Find(request.NumeroSerie);
    if (!vehicle) {
      Log().AdicionarFmt(false, TLogLevel::stWarning,
                         "ComandosPendentes [{}] - Comando não foi inserido pois veículo não foi "
                         "identificado",
                         request.NumeroSerie);
      continue;
    }
    LogDebug("ProcessarComandosPendentes [{}] - Inserindo Comando de Baixa - {}",
             request.NumeroSerie, request.Descricao);
    {
      auto lock = vehicles_.Lock();
      // Only the cached number changes, not the database row. The next packet of this unit is
      // checked against 800 until a stored packet or a reload replaces it.
      vehicle->IDPacote = 800;
    }
    RequestDownload(*vehicle, request.Descricao, request.Tecnologia,
                    request.IdentificadorDispositivo);
  }
}

// One worker pass. The reload comes before the queue is drained, so a failed load loses no packet.
// After that each packet stands alone: its exception is caught, its transaction is rolled back and
// the loop goes on with the next one.
void TProcessarEstatistico::Processar() {
  if (reload_.Take()) {
    // The cached operation histories go with the vehicles, so operations changed in the database
    // are read again after a reload.
    histories_.clear();
    try {
      CarregarVeiculos();
    } catch (const std::exception&) {
      // Logged by the load; the queued packets wait for the next cycle, which tries again.
      reload_.Request();
      CountPass();
      return;
    }
    loaded_at_ = Clock().Now();
    ++reloads_;
  }
  bool pending_empty;
  {
    std::lock_guard lock(pending_mutex_);
    pending_empty = pending_.empty();
  }
  auto packets = packets_.Drain();
  TotalEspera = 0;
  // Download requests go first, so packets in this same pass are already checked against the
  // number they put in the cache.
  if (!pending_empty) ProcessarComandosPendentes();
  if (!packets.empty()) LogDebug("Total de registros a processar: {}", packets.size());
  for (std::size_t n = 0; n < packets.size(); ++n) {
    const Packet& packet = packets[n];
    // Counts the packets still to do, the current one included: three packets show 3, 2, 1 and
    // then 0.
    TotalExecutando = static_cast<int32_t>(packets.size() - n);
    // The pointer stays usable for the whole loop because the cache is replaced only at the top of
    // this method, on the same thread.
    TVeiculoBaixaHistorico* vehicle = vehicles_.Find(packet.NumeroSerie);
    bool ok = false;
    // Names the stage under way, so that the log of an exception tells where the packet stopped.
    std::string step = "BuscarVeiculo";
    try {
      AbrirTransacao(*transaction_);
      if (!vehicle) {
        Log().AdicionarFmt(false, TLogLevel::stWarning, "Processar [{}] - Veículo não identificado",
                           packet.NumeroSerie);
      } else {
        step = "Firmware";
        {
          auto lock = vehicles_.Lock();
          ApplyFirmware(*vehicle);
        }
        step = "VerificarPacote";
        ok = CheckPacket(packet, *vehicle);
        LogDebug("Processar [{}] - If Resultado [{}] - CodigoVeiculo [{}] - CodigoDispositivo [{}]",
                 packet.NumeroSerie, ok, vehicle->CodigoVeiculo, vehicle->CodigoDispositivo);
        if (ok && vehicle->CodigoVeiculo != -1 && vehicle->CodigoDispositivo != -1) {
          step = "ProcessarPacotesEstatisticos";
          ProcessarPacotesEstatisticos(packet, *vehicle);
        }
        step = "Commitar Transação";
        if (transaction_->InTransaction()) transaction_->Commit();
      }
    } catch (const std::exception& e) {
      // The cached odometer, consumption and time may have advanced with records that are now
      // rolled back. The reload at the next pass brings them back in line with the database.
      reload_.Request();
      LogFailure(e, fmt::format("Processar [{}] - {}", packet.NumeroSerie, step));
      common::ReverterTransacao(transaction_.get());
      // The statements are dropped after a failure, and the next packet creates them again through
      // Command and the key block.
      key_block_.reset();
      commands_.clear();
      // What was rolled back is asked for again; what an earlier retaining commit kept is
      // skipped by its time when the download comes.
      ok = false;
    }
    // Reached by a refused packet as well as a failed one. Without a cached vehicle there is
    // nothing to build a command from, so only the warning above remains.
    if (vehicle && !ok) {
      LogDebug("Processar [{}] - Inserindo Comando", packet.NumeroSerie);
      {
        auto lock = vehicles_.Lock();
        // Changes the cache only. Further packets of this unit in the same pass are checked
        // against 99999, since a requested reload waits for the next pass.
        vehicle->IDPacote = 99999;
      }
      RequestDownload(*vehicle, "Baixa Estatistico - Falta de Pacote", packet.Tecnologia,
                      packet.IdentificadorDispositivo);
    }
  }
  TotalExecutando = 0;
  CountPass();
}

// Stores the records of an accepted packet in order, skipping those the device already has, and
// keeps the device's info row in step. The list must not be empty, which CheckPacket has ensured.
// An exception goes up to Processar, which undoes whatever was not yet committed.
void TProcessarEstatistico::ProcessarPacotesEstatisticos(const Packet& packet,
                                                         TVeiculoBaixaHistorico& vehicle) {
  const int count = packet.Estatistico.Count();
  if (!key_block_)
    SetParametrosConsulta(key_block_, *transaction_,
                          "SELECT GEN_ID(GEN_ESTATISTICOS_AVLS, CAST(:QUANTIDADE AS INTEGER)) AS "
                          "CODIGO FROM RDB$DATABASE");
  key_block_->ParamByName("QUANTIDADE").SetInteger(count);
  key_block_->Open();
  // One generator step reserves a key for every record. With the generator at 1000 and three
  // records it returns 1003; key starts at 1000 and the stored records get 1001, 1002 and 1003. A
  // skipped record takes no key, so unused numbers are left at the end of the block.
  int64_t key = key_block_->Fields(0).AsInt64() - count;
  key_block_->Close();
  // Kept from before the loop because UpdateInfo changes vehicle.IDPacote at each intermediate
  // commit, while the choice of number must rest on the state before the packet.
  const int32_t stored_before = vehicle.IDPacote;
  const TEstatisticoAVLS* last_stored = nullptr;
  for (int i = 0; i < count; ++i) {
    const TEstatisticoAVLS& record = packet.Estatistico[i];
    LogDebug(
        "{{{} / {}}} [IdPacote = {}] DataHora Estatístico GMT = {} | [IdPacote = {}] DataHora "
        "Ultimo Estatítico = {}",
        i, count - 1, record.IDPacote, record.DataHoraGMT.Value(), vehicle.IDPacote,
        vehicle.DataHoraBaixaHistorico.Value());
    // The vehicle's time moves only in UpdateInfo. Records are therefore compared with the last
    // one stored before the packet or before the latest intermediate commit, not with their
    // neighbour in the list.
    const RecordTime when = CompareRecordTime(record.DataHoraGMT, vehicle.DataHoraBaixaHistorico);
    if (when == RecordTime::Earlier) {
      LogDebug("- - - -> Horário Duplicado");
    } else {
      if (when == RecordTime::Equal) {
        LogDebug("Tipo Atual - Parcial[{}] - Estatístico Anterior - Parcial[{}]",
                 record.Parcial ? "T" : "F", vehicle.EstatisticoParcial);
      }
      // At an equal time, the partial flags of the new and the stored record decide whether the
      // new one is kept.
      if (when == RecordTime::Equal &&
          !EqualTimeRecordKept(record.Parcial, vehicle.EstatisticoParcial)) {
        LogDebug("Data do pacote igual a anterior e tipo incorreto");
        continue;
      }
      StoreRecord(record, ++key, vehicle);
      last_stored = &record;
    }
    // Every 500 records the work so far is made durable, together with the device's last
    // stored packet, so that a later failure and the download it asks for store nothing twice.
    if (RetainingCommitAfter(static_cast<std::size_t>(i))) {
      if (last_stored) UpdateInfo(packet, *last_stored, stored_before, vehicle);
      LogDebug("Connection.CommitRetaining;");
      // A retaining commit makes the rows durable but keeps the transaction context open, so the
      // loop can go on with the same statements.
      transaction_->CommitRetaining();
    }
  }
  // Covers the records since the last intermediate commit. When every record was skipped,
  // last_stored is null and the info row keeps its values.
  if (last_stored) UpdateInfo(packet, *last_stored, stored_before, vehicle);
}

// Writes the device's last stored packet to its info row and then to the cache. It must run after
// StoreRecord, which has already advanced the odometer and consumption bound here. The row is
// updated or inserted by device code, so a device without one gets its first.
void TProcessarEstatistico::UpdateInfo(const Packet& packet, const TEstatisticoAVLS& last,
                                       int32_t stored_before, TVeiculoBaixaHistorico& vehicle) {
  const int32_t number =
      StatisticsNumberToKeep(stored_before, packet.TipoBaixa, last.IDPacote, last.Versao);
  fb::Query* update = &Command(
      "UPDATE OR INSERT INTO DISPOSITIVOS_INFO_ESTATISTICOS (CODIGODISPOSITIVO,"
      " ULTIMO_PACOTE_ESTATISTICO, DATAHORA_ULTPACOTE_ESTATISTICO, ULTIMO_HODOMETRO,"
      " ULTIMO_HODOMETRO_SOBRA, ULTIMO_CONSUMO_ABSOLUTO) VALUES (:CODIGODISPOSITIVO,"
      " :ULTIMO_PACOTE_ESTATISTICO, :MAIOR_DATA, :ULTIMO_HODOMETRO, :ULTIMO_HODOMETRO_SOBRA,"
      " :ULTIMO_CONSUMO_ABSOLUTO) MATCHING (CODIGODISPOSITIVO)");
  update->ParamByName("ULTIMO_PACOTE_ESTATISTICO").SetInteger(number);
  update->ParamByName("MAIOR_DATA").SetDateTime(last.DataHoraGMT);
  update->ParamByName("ULTIMO_HODOMETRO").SetInteger(vehicle.HodometroAnterior);
  update->ParamByName("ULTIMO_HODOMETRO_SOBRA").SetInteger(vehicle.HodometroAnteriorSobra);
  update->ParamByName("ULTIMO_CONSUMO_ABSOLUTO").SetInteger(vehicle.ConsumoAbsolutoAnterior);
  update->ParamByName("CODIGODISPOSITIVO").SetInteger(vehicle.CodigoDispositivo);
  update->ExecQuery();
  LogDebug("Exec Controlador: CodigoDispositivo[{}] MaiorData[{}] IdPacote[{}]",
           vehicle.CodigoDispositivo, last.DataHoraGMT.Value(), number);
  // The cache follows only once the statement has succeeded, and the lock is not held while the
  // database works.
  auto lock = vehicles_.Lock();
  vehicle.DataHoraBaixaHistorico = last.DataHoraGMT;
  vehicle.IDPacote = number;
  vehicle.EstatisticoParcial = last.Parcial ? "T" : "F";
}

// Finds the operation in force at the record's time. A record later than the start of the current
// primary operation takes that operation; an older one is looked up in the vehicle's operation
// history, cached by serial. Returns nothing when no operation applies or the history cannot be
// read, and the column is then NULL.
std::optional<int32_t> TProcessarEstatistico::OperationOf(const TEstatisticoAVLS& record,
                                                          const TVeiculoBaixaHistorico& vehicle) {
  if (record.DataHora.Value() > vehicle.DataHora_UltimaInconformidade.Value()) {
    // The history is of no use to records this recent. If an older record follows, it is read
    // again.
    histories_.erase(vehicle.NumeroSerie);
    if (vehicle.CodigoOperacao >= 1) return vehicle.CodigoOperacao;
    return std::nullopt;
  }
  auto found = histories_.find(vehicle.NumeroSerie);
  // The cached rows are those ending after read_from, so they serve later records too. With a
  // history read from 10:00, a record at 11:00 reuses it and one at 09:00 forces a new read.
  if (found == histories_.end() || found->second.read_from.Value() > record.DataHora.Value()) {
    History history;
    history.read_from = record.DataHora;
    std::string step = "Parametrizar";
    try {
      std::unique_ptr<fb::DataSet> query;
      SetParametrosConsulta(query, *transaction_,
                            "SELECT CODIGOOPERACAO, DATAHORA_INI, DATAHORA_FIM FROM"
                            " GRUPOSCONTROLE_VEICULOS_HIST_OP WHERE CODIGOVEICULO = :CODIGOVEICULO"
                            " AND DATAHORA_FIM > :DATAHORA ORDER BY CODIGO");
      query->ParamByName("CODIGOVEICULO").SetInteger(vehicle.CodigoVeiculo);
      query->ParamByName("DATAHORA").SetDateTime(record.DataHora);
      step = "Abrir DataSet";
      query->Open();
      for (; !query->Eof(); query->Next()) {
        HistoryRow row;
        auto code = query->FieldByName("CODIGOOPERACAO");
        row.codigo_operacao = code.IsNull() ? 0 : static_cast<int32_t>(code.AsInt64());
        row.inicio = query->FieldByName("DATAHORA_INI").AsDateTime();
        row.fim = query->FieldByName("DATAHORA_FIM").AsDateTime();
        history.rows.push_back(row);
      }
      query->Close();
    } catch (const std::exception& e) {
      // The record is stored without an operation; the history is read again for the next one.
      Log().AdicionarFmt(false, TLogLevel::stError, "THistoricoOperacao.AtualizaOperacao.{} - {}",
                         step, e.what());
      return std::nullopt;
    }
    // The history enters the cache only when read to its end, so a failed query leaves no partial
    // list behind.
    found = histories_.insert_or_assign(vehicle.NumeroSerie, std::move(history)).first;
  }
  std::optional<int32_t> result;
  // The start is excluded and the end included: for a row starting at 08:00, a record at 08:00
  // does not match and one at 08:01 does. Rows come ordered by CODIGO, so among overlapping ones
  // the highest code counts.
  for (const HistoryRow& row : found->second.rows) {
    if (row.inicio.Value() < record.DataHora.Value() && record.DataHora.Value() <= row.fim.Value())
      result = row.codigo_operacao;  // the last matching row wins
  }
  if (!result)
    LogDebug("[{} - {}] - Operação não encontrado para registro da data", vehicle.CodigoVeiculo,
             record.DataHora.Value());
  return result;
}

// Stores one record: the main row first, then the rows that refer to it by key. The odometer and
// consumption differences use the previous record's values in the vehicle, which are replaced only
// after the main insert. Apart from the real-time queue and the history lookup, a failing
// statement fails the packet.
void TProcessarEstatistico::StoreRecord(const TEstatisticoAVLS& record, int64_t key,
                                        TVeiculoBaixaHistorico& vehicle) {
  // Both the company and the vehicle must have the flag. Such a record is stored without an
  // operation and its key is put in a queue table further down.
  const bool real_time =
      vehicle.EmpresaOperacaoTempoReal == "T" && vehicle.VeiculoOperacaoTempoReal == "T";
  const int64_t raw = record.HodometroAcumulado;
  const OdometerValue converted = ConvertOdometerMetres(raw, CalibrationOf(vehicle));
  // A missing calibration factor is recorded in its own table, and the record is still stored with
  // the value the conversion returned.
  if (converted.factor_missing) {
    fb::Query* failure = &Command(
        "INSERT INTO HODOMETROFALHAS (CODIGOVEICULO, CODIGODISPOSITIVO, DATAHORA,"
        " TELEMETRIA) VALUES (:CODIGOVEICULO, :CODIGODISPOSITIVO, :DATAHORA, 'T')");
    failure->ParamByName("CODIGOVEICULO").SetInteger(vehicle.CodigoVeiculo);
    failure->ParamByName("CODIGODISPOSITIVO").SetInteger(vehicle.CodigoDispositivo);
    failure->ParamByName("DATAHORA").SetDateTime(record.DataHora);
    failure->ExecQuery();
  }
  // Must run before the vehicle's previous odometer is replaced below, or the distance would be
  // measured against the record itself.
  const StatisticsOdometer odometer = StatisticsOdometerOf(
      converted.metres, vehicle.HodometroAnterior, vehicle.HodometroAnteriorSobra);
  // Kilometres beyond 32 bits are stored as NULL rather than failing the packet for ever.
  const OdometerColumns32 columns = OdometerColumnsOf(converted, raw);
  // Checked apart from the total, because a total that fits in 32 bits can still give a difference
  // that does not.
  const bool partial_fits = odometer.parcial >= INT32_MIN && odometer.parcial <= INT32_MAX;
  if (!columns.hodometro || !partial_fits)
    Log().AdicionarFmt(false, TLogLevel::stWarning,
                       "AVLS[{}] Hodômetro fora do limite de 32 bits (original {}, convertido {}): "
                       "gravado como nulo, pacote {}",
                       vehicle.NumeroSerie, raw, converted.metres, record.IDPacote);

  fb::Query* insert = &Command(kSqlInsert);
  auto p = [&](const char* name) -> fb::Param& { return insert->ParamByName(name); };
  p("CODIGO").SetInt64(key);
  p("CODIGOVEICULO").SetInteger(vehicle.CodigoVeiculo);
  p("CODIGODISPOSITIVO").SetInteger(vehicle.CodigoDispositivo);
  p("DATAHORA").SetDateTime(record.DataHora);
  p("DATAHORA_GMT").SetDateTime(record.DataHoraGMT);
  BindOptional(p("HODOMETRO"), columns.hodometro);
  BindOptional(p("HODOMETRO_SOBRA"), columns.sobra);
  // The raw reading is kept beside the converted one only when the conversion asks for it.
  if (converted.keep_raw)
    p("HODOMETRO_BK").SetInt64(raw);
  else
    p("HODOMETRO_BK").SetNull();
  if (partial_fits) {
    p("HODOMETRO_PARCIAL").SetInt64(odometer.parcial);
    p("HODOMETRO_PARCIAL_SOBRA").SetInt64(odometer.parcial_sobra);
  } else {
    p("HODOMETRO_PARCIAL").SetNull();
    p("HODOMETRO_PARCIAL_SOBRA").SetNull();
  }
  p("TEMPO_MOVIMENTO").SetInteger(record.TempoMovimento);
  p("VELOCIDADE_MAXIMA").SetInteger(record.VelocidadeMaxima);
  p("QTDE_ACIONAMENTOSFREIO_PE").SetInteger(record.QtdeFreioPe);
  p("ESTATISTICO_PARCIAL").SetString(record.Parcial ? "T" : "F");
  p("LONGITUDE").SetInteger(record.Longitude);
  p("LATITUDE").SetInteger(record.Latitude);
  p("CONSUMO_ABSOLUTO").SetInteger(record.ConsumoAbsoluto);
  // A reading of 1200 after 1150 gives 50. A vehicle with no stored consumption starts from 0, so
  // its first difference is the whole reading.
  p("CONSUMO_PARCIAL").SetInteger(record.ConsumoAbsoluto - vehicle.ConsumoAbsolutoAnterior);
  std::optional<int32_t> operation;
  if (!real_time) operation = OperationOf(record, vehicle);
  if (operation)
    p("CODIGOOPERACAO").SetInteger(*operation);
  else
    p("CODIGOOPERACAO").SetNull();
  // Compared as text: "h77" sorts before "h78" and stores the interval, while "h78" and later
  // store type and driver instead. The unused columns get NULL on each side. An empty version
  // sorts first and takes the interval.
  if (vehicle.VersaoFW < "h78") {
    p("INTERVALO").SetInteger(record.Intervalo);
    p("TIPO").SetNull();
    p("MOTORISTA").SetNull();
  } else {
    p("INTERVALO").SetNull();
    p("TIPO").SetInteger(record.Tipo);
    p("MOTORISTA").SetString(record.Motorista);
  }
  p("VERSAO").SetInteger(record.Versao);
  insert->ExecQuery();
  {
    auto lock = vehicles_.Lock();
    vehicle.ConsumoAbsolutoAnterior = record.ConsumoAbsoluto;
    // When the total did not fit, the earlier odometer stays, and the next record's distance is
    // measured from there. Reading sobra here relies on it being set whenever hodometro is.
    if (columns.hodometro) {
      vehicle.HodometroAnterior = *columns.hodometro;
      vehicle.HodometroAnteriorSobra = *columns.sobra;
    }
  }

  // An odometer that went backwards is stored like any other; this extra row points to it by key
  // and gives the size of the difference.
  if (odometer.backwards) {
    fb::Query* backwards = &Command(
        "INSERT INTO INCONFORMIDADES_EQUIPAMENTOS (CODIGO_VEICULO, DATA_HORA,"
        " CODIGO_ESTATISTICOS_AVLS, QUANTIDADE_EXCEDIDA) VALUES (:CODIGO_VEICULO,"
        " :DATA_HORA, :CODIGO_ESTATISTICOS_AVLS, :QUANTIDADE_EXCEDIDA)");
    backwards->ParamByName("CODIGO_VEICULO").SetInteger(vehicle.CodigoVeiculo);
    backwards->ParamByName("DATA_HORA").SetDateTime(record.DataHora);
    backwards->ParamByName("CODIGO_ESTATISTICOS_AVLS").SetInt64(key);
    backwards->ParamByName("QUANTIDADE_EXCEDIDA")
        .SetDouble(static_cast<double>(odometer.difference));
    backwards->ExecQuery();
  }
  if (real_time) {
    // A failure here is only logged, so a problem with the real-time queue does not cost the
    // record or the packet.
    try {
      fb::Query* queue = &Command(
          "INSERT INTO ESTAT_AVLS_OPTEMPOREAL (CODIGO_ESTATISTICOS_AVLS,"
          " TIPOINSERCAO) VALUES (:CODIGO, 'T')");
      queue->ParamByName("CODIGO").SetInt64(key);
      queue->ExecQuery();
    } catch (const std::exception& e) {
      LogFailure(e, fmt::format("Inserir Operação Tempo Real [{}]", key));
    }
  }
  const auto& events = record.Eventos.Get();
  for (int e = 0; e < events.Count(); ++e) {
    const auto& event = events[e];
    // An event with neither count nor time gets no row. With a count of 3 and no time it is stored
    // as 3 and NULL.
    if (event.Quantidade == 0 && event.Tempo == 0) continue;
    fb::Query* row = &Command(
        "INSERT INTO ESTATISTICOS_AVLS_EVENTOS (CODIGO_ESTATISTICOS_AVLS,"
        " IDENTIFICADOR_EVENTO, QUANTIDADE, TEMPO) VALUES (:CODIGO, :IDENTIFICADOR,"
        " :QUANTIDADE, :TEMPO)");
    row->ParamByName("CODIGO").SetInt64(key);
    row->ParamByName("IDENTIFICADOR").SetInteger(event.Identificador);
    SetOptional(row->ParamByName("QUANTIDADE"), event.Quantidade);
    SetOptional(row->ParamByName("TEMPO"), event.Tempo);
    row->ExecQuery();
  }
  // Writes one row of numbered columns, or none when all values are zero. For column FAIXAGIRO and
  // five values the names run from FAIXAGIRO1 to FAIXAGIRO5, bound to V1 to V5, so the position in
  // the list decides the column. The text is the same for every record of a table, which lets
  // Command reuse the statement.
  const auto bands = [&](const char* table, const char* column, std::vector<int32_t> values) {
    bool any = false;
    for (int32_t v : values) any = any || v != 0;
    if (!any) return;
    std::string names = "CODIGO_ESTATISTICO_AVLS", params = ":CODIGO";
    for (std::size_t b = 1; b <= values.size(); ++b) {
      names += fmt::format(", {}{}", column, b);
      params += fmt::format(", :V{}", b);
    }
    fb::Query* row = &Command(fmt::format("INSERT INTO {} ({}) VALUES ({})", table, names, params));
    row->ParamByName("CODIGO").SetInt64(key);
    for (std::size_t b = 0; b < values.size(); ++b)
      SetOptional(row->ParamByName(fmt::format("V{}", b + 1)), values[b]);
    row->ExecQuery();
  };
  const auto& giro = record.TempoFaixaGiro.Get();
  bands("ESTATISTICOS_AVLS_FAIXAGIRO", "FAIXAGIRO",
        {giro.TempoFaixaGiro1, giro.TempoFaixaGiro2, giro.TempoFaixaGiro3, giro.TempoFaixaGiro4,
         giro.TempoFaixaGiro5});
  const auto& speed = record.TempoFaixaVelocidade.Get();
  bands("ESTATISTICOS_AVLS_FAIXAVEL", "FAIXAVELOCIDADE",
        {speed.TempoFaixaVelocidade1, speed.TempoFaixaVelocidade2, speed.TempoFaixaVelocidade3,
         speed.TempoFaixaVelocidade4, speed.TempoFaixaVelocidade5, speed.TempoFaixaVelocidade6});
  const auto& pedal = record.TempoPedalAcelerador.Get();
  bands("ESTATISTICOS_AVLS_PEDALACEL", "TEMPOPEDALACEL",
        {pedal.TempoPedalAcelerador1, pedal.TempoPedalAcelerador2, pedal.TempoPedalAcelerador3,
         pedal.TempoPedalAcelerador4, pedal.TempoPedalAcelerador5});
  // The production rows are written only for vehicles of this one company that have a foreign key,
  // which becomes one of the stored values.
  if (vehicle.Empresa == "BRISKO" && !vehicle.Chave_Estrangeira.empty())
    ProductionRecord(record, vehicle);
}

// Writes the record once more as seven rows of a field-per-row table, held together by a common
// group code. They share the packet's transaction, so a failure here rolls back the record as
// well.
void TProcessarEstatistico::ProductionRecord(const TEstatisticoAVLS& record,
                                             const TVeiculoBaixaHistorico& vehicle) {
  // A value the record does not carry is left NULL, never taken from an earlier record.
  std::optional<int32_t> q28, t16;
  const auto& events = record.Eventos.Get();
  for (int e = 0; e < events.Count(); ++e) {
    // If an identifier comes twice, the later event counts. A zero that is present is stored as 0,
    // unlike in the event table.
    if (events[e].Identificador == 28) q28 = events[e].Quantidade;
    if (events[e].Identificador == 16) t16 = events[e].Tempo;
  }
  std::optional<std::string> reference;
  {
    // Looks for a reference place around a position reported at or after the record's time. The
    // place is a square reaching RAIO * 9 to each side of its centre: a RAIO of 10 accepts
    // coordinates up to 90 units away. No position or no matching place leaves the reference
    // empty, and field 54 is then NULL.
    std::unique_ptr<fb::DataSet> query;
    SetParametrosConsulta(
        query, *transaction_,
        "SELECT FIRST 1 (SELECT FIRST 1 R.CHAVEESTRANGEIRA FROM REFERENCIAS R WHERE R.APAGADO ="
        " 'F' AND RP.LATITUDE BETWEEN R.LATITUDE - R.RAIO * 9 AND R.LATITUDE + R.RAIO * 9 AND"
        " RP.LONGITUDE BETWEEN R.LONGITUDE - R.RAIO * 9 AND R.LONGITUDE + R.RAIO * 9) AS REF"
        " FROM RASTREAMENTO_PERIODICO RP WHERE RP.CODIGOVEICULO = :CODIGOVEICULO AND"
        " RP.CODIGODISPOSITIVO = :CODIGODISPOSITIVO AND RP.DATAHORA >= :DATAHORA");
    query->ParamByName("CODIGOVEICULO").SetInteger(vehicle.CodigoVeiculo);
    query->ParamByName("CODIGODISPOSITIVO").SetInteger(vehicle.CodigoDispositivo);
    query->ParamByName("DATAHORA").SetDateTime(record.DataHora);
    query->Open();
    if (!query->Eof() && !query->Fields(0).IsNull()) reference = query->Fields(0).AsString();
    query->Close();
  }
  const platform::DateParts t = record.DataHora.ToParts();
  const std::string day = fmt::format("{:04d}-{:02d}-{:02d}", t.year, t.month, t.day);
  const std::string stamp = fmt::format("{} {:02d}:{:02d}:{:02d}", day, t.hour, t.minute, t.second);
  int64_t group = 0;
  // Writes one field. Each row draws its own code, and the first code drawn becomes the group of
  // all: if that is 500, the following rows also carry group 500. Zero marks a group not yet
  // chosen.
  const auto row = [&](int campo, const std::function<void(fb::Query&)>& value) {
    std::unique_ptr<fb::DataSet> keys;
    SetParametrosConsulta(keys, *transaction_,
                          "SELECT GEN_ID(GEN_TAB_VERT_REPOSITORIO, 1) FROM RDB$DATABASE");
    keys->Open();
    const int64_t code = keys->Fields(0).AsInt64();
    keys->Close();
    if (group == 0) group = code;
    fb::Query* insert = &Command(
        "INSERT INTO TAB_VERT_REPOSITORIO (CODIGO, CODIGO_GRUPO, CODIGO_TABELA,"
        " CODIGO_CAMPO, VALOR_STRING, VALOR_INTEIRO, VALOR_DATETIME) VALUES"
        " (:CODIGO, :CODIGO_GRUPO, 10, :CODIGO_CAMPO, :VALOR_STRING,"
        " :VALOR_INTEIRO, :VALOR_DATETIME)");
    insert->ParamByName("CODIGO").SetInt64(code);
    insert->ParamByName("CODIGO_GRUPO").SetInt64(group);
    insert->ParamByName("CODIGO_CAMPO").SetInteger(campo);
    // The statement is shared by all the rows, so the three value columns are cleared first; the
    // callback then fills at most one, and nothing carries over from the row before.
    insert->ParamByName("VALOR_STRING").SetNull();
    insert->ParamByName("VALOR_INTEIRO").SetNull();
    insert->ParamByName("VALOR_DATETIME").SetNull();
    value(*insert);
    insert->ExecQuery();
  };
  // These helpers return a setter holding its own copy of the value. An empty optional sets
  // nothing, so the NULL bound just before stays.
  const auto text = [](std::optional<std::string> v) {
    return [v](fb::Query& q) {
      if (v) q.ParamByName("VALOR_STRING").SetString(*v);
    };
  };
  const auto number = [](std::optional<int32_t> v) {
    return [v](fb::Query& q) {
      if (v) q.ParamByName("VALOR_INTEIRO").SetInteger(*v);
    };
  };
  row(52, text("PROD - " + vehicle.Identificador_Veiculo + " - " + stamp));
  row(53, [&](fb::Query& q) { q.ParamByName("VALOR_DATETIME").SetDateTime(record.DataHora); });
  row(54, text(reference));
  row(55, text(vehicle.Identificador_Veiculo + " - " + day));
  row(56, number(q28));
  row(57, number(t16));
  row(51, text(vehicle.Chave_Estrangeira));
}

}  // namespace quorvel::devicedb
