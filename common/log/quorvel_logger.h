#pragma once
// The log of every program: one file a day per logger under the program's folder, a level
// filter, indentation by the procedures marked as entered, clean-up of its own old files, a
// version banner once per run and an optional echo to the screen list. Lines are formatted on the
// caller's thread and written by a LogWriter (the process-wide one unless another is given).
#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/log/log_level.h"
#include "common/log/log_writer.h"
#include "common/log/screen_lines.h"
#include "platform/clock/clock.h"
#include "platform/clock/date_time.h"

namespace quorvel::common {

class TQuorvelLogger {
 public:
  explicit TQuorvelLogger(platform::Clock& clock = platform::RealClock(),
                          LogWriter& writer = LogWriter::Shared());
  // Closes the file once every line of this logger is written.
  ~TQuorvelLogger();
  TQuorvelLogger(const TQuorvelLogger&) = delete;
  TQuorvelLogger& operator=(const TQuorvelLogger&) = delete;

  // The thread whose lines reach the screen list; none until a program sets it.
  static void SetMainThread(std::thread::id id);
  static void ClearMainThread();
  // The open procedures of the calling thread, innermost last.
  static std::vector<std::string> ListaProcs();
  // Empties the calling thread's stack: a pooled thread starting a new task calls it so that
  // procedures a previous task left open do not carry over.
  static void LimparListaProcs();

  void Adicionar(std::string_view texto, bool mostrar_tela = false,
                 std::string_view texto_arquivo = {}, TLogLevel level = TLogLevel::stDebug);
  void Adicionar(std::string_view texto, bool mostrar_tela, TLogLevel level) {
    Adicionar(texto, mostrar_tela, {}, level);
  }

  template <typename... Args>
  void AdicionarFmt(bool mostrar_tela, TLogLevel level, fmt::format_string<Args...> formato,
                    Args&&... args) {
    // A line the level filter drops is not formatted.
    if (pronto_.load(std::memory_order_acquire) && !Passa(level)) return;
    AdicionarFormatado(mostrar_tela, level, formato, fmt::make_format_args(args...));
  }

  // Logs a caught exception at stError; `e` may be null.
  void AdicionarErroCritico(const std::exception* e, std::string_view onde, bool mostrar_tela);
  void AdicionarErroCritico(const std::exception& e, std::string_view onde, bool mostrar_tela) {
    AdicionarErroCritico(&e, onde, mostrar_tela);
  }
  void AdicionarDivisor(bool mostrar_tela);

  void InicioProcedimento(std::string_view nome, bool mostrar_tela = false,
                          bool registrado = true, TLogLevel level = TLogLevel::stDebug);
  template <typename... Args>
  void InicioProcedimentoFmt(bool mostrar_tela, TLogLevel level,
                             fmt::format_string<Args...> formato, Args&&... args) {
    InicioProcedimento(Format(formato, fmt::make_format_args(args...)), mostrar_tela, true, level);
  }
  void TerminoProcedimento(bool mostrar_tela = false, TLogLevel level = TLogLevel::stDebug);

  // Returns once every line logged so far (by any logger of the same writer) is in its file.
  void Flush() { writer_.Flush(); }

  // "a.b.c.d" for the running program file, empty for a file without version information.
  static std::string LerInformacaoVersao(const std::string& arquivo);

  int MaximoLinhasTela() const { return maximo_linhas_tela_.load(); }
  void SetMaximoLinhasTela(int value) { maximo_linhas_tela_ = value; }
  TLogLevel LogLevel() const { return log_level_.load(); }
  void SetLogLevel(TLogLevel value) { log_level_ = value; }
  std::string Prefixo() const;
  void SetPrefixo(std::string_view value);
  std::string Diretorio() const;
  void SetDiretorio(std::string_view value);
  bool MultiThread() const { return multi_thread_.load(); }
  void SetMultiThread(bool value) { multi_thread_ = value; }
  int MaximoDias() const { return target_->maximo_dias.load(); }
  void SetMaximoDias(int value) { target_->maximo_dias = value; }
  bool MostrarDataHora() const { return mostrar_data_hora_.load(); }
  void SetMostrarDataHora(bool value) {
    mostrar_data_hora_ = value;
    target_->mostrar_data_hora = value;
  }
  ScreenLines* StringsTela() const { return strings_tela_.load(); }
  void SetStringsTela(ScreenLines* value) { strings_tela_ = value; }
  std::string Caminho() const;
  uint32_t Endentador() const;

 private:
  static std::string Format(fmt::string_view formato, fmt::format_args args);
  // Adicionar of "<seta><nome>", joined on the stack.
  void AdicionarProcedimento(std::string_view seta, std::string_view nome, bool mostrar_tela,
                             TLogLevel level);
  // Adicionar of the formatted text, formatted on the stack.
  void AdicionarFormatado(bool mostrar_tela, TLogLevel level, fmt::string_view formato,
                          fmt::format_args args);
  void VerificarPrimeiraAdicao();
  std::string_view EndentadorAtual() const;
  bool Passa(TLogLevel level) const;

  platform::Clock& clock_;
  LogWriter& writer_;
  LogTarget* target_ = nullptr;  // owned by the writer once released
  // Guards the settings, the banner, the warnings and the procedure stack with the indentation,
  // whatever MultiThread says. Re-entrant because the banner logs through Adicionar. Lines need
  // it only until the banner and warnings are out.
  mutable std::recursive_mutex mutex_;
  std::atomic<bool> pronto_{false};  // banner written and no warning waiting

  std::atomic<ScreenLines*> strings_tela_{nullptr};
  std::string caminho_;
  std::string diretorio_ = "Logs";
  std::string prefixo_ = "log_";
  std::atomic<TLogLevel> log_level_{TLogLevel::stDebug};
  std::atomic<int> maximo_linhas_tela_{1000};
  std::atomic<bool> multi_thread_{false};
  std::atomic<uint32_t> endentador_{0};
  std::atomic<bool> mostrar_data_hora_{true};

  bool primeira_adicao_ = true;
  bool escrevendo_banner_ = false;
  std::atomic<bool> destruindo_{false};
  std::vector<std::string> avisos_pendentes_;
};

}  // namespace quorvel::common
