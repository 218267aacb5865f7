/*
 * Gives the operator's console two settings groups and a few commands over the running data
 * module. A group's read returns the values shown now; its apply fills the values not sent from
 * that read, checks them all, and only then writes the new ones to the ini file and hands them to
 * the data module on the main loop. Apply returns an empty text on success and a message
 * otherwise, while commands throw on failure. The lambdas hold a copy of the window, so they can
 * outlive the object that made them.
 */
#include "history/frame/pellith_window.h"

#include <fmt/format.h>

#include <cctype>
#include <charconv>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

#include "common/config/common_functions.h"
#include "history/frame/dm_historico.h"
#include "platform/ini/ini_file.h"

namespace quorvel::history {

namespace {

using common::TLogLevel;
using Values = std::map<std::string, std::string>;

// The radio group "Log": index 0, 1, 2.
constexpr const char* kLevelItems[] = {"Error", "Debug", "Warning"};
// These three arrays share one index: 2 is shown as "Warning", written as "stWarning" and applied
// as TLogLevel::stWarning. A new level needs the same place in each, and the loops that count to 3
// must grow with them.
constexpr const char* kLevelKeys[] = {"stError", "stDebug", "stWarning"};
constexpr TLogLevel kLevels[] = {TLogLevel::stError, TLogLevel::stDebug, TLogLevel::stWarning};
// These two texts are both what the operator sees and the values that apply compares, so a changed
// wording also changes what it accepts.
constexpr const char* kBrokerChoice = "Utilizar conexão ActiveMQ";
constexpr const char* kSoapChoice = "Utilizar conexão RO via URL:";

const char* CheckText(bool on) { return on ? "True" : "False"; }

// Case does not matter, but blanks are not trimmed: "TRUE" is true, while " true" and an empty
// text give no value. The cast to unsigned char is needed because tolower is undefined for
// negative values, which accented letters can produce.
std::optional<bool> ReadCheckBox(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (text == "true" || text == "t" || text == "1") return true;
  if (text == "false" || text == "f" || text == "0") return false;
  return std::nullopt;
}

std::string Trim(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  // Without this return a text of blanks alone would reach substr with npos, which throws.
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

std::optional<int> Port(const std::string& text) {
  const std::string trimmed = Trim(text);
  int value = 0;
  // from_chars stops at the first character that is no digit, so `end` must be the end of the
  // text: " 8080 " gives 8080 after trimming, "80x" is refused here, and "70000" is refused by the
  // range.
  const auto [end, error] = std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), value);
  if (trimmed.empty() || error != std::errc() || end != trimmed.data() + trimmed.size() || value < 1 ||
      value > 65535)
    return std::nullopt;
  return value;
}

// A value the operator sent, or the one shown now.
std::string Take(const Values& values, const Values& shown, const std::string& name) {
  // A name missing from `shown` makes at() throw, so each setting that apply takes must also be
  // returned by the group's read.
  const auto it = values.find(name);
  return it != values.end() ? it->second : shown.at(name);
}

std::string BrokerLevelName(TLogLevel level) {
  return level == TLogLevel::stError ? "stError" : level == TLogLevel::stWarning ? "stWarning" : "stDebug";
}

}  // namespace

platform::ConsoleSettingsGroup PellithWindow::SettingsGroup() const {
  platform::ConsoleSettingsGroup group;
  group.name = kSettingsGroup;
  group.settings = {{"Level", "Log", {kLevelItems[0], kLevelItems[1], kLevelItems[2]}},
                    {"Replicado", "Replicado", {"True", "False"}}};
  const PellithWindow window = *this;
  // Shows the level and replica mode in use, taken from the data module and not from the file. The
  // connection group reads its values from the file instead.
  group.read = [window] {
    int level = 0;
    for (int i = 0; i < 3; ++i)
      if (kLevels[i] == window.dm.NivelLog()) level = i;
    return Values{{"Level", kLevelItems[level]}, {"Replicado", CheckText(window.dm.Replicado())}};
  };
  // Captures its own copy of read, because `group` is a local that is gone by the time the console
  // calls apply.
  group.apply = [window, read = group.read](const Values& values) -> std::string {
    const Values shown = read();
    const std::string level_text = Take(values, shown, "Level");
    int level = -1;
    for (int i = 0; i < 3; ++i)
      if (level_text == kLevelItems[i]) level = i;
    if (level < 0) return "Log: Error, Debug ou Warning";
    const auto replicated = ReadCheckBox(Take(values, shown, "Replicado"));
    if (!replicated) return "Replicado: True ou False";
    platform::IniFile ini(window.ini_file);
    bool written = ini.WriteString("Log", "Level", kLevelKeys[level]);
    // The write stands before `&& written` so that it is still tried when the previous one failed;
    // the other way round, the short circuit would skip it.
    written = ini.WriteBool("Configuracoes", "Replicado", *replicated) && written;
    // The new values take effect even when a write failed, and the message then tells the operator
    // that the file lacks them. Capturing locals by reference is fine because the call waits for
    // the block to end.
    window.loop.RunAndWait([&] {
      window.dm.AjustarNivelLog(kLevels[level]);
      window.dm.SetReplicado(*replicated);
    });
    return written ? "" : "O arquivo de configuração não pôde ser gravado";
  };
  return group;
}

platform::ConsoleSettingsGroup PellithWindow::ConnectionGroup() const {
  platform::ConsoleSettingsGroup group;
  group.name = kConnectionGroup;
  group.settings = {{"IP", "Host : ", {}},
                    {"Porta", "Port : ", {}},
                    {"Identificador", "Identificador : ", {}},
                    {"LogLevel", "Log :", {"stError", "stWarning", "stDebug"}},
                    {"BUS", "Utilizar conexão Servidor BUS", {"True", "False"}},
                    {"TipoConexao", "Conexão", {kBrokerChoice, kSoapChoice}},
                    {"url", "URL", {}}};
  const PellithWindow window = *this;
  group.read = [window] {
    const platform::IniFile ini(window.ini_file);
    const auto broker = ReadHistoryBrokerSection(ini);
    const HistorySettings settings = [&] {
      // CarregarConfigIni needs a writable file because it may write back the worker count, so
      // merely showing this group can change the ini.
      platform::IniFile copy(window.ini_file);
      return CarregarConfigIni(copy);
    }();
    // BUS shows "True" only when both `ligado` and the switch BUS are on. TipoConexao other than
    // exactly "RO" shows as the broker choice.
    return Values{{"IP", broker.connection.Ip},
                  {"Porta", std::to_string(broker.connection.Porta)},
                  {"Identificador", broker.connection.IdentificadorDestinatario},
                  {"LogLevel", BrokerLevelName(broker.log_level)},
                  {"BUS", CheckText(settings.BusLigado && window.dm.BusHabilitado())},
                  {"TipoConexao", settings.TipoConexao == "RO" ? kSoapChoice : kBrokerChoice},
                  {"url", settings.UrlDobrel}};
  };
  group.apply = [window, read = group.read](const Values& values) -> std::string {
    const Values shown = read();
    const std::string host = Trim(Take(values, shown, "IP"));
    const std::string identifier = Trim(Take(values, shown, "Identificador"));
    const std::string level = Take(values, shown, "LogLevel");
    const auto port = Port(Take(values, shown, "Porta"));
    const auto bus = ReadCheckBox(Take(values, shown, "BUS"));
    const std::string kind = Take(values, shown, "TipoConexao");
    const std::string url = Take(values, shown, "url");
    if (host.empty()) return "Host: obrigatório";
    if (!port) return "Port: um número de 1 a 65535";
    if (identifier.empty()) return "Identificador: obrigatório";
    if (level != "stError" && level != "stWarning" && level != "stDebug") return "Log: stError, stWarning ou stDebug";
    if (!bus) return "Utilizar conexão Servidor BUS: True ou False";
    if (kind != kBrokerChoice && kind != kSoapChoice) return std::string("Conexão: ") + kBrokerChoice + " ou " + kSoapChoice;
    const bool soap = kind == kSoapChoice;
    // Compared with what is shown, not with the raw file. With the switch BUS off, the box shows
    // "False": sending "True" counts as a change and is refused below, while sending only a new
    // host passes and is saved.
    const bool bus_changed = *bus != (shown.at("BUS") == "True") || kind != shown.at("TipoConexao") ||
                             url != shown.at("url");
    // The bus-fleet group is enabled only while the switch BUS is on.
    if (bus_changed && !window.dm.BusHabilitado())
      return "Utilizar conexão Servidor BUS: desabilitada (chave BUS desligada)";
    if (*bus && soap && Trim(url).empty()) return "Obrigatório informar URL";

    bool written = false;
    window.loop.RunAndWait([&] {
      window.dm.ComTimerLigaServidorDesligado([&] {
        platform::IniFile ini(window.ini_file);
        written = ini.WriteString("ActiveMQ", "IP", host);
        written = ini.WriteInteger("ActiveMQ", "Porta", *port) && written;
        written = ini.WriteString("ActiveMQ", "Identificador", identifier) && written;
        written = ini.WriteString("ActiveMQ", "LogLevel", level) && written;
        // Read back after the four writes, so the record also carries the broker settings that
        // this group does not edit.
        const auto record = ReadHistoryBrokerSection(ini).connection;
        if (window.apply_broker) window.apply_broker(record, common::LeitorNivelLog(level));
        // An unchanged choice can be passed too: AplicarConexaoBus compares it with the settings
        // in use and writes its own section only when it differs.
        if (window.dm.BusHabilitado()) window.dm.AplicarConexaoBus(*bus, soap, url);
      });
    });
    return written ? "" : "O arquivo de configuração não pôde ser gravado";
  };
  return group;
}

std::vector<platform::ConsoleCommand> PellithWindow::Commands() const {
  const PellithWindow window = *this;
  return {{"ReiniciarBus", "Reiniciar envio ao Servidor Dobrel (lê [ServidorProcessosDobrel])", false,
           [window](const std::string&) {
             bool restarted = false;
             // A true result means the restart is booked, not done: the next start-up pass
             // replaces the sender. False means SOAP is chosen without a url, and nothing has
             // changed.
             window.loop.RunAndWait([&] { restarted = window.dm.ReiniciarBus(); });
             if (!restarted) throw std::invalid_argument("Obrigatório informar URL");
             return std::string("O envio ao Servidor Dobrel será reiniciado");
           }},
          {"RecarregarListas", "Recarregar listas", false,
           [window](const std::string&) {
             // Called directly on the console's thread, without the main loop, as the data module
             // allows it from any thread.
             window.dm.RecarregarListas();
             return std::string("Listas recarregadas");
           }},
          {"DBC", "DBC (testa conexão com DBClient)", false,
           [window](const std::string&) {
             // Success says only that the test was sent; no answer from "DBClient" is awaited
             // here.
             if (!window.dm.TestarConexaoDB())
               throw std::runtime_error("thrProcessarCMD_DBC não está em execução");
             return std::string("TestarConexaoDB enviado ao DBClient");
           }},
          {"InserirComandoHistorico", "Inserir Comando Historico (True/False)", true,
           [window](const std::string& argument) {
             const auto ticked = ReadCheckBox(argument);
             if (!ticked) throw std::invalid_argument("Inserir Comando Historico: True ou False");
             int minutes = 0;
             // The switch and the minutes are handled in one visit to the main loop. Switching off
             // is temporary: with the default of 5, the reply names 5 minutes, after which a timer
             // switches the commands on again.
             window.loop.RunAndWait([&] {
               window.dm.SetInserirComandoHistorico(*ticked);
               minutes = window.dm.Config().MinutosComandosBaixa;
             });
             return *ticked ? std::string("Comandos de baixa de histórico ligados")
                            : fmt::format("Comandos de baixa de histórico desligados por {} minutos", minutes);
           }}};
}

}  // namespace quorvel::history
