#pragma once
// "InserirBaixaRastreamento" bodies as corvane sends them to the history server.
#include <nlohmann/json.hpp>

#include <vector>
#include <string>

#include "platform/clock/date_time.h"

namespace quorvel::history {

// A batch body whose points lie `minutes` after `base` (local time = GMT time here).
inline std::string BatchBody(const std::string& serial, int packet, platform::TDateTime base,
                             const std::vector<int>& minutes) {
  nlohmann::json points = nlohmann::json::array();
  for (int m : minutes) {
    const double at = base.Value() + m / 1440.0;
    points.push_back({{"DataHora", at}, {"DataHoraGMT", at}, {"Latitude", -23500000},
                      {"Longitude", -46600000}, {"Ignicao", "T"}, {"HodometroRelativo", -1},
                      {"Trena", -1}, {"Frenagem", -1}, {"GiroMotor", -1}, {"Temperatura", -100}});
  }
  return nlohmann::json{{"NumeroSerie", serial}, {"Dispositivo", "00"}, {"Tecnologia", "10"},
                        {"IdPacotes", packet}, {"CodPendencia", 0}, {"Versao", 0},
                        {"TipoBaixa", false}, {"Pontos", points}}
      .dump();
}

}  // namespace quorvel::history
