#pragma once
// Builders of history batches and points for the history server's tests.
#include <cstdint>
#include <string>

#include "contracts/generated/Tarnwell_Intf.h"
#include "platform/clock/date_time.h"

namespace quorvel::history::test {

namespace tw = contracts::Tarnwell_Intf;

// 2026-12-17 10:00:00 plus `minutes`.
inline platform::TDateTime At(int minutes) {
  return platform::TDateTime(platform::TDateTime::FromParts({2026, 12, 17, 10, 0, 0, 0}).Value() +
                             minutes / 1440.0);
}

// A point with no readings (every optional value unset), local time = GMT time.
inline tw::TPontosBaixaRastreamento Point(int minutes, int32_t latitude, int32_t longitude) {
  tw::TPontosBaixaRastreamento p;
  p.DataHora = At(minutes);
  p.DataHoraGMT = At(minutes);
  p.Latitude = latitude;
  p.Longitude = longitude;
  p.Ignicao = "T";
  p.Parado = "F";
  p.HodometroRelativo = -1;
  p.Trena = -1;
  p.Frenagem = -1;
  p.GiroMotor = -1;
  p.Temperatura = -100;
  p.EmColeta = tw::TInfoStatusColeta::Desconhecido;
  return p;
}

inline tw::THistoricoRastreamento Batch(const std::string& serial, int32_t packet,
                                        int32_t version = 0) {
  tw::THistoricoRastreamento b;
  b.NumeroSerie = serial;
  b.IDPacotes = packet;
  b.Versao = version;
  b.Dispositivo = "00";
  b.Tecnologia = "10";
  return b;
}

// A latitude north of `latitude` whose distance from it (same longitude), in whole metres, is
// `metres`, and not above `metres` + 0.2.
int32_t LatitudeAtDistance(int32_t latitude, int32_t longitude, double metres);

}  // namespace quorvel::history::test
