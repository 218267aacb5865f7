/*
 * Turns log calls into whole lines, hands them to a LogWriter and, on the registered main thread
 * only, can copy them to a screen list. Every line goes through Adicionar, which first settles the
 * banner and any pending warnings, then tests the level, then submits stamp, indent and text. Open
 * procedures sit on a per-thread stack, while the indent belongs to the logger and is shared by
 * its threads. Changes of folder or prefix are checked and passed to the writer under mutex_; a
 * refused one leaves the old value in place and queues a warning for the next line.
 */
#include "common/log/quorvel_logger.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <system_error>
#include <typeinfo>

#include "common/log/build_version.h"
#include "common/log/local_time_cache.h"
#include "common/log/log_line.h"
#include "platform/clock/date_time.h"
#include "platform/process/program_path.h"

namespace quorvel::common {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxIndent = 300;
constexpr uint32_t kIndentStep = 2;
constexpr std::string_view kDivisor = "----------------------------------------";

// Built once, then shared: " |" repeated to exactly 300 characters, so that an indent is a view of
// its start and allocates nothing.
const std::string& IndentPattern() {
  static const std::string pattern = [] {
    std::string text;
    while (text.size() < kMaxIndent) text += " |";
    return text;
  }();
  return pattern;
}

struct ProcEntry {
  std::string nome;
  bool registrado = true;
};

// One stack per thread, shared by every logger the thread uses; it goes with its thread.
thread_local std::vector<ProcEntry> t_procs;

std::atomic<std::thread::id> g_main_thread{std::thread::id()};

// A default id means that no main thread is set, and then every thread gets false.
bool IsMainThread() {
  const std::thread::id main = g_main_thread.load();
  return main != std::thread::id() && main == std::this_thread::get_id();
}

std::string Trim(std::string_view text) {
  // Takes the byte as unsigned, so that UTF-8 bytes from 0x80 up don't count as blanks where char
  // is signed.
  const auto is_blank = [](unsigned char c) { return c <= ' '; };
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return std::string(text);
}

// Only the pair becomes one space: "a\r\nb" gives "a b", while a lone \r or \n stays.
std::string ReplaceCrLf(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      out += ' ';
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The dynamic class name of an exception without its namespaces ("EExternalException").
std::string ClassName(const std::exception& e) {
  const char* mangled = typeid(e).name();
  int status = 0;
  // The demangler allocates its result with malloc, hence free as the deleter. When it fails, the
  // mangled name is used.
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  const std::string full = status == 0 && demangled ? demangled.get() : mangled;
  std::size_t start = 0;
  int depth = 0;
  for (std::size_t i = 0; i < full.size(); ++i) {
    if (full[i] == '<') ++depth;
    if (full[i] == '>') --depth;
    // Counts "::" only outside template arguments, so "a::B<c::D>" gives "B<c::D>".
    if (depth == 0 && full.compare(i, 2, "::") == 0) start = i + 2;
  }
  return full.substr(start);
}

// Looks for ".." as a whole step between slashes: "a/../b" is true, "a..b" is false. Backslashes
// must already be turned into slashes.
bool HasParentStep(std::string_view path) {
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    if (path.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

TQuorvelLogger::TQuorvelLogger(platform::Clock& clock, LogWriter& writer)
    : clock_(clock), writer_(writer) {
  target_ = writer_.NewTarget(caminho_, prefixo_, clock_);
}

TQuorvelLogger::~TQuorvelLogger() {
  destruindo_ = true;
  // target_ must not be used after this. The Flush that follows waits for the lines already handed
  // over; the target refers to the clock, which therefore has to outlive this logger.
  writer_.Release(target_);
  writer_.Flush();
}

void TQuorvelLogger::SetMainThread(std::thread::id id) { g_main_thread = id; }

void TQuorvelLogger::ClearMainThread() { g_main_thread = std::thread::id(); }

std::vector<std::string> TQuorvelLogger::ListaProcs() {
  std::vector<std::string> names;
  for (const ProcEntry& entry : t_procs) names.push_back(entry.nome);
  return names;
}

void TQuorvelLogger::LimparListaProcs() { t_procs.clear(); }

std::string TQuorvelLogger::Format(fmt::string_view formato, fmt::format_args args) {
  try {
    return fmt::vformat(formato, args);
  } catch (const std::exception&) {
    return std::string(formato.data(), formato.size());
  }
}

void TQuorvelLogger::AdicionarFormatado(bool mostrar_tela, TLogLevel level,
                                        fmt::string_view formato, fmt::format_args args) {
  fmt::memory_buffer texto;
  try {
    fmt::vformat_to(fmt::appender(texto), formato, args);
  } catch (const std::exception&) {
    // Formatting may have appended part of the text before it threw; that part is dropped and the
    // raw format string is logged instead.
    texto.clear();
    texto.append(formato.begin(), formato.end());
  }
  Adicionar(std::string_view(texto.data(), texto.size()), mostrar_tela, {}, level);
}

void TQuorvelLogger::AdicionarProcedimento(std::string_view seta, std::string_view nome,
                                           bool mostrar_tela, TLogLevel level) {
  // Saves joining the text when the level is filtered out. While pronto_ is false it goes on
  // regardless, so that Adicionar can still write the banner and the pending warnings.
  if (pronto_.load(std::memory_order_acquire) && !Passa(level)) return;
  fmt::memory_buffer texto;
  texto.append(seta.begin(), seta.end());
  texto.append(nome.begin(), nome.end());
  Adicionar(std::string_view(texto.data(), texto.size()), mostrar_tela, {}, level);
}

bool TQuorvelLogger::Passa(TLogLevel level) const { return LevelPasses(log_level_.load(), level); }

void TQuorvelLogger::Adicionar(std::string_view texto, bool mostrar_tela,
                               std::string_view texto_arquivo, TLogLevel level) {
  try {
    if (!pronto_.load(std::memory_order_acquire)) {
      // The banner's own lines come back through here on the same thread, so mutex_ has to be
      // recursive. Other threads wait here until the banner is written.
      std::lock_guard lock(mutex_);
      VerificarPrimeiraAdicao();
      if (!escrevendo_banner_) {
        std::vector<std::string> avisos;
        avisos.swap(avisos_pendentes_);
        // Set before the warnings are written, so that those nested calls skip this block.
        pronto_ = true;
        for (const std::string& aviso : avisos) Adicionar(aviso, false, {}, TLogLevel::stError);
      }
    }
    if (!Passa(level)) return;
    // One reading gives both the stamp and the day of the file, so a line near midnight lands in
    // the file its stamp names.
    const platform::DateParts now = LocalPartsOf(clock_.Now());

    const std::string_view corpo = texto_arquivo.empty() ? texto : texto_arquivo;
    // The pieces are joined straight into the writer's buffer.
    char stamp[kLineStampSize];
    const std::string_view stamp_text =
        mostrar_data_hora_ ? FormatLineStamp(stamp, now) : std::string_view();
    writer_.Submit(target_, now, {stamp_text, EndentadorAtual(), corpo, std::string_view("\r\n")});

    ScreenLines* tela = strings_tela_.load();
    if (mostrar_tela && tela != nullptr && !destruindo_ && IsMainThread()) {
      std::string linha_tela;
      if (mostrar_data_hora_)
        linha_tela = fmt::format("{:02}:{:02}:{:02} : ", now.hour, now.minute, now.second);
      linha_tela += texto;
      tela->Add(linha_tela, static_cast<std::size_t>(std::max(0, maximo_linhas_tela_.load())));
    }
  } catch (...) {
    // Logging never fails its caller.
  }
}

void TQuorvelLogger::VerificarPrimeiraAdicao() {
  if (!primeira_adicao_) return;
  // Cleared before the banner is written; otherwise the nested Adicionar calls would start it
  // again without end.
  primeira_adicao_ = false;
  const std::string banner = BannerLine();
  escrevendo_banner_ = true;
  AdicionarDivisor(false);
  Adicionar(banner, false, {}, TLogLevel::stError);
  AdicionarDivisor(false);
  escrevendo_banner_ = false;
}

void TQuorvelLogger::AdicionarErroCritico(const std::exception* e, std::string_view onde,
                                          bool mostrar_tela) {
  std::string tela = "ERRO CRÍTICO!";
  if (!Trim(onde).empty()) tela += fmt::format(" [{}]", onde);
  // For onde "Grava" and a runtime_error "x\r\ny" the file gets "Erro em (Grava) = (runtime_error)
  // : x y", while the screen gets only "ERRO CRÍTICO! [Grava]".
  std::string arquivo = "Erro em (" + std::string(onde) + ")";
  if (e != nullptr)
    arquivo += " = (" + ClassName(*e) + ") : " + ReplaceCrLf(e->what());
  else
    arquivo += " = (nil)";
  Adicionar(tela, mostrar_tela, arquivo, TLogLevel::stError);
}

void TQuorvelLogger::AdicionarDivisor(bool mostrar_tela) {
  Adicionar(kDivisor, mostrar_tela, {}, TLogLevel::stError);
}

void TQuorvelLogger::InicioProcedimento(std::string_view nome, bool mostrar_tela, bool registrado,
                                        TLogLevel level) {
  if (destruindo_) return;
  // Written before the indent grows, as the end line is written after it shrinks, so both arrows
  // stand in the same column with the inner lines one " |" further in.
  if (registrado) AdicionarProcedimento("-> ", nome, mostrar_tela, level);
  std::lock_guard lock(mutex_);
  t_procs.push_back({std::string(nome), registrado});
  if (registrado) endentador_ += kIndentStep;
}

void TQuorvelLogger::TerminoProcedimento(bool mostrar_tela, TLogLevel level) {
  if (destruindo_) return;
  // Stands when the thread's stack is empty: "<- " is then written without a name and the indent
  // stays as it is.
  ProcEntry entry{{}, true};
  {
    std::lock_guard lock(mutex_);
    if (!t_procs.empty()) {
      // The flag stored at the start decides here, so an unregistered procedure neither writes a
      // line nor changes the indent at either end.
      entry = std::move(t_procs.back());
      t_procs.pop_back();
      // A thread may close on this logger a procedure it opened on another one.
      if (entry.registrado) {
        const uint32_t atual = endentador_.load();
        endentador_ = atual >= kIndentStep ? atual - kIndentStep : 0;
      }
    }
  }
  if (entry.registrado) AdicionarProcedimento("<- ", entry.nome, mostrar_tela, level);
}

// An endentador_ of 4 gives " | |". Past 300 the counter goes on but the text stays at 300
// characters.
std::string_view TQuorvelLogger::EndentadorAtual() const {
  return std::string_view(IndentPattern())
      .substr(0, std::min<std::size_t>(endentador_.load(), kMaxIndent));
}

std::string TQuorvelLogger::Prefixo() const {
  std::lock_guard lock(mutex_);
  return prefixo_;
}

void TQuorvelLogger::SetPrefixo(std::string_view value) {
  std::lock_guard lock(mutex_);
  if (value.find('/') != std::string_view::npos || value.find('\\') != std::string_view::npos ||
      value.find("..") != std::string_view::npos || value.find('\0') != std::string_view::npos) {
    avisos_pendentes_.push_back(
        fmt::format("Prefixo de log recusado (sairia da pasta de log): \"{}\"", value));
    // Sends the next Adicionar through its locked block, which writes the warning. The banner
    // isn't repeated, as primeira_adicao_ stays false.
    pronto_ = false;
    return;
  }
  prefixo_ = value;
  writer_.SetPlace(target_, caminho_, prefixo_);
}

std::string TQuorvelLogger::Diretorio() const {
  std::lock_guard lock(mutex_);
  return diretorio_;
}

void TQuorvelLogger::SetDiretorio(std::string_view value) {
  if (value.empty()) return;
  std::string pasta(value);
  // Comes before the checks, since HasParentStep splits at '/' only and would miss "..\x".
  std::replace(pasta.begin(), pasta.end(), '\\', '/');
  std::lock_guard lock(mutex_);
  if (pasta.front() == '/' || HasParentStep(pasta) || pasta.find('\0') != std::string::npos) {
    avisos_pendentes_.push_back(
        fmt::format("Diretorio de log recusado (sairia da pasta do programa): \"{}\"", value));
    pronto_ = false;
    return;
  }
  // The writer puts the prefix straight after the folder, so the folder has to end in a slash:
  // "logs" becomes "logs/".
  if (pasta.back() != '/') pasta += '/';
  diretorio_ = pasta;
  caminho_ = platform::ProgramFolder().string() + "/" + pasta;
  std::error_code ignored;
  // A failure here is ignored and the new place is still passed on.
  fs::create_directories(caminho_, ignored);
  writer_.SetPlace(target_, caminho_, prefixo_);
}

std::string TQuorvelLogger::Caminho() const {
  std::lock_guard lock(mutex_);
  return caminho_;
}

uint32_t TQuorvelLogger::Endentador() const { return endentador_.load(); }

std::string TQuorvelLogger::LerInformacaoVersao(const std::string& arquivo) {
  if (arquivo.empty()) return {};
  const fs::path programa = platform::ProgramFile();
  std::error_code ec;
  // Only the running program's own file has a version to give; any other yields an empty string.
  // The error_code form keeps a missing file from throwing.
  const bool mesmo = fs::path(arquivo) == programa || fs::equivalent(arquivo, programa, ec);
  return mesmo ? BuildVersionText() : std::string();
}

}  // namespace quorvel::common
