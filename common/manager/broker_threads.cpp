/*
 * Adapts the STOMP connection and reader classes to the interfaces the communication manager works
 * with. The factory makes a writer or reader around one such object and hands it the clock and the
 * options; calls are then forwarded to the object, and its end notice is turned into the OnEnd
 * call. The readers of one factory share a set of seen message ids.
 */
#include "common/manager/broker_threads.h"

#include "common/broker/conexao_stomp.h"
#include "common/broker/leitor_stomp.h"

namespace quorvel::common {

namespace {

class StompWriter final : public BrokerWriter {
 public:
  // Only OnEnd is moved out of `p`; the other arguments read different members, so the order in
  // which they are evaluated does not matter. An empty OnEnd is tested for, since calling an empty
  // std::function throws.
  StompWriter(WriterParameters p, platform::Clock& clock, const BrokerOptions& options)
      : connection_(p.Sender, p.IP, p.Porta, p.Log,
                 [end = std::move(p.OnEnd)](TConexaoStomp&) {
                   if (end) end();
                 },
                 p.IsReplica, clock, options, p.Queue) {}
  void Enviar(const std::string& Destinatario, const std::string& Topico,
              const std::string& TopicoResposta, const std::string& Funcao,
              const std::string& Mensagem) override {
    connection_.Enviar(Destinatario, Topico, TopicoResposta, Funcao, Mensagem);
  }
  void EnviarItem(TItemStomp item) override { connection_.EnviarItem(std::move(item)); }
  // A connection that is ending no longer counts as connected, whatever its own flag says.
  bool Conectado() const override { return connection_.Conectado() && !connection_.Terminado(); }
  void ForcarTerminate() override { connection_.ForcarTerminate(); }
  void AlterarConfiguracao(const TConfigServidoresStomp& c, TLogLevel n) override {
    connection_.AlterarConfiguracao(c, n);
  }
  TQuorvelLogger& Log() const override { return connection_.Log(); }

 private:
  TConexaoStomp connection_;
};

class StompReader final : public BrokerReader {
 public:
  StompReader(ReaderParameters p, platform::Clock& clock, const BrokerOptions& options,
              std::shared_ptr<SeenMessageIds> seen)
      : reader_(p.ProcessarSolicitacoes, p.Receiver, p.Aplicacao, p.IP, p.Porta, p.TempoEspera,
                p.Log,
                [end = std::move(p.OnEnd)](TLeitorStomp&) {
                  if (end) end();
                },
                clock, options, std::move(seen)) {}
  // Either sign is enough, so the reader counts as ended as soon as the first of the two is set.
  bool EstaTerminada() const override { return reader_.EstaTerminada() || reader_.Terminado(); }
  void ForcarTerminate() override { reader_.ForcarTerminate(); }
  void AlterarConfiguracao(const TConfigServidoresStomp& c, TLogLevel n) override {
    reader_.AlterarConfiguracao(c, n);
  }
  uint32_t QtdePacotesLidos() const override { return reader_.QtdePacotesLidos(); }
  uint32_t TempoDiferencaLeituraPacote() const override {
    return reader_.TempoDiferencaLeituraPacote();
  }
  std::shared_ptr<TRegistroAguardaResposta> AnswerRegistry() const override {
    return reader_.Registro();
  }

 private:
  TLeitorStomp reader_;
};

class StompThreadFactory final : public BrokerThreadFactory {
 public:
  // seen_ takes the window from options_, not from the parameter, which has been moved from; this
  // needs options_ declared before seen_.
  StompThreadFactory(platform::Clock& clock, BrokerOptions options)
      : clock_(clock),
        options_(std::move(options)),
        seen_(std::make_shared<SeenMessageIds>(options_.duplicate_window)) {}
  std::unique_ptr<BrokerWriter> CreateWriter(WriterParameters p) override {
    return std::make_unique<StompWriter>(std::move(p), clock_, options_);
  }
  std::unique_ptr<BrokerReader> CreateReader(ReaderParameters p) override {
    return std::make_unique<StompReader>(std::move(p), clock_, options_, seen_);
  }

 private:
  // Held by reference: the clock must outlive the factory.
  platform::Clock& clock_;
  BrokerOptions options_;
  // What the readers took, kept across a reader that ends and the one that replaces it.
  std::shared_ptr<SeenMessageIds> seen_;
};

}  // namespace

std::unique_ptr<BrokerThreadFactory> NewBrokerThreadFactory(platform::Clock& clock,
                                                      BrokerOptions options) {
  return std::make_unique<StompThreadFactory>(clock, std::move(options));
}

}  // namespace quorvel::common
