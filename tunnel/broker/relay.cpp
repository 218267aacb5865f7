#include "tunnel/broker/relay.h"

#include <fmt/format.h>

#include <vector>

#include "tunnel/broker/message_bodies.h"
#include "tunnel/connection_registry.h"

namespace quorvel::tunnel {

namespace {

bool IgualSemCaixa(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

std::string Marca(const TEnviaServidores& item) {
  return fmt::format("{}-{:06x}", item.NumeroSerie, item.IDThread);
}

}  // namespace

TAVLThreadEnvio::TAVLThreadEnvio(common::BrokerLink& broker, BufferFiles& buffer, TunnelLogs& logs,
                                 platform::Clock& clock,
                                 std::function<std::string()> string_comandos_buffer,
                                 RelayOptions opcoes, std::function<void()> broker_voltou)
    : broker_(broker),
      buffer_(buffer),
      logs_(logs),
      clock_(clock),
      string_comandos_buffer_(std::move(string_comandos_buffer)),
      opcoes_(opcoes),
      broker_voltou_(std::move(broker_voltou)),
      thread_([this](std::stop_token stop) { Executar(stop); }) {}

TAVLThreadEnvio::~TAVLThreadEnvio() { Parar(); }

void TAVLThreadEnvio::Parar() {
  {
    std::lock_guard lock(mutex_);
    parando_ = true;
  }
  thread_.request_stop();  // no more waiting for the broker: what is left is buffered or kept
  sinal_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool TAVLThreadEnvio::EnviarServidor(const TMensagemTunel& message) {
  TEnviaServidores item{message.IDThread, message.NumeroSerie, message.Rem,  message.Texto,
                        message.CodigoComando, message.Informacao, message.Tipo};
  {
    std::lock_guard lock(mutex_);
    if (parando_) {
      logs_.Main(LineLevel::Error,
                 fmt::format("AVL [{}.{:06x}] Não foi possível adicionar o comando para enviar ao "
                             "servidor. ThreadEnvio Terminando ou não existe",
                             message.NumeroSerie, message.IDThread));
      return false;
    }
    if (fila_.size() < opcoes_.maximo_fila) {
      fila_.push_back(std::move(item));
      total_fila_ = fila_.size();
      sinal_.notify_one();
      return true;
    }
  }
  // Overflow: the relay is far behind the devices.
  GuardarOuRegistrar(item, TopicoPorPeriferico(item.Periferico), "Fila de envio cheia");
  return true;
}

void TAVLThreadEnvio::Executar(std::stop_token stop) {
  while (true) {
    std::deque<TEnviaServidores> lote;
    {
      std::unique_lock lock(mutex_);
      sinal_.wait(lock, [&] { return parando_ || !fila_.empty(); });
      if (fila_.empty()) break;  // stopping, nothing left
      lote.swap(fila_);
      total_fila_ = 0;
    }
    const std::size_t n = lote.size();
    total_pendentes_ = n;
    std::size_t i = 0;
    for (auto& item : lote) {
      ++i;
      total_pendentes_ = n - i + 1;
      try {
        Processar(item, i, n, stop);
      } catch (const std::exception& e) {
        logs_.Main(LineLevel::Error, fmt::format("TAVLThreadEnvio.Execute -- M -- => {}", e.what()));
      }
    }
    total_pendentes_ = 0;
  }
  logs_.Main(LineLevel::Debug, "ThreadEnvio -> Saindo Processo");
}

bool TAVLThreadEnvio::AguardarBroker(const std::stop_token& stop) {
  if (broker_.GerenciamentoIniciado()) {
    if (fora_do_ar_) {
      fora_do_ar_ = false;
      logs_.Main(LineLevel::Warning, "ThreadEnvio -> ActiveMQ disponível novamente");
      if (broker_voltou_) broker_voltou_();
    }
    return true;
  }
  if (fora_do_ar_) return false;  // this outage was already waited for once
  for (int tentativa = 1; tentativa <= opcoes_.tentativas_broker && !stop.stop_requested();
       ++tentativa) {
    if (broker_.GerenciamentoIniciado()) return true;
    logs_.Main(LineLevel::Debug,
               fmt::format("Servidor ActiveMQ não inicializado - Tentativa [{:03} de {}]", tentativa,
                           opcoes_.tentativas_broker));
    if (tentativa < opcoes_.tentativas_broker && !stop.stop_requested())
      clock_.SleepFor(opcoes_.pausa_tentativa);
  }
  fora_do_ar_ = true;
  logs_.Main(LineLevel::Error, "Não foi possível conectar no ActiveMQ");
  return false;
}

void TAVLThreadEnvio::Processar(TEnviaServidores& item, std::size_t i, std::size_t n,
                                const std::stop_token& stop) {
  const std::string topico = TopicoPorPeriferico(item.Periferico);
  if (IgualSemCaixa(topico, "ServidorGenerico")) {
    logs_.Main(LineLevel::Warning,
               fmt::format("[{}] Servidor não identificado [{}]", item.NumeroSerie, item.Periferico));
    return;
  }
  const bool acumular = item.Tipo == tmAcumular;
  const std::string funcao = acumular ? "Acumular" : "Processar";
  const std::string corpo =
      acumular ? CorpoAcumular(item.IDThread, item.NumeroSerie, item.Periferico, item.Mensagem,
                               item.CodigoComando, item.Informacao)
               : CorpoProcessar(item.IDThread, item.NumeroSerie, item.Periferico, item.Mensagem,
                                item.CodigoComando);
  const bool no_ar = AguardarBroker(stop);
  if (!no_ar && Bufferavel(item.Mensagem, string_comandos_buffer_())) {
    GuardarOuRegistrar(item, topico, "ActiveMQ fora do ar");
    return;
  }
  // Sent, or (broker down) kept in the manager's queue for its next writer.
  try {
    broker_.EnviarMensagemServidores("", topico, funcao, corpo);
  } catch (const std::exception& e) {
    logs_.Main(LineLevel::Error,
               fmt::format("Enviar para o servidor [{}] a mensagem equipamento [{}] -> [Enviar "
                           "Mensagem] {}",
                           topico, Marca(item), e.what()));
    GuardarOuRegistrar(item, topico, "Erro no envio");
    return;
  }
  logs_.Main(LineLevel::Debug,
             fmt::format("[{:02} de {:02}] ThreadEnvio [{}] -> Mensagem Enviada [{}{}] para {}", i,
                         n, Marca(item), HexUpper(std::string_view(item.Mensagem).substr(0, 2)),
                         item.Informacao.empty() ? "" : " - " + item.Informacao, topico));
}

void TAVLThreadEnvio::GuardarOuRegistrar(const TEnviaServidores& item, const std::string& topico,
                                         const std::string& motivo) {
  if (Bufferavel(item.Mensagem, string_comandos_buffer_())) {
    try {
      buffer_.GravarBuffer(item);
      logs_.Main(LineLevel::Warning,
                 fmt::format("{}: mensagem [{}] do equipamento [{}] para {} guardada no buffer",
                             motivo, HexUpper(std::string_view(item.Mensagem).substr(0, 2)),
                             Marca(item), topico));
      return;
    } catch (const std::exception& e) {
      logs_.Main(LineLevel::Error,
                 fmt::format("Enviar para o servidor [{}] a mensagem equipamento [{}] -> [{} :: "
                             "Gerar Buffer após Exceção] {}",
                             topico, Marca(item), motivo, e.what()));
    }
  }
  logs_.Main(LineLevel::Error,
             fmt::format("{}: mensagem [{}] do equipamento [{}] para {} descartada (Periferico {} "
                         "Comando {} Informacao [{}])",
                         motivo, HexUpper(std::string_view(item.Mensagem).substr(0, 2)), Marca(item),
                         topico, item.Periferico, item.CodigoComando, item.Informacao));
}

}  // namespace quorvel::tunnel
