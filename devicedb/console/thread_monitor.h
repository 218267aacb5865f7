#pragma once
// The debug page's thread monitor: a switch, a period, one label per watched worker and the time
// of the last check. While switched on, each check copies the workers' status lines into their
// labels and recolours them: a label that shows work turns green, then yellow one check after it
// went idle, then plain. The checks are paced by the window's monitor timer, which takes its next
// interval from Interval() after each firing. Safe to call from any thread.
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace quorvel::devicedb {

// Whether a status line "<name>: 002 [X]; 010 [W]" shows work: either number above 0.
bool ThreadAtiva(const std::string& line);

class ThreadMonitor {
 public:
  enum class Colour { kPlain, kGreen, kYellow };
  struct Label {
    std::string name;  // "Comandos DBC", ...
    std::string text;
    Colour colour = Colour::kPlain;
  };
  // The labels in page order; the line of a label is named by it.
  static const std::vector<std::string>& LabelNames();

  ThreadMonitor();

  // Toggles the switch; returns the button's new text ("Parar Verificação" while on).
  std::string Toggle();
  bool On() const;
  std::string ButtonText() const;
  // The period box's text; one that is not a number counts as 5.
  void SetPeriod(const std::string& text);
  std::string Period() const;
  // 1010 ms times the period while on, 10,100 ms while off.
  std::chrono::milliseconds Interval() const;

  // A check when the switch is on: the labels named in `lines()` take their texts, every label
  // is recoloured and the last-check label takes `stamp()`. Returns whether a check was made.
  bool Check(const std::function<std::vector<std::pair<std::string, std::string>>()>& lines,
             const std::function<std::string()>& stamp);

  std::vector<Label> Labels() const;
  std::string LastCheck() const;

 private:
  mutable std::mutex mutex_;
  bool on_ = false;
  std::string period_ = "1";
  std::vector<Label> labels_;
  std::string last_check_ = "Sem Informação";
};

}  // namespace quorvel::devicedb
