/*
 * Turns queued history-download requests into device commands on the worker's thread.
 * ProcessarComando and NotificarFinalizacaoBHR only append to their lists, each under its own
 * lock, and signal; Processar then swaps both lists out, applies the finished downloads to the
 * throttle and runs BaixaHistorico for the "BHR" requests. Finished downloads go first, so a
 * request of the same pass can benefit from the release. A request that reaches the end of
 * BaixaHistorico commits its own transaction, and Processar commits what an early return left
 * open.
 */
#include "history/commands/processar_envio_comandos.h"

#include <fmt/format.h>

#include <algorithm>

#include "devicedb/commands/command_texts.h"
#include "devicedb/commands/firebird_command_data.h"
#include "history/storage/date_text.h"

namespace quorvel::history {

using common::TLogLevel;
using platform::TDateTime;

TProcessarEnvioComandos::TProcessarEnvioComandos(devicedb::WorkerEnvironment environment,
                                                 CommandSink sink,
                                                 std::unique_ptr<devicedb::CommandData> data)
    : TProcessar(std::move(environment), "TProcessarEnvioComandos"),
      sink_(std::move(sink)),
      data_(std::move(data)) {}

// The thread runs this class's overrides and uses its members, so it must end here; the base
// destructor would come after the members are gone.
TProcessarEnvioComandos::~TProcessarEnvioComandos() {
  Finalizar();
  Join();
}

// Connects on first use. Data given to the constructor is used as it is and leaves transaction_
// empty; after FreeResources the next call builds a new object on a new connection setup.
devicedb::CommandData& TProcessarEnvioComandos::Data() {
  if (!data_) {
    SetParametrosConexao(transaction_);
    data_ = std::make_unique<devicedb::FirebirdCommandData>(FIBDataBase(), *transaction_);
  }
  return *data_;
}

void TProcessarEnvioComandos::ProcessarComando(const TEnvioComandos& request) {
  {
    std::lock_guard lock(SecaoCritica);
    // Bounds the queue while the worker is behind: with 100000 requests waiting, the next one is
    // logged, dropped and not signalled.
    if (requests_.size() >= kMaxQueued) {
      Log().AdicionarFmt(false, TLogLevel::stError,
                         "ProcessarComando descartado: mais de {} pedidos aguardando: [{}] {}",
                         kMaxQueued, request.NumeroSerie, request.TipoComando);
      return;
    }
    requests_.push_back(request);
    if (requests_.back().IdentificadorTecnologia.find_first_not_of(' ') == std::string::npos)
      requests_.back().IdentificadorTecnologia = "10";
    TotalEspera = static_cast<int32_t>(requests_.size());
  }
  Sinalizar();
}

void TProcessarEnvioComandos::NotificarFinalizacaoBHR(const std::string& serial, int32_t code) {
  {
    std::lock_guard lock(finished_mutex_);
    finished_.emplace_back(serial, code);
  }
  Sinalizar();
}

int32_t TProcessarEnvioComandos::getCodigoComandoDispositivo() {
  try {
    return Data().NextCommandCode();
  } catch (const std::exception& e) {
    Log().AdicionarErroCritico(e, "TProcessarEnvioComandos.getCodigoComandoDispositivo.CriarResult",
                               false);
    return -1;
  }
}

void TProcessarEnvioComandos::Processar() {
  std::vector<TEnvioComandos> local;
  std::string step = "Copiar Lista";
  try {
    // Reset before the lists are taken: a request that arrives after the swap signals again and
    // gets another pass, whereas a later reset could wipe out that signal.
    ReiniciarSinalizador();
    {
      std::lock_guard lock(SecaoCritica);
      LogDebug("ListaComandos.Count={}", requests_.size());
      local.swap(requests_);
      TotalEspera = 0;
    }
    LogDebug("ListaDeEnvio.Count={}", local.size());
    step = "AbrirTransação";
    if (!local.empty() && !Data().InTransaction()) Data().StartTransaction();
    step = "ProcessarFinalizacoesBHR";
    std::vector<std::pair<std::string, int32_t>> finished;
    {
      std::lock_guard lock(finished_mutex_);
      finished.swap(finished_);
    }
    // Groups the notices by serial; the stable sort keeps each device's codes in order of arrival.
    std::stable_sort(finished.begin(), finished.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    const TDateTime now = Now(Clock());
    for (const auto& [serial, code] : finished) throttle_.Finalizado(serial, code, now);
    for (std::size_t i = 0; i < local.size(); ++i) {
      // Counts down what is left: three requests give 3, 2, 1, and the end of the pass sets 0.
      TotalExecutando = static_cast<int32_t>(local.size() - i);
      LogDebug("Montando Comando={}: {}", i, local[i].TipoComando);
      if (local[i].TipoComando == "BHR") BaixaHistorico(local[i]);
    }
    step = "Comitando Transação";
    // data_ is tested directly because Data() would open a connection merely to find nothing to
    // commit.
    if (data_ && data_->InTransaction()) data_->Commit();
  } catch (const std::exception& e) {
    if (Environment().main_log)
      Environment().main_log->AdicionarErroCritico(e, "TPRocessarEnvioComandos." + step, false);
    // A rollback that fails as well is swallowed, so the first error still reaches the worker's
    // log.
    try {
      if (data_ && data_->InTransaction()) data_->Rollback();
    } catch (const std::exception&) {
    }
    Log().AdicionarErroCritico(e, step, false);
  }
  TotalExecutando = 0;
  ++passes_;
}

// Exceptions are caught in here, so one failing request does not stop the others in the pass.
void TProcessarEnvioComandos::BaixaHistorico(const TEnvioComandos& r) {
  std::string step = "Início";
  auto log_step = [&](const std::string& s) {
    step = s;
    LogDebug("BaixaHistorico[{}].{}", r.NumeroSerie, s);
  };
  try {
    if (r.CodigoDispositivo < 0) return;
    log_step("Iniciando Transação");
    // The request before this one has usually committed or rolled back, so the transaction opened
    // by Processar may be gone.
    if (!Data().InTransaction()) Data().StartTransaction();
    log_step("CriarResult");
    // Drawn before the throttle check because the throttle stores the code with its entry; a
    // request that is held back has still used one up.
    const int32_t code = Data().NextCommandCode();
    if (code < 0) {
      log_step("Codigo de Pendencia não foi gerada com sucesso");
      return;
    }
    if (r.CodigoVeiculo == -1) {
      log_step(fmt::format("Veiculo NS {} da tecnologia {} não foi identificador", r.NumeroSerie,
                           r.IdentificadorTecnologia));
      return;
    }
    log_step("Obter data da última baixa de rastreamento: " + DateText(r.Ultima_DataHora));
    // A device without a last date asks from 1 January 2000, a fixed value, so its repeated
    // requests count as the same start for the throttle.
    const TDateTime start = r.Ultima_DataHora.Value() == 0
                                ? TDateTime::FromParts({2000, 1, 1, 0, 0, 0, 0})
                                : r.Ultima_DataHora;
    const std::string key = r.IdentificadorDispositivo + "_BHR";
    // The template stays as long as this object, so the definition is read once per device
    // identifier and later changes to it in the database are not picked up for that device. A
    // failed look-up stores nothing and is tried again with the next request.
    auto found = templates_.find(key);
    if (found == templates_.end()) {
      log_step("Identificar o comando Baixa de Historico");
      devicedb::DefinitionFilter filter;
      filter.resposta_comando = "BHR";
      filter.technology = r.IdentificadorTecnologia;
      auto definition = Data().FindDefinition(filter);
      if (!definition || definition->CODIGO <= 0) {
        log_step("Não encontrou definição do comando");
        return;
      }
      const std::string timeout = definition->TIMEOUT_RECONEXAO.value_or("23:59");
      LogDebug("TimeOut={}", timeout);
      log_step("CreateAndOpenDataSet");
      const auto parameters = Data().DefinitionParameters(definition->CODIGO);
      LogDebug("TotalParametros={}", parameters.size());
      for (const auto& parameter : parameters) {
        LogDebug("ESCALA={}", parameter.ESCALA);
        LogDebug("ARREDONDAMENTO={}", parameter.ARREDONDAMENTO);
        LogDebug("TAMANHOBYTES={}",
                 parameter.TAMANHOBYTES ? std::to_string(*parameter.TAMANHOBYTES) : std::string());
        LogDebug("TIPO_CAMPO={}", parameter.TIPO_CAMPO);
        LogDebug("VALOR={}", parameter.VALORFIXO);
      }
      log_step("Criar Comando");
      TComandoDispositivo made;
      made.IdentificadorDispositivo = r.IdentificadorDispositivo;
      made.IdentificadorTecnologia = r.IdentificadorTecnologia;
      made.IdentificadorComando = definition->IDENTIFICADOR;
      made.DataHoraTimeOut = devicedb::ParseTimeOfDay(timeout);
      made.Status = "P";
      made.RespostaComando = "BHR";
      found = templates_.emplace(key, std::move(made)).first;
    } else {
      log_step("Copiar Comando");
    }
    // The request's own values, such as code, vehicle and start date, go into this copy and leave
    // the shared template as it was.
    TComandoDispositivo command = found->second;
    if (throttle_.PermitirComandoBaixaHistorico(r.NumeroSerie, code, start, command.DataHoraTimeOut,
                                                Now(Clock()))) {
      log_step("Terminar Comando");
      command.Codigo = code;
      command.Descricao = r.Descricao;
      command.CodigoDispositivo = r.CodigoDispositivo;
      command.CodigoAVL = r.CodigoDispositivo;
      command.CodigoVeiculo = r.CodigoVeiculo;
      command.InformacaoAdicional = "DataInicial=" + DateMinuteText(start);
      command.NumeroSerie = r.NumeroSerie;
      command.TunelOrigem = r.TunelOrigem;
      log_step("Enviar Comando DMPrincipal");
      if (!sink_ || !sink_(command))
        Log().AdicionarFmt(false, TLogLevel::stError,
                           "BaixaHistorico[{}]: comando {} não entregue: o envio ao DBClient não "
                           "está ativo", r.NumeroSerie, code);
    } else {
      LogDebug("BaixaHistorico[{}]: pedido retido (DataInicial {})", r.NumeroSerie, DateMinuteText(start));
    }
    if (Data().InTransaction()) Data().Commit();
  } catch (const std::exception& e) {
    if (Environment().main_log)
      Environment().main_log->AdicionarErroCritico(e, ClassName() + "." + step, false);
    try {
      if (data_ && data_->InTransaction()) data_->Rollback();
    } catch (const std::exception&) {
    }
    Log().AdicionarErroCritico(e, step, false);
  }
}

void TProcessarEnvioComandos::FreeResources() {
  // data_ was built on *transaction_, so it has to go first.
  data_.reset();
  transaction_.reset();
}

}  // namespace quorvel::history
