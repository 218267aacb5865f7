#include "tunnel/broker/integration_workers.h"

#include <fmt/format.h>

#include <condition_variable>
#include <optional>

#include "contracts/json/json_text.h"
#include "platform/clock/date_time.h"
#include "tunnel/broker/latin1.h"

namespace quorvel::tunnel {

namespace {

// Opens an answer body with the members every write and request answer starts with.
void AbrirResposta(contracts::JsonTextWriter& w, const std::string& serie, int32_t codigo_comando,
                   int resultado) {
  w.BeginObject();
  w.Key("NumeroSerie");
  w.String(BytesParaTexto(serie));
  w.Key("CodigoComando");
  w.Integer(codigo_comando);
  w.Key("Resultado");
  w.Integer(resultado);
}

std::string DataHora(platform::SystemTime t) {
  if (t == platform::SystemTime{}) return "30/12/1899 00:00:00";
  const auto p = platform::LocalParts(t);
  return fmt::format("{:02}/{:02}/{:04} {:02}:{:02}:{:02}", p.day, p.month, p.year, p.hour,
                     p.minute, p.second);
}

void Responder(AmbienteIntegracao& amb, const Resposta& r, const std::string& corpo) {
  amb.broker.EnviarMensagemServidores(r.Sender, r.TopicoOrigem, r.Funcao, corpo);
}

}  // namespace

// ---- base ----

TIntegracaoTunelStomp::TIntegracaoTunelStomp(AmbienteIntegracao& amb, std::string identificador,
                                             std::string serie, int32_t codigo_comando)
    : amb_(amb),
      serie_(std::move(serie)),
      codigo_comando_(codigo_comando),
      identificador_(std::move(identificador)),
      criacao_(amb.clock.Now()),
      criacao_steady_(amb.clock.SteadyNow()) {
  proxima_informacao_ = criacao_steady_ + amb_.timing.second * TempoMaximo();
}

TIntegracaoTunelStomp::~TIntegracaoTunelStomp() { Terminar(); }

void TIntegracaoTunelStomp::Iniciar() {
  // TempoMaximo is virtual: the first status line is due only now that the worker is complete.
  {
    std::lock_guard lock(tempos_);
    proxima_informacao_ = criacao_steady_ + amb_.timing.second * TempoMaximo();
  }
  thread_ = std::jthread([this](std::stop_token stop) {
    {
      std::lock_guard lock(tempos_);
      inicio_ = amb_.clock.Now();
      inicio_steady_ = amb_.clock.SteadyNow();
    }
    iniciado_ = true;
    try {
      Executar(stop);
    } catch (const std::exception& e) {
      amb_.log.AdicionarErroCritico(e, fmt::format("{}.Execute [{}]", NomeClasse(), identificador_),
                                    false);
    } catch (...) {
      amb_.log.AdicionarErroCritico(
          nullptr, fmt::format("{}.Execute [{}]", NomeClasse(), identificador_), false);
    }
    terminado_ = true;
  });
}

void TIntegracaoTunelStomp::Terminar() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

long TIntegracaoTunelStomp::SegundosDesdeInicio() const {
  std::lock_guard lock(tempos_);
  return static_cast<long>((amb_.clock.SteadyNow() - inicio_steady_) / amb_.timing.second);
}

bool TIntegracaoTunelStomp::Expirado() {
  return Iniciado() && SegundosDesdeInicio() > TempoMaximo();
}

bool TIntegracaoTunelStomp::InformacaoVencida() const {
  std::lock_guard lock(tempos_);
  return amb_.clock.SteadyNow() > proxima_informacao_;
}

std::string TIntegracaoTunelStomp::Descricao(const char* separador) const {
  std::lock_guard lock(tempos_);
  return fmt::format("{}{}{}", DataHora(criacao_), separador, DataHora(inicio_));
}

std::string TIntegracaoTunelStomp::InformacaoThread() {
  const auto desde = Descricao("-");
  {
    std::lock_guard lock(tempos_);
    proxima_informacao_ = amb_.clock.SteadyNow() + amb_.timing.minute;
  }
  return fmt::format("[{}] CodigoComando[{}] TipoThread[{}] Desde[{}]", serie_, codigo_comando_,
                     NomeClasse(), desde);
}

// ---- Solicitar ----

TIntegracaoTunelStompSolicitar::TIntegracaoTunelStompSolicitar(AmbienteIntegracao& amb,
                                                               std::string identificador,
                                                               std::string serie, Resposta resposta,
                                                               int32_t codigo_comando,
                                                               int tipo_comando)
    : TIntegracaoTunelStomp(amb, std::move(identificador), std::move(serie), codigo_comando),
      resposta_(std::move(resposta)),
      tipo_comando_(tipo_comando) {}

void TIntegracaoTunelStompSolicitar::Executar(std::stop_token) {
  TResultadoSolicitacao resultado = Ok;
  int time_out = -1;
  bool week_number_rollover = false;
  bool ocupado = false;
  if (!amb_.registry.AVLConectado(NumeroSerie(), CodigoComando(), week_number_rollover, time_out,
                                  ocupado)) {
    resultado = Recusado;
  } else if (tipo_comando_ >= static_cast<int>(Normal)) {
    resultado = ocupado ? Ocupado : Ok;
  } else if (amb_.registry.TempoReal(NumeroSerie(), tipo_comando_, resposta_.Sender)) {
    resultado = ocupado ? Ocupado : Ok;
  } else {
    resultado = Processado;
  }
  std::string corpo;
  contracts::JsonTextWriter w(corpo);
  AbrirResposta(w, NumeroSerie(), CodigoComando(), static_cast<int32_t>(resultado));
  w.Key("TimeOut");
  w.Integer(time_out);
  w.Key("WeekNumberRollover");
  w.Boolean(week_number_rollover);
  w.EndObject();
  try {
    Responder(amb_, resposta_, corpo);
  } catch (const std::exception& e) {
    amb_.main_log.AdicionarErroCritico(
        e, "TIntegracaoTunelStompSolicitar.Executar.ResponderServidor", false);
  }
}

// ---- Escrever ----

TIntegracaoTunelStompEscrever::TIntegracaoTunelStompEscrever(
    AmbienteIntegracao& amb, std::string identificador, std::string serie, Bytes mensagem,
    Resposta resposta, int32_t destinatario, int32_t codigo_comando, bool regiao)
    : TIntegracaoTunelStomp(amb, std::move(identificador), std::move(serie), codigo_comando),
      mensagem_(std::move(mensagem)),
      resposta_(std::move(resposta)),
      destinatario_(destinatario),
      regiao_(regiao) {}

bool TIntegracaoTunelStompEscrever::Expirado() {
  const auto conexao = amb_.registry.getConexao(NumeroSerie());
  if (!conexao) return true;
  // The connection ends a write itself after its answer time-out; this is the safety net when
  // it does not: the write has outlived that time-out.
  return Iniciado() && SegundosDesdeInicio() > 59 &&
         SegundosDesdeInicio() * amb_.timing.second >
             static_cast<long>(conexao->TimeOutComando()) * amb_.timing.minute;
}

void TIntegracaoTunelStompEscrever::Executar(std::stop_token stop) {
  TResultadoEnvioTunel resultado = rtDesconectado;
  try {
    if (auto conexao = amb_.registry.getConexao(NumeroSerie())) {
      resultado = rtFalha;
      struct Estado {
        std::mutex mutex;
        std::condition_variable cv;
        std::optional<TResultadoEnvioTunel> resultado;
      };
      auto estado = std::make_shared<Estado>();
      auto pronto = [estado](TResultadoEnvioTunel r) {
        {
          std::lock_guard lock(estado->mutex);
          estado->resultado = r;
        }
        estado->cv.notify_all();
      };
      const auto destino = static_cast<uint8_t>(destinatario_);
      if (regiao_)
        conexao->EscreverRegiaoDispositivo(destino, mensagem_, CodigoComando(), pronto);
      else
        conexao->Escrever(mensagem_, destino, CodigoComando(), pronto);
      conexao.reset();
      // Once stopped (the manager disconnected the device), the connection's answer is awaited
      // a few more seconds.
      std::optional<platform::SteadyTime> desistir;
      std::unique_lock lock(estado->mutex);
      while (!estado->resultado) {
        if (stop.stop_requested() && !desistir)
          desistir = amb_.clock.SteadyNow() + amb_.timing.second * 5;
        if (desistir && amb_.clock.SteadyNow() >= *desistir) break;
        amb_.clock.WaitFor(estado->cv, lock, platform::Milliseconds{100},
                           [&] { return estado->resultado.has_value(); });
      }
      if (estado->resultado) resultado = *estado->resultado;
    }
  } catch (const std::exception& e) {
    amb_.log.AdicionarErroCritico(e, "TIntegracaoTunelStompEscrever.Executar", false);
  }
  std::string corpo;
  contracts::JsonTextWriter w(corpo);
  AbrirResposta(w, NumeroSerie(), CodigoComando(), static_cast<int32_t>(resultado));
  w.EndObject();
  Responder(amb_, resposta_, corpo);
}

// ---- Conectados ----

TIntegracaoTunelStompConectados::TIntegracaoTunelStompConectados(AmbienteIntegracao& amb,
                                                                 std::string identificador,
                                                                 Resposta resposta)
    : TIntegracaoTunelStomp(amb, std::move(identificador), "", 0), resposta_(std::move(resposta)) {}

void TIntegracaoTunelStompConectados::Executar(std::stop_token) {
  std::vector<std::string> lista;
  try {
    lista = amb_.registry.getListaConexao();
  } catch (const std::exception& e) {
    amb_.log.AdicionarErroCritico(e, "TIntegracaoTunelStompConectados.getListaConexao", false);
  }
  std::string corpo;
  contracts::JsonTextWriter w(corpo);
  w.BeginObject();
  w.Key("Mensagem");
  w.BeginArray();
  for (const auto& serie : lista) w.String(BytesParaTexto(serie));
  w.EndArray();
  w.EndObject();
  Responder(amb_, resposta_, corpo);
}

// ---- TimeOut ----

TIntegracaoTunelStompTimeOut::TIntegracaoTunelStompTimeOut(AmbienteIntegracao& amb,
                                                           std::string identificador,
                                                           std::string serie,
                                                           int32_t codigo_comando)
    : TIntegracaoTunelStomp(amb, std::move(identificador), std::move(serie), codigo_comando) {}

void TIntegracaoTunelStompTimeOut::Executar(std::stop_token) {
  if (auto conexao = amb_.registry.getConexao(NumeroSerie()))
    conexao->TimeOutServidor(CodigoComando());
}

// ---- manager ----

TGerenciadorIntegracaoTunelStomp::TGerenciadorIntegracaoTunelStomp(AmbienteIntegracao& amb,
                                                                   platform::Milliseconds passo)
    : amb_(amb), passo_(passo), thread_([this](std::stop_token stop) { Executar(stop); }) {}

TGerenciadorIntegracaoTunelStomp::~TGerenciadorIntegracaoTunelStomp() { Fechar(); }

void TGerenciadorIntegracaoTunelStomp::Fechar() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
  std::vector<std::unique_ptr<TIntegracaoTunelStomp>> restantes;
  {
    std::lock_guard lock(mutex_);
    fechado_ = true;
    restantes.swap(lista_);
  }
  restantes.clear();  // each worker is stopped and joined
}

void TGerenciadorIntegracaoTunelStomp::Adicionar(std::unique_ptr<TIntegracaoTunelStomp> worker) {
  std::lock_guard lock(mutex_);
  if (fechado_) {
    amb_.log.Adicionar(fmt::format("[{}] {} recusada: Tunel encerrando", worker->NumeroSerie(),
                                   worker->NomeClasse()),
                       false, {}, common::TLogLevel::stError);
    return;
  }
  // Started under the lock: Fechar cannot miss a worker that is starting.
  worker->Iniciar();
  lista_.push_back(std::move(worker));
}

std::size_t TGerenciadorIntegracaoTunelStomp::TotalComandos() const {
  std::lock_guard lock(mutex_);
  return lista_.size();
}

void TGerenciadorIntegracaoTunelStomp::Executar(std::stop_token stop) {
  std::stop_callback acordar(stop, [this] {
    std::lock_guard lock(pausa_mutex_);
    pausa_.notify_all();
  });
  while (!stop.stop_requested()) {
    std::size_t indice = 0;
    std::string passo = "Procurar a thread";
    try {
      while (!stop.stop_requested()) {
        {
          std::unique_lock pausa(pausa_mutex_);
          amb_.clock.WaitFor(pausa_, pausa, passo_, [&] { return stop.stop_requested(); });
        }
        if (stop.stop_requested()) break;
        TIntegracaoTunelStomp* worker = nullptr;
        passo = "Procurar a thread.TravarLista";
        {
          std::lock_guard lock(mutex_);
          if (indice >= lista_.size()) break;
          worker = lista_[indice].get();
        }
        passo = "Verificar Info Thread: ";
        if (worker->InformacaoVencida())
          amb_.log.Adicionar(worker->InformacaoThread(), false, {}, common::TLogLevel::stDebug);
        passo = "Verificar Terminada Thread: ";
        if (worker->Terminado()) {
          std::unique_ptr<TIntegracaoTunelStomp> liberar;
          passo = "Remover Thread: ";
          {
            std::lock_guard lock(mutex_);
            liberar = std::move(lista_[indice]);
            lista_.erase(lista_.begin() + static_cast<std::ptrdiff_t>(indice));
          }
          passo = "Free Thread: ";
          liberar.reset();
          continue;
        }
        passo = "Verificar TimeOut Thread: ";
        if (worker->Iniciado() && worker->Expirado()) {
          passo = "Desconectar Thread: ";
          DesconectarPorTimeOut(*worker);
          passo = "Terminate Thread: ";
          worker->Terminar();
        }
        ++indice;
      }
    } catch (const std::exception& e) {
      amb_.log.AdicionarErroCritico(e, "TGerenciadorIntegracaoTunelStomp.Execute." + passo, false);
    }
  }
}

void TGerenciadorIntegracaoTunelStomp::DesconectarPorTimeOut(TIntegracaoTunelStomp& worker) {
  amb_.log.Adicionar(
      fmt::format("<{}>Desconectar - NS:{} Cmd:{}  [{}]", worker.NomeClasse(), worker.NumeroSerie(),
                  worker.CodigoComando(), worker.Descricao(" das ")),
      false, {}, common::TLogLevel::stError);
  if (worker.NumeroSerie().empty()) return;
  if (auto conexao = amb_.registry.getConexao(worker.NumeroSerie()))
    conexao->Desconectar("TGerenciadorIntegracaoTunelStomp Timeout", true);
}

}  // namespace quorvel::tunnel
