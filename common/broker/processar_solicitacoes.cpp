/*
 * Runs one received message as a task and keeps a status that can be read meanwhile. Rodar calls
 * Execute, which runs ProcessarRespostaComando and logs what it throws, and then AoTerminarThread,
 * which empties the message fields and marks the task finished. Along the way InformarPasso and
 * InformarLog record the latest step and its time, from which getUltimoLog builds text on demand.
 * The message fields and the status are shared between threads under campos_mutex_.
 */
#include "common/broker/processar_solicitacoes.h"

#include <fmt/format.h>

#include <cxxabi.h>

#include <cctype>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <typeinfo>

#include "common/log/local_time_cache.h"
#include "common/broker/formatted_log.h"
#include "common/broker/log_filter.h"
#include "common/broker/log_masking.h"
#include "common/log/quorvel_logger.h"
#include "contracts/json/json_text.h"

namespace quorvel::common {
namespace {

std::string NomeClasse(const TProcessarSolicitacoes& tarefa) {
  int status = 0;
  // The demangler allocates its result with malloc, hence the free below, which also accepts null.
  // If demangling fails the raw type name is used. "quorvel::common::TProcessarSolicitacoes"
  // yields "TProcessarSolicitacoes".
  char* nome = abi::__cxa_demangle(typeid(tarefa).name(), nullptr, nullptr, &status);
  std::string texto = status == 0 && nome ? nome : typeid(tarefa).name();
  std::free(nome);
  const size_t separador = texto.rfind("::");
  return separador == std::string::npos ? texto : texto.substr(separador + 2);
}

// Tasks are made one after another by the reader thread: the calendar work is shared per second.
platform::TDateTime CriadoAgora(platform::Clock& clock) {
  // One cache per thread, so its reuse between calls needs no lock.
  thread_local LocalPartsCache partes;
  return platform::TDateTime::FromParts(partes(clock.Now()));
}

}  // namespace

// Both creation times are read through clock_, so clock_ must be declared ahead of them in the
// class: members are initialised in declaration order. A null Clock selects the real one.
TProcessarSolicitacoes::TProcessarSolicitacoes(TDadosSolicitacao dados)
    : fFuncaoAssociar(std::move(dados.Associar)),
      fFuncaoDesassociar(std::move(dados.Desassociar)),
      fFuncaoInformar(std::move(dados.Informar)),
      vinculo_(std::move(dados.Vinculo)),
      clock_(dados.Clock ? *dados.Clock : platform::RealClock()),
      fIdentificador(std::move(dados.Identificador)),
      fSender(std::move(dados.Sender)),
      fTopicoOrigem(std::move(dados.TopicoOrigem)),
      fMensagem(std::move(dados.Mensagem)),
      fFuncao(std::move(dados.Funcao)),
      fDataHoraCriacao(CriadoAgora(clock_)),
      criado_em_(clock_.SteadyNow()),
      fLog(std::move(dados.Log)) {
  // The other methods use fLog without checking it, so a task without a logger is refused here.
  if (!fLog) throw std::invalid_argument("TProcessarSolicitacoes: no logger");
}

// This and the next three getters return copies, because AoTerminarThread may empty the fields
// while a caller still uses the result. After that they answer empty strings.
std::string TProcessarSolicitacoes::Sender() const {
  std::lock_guard lock(campos_mutex_);
  return fSender;
}
std::string TProcessarSolicitacoes::TopicoOrigem() const {
  std::lock_guard lock(campos_mutex_);
  return fTopicoOrigem;
}
std::string TProcessarSolicitacoes::Funcao() const {
  std::lock_guard lock(campos_mutex_);
  return fFuncao;
}
std::string TProcessarSolicitacoes::Mensagem() const {
  std::lock_guard lock(campos_mutex_);
  return fMensagem;
}

// Nothing thrown leaves this method, so a failing task cannot bring down the thread that runs it.
// The separate try blocks let the clean-up run even when Execute throws, and fTerminado is set
// even when the clean-up fails early.
void TProcessarSolicitacoes::Rodar() {
  try {
    Execute();
  } catch (...) {
  }
  try {
    AoTerminarThread();
  } catch (...) {
  }
  fTerminado = true;
}

// Letter case is ignored, so "Consultar" matches "CONSULTAR". The casts matter: tolower is
// undefined for negative char values, which accented bytes can be.
bool TProcessarSolicitacoes::FuncaoAtual(std::string_view Nome) const {
  // A dispatcher asks this once per function name it knows: compared in place, not copied.
  std::lock_guard lock(campos_mutex_);
  const std::string& funcao = fFuncao;
  if (funcao.size() != Nome.size()) return false;
  for (size_t i = 0; i < Nome.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(funcao[i])) !=
        std::tolower(static_cast<unsigned char>(Nome[i])))
      return false;
  return true;
}

// Null means the body could not be parsed; valid JSON that is not an object, such as [1], throws
// instead. Callers must handle both.
std::unique_ptr<nlohmann::ordered_json> TProcessarSolicitacoes::JSonToObject() const {
  std::unique_ptr<nlohmann::ordered_json> raiz;
  {
    // Parsed in place rather than from a copy of the body.
    std::lock_guard lock(campos_mutex_);
    raiz = std::make_unique<nlohmann::ordered_json>(contracts::ParseJsonText(fMensagem));
  }
  if (raiz->is_discarded()) return nullptr;
  if (!raiz->is_object()) throw std::invalid_argument("Invalid class typecast");
  return raiz;
}

// The status is updated at any log level; the level decides just whether a line is written.
// Logging and reading the clock come before the lock, to keep it short.
void TProcessarSolicitacoes::InformarLog(const std::string& Texto) {
  if (NivelPassa(fLog->LogLevel(), TLogLevel::stDebug)) fLog->Adicionar(Texto, true, TLogLevel::stDebug);
  const auto agora = clock_.Now();
  std::lock_guard lock(campos_mutex_);
  fUltimoLog = Texto;  // the time is put in front when the status is read
  ultimo_passo_ = Passo::kTexto;
  ultimo_log_em_ = agora;
}

// Appends to `out` without clearing it, and adds nothing for kTexto, whose text lives in
// fUltimoLog. It must not lock campos_mutex_, which getUltimoLog already holds when it gets here
// through TextoPasso.
void TProcessarSolicitacoes::FormatarPasso(fmt::memory_buffer& out, Passo passo,
                                           bool terminate) const {
  const char* t = terminate ? "True" : "False";
  auto to = std::back_inserter(out);
  switch (passo) {
    case Passo::kTexto:
      break;
    case Passo::kIn:
      fmt::format_to(to, "[{}] IN ProcessarRespostaComando [Terminate={}]", fIdentificador, t);
      break;
    case Passo::kPos:
      fmt::format_to(to, "[{}] POS TERMINATE ProcessarRespostaComando [Terminate={}]",
                     fIdentificador, t);
      break;
    case Passo::kAntes:
      fmt::format_to(to, "* * * * * AVISO[{}]: Antes Terminate", fIdentificador);
      break;
    case Passo::kDepois:
      fmt::format_to(to, "* * * * * AVISO[{}]: Pós Terminate", fIdentificador);
      break;
    case Passo::kFinalizando:
      fmt::format_to(to, "[{}] Finalizando Thread [Terminate={}]", fIdentificador, t);
      break;
    case Passo::kFinalizado:
      fmt::format_to(to, "[{}] Finalizado Thread [Terminate={}]", fIdentificador, t);
      break;
  }
}

std::string TProcessarSolicitacoes::TextoPasso(Passo passo, bool terminate) const {
  fmt::memory_buffer texto;
  FormatarPasso(texto, passo, terminate);
  return fmt::to_string(texto);
}

void TProcessarSolicitacoes::InformarPasso(Passo passo) {
  // Read once, so that the log line and the stored status show the same value.
  const bool terminate = Interrompido();
  // The same line as InformarLog of TextoPasso, made in the thread's buffer; the status keeps the
  // step, whose text is made only when the status is read.
  if (NivelPassa(fLog->LogLevel(), TLogLevel::stDebug)) {
    fmt::memory_buffer& linha = FormattedLogBuffer();
    linha.clear();
    FormatarPasso(linha, passo, terminate);
    SubmitFormattedLog(*fLog, true, TLogLevel::stDebug);
  }
  const auto agora = clock_.Now();
  std::lock_guard lock(campos_mutex_);
  ultimo_passo_ = passo;
  ultimo_terminate_ = terminate;
  ultimo_log_em_ = agora;
}

std::string TProcessarSolicitacoes::getUltimoLog() const {
  std::lock_guard lock(campos_mutex_);
  std::string ultimo;
  // Before anything is reported, UltimoLog[] stays empty. A text "lendo" reported at 9:05:03 local
  // time reads "09:05:03 - lendo".
  if (ultimo_passo_ != Passo::kTexto || !fUltimoLog.empty()) {
    const auto p = platform::LocalParts(ultimo_log_em_);
    ultimo = fmt::format("{:02d}:{:02d}:{:02d} - {}", p.hour, p.minute, p.second,
                         ultimo_passo_ == Passo::kTexto
                             ? fUltimoLog
                             : TextoPasso(ultimo_passo_, ultimo_terminate_));
  }
  return fmt::format("TopicoOrigem[{}] Funcao[{}] UltimoLog[{}] - Texto [{}]", fTopicoOrigem,
                     fFuncao, ultimo, MascararSegredos(fMensagem));
}

void TProcessarSolicitacoes::Execute() {
  InformarPasso(Passo::kIn);
  // The inner block reports kPos on failure as well as success, and before the error is logged;
  // the rethrow then passes the exception to the outer handlers. Their lines need the function,
  // sender and topic, so they must be built before AoTerminarThread empties those fields.
  try {
    try {
      ProcessarRespostaComando();
    } catch (...) {
      InformarPasso(Passo::kPos);
      throw;
    }
    InformarPasso(Passo::kPos);
  } catch (const std::exception& e) {
    fLog->AdicionarErroCritico(
        e,
        fmt::format("[{}] [{}.Execute]Processando Função[{}] Sender[{}] TopicoOrigem[{}]",
                    fIdentificador, NomeClasse(*this), Funcao(), Sender(), TopicoOrigem()),
        true);
  } catch (...) {
    fLog->AdicionarErroCritico(
        nullptr,
        fmt::format("[{}] [{}.Execute]Processando Função[{}] Sender[{}] TopicoOrigem[{}]",
                    fIdentificador, NomeClasse(*this), Funcao(), Sender(), TopicoOrigem()),
        true);
  }
  InformarPasso(Passo::kAntes);
  // Set after failures too, since both handlers above fall through to here.
  parar_.store(true);
  InformarPasso(Passo::kDepois);
}

// Reports a message whose function was not recognised. The fields are read directly because the
// lock is already held; calling Sender() or Funcao() here would lock again. At stError the line
// passes NivelPassa under each logger setting, and the body goes out masked.
void TProcessarSolicitacoes::ProcessarRespostaComando() {
  std::lock_guard lock(campos_mutex_);
  fLog->Adicionar(
      fmt::format("[{}] WARNING Função [{}] vinda de [{}] no Tópico [{}] não foi identificada! "
                  "Mensagem [{}]",
                  fIdentificador, fFuncao, fSender, fTopicoOrigem, MascararSegredos(fMensagem)),
      false, TLogLevel::stError);
}

void TProcessarSolicitacoes::AoTerminarThread() {
  InformarPasso(Passo::kFinalizando);
  try {
    // Emptied with their memory: the reaper keeps finished tasks for up to a second.
    std::lock_guard lock(campos_mutex_);
    // Assigning a new string gives the memory back, where clear() may keep the capacity of a large
    // body.
    fSender = std::string();
    fTopicoOrigem = std::string();
    fMensagem = std::string();
    fFuncao = std::string();
  } catch (const std::exception& e) {
    fLog->AdicionarErroCritico(e, fmt::format("[{}] AoTerminar", fIdentificador), true);
  }
  // The flag does not mean the object is free to destroy: the last step still uses the logger and
  // the status, and Rodar writes the flag once more.
  fTerminado = true;
  InformarPasso(Passo::kFinalizado);
}

}  // namespace quorvel::common
