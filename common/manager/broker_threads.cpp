#include "common/manager/broker_threads.h"

#include "common/broker/conexao_stomp.h"
#include "common/broker/leitor_stomp.h"

namespace quorvel::common {

namespace {

class Escritor final : public EscritorStomp {
 public:
  Escritor(ParametrosEscritor p, platform::Clock& clock, const BrokerOptions& opcoes)
      : conexao_(p.Sender, p.IP, p.Porta, p.Log,
                 [fim = std::move(p.AoTerminar)](TConexaoStomp&) {
                   if (fim) fim();
                 },
                 p.Replicado, clock, opcoes, p.Fila) {}
  void Enviar(const std::string& Destinatario, const std::string& Topico,
              const std::string& TopicoResposta, const std::string& Funcao,
              const std::string& Mensagem) override {
    conexao_.Enviar(Destinatario, Topico, TopicoResposta, Funcao, Mensagem);
  }
  bool Conectado() const override { return conexao_.Conectado() && !conexao_.Terminado(); }
  void ForcarTerminate() override { conexao_.ForcarTerminate(); }
  void AlterarConfiguracao(const TConfigServidoresStomp& c, TLogLevel n) override {
    conexao_.AlterarConfiguracao(c, n);
  }
  TQuorvelLogger& Log() const override { return conexao_.Log(); }

 private:
  TConexaoStomp conexao_;
};

class Leitor final : public LeitorStomp {
 public:
  Leitor(ParametrosLeitor p, platform::Clock& clock, const BrokerOptions& opcoes)
      : leitor_(p.ProcessarSolicitacoes, p.Receiver, p.Aplicacao, p.IP, p.Porta, p.TempoEspera,
                p.Log,
                [fim = std::move(p.AoTerminar)](TLeitorStomp&) {
                  if (fim) fim();
                },
                clock, opcoes) {}
  bool EstaTerminada() const override { return leitor_.EstaTerminada() || leitor_.Terminado(); }
  void ForcarTerminate() override { leitor_.ForcarTerminate(); }
  void AlterarConfiguracao(const TConfigServidoresStomp& c, TLogLevel n) override {
    leitor_.AlterarConfiguracao(c, n);
  }
  uint32_t QtdePacotesLidos() const override { return leitor_.QtdePacotesLidos(); }
  uint32_t TempoDiferencaLeituraPacote() const override {
    return leitor_.TempoDiferencaLeituraPacote();
  }
  std::shared_ptr<TRegistroAguardaResposta> Registro() const override {
    return leitor_.Registro();
  }

 private:
  TLeitorStomp leitor_;
};

class FabricaReal final : public FabricaThreadsStomp {
 public:
  FabricaReal(platform::Clock& clock, BrokerOptions opcoes)
      : clock_(clock), opcoes_(std::move(opcoes)) {}
  std::unique_ptr<EscritorStomp> CriarEscritor(ParametrosEscritor p) override {
    return std::make_unique<Escritor>(std::move(p), clock_, opcoes_);
  }
  std::unique_ptr<LeitorStomp> CriarLeitor(ParametrosLeitor p) override {
    return std::make_unique<Leitor>(std::move(p), clock_, opcoes_);
  }

 private:
  platform::Clock& clock_;
  BrokerOptions opcoes_;
};

}  // namespace

std::unique_ptr<FabricaThreadsStomp> NovaFabricaStomp(platform::Clock& clock,
                                                      BrokerOptions opcoes) {
  return std::make_unique<FabricaReal>(clock, std::move(opcoes));
}

}  // namespace quorvel::common
