#pragma once
// Test support: a worker that counts its passes, a broker manager that records its requests,
// and reading a program folder's main log.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "devicedb/broker_manager.h"
#include "devicedb/workers/processar.h"
#include "testing/wait.h"

namespace quorvel::devicedb::testes {

class Contador : public TProcessar {
 public:
  Contador(WorkerEnvironment ambiente, std::string classe = "TContador")
      : TProcessar(std::move(ambiente), std::move(classe)) {}
  ~Contador() override {
    Finalizar();
    Join();
  }
  std::atomic<int> passes{0};
  std::atomic<int> apos{0};
  std::function<void(int passe)> no_passe;
  std::function<void(int passe)> apos_passe;

 protected:
  void Processar() override {
    const int n = ++passes;
    if (no_passe) no_passe(n);
  }
  void AposProcessar() override {
    const int n = ++apos;
    if (apos_passe) apos_passe(n);
  }
};

struct Envio {
  std::string destinatario, topico, funcao, corpo;
};

class BrokerFalso : public IBrokerManager {
 public:
  void IniciarGerenciamentoComunicacao(const TConfigServidoresStomp& config, common::TQuorvelLogger&,
                                       common::TQuorvelLogger&) override {
    std::lock_guard lock(mutex);
    ++inicios;
    ultima_config = config;
    iniciado = inicia_com_sucesso;
  }
  bool GerenciamentoIniciado() const override { return iniciado; }
  void TerminarGerenciamentoComunicacao() override { iniciado = false; }
  bool EscritorExiste() const override { return escritor; }
  void EnviarMensagemServidores(const std::string& d, const std::string& t, const std::string& f,
                                const std::string& c) override {
    std::lock_guard lock(mutex);
    envios.push_back({d, t, f, c});
  }
  std::optional<EstatisticasLeitor> Leitor() const override { return leitor; }

  std::vector<Envio> Envios() {
    std::lock_guard lock(mutex);
    return envios;
  }
  int Inicios() {
    std::lock_guard lock(mutex);
    return inicios;
  }

  std::mutex mutex;
  std::vector<Envio> envios;
  int inicios = 0;
  TConfigServidoresStomp ultima_config;
  std::atomic<bool> iniciado{false};
  std::atomic<bool> escritor{true};
  bool inicia_com_sucesso = true;
  std::optional<EstatisticasLeitor> leitor;
};

// Polls in real time until `condicao` holds (at most 5 s).
inline bool Aguardar(const std::function<bool()>& condicao) {
  return testing::WaitUntil(condicao, std::chrono::seconds(5), std::chrono::milliseconds(2));
}

// Every line of the files under `pasta` whose name starts with `prefixo`.
std::string LerLogs(const std::filesystem::path& pasta, const std::string& prefixo);

}  // namespace quorvel::devicedb::testes
