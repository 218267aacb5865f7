#include "common/log/quorvel_logger.h"

#include <cxxabi.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <system_error>
#include <typeinfo>

#include "common/log/build_version.h"
#include "platform/clock/date_time.h"
#include "platform/process/program_path.h"

namespace quorvel::common {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxIndent = 300;
constexpr uint32_t kIndentStep = 2;
constexpr int kLinesPerOpen = 100;
constexpr std::string_view kDivisor = "----------------------------------------";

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

bool IsMainThread() {
  const std::thread::id main = g_main_thread.load();
  return main != std::thread::id() && main == std::this_thread::get_id();
}

std::string Trim(std::string_view text) {
  const auto is_blank = [](unsigned char c) { return c <= ' '; };
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return std::string(text);
}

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
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  const std::string full = status == 0 && demangled ? demangled.get() : mangled;
  std::size_t start = 0;
  int depth = 0;
  for (std::size_t i = 0; i < full.size(); ++i) {
    if (full[i] == '<') ++depth;
    if (full[i] == '>') --depth;
    if (depth == 0 && full.compare(i, 2, "::") == 0) start = i + 2;
  }
  return full.substr(start);
}

std::size_t Utf8Length(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(
      text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

bool HasParentStep(std::string_view path) {
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    if (path.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

std::string SixDigitDate(const platform::DateParts& p) {
  return fmt::format("{:02}{:02}{:02}", p.year % 100, p.month, p.day);
}

int64_t DayNumber(int year, int month, int day) {
  return static_cast<int64_t>(platform::TDateTime::FromParts({year, month, day}).Value());
}

}  // namespace

TQuorvelLogger::TQuorvelLogger(platform::Clock& clock) : clock_(clock) {}

TQuorvelLogger::~TQuorvelLogger() {
  destruindo_ = true;
  std::lock_guard lock(mutex_);
  FecharArquivo();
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

bool TQuorvelLogger::Passa(TLogLevel level) const {
  switch (log_level_.load()) {
    case TLogLevel::stError:
      return level == TLogLevel::stError;
    case TLogLevel::stWarning:
      return level != TLogLevel::stDebug;
    case TLogLevel::stDebug:
      return true;
  }
  return true;
}

void TQuorvelLogger::Adicionar(std::string_view texto, bool mostrar_tela,
                               std::string_view texto_arquivo, TLogLevel level) {
  std::lock_guard lock(mutex_);
  try {
    VerificarPrimeiraAdicao();
    if (!escrevendo_banner_ && !avisos_pendentes_.empty()) {
      std::vector<std::string> avisos;
      avisos.swap(avisos_pendentes_);
      for (const std::string& aviso : avisos) Adicionar(aviso, false, {}, TLogLevel::stError);
    }
    if (!Passa(level)) return;
    const platform::DateParts now = platform::LocalParts(clock_.Now());
    if (linhas_ % kLinesPerOpen == 0) FecharArquivo();
    VerificarArquivoAberto(now);

    const std::string_view corpo = texto_arquivo.empty() ? texto : texto_arquivo;
    std::string linha;
    linha.reserve(32 + endentador_ + corpo.size());
    if (mostrar_data_hora_) {
      linha += fmt::format("{:02}/{:02}/{:02} {:02}:{:02}:{:02}.{:03} : ", now.day, now.month,
                           now.year % 100, now.hour, now.minute, now.second, now.millisecond);
    }
    linha += EndentadorAtual();
    linha += corpo;
    linha += "\r\n";
    if (::write(handle_arquivo_, linha.data(), linha.size()) < 0) {
      // The line is lost, as any line written while the day's file cannot be opened.
    }
    ++linhas_;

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
  primeira_adicao_ = false;
  const std::string texto =
      " Início do log (" + LerInformacaoVersao(platform::ProgramFile().string()) + ") ";
  const int length = static_cast<int>(Utf8Length(texto));
  const int dashes = (40 - length + 1) / 2;
  const std::string lado(dashes > 0 ? static_cast<std::size_t>(dashes) : 0, '-');
  escrevendo_banner_ = true;
  AdicionarDivisor(false);
  Adicionar(lado + texto + lado, false, {}, TLogLevel::stError);
  AdicionarDivisor(false);
  escrevendo_banner_ = false;
}

void TQuorvelLogger::AdicionarErroCritico(const std::exception* e, std::string_view onde,
                                          bool mostrar_tela) {
  std::string tela = "ERRO CRÍTICO!";
  if (!Trim(onde).empty()) tela += fmt::format(" [{}]", onde);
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
  if (registrado) Adicionar("-> " + std::string(nome), mostrar_tela, {}, level);
  std::lock_guard lock(mutex_);
  t_procs.push_back({std::string(nome), registrado});
  if (registrado) endentador_ += kIndentStep;
}

void TQuorvelLogger::TerminoProcedimento(bool mostrar_tela, TLogLevel level) {
  if (destruindo_) return;
  ProcEntry entry{{}, true};
  {
    std::lock_guard lock(mutex_);
    if (!t_procs.empty()) {
      entry = std::move(t_procs.back());
      t_procs.pop_back();
      // A thread may close on this logger a procedure it opened on another one.
      if (entry.registrado) endentador_ = endentador_ >= kIndentStep ? endentador_ - kIndentStep : 0;
    }
  }
  if (entry.registrado) Adicionar("<- " + entry.nome, mostrar_tela, {}, level);
}

std::string_view TQuorvelLogger::EndentadorAtual() const {
  return std::string_view(IndentPattern()).substr(0, std::min<std::size_t>(endentador_, kMaxIndent));
}

std::string TQuorvelLogger::CalcularNomeArquivo(const platform::DateParts& hoje) const {
  return caminho_ + prefixo_ + SixDigitDate(hoje) + ".log";
}

void TQuorvelLogger::FecharArquivo() {
  if (!arquivo_aberto_) return;
  if (handle_arquivo_ >= 0) ::close(handle_arquivo_);
  handle_arquivo_ = -1;
  nome_arquivo_.clear();
  arquivo_aberto_ = false;
}

void TQuorvelLogger::VerificarArquivoAberto(const platform::DateParts& hoje) {
  const std::string nome = CalcularNomeArquivo(hoje);
  if (nome == nome_arquivo_) return;
  FecharArquivo();
  VerificarMaximoDias(hoje);
  linhas_ = 0;
  handle_arquivo_ = ::open(nome.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  nome_arquivo_ = nome;
  arquivo_aberto_ = true;
}

void TQuorvelLogger::VerificarMaximoDias(const platform::DateParts& hoje) {
  const fs::path pasta = caminho_.empty() ? fs::path(".") : fs::path(caminho_);
  const int64_t hoje_dia = DayNumber(hoje.year, hoje.month, hoje.day);
  const std::size_t tamanho = prefixo_.size() + 6 + 4;
  std::error_code ec;
  for (fs::directory_iterator it(pasta, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string nome = it->path().filename().string();
    if (nome.size() != tamanho || nome.compare(0, prefixo_.size(), prefixo_) != 0 ||
        nome.compare(nome.size() - 4, 4, ".log") != 0)
      continue;
    const std::string digitos = nome.substr(prefixo_.size(), 6);
    if (!std::all_of(digitos.begin(), digitos.end(), [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    platform::TDateTime data;
    const int ano = 2000 + std::stoi(digitos.substr(0, 2));
    const int mes = std::stoi(digitos.substr(2, 2));
    const int dia = std::stoi(digitos.substr(4, 2));
    if (!platform::TDateTime::TryFromParts({ano, mes, dia}, data)) continue;
    if (hoje_dia - DayNumber(ano, mes, dia) > maximo_dias_.load()) {
      std::error_code ignored;
      fs::remove(it->path(), ignored);
    }
  }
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
    return;
  }
  prefixo_ = value;
}

std::string TQuorvelLogger::Diretorio() const {
  std::lock_guard lock(mutex_);
  return diretorio_;
}

void TQuorvelLogger::SetDiretorio(std::string_view value) {
  if (value.empty()) return;
  std::string pasta(value);
  std::replace(pasta.begin(), pasta.end(), '\\', '/');
  std::lock_guard lock(mutex_);
  if (pasta.front() == '/' || HasParentStep(pasta) || pasta.find('\0') != std::string::npos) {
    avisos_pendentes_.push_back(
        fmt::format("Diretorio de log recusado (sairia da pasta do programa): \"{}\"", value));
    return;
  }
  if (pasta.back() != '/') pasta += '/';
  diretorio_ = pasta;
  caminho_ = platform::ProgramFolder().string() + "/" + pasta;
  std::error_code ignored;
  fs::create_directories(caminho_, ignored);
}

std::string TQuorvelLogger::Caminho() const {
  std::lock_guard lock(mutex_);
  return caminho_;
}

uint32_t TQuorvelLogger::Endentador() const {
  std::lock_guard lock(mutex_);
  return endentador_;
}

std::string TQuorvelLogger::LerInformacaoVersao(const std::string& arquivo) {
  if (arquivo.empty()) return {};
  const fs::path programa = platform::ProgramFile();
  std::error_code ec;
  const bool mesmo = fs::path(arquivo) == programa || fs::equivalent(arquivo, programa, ec);
  return mesmo ? BuildVersionText() : std::string();
}

}  // namespace quorvel::common
