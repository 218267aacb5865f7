/*
 * Carries out one watchdog tick: settings to watch list, watch list to survey, survey to restarts.
 * The entries go into watched_, which outlives the tick so that a survey can compare memory with
 * the one before. VerificarMemoria fills restart_list_ and ReiniciarServicos works through it, so
 * they must run in that order; the list is emptied at the end of the tick.
 */
#include "watchdog/wennick.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <stdexcept>

#include "watchdog/survey/cpu_usage.h"
#include "watchdog/survey/value_text.h"

namespace quorvel::watchdog {
namespace {

using std::chrono::duration_cast;
using Key = common::SettingKey;
using common::OutOfRange;

constexpr std::string_view kConfig = "Config";
constexpr std::string_view kServidores = "Servidores";
constexpr int kDefaultLimit = 1000;
// A limit must be above this to be acted on.
constexpr int kLowestLimit = 100;
constexpr auto kCpuSampling = platform::Milliseconds(500);
constexpr auto kForgetAfter = std::chrono::minutes(3);
// Compared in whole seconds, so a tick just under 5 s early still counts as due.
constexpr auto kDueTolerance = std::chrono::seconds(4);

// Cuts toward zero and drops the sign: 2 min 59 s gives 2, and a clock set back by 5 minutes gives
// 5, as if that time had passed.
long long WholeMinutes(platform::SystemTime::duration d) {
  return std::llabs(duration_cast<std::chrono::minutes>(d).count());
}

long long WholeSeconds(platform::SystemTime::duration d) {
  return std::llabs(duration_cast<std::chrono::seconds>(d).count());
}

}  // namespace

common::SettingsTable<WennickSettings> WennickSettingsRows() {
  using common::Row;
  // A missing interval reads as -1 and negative values pass unbounded, because the tick takes them
  // as the sign to write the defaults. Above 120 it is clamped: 500 is used as 120. Total is cut
  // later, where the cut can be logged.
  return {
      Row(Key::Integer(std::string(kConfig), "TempoVerificacao", -1)
              .Bounds(LLONG_MIN, 120, OutOfRange::kClamp),
          &WennickSettings::TempoVerificacao),
      // Bounded so that a stray value cannot make every line huge.
      Row(Key::Integer(std::string(kConfig), "Espaco", 30).Bounds(0, 255, OutOfRange::kClamp),
          &WennickSettings::Espaco),
      Row(Key::Integer(std::string(kServidores), "Total", 0), &WennickSettings::Total),
  };
}

// Keeps references to the clock, processes, services and log, which must outlive it.
TQuorvelWennick::TQuorvelWennick(WennickParts parts)
    : clock_(parts.clock),
      processes_(parts.processes),
      services_(parts.services),
      log_(parts.log),
      settings_file_(std::move(parts.settings_file)),
      table_(std::move(parts.table)) {}

void TQuorvelWennick::tmrVerificadorTimer() {
  // Opened anew at each tick, so edited settings take effect while the program runs.
  platform::IniFile ini(settings_file_);
  WennickSettings settings;
  // Read through a const view, so a clamped value is used but not written back.
  common::ReadSettings(static_cast<const platform::IniFile&>(ini), WennickSettingsRows(), settings);
  name_width_ = settings.Espaco;
  int total = settings.Total;
  // A negative Total needs no check: the loop in ReadEntries then reads nothing.
  if (total > kMaxEntryIndex) {
    log_.Adicionar(fmt::format("[Servidores] Total = {}: only entries 0 to {} are read", total,
                               kMaxEntryIndex),
                   true, common::TLogLevel::stError);
    total = kMaxEntryIndex;
  }
  const platform::SystemTime now = clock_.Now();
  ReadEntries(ini, total, now);

  // Comes after ReadEntries, which has just stamped the listed programs with `now`; done before
  // it, a long gap between ticks would throw away their previous figures.
  std::erase_if(watched_, [&](const auto& entry) {
    return WholeMinutes(now - entry.second.last_seen) >= kForgetAfter.count();
  });

  int interval_minutes = settings.TempoVerificacao;
  // Must precede SurveyDue, where a negative interval would make every tick due.
  if (interval_minutes < 0) {
    ini.WriteInteger(kConfig, "TempoVerificacao", 1);
    ini.WriteInteger(kServidores, "Total", settings.Total);
    // Entries already listed keep their place: they were just read, each beside its own
    // MaxThr_ key.
    if (watched_.empty()) ini.WriteString(kServidores, "Servidor_0", "");
    interval_minutes = 1;
  }

  if (SurveyDue(interval_minutes, now)) {
    VerificarMemoria();
    // Taken after the survey, so the interval leaves out its duration. If the survey throws, the
    // old time stays and the next tick tries again.
    last_survey_ = clock_.Now();
    ReiniciarServicos();
  }
  restart_list_.clear();
}

void TQuorvelWennick::ReadEntries(platform::IniFile& ini, int total, platform::SystemTime now) {
  // The bound is an index, so a Total of 0 still reads Servidor_0.
  for (int i = 0; i <= total; ++i) {
    const std::string name = ini.ReadString(kServidores, fmt::format("Servidor_{}", i), "");
    if (name.empty()) continue;
    // Written back only for a program the watchdog can restart.
    const bool known = !table_.ServicoDoExecutavel(name).empty();
    Key key = Key::Integer(std::string(kServidores), fmt::format("MaxThr_{}", i), kDefaultLimit)
                  .Bounds(kLowestLimit, 1200, OutOfRange::kDefault)
                  .Written(known ? common::WriteBack::kWhenMissingOrOutOfRange
                                 : common::WriteBack::kNever);
    const int limit =
        std::get<int>(common::ReadSetting(ini, key, {}, known ? &ini : nullptr).value);
    // An existing record keeps its previous memory figures. Entries that differ only in letter
    // case share one record, and the later one sets limit and name.
    TMemAnterior& record = watched_[LowerCase(name)];
    record.limit = limit;
    record.last_seen = now;
    record.name = name;
  }
}

bool TQuorvelWennick::SurveyDue(int interval_minutes, platform::SystemTime now) const {
  if (!last_survey_) return true;
  if (WholeMinutes(now - *last_survey_) >= interval_minutes) return true;
  // Reached while whole minutes are still missing. With an interval of 1, 56 s after the survey
  // leave 4 s and it is due; 55 s leave 5 s and it is not.
  const platform::SystemTime due = *last_survey_ + std::chrono::minutes(interval_minutes);
  return WholeSeconds(due - now) <= kDueTolerance.count();
}

void TQuorvelWennick::VerificarMemoria() {
  log_.InicioProcedimento("Verificando Memória");
  const auto available = processes_.AvailableMemoryKb();
  log_.Adicionar(fmt::format("Memória livre: {} Kb",
                             ThousandsText(static_cast<double>(available.value_or(0)))),
                 true);

  struct SampledProcess {
    // Points into watched_, whose map nodes keep their address; nothing is erased during a survey.
    TMemAnterior* record;
    ProcessStatus status;
    std::optional<TContadorCpu> cpu;
  };
  std::vector<SampledProcess> sampled;
  for (const ProcessEntry& entry : processes_.Processes()) {
    if (entry.pid == 0) continue;
    const auto it = watched_.find(LowerCase(entry.program_file));
    if (it == watched_.end()) continue;
    // A process that ended meanwhile (or cannot be read) is logged with 0 KB and 0 threads.
    const auto read = processes_.Status(entry.pid);
    if (!read)
      log_.AdicionarErroCritico(
          std::runtime_error(fmt::format("the status of process {} ({}) cannot be read", entry.pid,
                                         entry.program_file)),
          "ContaThread", true);
    const ProcessStatus status = read.value_or(ProcessStatus{});
    // Starts the CPU measurement that UsoCpu finishes after the shared wait.
    sampled.push_back({&it->second, status, CriarContadorCpu(processes_, clock_, entry.pid)});
  }

  // One sampling window for every process instead of one after the other.
  bool sampling = false;
  for (const SampledProcess& p : sampled) sampling = sampling || p.cpu.has_value();
  if (sampling) clock_.SleepFor(kCpuSampling);

  for (SampledProcess& p : sampled) {
    const float cpu = p.cpu ? UsoCpu(*p.cpu, processes_, clock_) : 0.0f;
    TMemAnterior& record = *p.record;
    const auto current = static_cast<double>(p.status.data_kb);
    log_.Adicionar(
        fmt::format("Processo: {} -  CPU: {} - MemVirt. Atual: {} - MemVirt. Anterior: {} = "
                    "Variação MemVirt.: {} - [{:02}]",
                    CompletarNome(record.name, name_width_), FormatarValor(cpu, false, true),
                    FormatarValor(current, false, false),
                    FormatarValor(record.previous_pagefile_kb, false, false),
                    FormatarValor(current - record.previous_pagefile_kb, true, false),
                    p.status.threads),
        true);
    // Set once the line is logged, so the next process of the same program is compared with this
    // one.
    record.previous_pagefile_kb = current;
    record.previous_working_set_kb = static_cast<double>(p.status.resident_kb);
    // The name is listed once, however many of its processes are at the limit.
    if (record.limit > kLowestLimit && p.status.threads >= record.limit &&
        std::find(restart_list_.begin(), restart_list_.end(), record.name) == restart_list_.end())
      restart_list_.push_back(record.name);
  }
  log_.TerminoProcedimento();
}

void TQuorvelWennick::ReiniciarServicos() {
  for (const std::string& name : restart_list_) {
    // Inside the loop, so a failed restart is logged and the next program still gets its turn.
    try {
      const std::string unit = table_.ServicoDoExecutavel(name);
      if (unit.empty() || !services_.ServicoRodando(unit)) continue;
      // Logged before the request, so an attempt that is refused shows too.
      log_.Adicionar("* * * * Reinicando Serviço", true, common::TLogLevel::stError);
      if (!services_.Restart(unit))
        throw std::runtime_error(fmt::format("systemd did not accept the restart of {}", unit));
      log_.Adicionar(fmt::format("Restart of {} ({}) requested", unit, name), true,
                     common::TLogLevel::stError);
    } catch (const std::exception& e) {
      log_.AdicionarErroCritico(e, "Reiniciar Servico: " + name, true);
    }
  }
}

}  // namespace quorvel::watchdog
