/*
 * Turns the INI file into the program's settings structures, filling in a default where a key is
 * absent or unreadable. LerConfiguracao gathers the general, log and broker settings, while
 * CarregarHabilitados reads the feature switches and may also write to the file.
 */
#include "devicedb/configuracao.h"

#include <algorithm>
#include <charconv>

#include "common/config/common_functions.h"

namespace quorvel::devicedb {

// The whole text must be an integer that fits a long long; zero is false and any other number
// true. So "0" gives false, "2" gives true, and "True", "1x", "+1" or an empty value gives padrao.
bool LerBooleanoNumerico(const platform::IniFile& ini, const char* secao, const char* chave,
                         bool padrao) {
  const std::string texto = ini.ReadString(secao, chave, "");
  long long numero = 0;
  const char* fim = texto.data() + texto.size();
  const auto [ptr, ec] = std::from_chars(texto.data(), fim, numero);
  if (texto.empty() || ec != std::errc() || ptr != fim) return padrao;
  return numero != 0;
}

common::BrokerSettings ReadBrokerSection(const platform::IniFile& ini) {
  return common::ReadBrokerSettings(ini, "Tarnwell", "Tarnwell", 300, "LogLevel");
}

Configuracao LerConfiguracao(const platform::IniFile& ini) {
  Configuracao c;
  c.Replicado = LerBooleanoNumerico(ini, "Configuracoes", "Replicado", false);
  c.ProcessaMacrosDataAnterior =
      LerBooleanoNumerico(ini, "Configuracoes", "ProcessaMacrosDataAnterior", false);
  c.ControleGC = LerBooleanoNumerico(ini, "Configuracoes", "ControleGC", false);
  c.HorasEntreControleGC = ini.ReadInteger("Configuracoes", "HorasEntreControleGC", 1);
  c.VerificaTrocaTeclado = LerBooleanoNumerico(ini, "Configuracoes", "VerificaTrocaTeclado", true);
  c.TempoProcessamentoOpTempoReal =
      ini.ReadInteger("OpTempoReal", "TempoProcessamentoOpTempoReal", 6000);
  // Values outside the range are pulled to its nearest end: 1 becomes 3 and 120 becomes 90.
  c.TimeOutTransacao = std::clamp(ini.ReadInteger("Configuracoes", "TimeOutTransacao", 10), 3, 90);

  // An empty level means stError. A name that matches no branch leaves Level and LevelIndex at the
  // defaults of Configuracao.
  const std::string level = ini.ReadString("Log", "Level", "");
  if (level.empty() || level == "stError") {
    c.Level = common::TLogLevel::stError;
    c.LevelIndex = 0;
  } else if (level == "stDebug") {
    c.Level = common::TLogLevel::stDebug;
    c.LevelIndex = 1;
  } else if (level == "stWarning") {
    c.Level = common::TLogLevel::stWarning;
    c.LevelIndex = 2;
  }

  const common::BrokerSettings broker = ReadBrokerSection(ini);
  c.Broker = broker.connection;
  c.BrokerLogLevel = broker.log_level;
  return c;
}

Habilitados CarregarHabilitados(platform::IniFile& arquivo) {
  constexpr const char* kSecao = "HABILITADO";
  // Only an exact "T" switches a feature on; "t", "1" or a missing key leaves it off.
  auto ligado = [&](const char* chave) { return arquivo.ReadString(kSecao, chave, "F") == "T"; };
  Habilitados h;
  // Adds the key only when it is absent, so a value already in the file is left alone.
  if (!arquivo.ValueExists(kSecao, "BUS")) arquivo.WriteString(kSecao, "BUS", "F");
  h.BUS = false;  // never read: the bus-fleet connection is always off in this program
  h.Teclado = ligado("Teclado");
  h.MACRO_V1 = ligado("MACRO_V1");
  h.ALARME_V1 = ligado("ALARME_V1");
  h.Estatistico_TR = ligado("Estatistico_TR");
  h.CAN = ligado("CAN");
  h.Mifare = ligado("Mifare");
  h.APC = ligado("APC");
  h.RFID = ligado("RFID");
  h.Serial = ligado("Serial");
  h.Mobile = ligado("Mobile");
  return h;
}

}  // namespace quorvel::devicedb
