#pragma once
// The base of the task that handles one received broker message: it carries the envelope, runs
// the program's dispatch operation inside a fixed frame of log lines and exception handling, and
// marks itself finished for the reader's reaper. Programs derive their dispatcher from it and
// override ProcessarRespostaComando; derived classes take the same constructor argument.
#include <fmt/format.h>
#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/clock/clock.h"
#include "platform/clock/date_time.h"

namespace quorvel::contracts {
class ComplexBase;
using TROComplexType = ComplexBase;  // base of every contract record
}

namespace quorvel::common {

class TQuorvelLogger;
class IAguardaResposta;

using FuncaoAssociar = std::function<void(const std::string& GUID, IAguardaResposta* Objeto)>;
using FuncaoDesassociar = std::function<void(const std::string& GUID)>;
using FuncaoInformar =
    std::function<void(const std::string& GUID, contracts::TROComplexType* Resposta)>;

// What the reader hands to every task it creates.
struct TDadosSolicitacao {
  std::string Sender;
  std::string Identificador;
  std::string TopicoOrigem;
  std::string Funcao;
  std::string Mensagem;
  std::shared_ptr<TQuorvelLogger> Log;
  FuncaoAssociar Associar;
  FuncaoDesassociar Desassociar;
  FuncaoInformar Informar;
  // What the three operations above point at, kept by the task for as long as it lives; the
  // operations are valid only while the task is.
  std::shared_ptr<const void> Vinculo;
  platform::Clock* Clock = &platform::RealClock();
};

class TProcessarSolicitacoes {
 public:
  explicit TProcessarSolicitacoes(TDadosSolicitacao dados);
  virtual ~TProcessarSolicitacoes() = default;
  TProcessarSolicitacoes(const TProcessarSolicitacoes&) = delete;
  TProcessarSolicitacoes& operator=(const TProcessarSolicitacoes&) = delete;

  // Runs the task on the calling thread: Execute, then the end-of-task hook. Never throws.
  void Rodar();

  bool FuncaoAtual(std::string_view Nome) const;
  // The body's top-level JSON object; null when the body does not parse (an empty body
  // included); throws std::bad_cast-like invalid_argument when the root is not an object.
  std::unique_ptr<nlohmann::ordered_json> JSonToObject() const;
  void InformarLog(const std::string& Texto);
  // Asks the task to stop; handlers that run long test Interrompido.
  void Finalizar() { parar_.store(true); }
  std::string getUltimoLog() const;

  bool Finalizado() const { return fTerminado.load(); }
  bool Interrompido() const { return parar_.load(); }
  platform::TDateTime DataHoraCriacao() const { return fDataHoraCriacao; }
  platform::SteadyTime CriadoEm() const { return criado_em_; }
  const std::string& Identificador() const { return fIdentificador; }
  std::string Sender() const;
  std::string TopicoOrigem() const;
  std::string Funcao() const;
  std::string Mensagem() const;
  TQuorvelLogger& Log() const { return *fLog; }
  std::string ultimoStatus() const { return getUltimoLog(); }

 protected:
  virtual void Execute();
  virtual void ProcessarRespostaComando();
  virtual void AoTerminarThread();
  platform::Clock& clock() const { return clock_; }

  FuncaoAssociar fFuncaoAssociar;
  FuncaoDesassociar fFuncaoDesassociar;
  FuncaoInformar fFuncaoInformar;

 private:
  std::shared_ptr<const void> vinculo_;
  // The frame's own lines: written when the level lets them through, and kept as the last log
  // either way; their text is made only when it is written or read.
  enum class Passo : uint8_t { kTexto, kIn, kPos, kAntes, kDepois, kFinalizando, kFinalizado };
  void InformarPasso(Passo passo);
  std::string TextoPasso(Passo passo, bool terminate) const;
  void FormatarPasso(fmt::memory_buffer& out, Passo passo, bool terminate) const;

  platform::Clock& clock_;
  std::string fIdentificador;
  mutable std::mutex campos_mutex_;  // the envelope is cleared at the end while the reaper reads
  std::string fSender;
  std::string fTopicoOrigem;
  std::string fMensagem;
  std::string fFuncao;
  std::atomic<bool> fTerminado{false};
  std::string fUltimoLog;
  Passo ultimo_passo_ = Passo::kTexto;  // kTexto: fUltimoLog holds the text
  bool ultimo_terminate_ = false;
  platform::SystemTime ultimo_log_em_{};
  platform::TDateTime fDataHoraCriacao;
  platform::SteadyTime criado_em_;
  std::shared_ptr<TQuorvelLogger> fLog;
  std::atomic<bool> parar_{false};
};

// The "class" handed to the reader: makes a task of the program's dispatcher class.
using ClasseProcessarSolicitacoes =
    std::function<std::shared_ptr<TProcessarSolicitacoes>(TDadosSolicitacao)>;

template <class T>
ClasseProcessarSolicitacoes ClasseDe() {
  return [](TDadosSolicitacao dados) { return std::make_shared<T>(std::move(dados)); };
}

}  // namespace quorvel::common
