/*
 * Takes device history batches and download requests from two queues, checks packet numbers,
 * stores the points and keeps a summary row per device. Callers add work under SecaoCritica;
 * Processar runs a pass that loads the vehicle cache if needed, serves requests, then moves
 * batches from waiting_ to internal_ and gives them to ProcessBatch. The statements share
 * transaction_, and vehicles_ mirrors the summary rows, so after a failed batch its entry is
 * distrusted and the cache reloaded. FreeResources closes the queues and hands back what was not
 * processed.
 */
#include "history/workers/processar_historico.h"

#include <fmt/format.h>

#include <algorithm>

#include "common/manager/request_forms.h"
#include "history/storage/date_text.h"
#include "history/workers/packet_rules.h"
#include "platform/firebird/error.h"

namespace quorvel::history {

namespace fb = platform::firebird;
using common::TLogLevel;
using platform::TDateTime;

namespace {

// Decides which devices the worker knows. The inner joins leave out removed links, deleted
// vehicles or devices, and devices without a summary row; batches for those end as "not found" in
// ProcessBatch. RASTREAMENTO_HISTORICO is joined with LEFT JOIN, so a device without a TRENA
// reading still gets its entry.
constexpr const char* kVehiclesSql =
    "SELECT D.NUMERO_SERIE , VD.CODIGOVEICULO , VD.CODIGODISPOSITIVO , DIH.ULTIMO_PACOTE_PERIODICO "
    ", DIH.DATAHORA_ULTIMO_HISTORICO MAIOR_DATA  , DIH.ULTIMO_HODOMETRO , "
    "DIH.ULTIMO_HODOMETRO_SOBRA , DIH.ULTIMO_HORIMETRO , DIH.ULTIMA_LATITUDE , "
    "DIH.ULTIMA_LONGITUDE , DIH.ULTIMO_PERIODICO_CONHECIDO , DIH.ULTIMO_PERIODICO_CONHECIDOGMT , "
    "DIH.IGNICAO , COALESCE(DIH.CONSUMO_ABSOLUTO, 0) CONSUMO_ABSOLUTO , RH.TRENA , RH.CODIGO "
    "CODIGOHISTORICO , RH.DATAHORA DATAHORA_TRENA , RH.DATAHORA_GMT DATAHORA_TRENAGMT  , "
    "DIH.EM_COLETA  FROM VEICULOS_DISPOSITIVOS VD  INNER JOIN VEICULOS V ON V.CODIGO = "
    "VD.CODIGOVEICULO AND V.APAGADO = 'F' INNER JOIN DISPOSITIVOS D ON D.CODIGO = "
    "VD.CODIGODISPOSITIVO AND D.APAGADO = 'F' INNER JOIN DISPOSITIVOS_INFO_HISTORICOS DIH ON "
    "D.CODIGO = DIH.CODIGODISPOSITIVO  INNER JOIN TIPOS_DISPOSITIVOS TD ON TD.CODIGO = "
    "D.CODIGOTIPODISPOSITIVO  AND TD.RASTREADOR = 'T' INNER JOIN TECNOLOGIAS T ON T.CODIGO = "
    "TD.CODIGOTECNOLOGIA   LEFT JOIN RASTREAMENTO_HISTORICO RH ON RH.CODIGO = "
    "DIH.ULTIMA_TRENA_CONHECIDA  WHERE VD.REMOVIDO = 'F' ORDER BY D.NUMERO_SERIE";
constexpr const char* kLatestSql =
    "SELECT MAX(RH.DATAHORA_GMT) MAIOR_DATA FROM RASTREAMENTO_HISTORICO RH  WHERE "
    "RH.CODIGODISPOSITIVO = :CODIGODISPOSITIVO";
// A null in a COALESCE parameter, or in ULTIMA_TRENA_CONHECIDA, keeps the column's present value;
// AtualizarPacote relies on this to leave out what it has no news of. The other columns are
// overwritten on every call, so v must hold their current values. A null CONSUMO_ABSOLUTO is
// written as such and read back as 0 by kVehiclesSql.
constexpr const char* kUpdatePacketSql =
    " UPDATE DISPOSITIVOS_INFO_HISTORICOS  SET ULTIMO_PACOTE_PERIODICO = :ULTIMO_PACOTE   , "
    "DATAHORA_ULTIMOPACOTE = CURRENT_TIMESTAMP   , SINCRONIZACAO_EXPORTACAO = "
    "COALESCE(:SINCRONIZA_EXPORTACAO, SINCRONIZACAO_EXPORTACAO)   , DATAHORA_ULTIMO_HISTORICO = "
    "COALESCE(:DATAHORA_ULTIMO_HISTORICO, DATAHORA_ULTIMO_HISTORICO)   , "
    "ULTIMO_PERIODICO_CONHECIDO = COALESCE(:ULTIMO_PERIODICO_CONHECIDO, "
    "ULTIMO_PERIODICO_CONHECIDO)   , ULTIMO_PERIODICO_CONHECIDOGMT = "
    "COALESCE(:ULTIMO_PERIODICO_CONHECIDOGMT, ULTIMO_PERIODICO_CONHECIDOGMT)   , ULTIMO_HODOMETRO "
    "= :HODOMETRO   , ULTIMO_HODOMETRO_SOBRA = :HODOMETRO_SOBRA   , ULTIMO_HORIMETRO = :HORIMETRO  "
    " , ULTIMA_LATITUDE = :LATITUDE   , ULTIMA_LONGITUDE = :LONGITUDE   , ULTIMA_TRENA_CONHECIDA = "
    "CASE WHEN CAST(:ULTIMA_TRENA_CONHECIDA AS INTEGER) IS NULL THEN ULTIMA_TRENA_CONHECIDA        "
    "                           ELSE CAST(:ULTIMA_TRENA_CONHECIDA AS INTEGER)                      "
    "             END   , IGNICAO = :IGNICAO   , EM_COLETA = :EM_COLETA   , CONSUMO_ABSOLUTO "
    "=:CONSUMO_ABSOLUTO   WHERE CODIGODISPOSITIVO = :CODIGODISPOSITIVO";

constexpr const char* kProcessServer = "ServidorProcessos";
constexpr const char* kTapeTopic = "DBClient.Bridge.Setores";

const char* TF(bool value) { return value ? "T" : "F"; }

// The serial becomes one folder name under the worker's log folder, so anything that could name
// another folder is refused. An empty serial would name the log folder itself. The test for ".."
// is broad: "12..34" is refused too.
bool SerialNamesAFolder(const std::string& serial) {
  return !serial.empty() && serial.find('/') == std::string::npos &&
         serial.find('\\') == std::string::npos && serial.find("..") == std::string::npos &&
         serial.find('\0') == std::string::npos;
}

}  // namespace

TProcessarHistorico::TProcessarHistorico(devicedb::WorkerEnvironment environment, uint16_t number,
                                         HistoryServices services, HandBack hand_back)
    : TProcessar(std::move(environment), "TProcessarHistorico"),
      number_(number),
      services_(std::move(services)),
      hand_back_(std::move(hand_back)) {
  // The number keeps the workers' log files apart: worker 3 gets a prefix ending in "03_".
  Log().SetPrefixo(fmt::format("{}{:02}_", ClassName(), number_));
}

// The thread must have ended before this class's members go: they are destroyed before the base
// class's destructor runs, and a pass still going would use them.
TProcessarHistorico::~TProcessarHistorico() {
  Finalizar();
  Join();
}

void TProcessarHistorico::InicializarVariaveis() {
  TProcessar::InicializarVariaveis();
  failures_ = 0;
  // Makes the first Pass fill the vehicle cache before it looks at any batch.
  reload_ = true;
}

// Copies the batch to the end of waiting_, for a later Pass to pick up. False means the worker has
// closed its queues or the copy failed, and the batch stays the caller's. `step` only tells the
// log how far the call got.
bool TProcessarHistorico::ProcessarHistorico(const THistoricoRastreamento& batch) {
  std::string step = "Entrar SecaoCritica";
  try {
    std::lock_guard lock(SecaoCritica);
    // FreeResources sets closed_ under this same lock while it empties the queues, so no batch can
    // slip in afterwards and be left behind.
    if (closed_) return false;
    step = "Copiar Histórico";
    waiting_.push_back(batch);
    step = "Atualizar Controle";
    TotalEspera = static_cast<int32_t>(waiting_.size());
    step = "Sair SecaoCritica";
    return true;
  } catch (const std::exception& e) {
    if (Environment().main_log)
      Environment().main_log->AdicionarErroCritico(
          e, fmt::format("Thr[{:02}] TProcessarHistorico.ProcessarHistorico [{}]: {}", number_,
                         batch.NumeroSerie, step),
          false);
    return false;
  }
}

bool TProcessarHistorico::InserirBaixaHistorico(const TSolicitacaoBaixa& request) {
  // One lock with FreeResources: a request taken here is either processed or handed back.
  std::lock_guard lock(SecaoCritica);
  if (closed_) return false;
  requests_.push_back(request);
  return true;
}

// Without the callback no device counts as replicated, so packet checks and duplicate removal
// apply.
bool TProcessarHistorico::Replicated(const std::string& serial) const {
  return services_.replicated && services_.replicated(serial);
}

// The default is the reverse of Replicated's: without the callback, download commands are on.
bool TProcessarHistorico::CommandsOn() const {
  return !services_.download_commands_on || services_.download_commands_on();
}

void TProcessarHistorico::Critical(const std::exception& e, const std::string& where) {
  if (Environment().main_log) Environment().main_log->AdicionarErroCritico(e, where, false);
  Log().AdicionarErroCritico(e, where, false);
}

// Joins a transaction that is already open instead of opening a second one, so callers can ask for
// one at any point. SetParametrosConexao comes first because the next line dereferences
// transaction_.
void TProcessarHistorico::StartTransaction() {
  SetParametrosConexao(transaction_);
  if (!transaction_->InTransaction()) AbrirTransacao(*transaction_);
}

void TProcessarHistorico::CommitIfActive() {
  if (transaction_ && transaction_->InTransaction()) transaction_->Commit();
}

// Called from exception handlers, so its own failure is logged and not thrown; otherwise it would
// replace the error being handled and skip the rest of the clean-up.
void TProcessarHistorico::RollbackIfActive() {
  try {
    if (transaction_ && transaction_->InTransaction()) transaction_->Rollback();
  } catch (const std::exception& e) {
    Critical(e, "Rollback");
  }
}

// Runs one pass and counts failures in a row: a pass that succeeds sets the count back to 0, and
// at kFailuresToEnd the worker ends itself. Only what escapes Pass counts, such as a failed
// vehicle load or a failed request. Errors inside ProcessBatch are caught there and do not bring
// the worker nearer its end.
void TProcessarHistorico::Processar() {
  try {
    Pass();
    Log().Adicionar("Liberar Variáveis", false, TLogLevel::stDebug);
    failures_ = 0;
  } catch (const std::exception& e) {
    RollbackIfActive();
    ++failures_;
    if (failures_ >= kFailuresToEnd) {
      const auto text =
          fmt::format("Thr[{:02}] Finalizando Thread por excesso de exceção: {}", number_, e.what());
      Critical(e, text);
      Finalizar();
    } else {
      Critical(e, fmt::format("Thr[{:02}] [{} de {}] Tentativa de tratar exceção: {}", number_,
                              failures_, kFailuresToEnd, e.what()));
    }
  }
  // Clean-up, also after a failed pass.
  if (storage_) storage_->Close();
  TotalExecutando = 0;
  // What is left here has been through ProcessBatch; Pass has already moved batches that were not
  // started back to waiting_.
  internal_.clear();
  SendNotices();
  ++passes_;
}

// The order matters: the cache has to be loaded before requests and batches look up vehicles, and
// requests go first because they set the packet number that the batches are then tested against.
void TProcessarHistorico::Pass() {
  if (reload_) {
    Log().Adicionar("Carregar Lista Veiculos", false, TLogLevel::stDebug);
    CarregarVeiculos();
    // Cleared only once the load has returned. If it throws, the flag stays set, the batches stay
    // in waiting_ and the next pass tries again.
    reload_ = false;
  }
  bool has_requests;
  {
    // Held just for the look. ProcessarComandosPendentes takes the lock itself, and its database
    // work must not hold up callers that are adding batches.
    std::lock_guard lock(SecaoCritica);
    has_requests = !requests_.empty();
  }
  if (has_requests) ProcessarComandosPendentes();
  {
    std::lock_guard lock(SecaoCritica);
    LogDebug("ListaHistorico.Count = {:02} - ListaInterna.Count = {:02}", waiting_.size(),
             internal_.size());
    // Moves the oldest batches over, in order of arrival, until internal_ holds kBatchesPerPass or
    // waiting_ is empty. The database work then runs without the lock. With 3 waiting and room for
    // all of them, TotalEspera becomes 0 and TotalExecutando 3.
    while (static_cast<int>(internal_.size()) < kBatchesPerPass && !waiting_.empty()) {
      internal_.push_back(std::move(waiting_.front()));
      waiting_.pop_front();
    }
    TotalEspera = static_cast<int32_t>(waiting_.size());
    TotalExecutando = static_cast<int32_t>(internal_.size());
  }
  if (internal_.empty()) return;
  LogDebug("Total de registros a processar: {}", internal_.size());
  const int total = static_cast<int>(internal_.size());
  for (int i = 0; i < total; ++i) {
    // Not started, or not stored for want of a connection: back to the front of the waiting
    // list, so that the next pass or a stop hands them on.
    const bool stopped = getTerminated();
    if (stopped || !ProcessBatch(i, total, internal_[i])) {
      std::lock_guard lock(SecaoCritica);
      // Pushed from last to first so that the order of arrival survives. With 5 batches and a stop
      // at i = 2, batches 4, 3 and 2 go to the front in turn, and waiting_ then starts 2, 3, 4,
      // ahead of anything that arrived meanwhile. Another order would upset the packet sequence of
      // a device with several batches.
      for (int j = total - 1; j >= i; --j) waiting_.push_front(std::move(internal_[j]));
      // The elements have been moved from; leaving them would let FreeResources hand back empty
      // shells beside the real batches.
      internal_.clear();
      TotalEspera = static_cast<int32_t>(waiting_.size());
      // The loop must end here, because internal_ is now empty and `total` no longer matches it.
      break;
    }
  }
}

// Looks the serial up in the cache and opens the vehicle's own log the first time it is needed.
// The pointer leads into vehicles_ and is good only until ForgetVehicles runs, at a reload or at
// the end. A vehicle whose log was refused is still returned, with Log empty, so callers must test
// Log before using it.
TVeiculoBaixaHistoricoLog* TProcessarHistorico::BuscarVeiculo(const std::string& serial) {
  auto found = vehicles_.find(serial);
  if (found == vehicles_.end()) return nullptr;
  TVeiculoBaixaHistoricoLog& v = found->second;
  if (!v.Log) {
    // <worker's log folder>/<serial>/TProcessarHistorico_yymmdd.log
    if (!SerialNamesAFolder(serial))
      Log().AdicionarFmt(false, TLogLevel::stError,
                         "BuscarVeiculo[{}] -> Log do veículo recusado (sairia da pasta de log)",
                         serial);
    else
      v.Log = std::make_shared<common::DeviceLogFile>(Log().Caminho() + serial + "/",
                                                      ClassName() + "_", Clock());
  }
  return &v;
}

void TProcessarHistorico::ForgetVehicles() {
  for (auto& [serial, v] : vehicles_)
    VehicleLine(v, TLogLevel::stDebug, "[{}] Finalizando Objeto", serial);
  vehicles_.clear();
}

// Rebuilds vehicles_ from the database: empties it, reads the rows, closes the query, then fills
// the map. A stop during either loop leaves the cache partly filled. Errors are logged and
// rethrown, so that Processar counts them and reload_ stays set.
void TProcessarHistorico::CarregarVeiculos() {
  std::string step = "Limpar Lista";
  try {
    LogDebug("CarregarVeiculos: Limpar Lista de Identificação de veículos [{:03} itens]",
             vehicles_.size());
    // Runs before the query, so a failed load leaves the cache empty. No batch is then dropped as
    // unknown, because the exception leaves Pass before it reaches them.
    ForgetVehicles();
    step = "Abrir Transação";
    StartTransaction();
    step = "Abrir Consulta";
    // Created once and reused at later reloads. It keeps a raw pointer to the transaction, so
    // FreeResources has to release it before transaction_.
    if (!vehicle_list_)
      vehicle_list_ = std::make_unique<fb::DataSet>(FIBDataBase(), transaction_.get(), kVehiclesSql);
    auto& q = *vehicle_list_;
    q.Open();
    // Fetched whole before the cache is built, so the total comes first.
    std::vector<TVeiculoBaixaHistoricoLog> rows;
    for (; !q.Eof() && !getTerminated(); q.Next()) {
      TVeiculoBaixaHistoricoLog v;
      v.NumeroSerie = q.FieldByName("NUMERO_SERIE").AsString();
      v.CodigoVeiculo = q.FieldByName("CODIGOVEICULO").AsInteger();
      v.CodigoDispositivo = q.FieldByName("CODIGODISPOSITIVO").AsInteger();
      // A null leaves the time at zero, which ProcessBatch takes as unknown and replaces with the
      // latest time in the history table.
      if (!q.FieldByName("MAIOR_DATA").IsNull())
        v.DataHoraBaixaHistorico = q.FieldByName("MAIOR_DATA").AsDateTime();
      v.EmColeta = q.FieldByName("EM_COLETA").AsString() == "T";
      v.Hodometro = q.FieldByName("ULTIMO_HODOMETRO").IsNull() ? 0 : q.FieldByName("ULTIMO_HODOMETRO").AsInteger();
      v.HodometroSobra = q.FieldByName("ULTIMO_HODOMETRO_SOBRA").IsNull()
                             ? 0 : q.FieldByName("ULTIMO_HODOMETRO_SOBRA").AsInteger();
      v.Horimetro = q.FieldByName("ULTIMO_HORIMETRO").IsNull() ? 0 : q.FieldByName("ULTIMO_HORIMETRO").AsInteger();
      v.Ignicao = q.FieldByName("IGNICAO").AsString() == "T";
      v.Latitude = q.FieldByName("ULTIMA_LATITUDE").IsNull() ? 0 : q.FieldByName("ULTIMA_LATITUDE").AsInteger();
      v.Longitude = q.FieldByName("ULTIMA_LONGITUDE").IsNull() ? 0 : q.FieldByName("ULTIMA_LONGITUDE").AsInteger();
      auto& last = v.GetUltimoPeriodicoConhecido();
      if (!q.FieldByName("ULTIMO_PERIODICO_CONHECIDO").IsNull())
        last.DataHora = q.FieldByName("ULTIMO_PERIODICO_CONHECIDO").AsDateTime();
      if (!q.FieldByName("ULTIMO_PERIODICO_CONHECIDOGMT").IsNull())
        last.DataHoraGMT = q.FieldByName("ULTIMO_PERIODICO_CONHECIDOGMT").AsDateTime();
      v.ConsumoAbsolutoAnterior = q.FieldByName("CONSUMO_ABSOLUTO").AsInteger();
      // Joins the whole part and its remainder in thousandths: 12 and 345 give 12345. It is
      // widened before multiplying, since 3,000,000 times 1000 no longer fits a signed 32-bit
      // integer.
      v.HodometroAbsoluto = static_cast<int64_t>(v.Hodometro) * 1000 + v.HodometroSobra;
      v.HorimetroBase = v.Horimetro;
      // Taken before the test on reread_stored_time_ below can clear DataHoraBaixaHistorico, so
      // the base keeps the date of the row even then.
      v.DataHoraBaseHorimetro = v.DataHoraBaixaHistorico;
      // Null when the LEFT JOIN found no row; then there is no TRENA reading to take over.
      if (!q.FieldByName("CODIGOHISTORICO").IsNull())
        v.AtualizarInfoPacote(q.FieldByName("CODIGOHISTORICO").AsInteger(),
                              q.FieldByName("TRENA").IsNull() ? 0 : q.FieldByName("TRENA").AsInteger(),
                              q.FieldByName("DATAHORA_TRENA").IsNull() ? TDateTime() : q.FieldByName("DATAHORA_TRENA").AsDateTime(),
                              q.FieldByName("DATAHORA_TRENAGMT").IsNull() ? TDateTime() : q.FieldByName("DATAHORA_TRENAGMT").AsDateTime(),
                              false);
      v.IDPacote = q.FieldByName("ULTIMO_PACOTE_PERIODICO").IsNull()
                       ? kNoPacket : q.FieldByName("ULTIMO_PACOTE_PERIODICO").AsInteger();
      // After a failed batch the time must come from the history table and not from the summary
      // row. The mark lives outside vehicles_ because a reload replaces the entries; zero here
      // makes ProcessBatch reread the time.
      if (reread_stored_time_.count(v.NumeroSerie)) v.DataHoraBaixaHistorico = TDateTime();
      rows.push_back(std::move(v));
    }
    q.Close();
    LogDebug("CarregarVeiculos: Total de registros: {}", rows.size());
    int count = 0;
    for (auto& v : rows) {
      if (getTerminated()) break;
      LogDebug("CarregarVeiculos: Identificar Veiculo e Dispositivo [{:04} - {:04}] - [{}] : "
               "Controle [{:05}] MaiorData: [{}]",
               v.CodigoVeiculo, v.CodigoDispositivo, v.NumeroSerie, v.IDPacote,
               DateText(v.DataHoraBaixaHistorico));
      // Copied first because v is moved into the map as the value. If two rows share a serial, the
      // later one replaces the earlier, and `count` still counts both.
      std::string serial = v.NumeroSerie;
      vehicles_.insert_or_assign(std::move(serial), std::move(v));
      ++count;
    }
    step = "Commit";
    transaction_->Commit();
    LogDebug("CarregarVeiculos: Registros Carregados: {}", count);
  } catch (const std::exception& e) {
    if (Environment().main_log)
      Environment().main_log->AdicionarErroCritico(
          e, fmt::format("{}[{}].{}", ClassName(), number_, step), false);
    if (vehicle_list_ && vehicle_list_->IsOpen()) {
      // Closing may fail as well, for example on a lost connection. That is swallowed so the
      // rollback, the log line and the rethrow still happen with the first error.
      try { vehicle_list_->Close(); } catch (const std::exception&) {}
    }
    RollbackIfActive();
    Log().AdicionarErroCritico(e, "CarregarVeiculos: " + step, false);
    throw;
  }
}

// Takes all waiting requests at once, then for each known vehicle queues the download command and
// marks its packet number as unknown. The summary rows share one transaction, so an error in one
// request undoes the rows written for those before it.
void TProcessarHistorico::ProcessarComandosPendentes() {
  std::vector<TSolicitacaoBaixa> local;
  {
    std::lock_guard lock(SecaoCritica);
    // The swap empties requests_ in one short step; requests that arrive from now on wait for the
    // next pass.
    local.swap(requests_);
  }
  // With commands switched off the requests end here, and the packet numbers stay as they are,
  // since no download will follow.
  if (!CommandsOn()) {
    Log().Adicionar(" * * * * * ProcessarComandosPendentes -> Comando não gerado devido "
                    "configuração do Tarnwell para não gerar comando de baixa de histórico",
                    false, TLogLevel::stWarning);
    // The dropped requests stay identifiable.
    for (const auto& r : local)
      LogDebug("ProcessarComandosPendentes: descartado [{}] {}", r.NumeroSerie, r.Descricao);
    return;
  }
  // The summary rows written here are committed here, whether or not a batch follows.
  StartTransaction();
  for (const auto& r : local) {
    LogDebug("[{}] Buscar Veiculo", r.NumeroSerie);
    auto* v = BuscarVeiculo(r.NumeroSerie);
    if (!v) {
      Log().AdicionarFmt(false, TLogLevel::stError,
                         "[{}] ProcessarComandosPendentes.Veículo não identificado", r.NumeroSerie);
      continue;
    }
    const bool sender = static_cast<bool>(services_.queue_command);
    VehicleLine(*v, TLogLevel::stDebug, "[{}] ProcessarComandosPendentes", r.NumeroSerie);
    if (v->Log)
      v->Log->Begin(Log().LogLevel(), TLogLevel::stDebug,
                    fmt::format("ProcessarComandosPendentes [{}]. Solicitado Gerar Comando Baixa "
                                "Histórico [\"{}\"]: {}", r.NumeroSerie, r.Descricao, TF(sender)));
    try {
      if (sender) QueueCommand(*v, r.Descricao, r.IdentificadorTecnologia, r.IdentificadorDispositivo);
      // Done even when there is no sender or the command was refused. With 0 points, the export
      // flag and the last history time in the row stay as they are.
      AtualizarPacote(*v, kNoPacket, r.UltimaPosicaoConhecida ? &*r.UltimaPosicaoConhecida : nullptr, 0);
    } catch (const std::exception& e) {
      VehicleLine(*v, TLogLevel::stError, "[{}] ProcessarComandosPendentes: {}", r.NumeroSerie, e.what());
      // Closes the block opened by Begin before the error travels on to Processar, which rolls
      // back and counts it.
      if (v->Log) v->Log->End(Log().LogLevel(), TLogLevel::stDebug);
      throw;
    }
    if (v->Log) v->Log->End(Log().LogLevel(), TLogLevel::stDebug);
  }
  transaction_->Commit();
}

// Builds the command from the cached vehicle and passes it to the sender. A missing sender and a
// refusal are treated alike: a warning in the vehicle's log and no exception, so callers go on to
// mark the packet number unknown either way.
void TProcessarHistorico::QueueCommand(TVeiculoBaixaHistoricoLog& v, const std::string& description,
                                       const std::string& technology, const std::string& device) {
  tw::TEnvioComandos c;
  c.CodigoDispositivo = v.CodigoDispositivo;
  c.CodigoVeiculo = v.CodigoVeiculo;
  c.TunelOrigem = "00";
  c.CodigoTipoDispositivo = v.CodigoTipoDispositivo;
  c.CodigoGrupoCRC = v.CodigoGrupoCgVeiculo;
  c.CRC = v.CgVeiculoCrc;
  c.TipoComando = "BHR";
  c.Descricao = description;
  c.IdentificadorTecnologia = technology;
  c.IdentificadorDispositivo = device;
  c.NumeroSerie = v.NumeroSerie;
  c.Ultima_DataHora = v.DataHoraBaixaHistorico;
  c.UltimoSerial = 0;
  if (!services_.queue_command || !services_.queue_command(c))
    VehicleLine(v, TLogLevel::stWarning,
                "GerarBaixaHistorico [{}]:   * * * * * Comando não gerado devido não encontrar "
                "Thread para gerar", v.NumeroSerie);
}

// Takes one batch from lookup to commit and notification. False means only that the connection was
// lost, and Pass then puts the batch back in the queue. True covers everything else: stored,
// refused with a download request, unknown vehicle, or failed for another reason, and such a batch
// is not tried again.
bool TProcessarHistorico::ProcessBatch(int index, int total, THistoricoRastreamento& batch) {
  LogDebug("[{:02} de {}] - Registro sendo Processado", index + 1, total);
  // Counts this batch and those after it: with 5 in the pass, index 2 shows 3.
  TotalExecutando = total - index;
  TVeiculoBaixaHistoricoLog* v = nullptr;
  // The vehicle's log block of this batch, closed on every way out.
  std::shared_ptr<common::DeviceLogFile> block;
  // Holds a reference to `block`, not a copy, because block is filled only after the vehicle is
  // found. It is declared after block so that its destructor runs while block still exists. On the
  // ways out before Begin, block is empty and nothing is closed.
  struct CloseBlock {
    std::shared_ptr<common::DeviceLogFile>& log;
    common::TLogLevel setting;
    ~CloseBlock() {
      if (log) log->End(setting, TLogLevel::stDebug);
    }
  } close_block{block, Log().LogLevel()};
  std::string step = "BuscarVeiculo";
  try {
    const auto started = Clock().SteadyNow();
    LogDebug("[{:03}/{:03}] - BuscarVeiculo - {}", index + 1, total, batch.NumeroSerie);
    v = BuscarVeiculo(batch.NumeroSerie);
    if (!v) {
      Log().AdicionarFmt(false, TLogLevel::stWarning, "[{:03}/{:03}] - BuscarVeiculo [{}]: Não Encontrado",
                         index + 1, total, batch.NumeroSerie);
      return true;
    }
    auto& points = batch.GetPontosLista();
    LogDebug("[{:03}/{:03}] - Processando [{}] Histórico - {}", index + 1, total, points.Count(),
             batch.NumeroSerie);
    if (v->Log) {
      v->Log->Begin(Log().LogLevel(), TLogLevel::stDebug,
                    fmt::format("Processamento Histórico [Thr: {:02}]", number_));
      block = v->Log;
    }
    step = "Abrindo Transação";
    StartTransaction();
    step = "Preparando Comandos";
    if (!storage_) storage_ = std::make_unique<PointStorage>(FIBDataBase(), *transaction_, Log());
    // Called for every batch, since Processar closes the storage at the end of each pass.
    storage_->Prepare();
    // Date-times count in days, so this is one day less one second from now: at 10:00:00 on the
    // 5th, it is 09:59:59 on the 6th.
    const TDateTime limit(Now(Clock()).Value() + 1.0 - 1.0 / 86400.0);
    // Zero means the summary row had no time or ForgetStoredTime cleared it. It has to be settled
    // before the duplicate check, which compares points with it.
    if (v->DataHoraBaixaHistorico.Value() == 0) {
      step = "RecuperarDataHoraBanco";
      RecuperarDataHoraBanco(*v);
    }
    // Dropped only after the reread has returned. If that throws, the mark stays and the next
    // attempt reads the time again.
    reread_stored_time_.erase(v->NumeroSerie);
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock().SteadyNow() - started).count();
    // Covers the lookup, the transaction and the preparation, but not the storing. Whole seconds
    // count: 9,999 ms gives no warning, 10,000 ms does, and 75,250 ms is shown as 01:15.250.
    if (elapsed / 1000 >= 10) {
      const auto text =
          fmt::format("*************************** PROBLEMAS COM O AVL - {} [{:02}:{:02}.{:03}]",
                      batch.NumeroSerie, (elapsed / 60000) % 60, (elapsed / 1000) % 60,
                      elapsed % 1000);
      Log().Adicionar(text, false, TLogLevel::stWarning);
      VehicleLine(*v, TLogLevel::stWarning, "{}", text);
    }

    bool accepted = false;
    int remaining = 0;
    // An empty batch carries only a packet number and a position. If it closes a complete
    // download, version 0 is recorded as 255, so that the following packet, 0, is accepted as the
    // wrap. Other empty batches are judged by ValidarPacoteDispositivo, which may commit by
    // itself.
    if (points.Count() == 0) {
      LogDebug("Nenhum registro foi encontrado - Validando Pacote");
      step = "ValidarPacote";
      if (batch.TipoBaixa)
        AtualizarPacote(*v, batch.Versao == 0 ? 255 : batch.IDPacotes,
                        &batch.GetUltimaPosicaoConhecida(), 0);
      else
        ValidarPacoteDispositivo(v, batch);
    } else {
      step = "Verificar Pacotes";
      const bool replicated = Replicated(batch.NumeroSerie);
      // A replicated device skips both the packet test and the duplicate removal below, so its
      // points reach the storage as received.
      if (replicated) {
        LogDebug("Base Replicada - Não verificar Pacotes: Recebido [{}] NoBanco [{}]",
                 batch.IDPacotes, v->IDPacote);
        accepted = true;
      } else {
        LogDebug("Verificar Pacotes | TipoBaixa = {}", TF(batch.TipoBaixa));
        if (!batch.TipoBaixa) {
          if (v->IDPacote < 0)
            LogDebug("DiferençasPacotes : Recebido [{}] NoBanco [{}]", batch.IDPacotes, v->IDPacote);
          else if (batch.Versao == 0 || batch.Versao == 1)
            LogDebug("ValidandoPacotes Versão {} [com pontos] - {} - {}", batch.Versao, v->IDPacote,
                     batch.IDPacotes);
        }
        accepted = PacketFollows(v->IDPacote, batch.IDPacotes, batch.Versao, batch.TipoBaixa);
      }
      if (accepted) {
        step = "Remover Duplicados";
        LogDebug("Procurar em {} Pontos por Duplicados <= {}", points.Count(),
                 DateText(v->DataHoraBaixaHistorico));
        if (!replicated) {
          // Compared in whole seconds, so that a fraction left by the floating-point date does not
          // make a stored point look new. With 10:00:05 stored, points at 10:00:04 and 10:00:05 go
          // and 10:00:06 stays.
          const int64_t stored = WholeSeconds(v->DataHoraBaixaHistorico);
          // Runs backwards because deleting a point shifts those after it; the indexes still to be
          // visited keep their meaning.
          for (int i = points.Count() - 1; i >= 0; --i) {
            if (WholeSeconds(points[i].DataHoraGMT) <= stored) {
              LogDebug("[{}] Deletou ponto duplicado: [{}] - GMT [{}]", batch.NumeroSerie,
                       DateText(points[i].DataHora), DateText(points[i].DataHoraGMT));
              points.Delete(i);
            }
          }
        }
        // May be 0 when everything was a duplicate. The batch still counts as accepted and its
        // packet number is recorded, or the next batch would look like a gap.
        remaining = points.Count();
        if (remaining > 0) {
          step = "Armazenar Pontos";
          // A batch once started is stored whole: a stop waits for it rather than leave a part
          // committed with the batch's packet number.
          storage_->Store(*v, batch, limit, services_.km_cut ? services_.km_cut() : 2000,
                          [] { return false; });
        } else {
          LogDebug("{} - Não possui pontos de histórico após limpeza de pontos duplicados - Salvo "
                   "ultimas informações conhecidas", batch.NumeroSerie);
        }
        step = "AtualizarPacoteLote";
        // Comes after Store so that the summary row is written from v as it stands once the points
        // are in, within the same transaction.
        AtualizarPacoteLote(*v, batch, remaining);
      } else {
        step = "GerarBaixaHistorico";
        GerarBaixaHistorico(*v, batch.Dispositivo,
                            points.Count() > 0 ? points[points.Count() - 1].DataHoraGMT : TDateTime(),
                            &batch.GetUltimaPosicaoConhecida(), batch.Tecnologia);
      }
    }
    if (accepted && remaining > 0) {
      LogDebug("Adicionando notificação de baixa de histórico");
      notices_.push_back({v->CodigoVeiculo, v->CodigoDispositivo, v->DataHoraBaixaHistorico});
    }
    step = "Commitar Transação";
    // ValidarPacoteDispositivo may already have committed or rolled back, so there is not always a
    // transaction left to end.
    if (transaction_ && transaction_->InTransaction())
      transaction_->Commit();
    else
      LogDebug("Transação não está aberta");
    // Follows the commit, so the bus hears only of points that are in the database. It catches its
    // own errors, so a bus failure does not send a stored batch into the handler below.
    NotificarBus(*v, accepted && remaining > 0, points);
  } catch (const std::exception& e) {
    // v may hold values that the rollback undoes, so the cache is rebuilt from the database at the
    // next pass.
    reload_ = true;
    if (Environment().main_log)
      Environment().main_log->AdicionarErroCritico(
          e, fmt::format("Thr [{:02}] {}.{}", number_, ClassName(), step), false);
    RollbackIfActive();
    Log().AdicionarErroCritico(e, step, false);
    if (v) {
      // The reload waits for the next pass, but later batches of this one may belong to the same
      // vehicle. Marking the number and the time unknown keeps them from being tested against
      // values that were never committed.
      v->IDPacote = kNoPacket;
      ForgetStoredTime(*v);
      Log().AdicionarFmt(false, TLogLevel::stError, "[{}] {}: {}", v->NumeroSerie, step, e.what());
      VehicleLine(*v, TLogLevel::stError, "ERRO CRÍTICO! Erro em ({}) : {}", step, e.what());
    }
    // A lost connection is no fault of the batch: it waits for the connection to come back.
    if (fb::ClassifyError(e) == fb::ErrorKind::LostConnection) return false;
  }
  return true;
}

// Clears the time in this entry and marks the serial, so that a reload does not bring the summary
// row's time back. The mark lasts until ProcessBatch has read the time from the history table.
void TProcessarHistorico::ForgetStoredTime(TVeiculoBaixaHistoricoLog& v) {
  v.DataHoraBaixaHistorico = TDateTime();
  reread_stored_time_.insert(v.NumeroSerie);
}

// Sets the last history time from the newest point stored for the device. It expects an open
// transaction, which ProcessBatch starts beforehand.
void TProcessarHistorico::RecuperarDataHoraBanco(TVeiculoBaixaHistoricoLog& v) {
  if (!latest_time_)
    latest_time_ = std::make_unique<fb::DataSet>(FIBDataBase(), transaction_.get(), kLatestSql);
  auto& q = *latest_time_;
  q.ClearParams();
  q.ParamByName("CODIGODISPOSITIVO").SetInteger(v.CodigoDispositivo);
  q.Open();
  // MAX returns a row even for a device without history, with a null in it. The time then stays
  // zero, so no point counts as a duplicate and the next batch asks again.
  if (!q.Eof() && !q.FieldByName("MAIOR_DATA").IsNull())
    v.DataHoraBaixaHistorico = q.FieldByName("MAIOR_DATA").AsDateTime();
  q.Close();
}

// Judges a batch without points: it records the number if it follows, records "unknown" if the
// device sent kNoPacket, and otherwise calls for a download. With 41 stored, 42 is recorded and 44
// leads to GerarBaixaHistorico. Errors are logged and not rethrown, so ProcessBatch carries on
// after them.
void TProcessarHistorico::ValidarPacoteDispositivo(TVeiculoBaixaHistoricoLog* v,
                                                   const THistoricoRastreamento& batch) {
  // Its lines go to the vehicle's log; without a vehicle, to the worker's.
  const std::string prefix = fmt::format("[{}] ValidarPacoteDispositivo:  ", batch.NumeroSerie);
  int32_t received = batch.IDPacotes;
  std::string step = "Validar";
  try {
    if (!v) {
      LogDebug("{}Veiculo não identificado", prefix);
    } else {
      VehicleLine(*v, TLogLevel::stDebug,
                  "{}ValidandoPacotes [sem pontos] - [Veiculo.IdPacote = {:03}] x [IdPacote = {:03}]",
                  prefix, v->IDPacote, received);
      const bool replicated = Replicated(batch.NumeroSerie);
      if (received == -1 || replicated || EmptyPacketFollows(v->IDPacote, received)) {
        // A batch with -1 has no number of its own, so the stored one is written back: 41 stays 41
        // while the position is still refreshed.
        if (received == -1) received = v->IDPacote;
        step = "Iniciar Transação";
        StartTransaction();
        step = "Atualizar Veiculo";
        AtualizarPacote(*v, received, &batch.UltimaPosicaoConhecida.Get(), 0);
        step = "Commitar Atualização";
        transaction_->Commit();
      } else if (received == kNoPacket) {
        VehicleLine(*v, TLogLevel::stDebug,
                    "{}Veiculo.IdPacote[{}] <> IdPacote[{}] - NÃO Pedir Baixa <IdPacote = "
                    "ConstanteBaixaHistorico> - Atualizar Pacote", prefix, v->IDPacote, received);
        // Not committed here; the commit at the end of ProcessBatch takes it along, as it does for
        // the download branch.
        AtualizarPacote(*v, kNoPacket, &batch.UltimaPosicaoConhecida.Get(), 0);
      } else {
        VehicleLine(*v, TLogLevel::stDebug, "{}Veiculo.IdPacote[{}] <> IdPacote[{}] - Pedir Baixa",
                    prefix, v->IDPacote, received);
        GerarBaixaHistorico(*v, batch.Dispositivo, TDateTime(), &batch.UltimaPosicaoConhecida.Get(),
                            batch.Tecnologia);
      }
      VehicleLine(*v, TLogLevel::stDebug, "{}Liberando Validação({} - {})", prefix,
                  batch.NumeroSerie, received);
    }
  } catch (const std::exception& e) {
    if (Environment().main_log)
      Environment().main_log->AdicionarErroCritico(e, ClassName() + "." + step, false);
    // Leaves no open transaction, so ProcessBatch has nothing to commit afterwards. The steps
    // below distrust the entry as ProcessBatch does after a failure.
    RollbackIfActive();
    reload_ = true;
    Log().AdicionarErroCritico(e, prefix + step, false);
    if (v) {
      v->IDPacote = kNoPacket;
      ForgetStoredTime(*v);
      VehicleLine(*v, TLogLevel::stError, "{}ERRO CRÍTICO! Erro em ({}) : {}", prefix, step,
                  e.what());
    }
  }
}

// Reacts to a batch that does not follow the stored one: queues a download command unless one of
// the two tests holds it back, then marks the packet number unknown in either case. Errors are
// rethrown, so the caller rolls back.
void TProcessarHistorico::GerarBaixaHistorico(TVeiculoBaixaHistoricoLog& v, const std::string& device,
                                              TDateTime received_gmt,
                                              const tw::TLocalizacaoAVLS* position,
                                              const std::string& technology) {
  try {
    // Held back when the batch ends before the last stored history and a number is still known.
    // With 10:00 stored and a batch ending at 09:00, no command goes out but the number becomes
    // kNoPacket; a further refused batch then gets past this test.
    if (v.DataHoraBaixaHistorico > received_gmt && v.IDPacote != kNoPacket) {
      VehicleLine(v, TLogLevel::stWarning,
                  "GerarBaixaHistorico [{}]:   * * * * * Comando não gerado devido Histórico "
                  "recebido [{}] ser anterior ao último histórico conhecido [{}]",
                  v.NumeroSerie, DateText(received_gmt), DateText(v.DataHoraBaixaHistorico));
    } else if (!CommandsOn()) {
      VehicleLine(v, TLogLevel::stWarning,
                  "GerarBaixaHistorico [{}]:   * * * * * Comando não gerado devido configuração do "
                  "Tarnwell para não gerar comando de baixa de histórico", v.NumeroSerie);
    } else {
      VehicleLine(v, TLogLevel::stDebug, "GerarBaixaHistorico [{}]:  DataHistorico: {}",
                  v.NumeroSerie, DateText(v.DataHoraBaixaHistorico));
      QueueCommand(v, "Baixa Histórico - Falta de Pacote Periódico", technology, device);
    }
    // Skipped when the number is already unknown, which saves rewriting the row. The null position
    // leaves the last known position times alone.
    if (v.IDPacote != kNoPacket) AtualizarPacote(v, kNoPacket, nullptr, 0);
  } catch (const std::exception& e) {
    Critical(e, fmt::format("GerarBaixaHistorico [{}]", v.NumeroSerie));
    VehicleLine(v, TLogLevel::stError, "GerarBaixaHistorico [{}]:  {}", v.NumeroSerie, e.what());
    throw;
  }
  (void)position;
}

// Chooses the packet number to record for an accepted batch. Version 1 records it as received. In
// version 0 a complete download numbered 12 is recorded as 255, so that 0 follows, while an
// ordinary 12 stays 12 and kNoPacket stays kNoPacket. For another version neither the row nor
// v.IDPacote changes.
void TProcessarHistorico::AtualizarPacoteLote(TVeiculoBaixaHistoricoLog& v,
                                              const THistoricoRastreamento& batch, int points) {
  const auto* position = &const_cast<THistoricoRastreamento&>(batch).GetUltimaPosicaoConhecida();
  if (batch.Versao == 1) {
    AtualizarPacote(v, batch.IDPacotes, position, points);
  } else if (batch.Versao == 0) {
    const int32_t packet = batch.IDPacotes == kNoPacket ? kNoPacket
                           : batch.TipoBaixa           ? 255
                                                       : batch.IDPacotes;
    AtualizarPacote(v, packet, position, points);
  } else {
    LogDebug("Não atualizou info Pacote. Versão = {}", batch.Versao);
  }
}

// Writes the device's summary row from v, then brings the cache in line with it. It opens a
// transaction if none is open but never commits; that is left to the caller, so the row stands or
// falls with the points stored beside it.
void TProcessarHistorico::AtualizarPacote(TVeiculoBaixaHistoricoLog& v, int32_t packet,
                                          const tw::TLocalizacaoAVLS* position, int points) {
  if (!transaction_ || !transaction_->InTransaction()) StartTransaction();
  if (!update_packet_) {
    update_packet_ = std::make_unique<fb::Query>(FIBDataBase(), transaction_.get(), kUpdatePacketSql);
    update_packet_->Prepare();
  }
  auto& q = *update_packet_;
  // The statement is shared by all devices and some parameters below are set only under a
  // condition; without this, one device's values could end up in another's row.
  q.ClearParams();
  q.ParamByName("CODIGODISPOSITIVO").SetInteger(v.CodigoDispositivo);
  q.ParamByName("ULTIMO_PACOTE").SetInteger(packet);
  // Only new points reset the export flag to "F" and move the last history time; otherwise the
  // parameters stay unset and the columns keep their values.
  if (points > 0) {
    q.ParamByName("SINCRONIZA_EXPORTACAO").SetString("F");
    q.ParamByName("DATAHORA_ULTIMO_HISTORICO").SetDateTime(v.DataHoraBaixaHistorico);
  }
  if (position) {
    // Keeps unset or implausible dates out of the row: a zero date-time falls in 1899. The two
    // times are tested separately, so one can be written without the other.
    if (position->DataHora.ToParts().year > 2000)
      q.ParamByName("ULTIMO_PERIODICO_CONHECIDO").SetDateTime(position->DataHora);
    if (position->DataHoraGMT.ToParts().year > 2000)
      q.ParamByName("ULTIMO_PERIODICO_CONHECIDOGMT").SetDateTime(position->DataHoraGMT);
  }
  q.ParamByName("HODOMETRO").SetInteger(v.Hodometro);
  q.ParamByName("HODOMETRO_SOBRA").SetInteger(v.HodometroSobra);
  q.ParamByName("HORIMETRO").SetInteger(v.Horimetro);
  q.ParamByName("LATITUDE").SetInteger(v.Latitude);
  q.ParamByName("LONGITUDE").SetInteger(v.Longitude);
  q.ParamByName("IGNICAO").SetString(TF(v.Ignicao));
  q.ParamByName("EM_COLETA").SetString(TF(v.EmColeta));
  if (v.PacoteAlterado()) q.ParamByName("ULTIMA_TRENA_CONHECIDA").SetInteger(v.UltimoCodigoTrena);
  if (v.ConsumoAbsolutoAnterior >= 1)
    q.ParamByName("CONSUMO_ABSOLUTO").SetInteger(v.ConsumoAbsolutoAnterior);
  q.ExecQuery();
  const auto rows = q.RowsAffected();
  // Placed after the update so that nothing is announced when it throws.
  if (v.PacoteAlterado()) NotificarTrena(v);
  LogDebug("[{}] AtualizarPacote(Dispositivo[{}] IdPacote[{}] DataHora[{}] TevePontos[{}]).{} "
           "Registros Atualizados",
           v.NumeroSerie, v.CodigoDispositivo, packet, DateText(v.DataHoraBaixaHistorico),
           TF(points > 0), rows);
  // The cache changes only after the statement has run, so a failed update leaves the old number
  // in v.
  v.IDPacote = packet;
  if (position && position->DataHoraGMT.Value() != 0) v.GetUltimoPeriodicoConhecido() = *position;
}

// Announces a new TRENA value through the broker. Failures are logged and kept here, because a
// missed announcement must not undo the storing of the batch.
void TProcessarHistorico::NotificarTrena(const TVeiculoBaixaHistoricoLog& v) {
  if (!services_.broker) return;
  try {
    // Names and values are matched by position, so both lists have to be changed together.
    common::SolicitarInformacao(
        *services_.broker, "", kTapeTopic, "UltimoValorTrena",
        {"CodigoVeiculo", "CodigoDispositivo", "DataHora", "DataHoraGMT", "Valor"},
        {v.CodigoVeiculo, v.CodigoDispositivo, v.DataHoraTrena, v.DataHoraTrenaGMT, v.UltimaTrena});
  } catch (const std::exception& e) {
    if (Environment().main_log)
      Environment().main_log->AdicionarErroCritico(e, fmt::format("[{}] NotificarTrena", v.NumeroSerie),
                                                   false);
    VehicleLine(v, TLogLevel::stError, "NotificarTrena: {}", e.what());
  }
}

// Sends the batch's remaining points and the last known position to the bus, if the bus is on; a
// missing bus_on counts as off. It is called after the commit and throws nothing back to
// ProcessBatch.
void TProcessarHistorico::NotificarBus(TVeiculoBaixaHistoricoLog& v, bool stored_points,
                                       const tw::ListaPontosBaixaHistorico& points) {
  if (!services_.bus_on || !services_.bus_on()) return;
  try {
    // Nothing new to tell: no points were stored and the number is unknown, as after a refused
    // batch. An accepted empty batch with a known number does go out, with 0 points and the
    // position.
    if (v.IDPacote == kNoPacket && !stored_points) return;
    auto& position = v.GetUltimoPeriodicoConhecido();
    // `position` is a reference, so this also changes the cached entry, which then carries the
    // ignition state as "T" or "F".
    position.Tipo = TF(v.Ignicao);
    if (services_.to_bus && services_.to_bus(v.CodigoVeiculo, points, position))
      VehicleLine(v, TLogLevel::stDebug, "[{}] NotificarBus: Enviado Lista ChannelBus: {:02} Pontos",
                  v.NumeroSerie, points.Count());
    else
      VehicleLine(v, TLogLevel::stDebug, "[{}] NotificarBus: Não foi possível enviar pontos para "
                  "ServidorBus - Thread não iniciada", v.NumeroSerie);
  } catch (const std::exception& e) {
    Critical(e, fmt::format("[{}] NotificarBus", v.NumeroSerie));
    VehicleLine(v, TLogLevel::stError, "[{}] NotificarBus: {}", v.NumeroSerie, e.what());
  }
}

// Sends the notices gathered during the pass, after its batches are done. The list is cleared
// whatever happened, so a failed send is not repeated at the next pass.
void TProcessarHistorico::SendNotices() {
  if (notices_.empty()) return;
  try {
    LogDebug("Enviando {} notificações de baixa de historico pro servidor de processos",
             notices_.size());
    if (services_.broker)
      for (const auto& n : notices_)
        common::SolicitarInformacao(*services_.broker, "", kProcessServer,
                                    "NotificarTerminoComandoBaixaHistorico",
                                    {"CodigoVeiculo", "CodigoDispositivo", "DataHora"},
                                    {n.CodigoVeiculo, n.CodigoDispositivo, n.UltimoDataHoraHistorico});
  } catch (const std::exception& e) {
    if (Environment().main_log)
      Environment().main_log->AdicionarErroCritico(e, " -> ListaEnvio.Clear", false);
  }
  notices_.clear();
}

// Ends the worker's work: closes the queues, passes on what is left, then releases the database
// objects. Without a hand_back_ there is nobody to take the leftovers, so each is named in the log
// before it is lost.
void TProcessarHistorico::FreeResources() {
  std::vector<THistoricoRastreamento> batches;
  std::vector<TSolicitacaoBaixa> requests;
  {
    std::lock_guard lock(SecaoCritica);
    // Set under the same lock that empties the queues: an item added before this is collected
    // below, and one offered later is refused.
    closed_ = true;
    // Batches from internal_ go first because they were taken from the front of waiting_; the
    // receiver thus gets them in order of arrival.
    for (auto& b : internal_) batches.push_back(std::move(b));
    internal_.clear();
    for (auto& b : waiting_) batches.push_back(std::move(b));
    waiting_.clear();
    TotalEspera = 0;
    requests.swap(requests_);
  }
  if (hand_back_ && (!batches.empty() || !requests.empty())) {
    // Called after the lock is released, so the receiver's own work, such as placing the batches
    // with another worker, does not run under SecaoCritica.
    hand_back_(*this, std::move(batches), std::move(requests));
  } else if (!batches.empty() || !requests.empty()) {
    for (const auto& b : batches)
      Log().AdicionarFmt(false, TLogLevel::stError, "Thr[{:02}] Lote descartado ao finalizar: [{}] "
                         "pacote {} com {} pontos", number_, b.NumeroSerie, b.IDPacotes,
                         const_cast<THistoricoRastreamento&>(b).GetPontosLista().Count());
    for (const auto& r : requests)
      Log().AdicionarFmt(false, TLogLevel::stError, "Thr[{:02}] Pedido de baixa descartado ao "
                         "finalizar: [{}] {}", number_, r.NumeroSerie, r.Descricao);
  }
  ForgetVehicles();
  // Storage and statements were built on transaction_, so they go first. The rollback then ends
  // whatever is still open before the transaction itself is released.
  storage_.reset();
  update_packet_.reset();
  latest_time_.reset();
  vehicle_list_.reset();
  RollbackIfActive();
  transaction_.reset();
}

}  // namespace quorvel::history
