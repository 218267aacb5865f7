#pragma once
// The body of "InserirBaixaAlarmes" as a device server publishes it: `count` events 5 of tracker
// S1 (technology "10", device type "00"), each with two dynamic information texts. Event i carries
// synchronisation serial `first + i` and is stamped `second + i` seconds after 2026-12-17
// 12:00 GMT, with odometer 1000 + `second` + i.
#include <fmt/format.h>

#include <string>

namespace quorvel::testing {

inline std::string AlarmPacket(int first, int count, int second, int sincronizador_evento) {
  std::string events;
  for (int i = 0; i < count; ++i) {
    const double gmt = 46373.5 + (second + i) / 86400.0;
    events += fmt::format(
        R"({}{{"DataHora":{},"DataHoraGMT":{},"Evento":5,"Hodometro":"{}","Horimetro":"",)"
        R"("Informacoes_Dinamicas":["45","x"],"Latitude":-23550520,"Longitude":-46633309,)"
        R"("Motorista":"","Nivel_Celular":0,"Precisao_GPS":9,"Serial_Sincronizacao":{},)"
        R"("Sincronizador_Evento":{},"Velocidade":40}})",
        i ? "," : "", gmt - 0.125, gmt, 1000 + second + i, first + i, sincronizador_evento);
  }
  return fmt::format(R"({{"NumeroSerie":"S1","Tecnologia":"10","IdentificadorDispositivo":"00",)"
                     R"("ListaAlarmes":[{}],"InformacaoAdicional":"","TipoBaixa":false}})",
                     events);
}

}  // namespace quorvel::testing
