/*
 * Reads the work counts out of the workers' status lines and keeps the labels that show them. A
 * check fetches the lines, copies each into the label of the same name and recolours every label
 * from its text. The switch and the period decide how long the timer waits and whether a firing
 * checks at all. One mutex guards this state, and the getters return copies.
 */
#include "devicedb/console/thread_monitor.h"

#include <charconv>

namespace quorvel::devicedb {

namespace {

std::string Trim(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// The trimmed text as an integer, 0 when it is not one.
int NumberOrZero(const std::string& text) {
  const std::string trimmed = Trim(text);
  int value = 0;
  const auto [end, error] = std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), value);
  // The whole text must be a number: "12x" stops before the end and gives 0.
  if (error != std::errc() || end != trimmed.data() + trimmed.size()) return 0;
  return value;
}

// The text after the first `after` up to the first '[' that follows it.
std::string Between(const std::string& line, char after) {
  const auto start = line.find(after);
  if (start == std::string::npos) return "";
  const auto end = line.find('[', start + 1);
  if (end == std::string::npos) return "";
  return line.substr(start + 1, end - start - 1);
}

}  // namespace

bool ThreadAtiva(const std::string& line) {
  if (NumberOrZero(Between(line, ':')) > 0) return true;
  // The text after ':' ends at the first '[', so the second count is looked up from ';'.
  return NumberOrZero(Between(line, ';')) > 0;
}

const std::vector<std::string>& ThreadMonitor::LabelNames() {
  static const std::vector<std::string> names = {
      "Comandos DBC", "Comando Status", "Comando Envio", "Alarmes V1",
      "Periódico",    "Histórico",      "Estatístico",  "Alarmes V2"};
  return names;
}

ThreadMonitor::ThreadMonitor() {
  for (const std::string& name : LabelNames()) labels_.push_back({name, "Sem Informação " + name});
}

std::string ThreadMonitor::Toggle() {
  std::lock_guard lock(mutex_);
  on_ = !on_;
  return on_ ? "Parar Verificação" : "Verificar Threads";
}

bool ThreadMonitor::On() const {
  std::lock_guard lock(mutex_);
  return on_;
}

std::string ThreadMonitor::ButtonText() const {
  return On() ? "Parar Verificação" : "Verificar Threads";
}

void ThreadMonitor::SetPeriod(const std::string& text) {
  std::lock_guard lock(mutex_);
  period_ = Trim(text);
}

std::string ThreadMonitor::Period() const {
  std::lock_guard lock(mutex_);
  return period_;
}

std::chrono::milliseconds ThreadMonitor::Interval() const {
  std::lock_guard lock(mutex_);
  if (!on_) return std::chrono::milliseconds(10100);
  int period = NumberOrZero(period_);
  // NumberOrZero gives 0 for bad text too, so the text itself tells "0" from "x", which becomes 5
  // and thus 5050 ms.
  if (period == 0 && period_ != "0") period = 5;
  return std::chrono::milliseconds(1010LL * period);
}

bool ThreadMonitor::Check(const std::function<std::vector<std::pair<std::string, std::string>>()>& lines_of,
                          const std::function<std::string()>& stamp) {
  if (!On()) return false;
  // Runs without the lock, so a slow source holds up no reader, and a throw leaves labels and time
  // untouched.
  const auto lines = lines_of();
  std::lock_guard lock(mutex_);
  // `stamp` runs under the lock and must not call back into the monitor.
  last_check_ = "Última Verificação: " + stamp();
  for (Label& label : labels_) {
    for (const auto& [name, line] : lines)
      if (name == label.name) label.text = line;
    // A label without a new line is judged by its old text, so it stays green if that showed work.
    if (ThreadAtiva(label.text))
      label.colour = Colour::kGreen;
    else if (label.colour == Colour::kGreen)
      label.colour = Colour::kYellow;
    else
      label.colour = Colour::kPlain;
  }
  return true;
}

std::vector<ThreadMonitor::Label> ThreadMonitor::Labels() const {
  std::lock_guard lock(mutex_);
  return labels_;
}

std::string ThreadMonitor::LastCheck() const {
  std::lock_guard lock(mutex_);
  return last_check_;
}

}  // namespace quorvel::devicedb
