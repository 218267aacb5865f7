#pragma once
// Test support: the worker base's (a worker that counts its passes, polling, log reading) and a
// broker manager that records its requests.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "devicedb/broker_manager.h"
#include "devicedb/workers/tests/worker_test_support.h"

namespace quorvel::devicedb::testes {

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

inline bool Aguardar(const std::function<bool()>& condicao) { return WaitFor(condicao); }

inline std::string LerLogs(const std::filesystem::path& pasta, const std::string& prefixo) {
  return ReadLogs(pasta, prefixo);
}

}  // namespace quorvel::devicedb::testes
