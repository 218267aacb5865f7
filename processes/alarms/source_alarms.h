#pragma once
// The alarms the process server raises itself when a configuration's rules hold for something it
// observes: a periodic position, a checkpoint non-conformity of the sector thread, or a sector
// running late. Each walks the operations of the vehicle's company and their configurations of
// periodic origin, and stores what it generates through the alarm thread's writer. Only in a
// build with the rule stack.
#ifdef QV_PROCESSES_RULES

#include <vector>

#include "processes/alarms/alarm_road.h"
#include "processes/rules/controle_regras_alarmes.h"

namespace quorvel::processes {

class SourceAlarms {
 public:
  explicit SourceAlarms(TControleRegrasAlarmes& controle) : controle_(controle) {}

  bool GerarAlarmesPeriodico(const TPontoPeriodico& ponto, std::vector<TAvisoNovosAlarmes>& lista,
                             RuleAlarmWriter& writer);
  bool GerarAlarmesPacman(const TAlarmePacMan& alarme, std::vector<TAvisoNovosAlarmes>& lista,
                          RuleAlarmWriter& writer);
  bool GerarAlarmesCumprimento(const TAlarmeSetor& atraso, std::vector<TAvisoNovosAlarmes>& lista,
                               RuleAlarmWriter& writer);

 private:
  // Stores and mails one generated alarm; answers whether it counts as generated.
  static bool Emit(const TConfigAlarme& config, int regra_origem, TAvisoNovosAlarmes& alarme,
                   const RelatedPosition& posicao, std::vector<TAvisoNovosAlarmes>& lista,
                   RuleAlarmWriter& writer, int& operador);

  TControleRegrasAlarmes& controle_;
};

}  // namespace quorvel::processes

#endif  // QV_PROCESSES_RULES
