/*
 * Records what the manager asks of its reader and writers, with no thread or socket behind them.
 * The factory gives every fake the same Ocorrencias, so events from several objects can be
 * compared in one order. Tests steer the fakes through their public flags and play the end of a
 * thread by calling Fim. The record is shared by ownership because the fakes still write to it
 * from their destructors.
 */
#pragma once
// Reader and writers that need no broker, and a factory that makes them, for the manager's tests.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/log/quorvel_logger.h"
#include "common/manager/broker_threads.h"

namespace quorvel::common::test {

// One send, with the fake's own name first, so a test can tell which writer carried the message.
struct Enviado {
  std::string escritor;
  std::string destinatario, topico, resposta, funcao, mensagem;
};

// What every fake saw, in one order across writers.
struct Ocorrencias {
  std::mutex mutex;
  // Sends and events are separate lists: each keeps its own order, but the order between a send
  // and an event is not recorded.
  std::vector<Enviado> enviados;
  std::vector<std::string> eventos;  // "criado W1", "terminar W1", "destruido W1", ...
  void Evento(const std::string& e) {
    std::lock_guard lock(mutex);
    eventos.push_back(e);
  }
  std::vector<std::string> Eventos() {
    std::lock_guard lock(mutex);
    return eventos;
  }
  std::vector<Enviado> Enviados() {
    std::lock_guard lock(mutex);
    return enviados;
  }
};

class FakeEscritor : public EscritorStomp {
 public:
  FakeEscritor(std::string nome, std::shared_ptr<Ocorrencias> registro, ParametrosEscritor p = {})
      : nome_(std::move(nome)), registro_(std::move(registro)), parametros_(std::move(p)) {
    registro_->Evento("criado " + nome_);
  }
  ~FakeEscritor() override { registro_->Evento("destruido " + nome_); }
  void Enviar(const std::string& d, const std::string& t, const std::string& r,
              const std::string& f, const std::string& m) override {
    // Locks the record directly; calling Evento from here would lock the same non-recursive mutex
    // twice and hang.
    std::lock_guard lock(registro_->mutex);
    registro_->enviados.push_back({nome_, d, t, r, f, m});
  }
  // A terminated writer counts as disconnected even while "conectado" is still true.
  bool Conectado() const override { return conectado.load() && !terminado.load(); }
  // Only marks and records the request. The end procedure does not run until the test calls Fim,
  // so the time between the two can be examined.
  void ForcarTerminate() override {
    terminado = true;
    registro_->Evento("terminar " + nome_);
  }
  void AlterarConfiguracao(const TConfigServidoresStomp&, TLogLevel n) override {
    registro_->Evento("configurar " + nome_);
    log_.SetLogLevel(n);
  }
  TQuorvelLogger& Log() const override { return log_; }
  // The thread's loop ended: the end procedure runs.
  void Fim() {
    // The end procedure is optional, and the default parameters of a writer carry none.
    if (parametros_.AoTerminar) parametros_.AoTerminar();
  }
  const ParametrosEscritor& parametros() const { return parametros_; }

  std::atomic<bool> conectado{true};
  std::atomic<bool> terminado{false};

 private:
  std::string nome_;
  std::shared_ptr<Ocorrencias> registro_;
  ParametrosEscritor parametros_;
  // Mutable because Log() is const yet hands out a logger that can be changed.
  mutable TQuorvelLogger log_;
};

class FakeLeitor : public LeitorStomp {
 public:
  FakeLeitor(std::string nome, std::shared_ptr<Ocorrencias> registro, ParametrosLeitor p)
      : nome_(std::move(nome)), registro_(std::move(registro)), parametros_(std::move(p)) {
    registro_->Evento("criado " + nome_);
  }
  ~FakeLeitor() override { registro_->Evento("destruido " + nome_); }
  bool EstaTerminada() const override { return terminado.load(); }
  void ForcarTerminate() override {
    terminado = true;
    registro_->Evento("terminar " + nome_);
  }
  void AlterarConfiguracao(const TConfigServidoresStomp&, TLogLevel) override {
    registro_->Evento("configurar " + nome_);
  }
  uint32_t QtdePacotesLidos() const override { return pacotes; }
  uint32_t TempoDiferencaLeituraPacote() const override { return diferenca; }
  // This reader offers no registry of waiters, so it cannot serve tests that await answers.
  std::shared_ptr<TRegistroAguardaResposta> Registro() const override { return nullptr; }
  void Fim() {
    if (parametros_.AoTerminar) parametros_.AoTerminar();
  }
  const ParametrosLeitor& parametros() const { return parametros_; }

  std::atomic<bool> terminado{false};
  // These two are plain fields, unlike "terminado": set them while no other thread reads the
  // statistics.
  uint32_t pacotes = 0;
  uint32_t diferenca = 0;

 private:
  std::string nome_;
  std::shared_ptr<Ocorrencias> registro_;
  ParametrosLeitor parametros_;
};

// Names its writers W1, W2, ... and its readers R1, R2, ...; keeps a raw pointer to each for the
// test (valid while the manager holds the object).
class FakeFabrica : public FabricaThreadsStomp {
 public:
  explicit FakeFabrica(std::shared_ptr<Ocorrencias> registro) : registro_(std::move(registro)) {}
  std::unique_ptr<EscritorStomp> CriarEscritor(ParametrosEscritor p) override {
    // Thrown before anything is made, so a failed call leaves no event and uses up no number.
    if (falhar) throw std::runtime_error("broker fora do ar");
    // The number comes from the list, which never shrinks: after W1 and W2 the next writer is W3,
    // even if W1 has already been destroyed.
    auto e = std::make_unique<FakeEscritor>("W" + std::to_string(escritores.size() + 1), registro_,
                                            std::move(p));
    escritores.push_back(e.get());
    return e;
  }
  std::unique_ptr<LeitorStomp> CriarLeitor(ParametrosLeitor p) override {
    if (falhar) throw std::runtime_error("broker fora do ar");
    auto l = std::make_unique<FakeLeitor>("R" + std::to_string(leitores.size() + 1), registro_,
                                          std::move(p));
    leitores.push_back(l.get());
    return l;
  }
  std::atomic<bool> falhar{false};
  std::vector<FakeEscritor*> escritores;
  std::vector<FakeLeitor*> leitores;

 private:
  std::shared_ptr<Ocorrencias> registro_;
};

}  // namespace quorvel::common::test
