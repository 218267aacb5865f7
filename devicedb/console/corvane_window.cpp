/*
 * Declares the operator's console: two settings groups, the commands, the pages and the status
 * lines, all acting on the running program through CorvaneWindowActions. Each settings group pairs
 * a read function with an apply function that checks every value, then writes the INI file and
 * updates the running program. DeclareCorvaneWindow creates the ThreadMonitor that its commands
 * share, and the caller passes that same monitor to CreateThreadMonitorTimer, whose ticks run the
 * check and publish the results. The console is captured by reference, so it has to outlive the
 * commands and the timer.
 */
#include "devicedb/console/corvane_window.h"

#include <fmt/format.h>

#include <charconv>
#include <map>
#include <optional>
#include <stdexcept>

#include "common/config/common_functions.h"
#include "devicedb/frame/settings.h"

namespace quorvel::devicedb {

namespace {

using common::TLogLevel;
using platform::ConsoleControl;
using Values = std::map<std::string, std::string>;
using Kind = ConsoleControl::Kind;

// The radio group "Log": index 0, 1, 2.
constexpr const char* kLevelItems[] = {"  Error", "  Debug", "  Warning"};
// Runs parallel to kLevelItems and kLevels: index 1 is "  Debug", "stDebug" and
// TLogLevel::stDebug. A change of order in one has to be made in all three.
constexpr const char* kLevelKeys[] = {"stError", "stDebug", "stWarning"};
constexpr TLogLevel kLevels[] = {TLogLevel::stError, TLogLevel::stDebug, TLogLevel::stWarning};

const char* CheckText(bool on) { return on ? "True" : "False"; }
const char* IniBool(bool on) { return on ? "1" : "0"; }

int LevelIndex(TLogLevel level) {
  for (int i = 0; i < 3; ++i)
    if (kLevels[i] == level) return i;
  // A level not in the table shows as the first item, Error.
  return 0;
}

std::string BrokerLevelName(TLogLevel level) {
  switch (level) {
    case TLogLevel::stError: return "stError";
    case TLogLevel::stWarning: return "stWarning";
    case TLogLevel::stDebug: return "stDebug";
  }
  // Reached only by a value outside the enumerators, so the result is always one of the three
  // names that the connection form offers.
  return "stDebug";
}

std::string Trim(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  // Text of blanks alone has to leave here, because substr would throw on a start of npos.
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// A decimal number box's value.
std::optional<int> WholeNumber(const std::string& text) {
  const std::string trimmed = Trim(text);
  int value = 0;
  const auto [end, error] = std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), value);
  // The number must use up all the trimmed text: " 12 " gives 12, while "12s", an empty box or a
  // value too large for int gives nothing.
  if (trimmed.empty() || error != std::errc() || end != trimmed.data() + trimmed.size()) return std::nullopt;
  return value;
}

// A form may send only some of its values; the rest keep their current ones. A name missing from
// both maps makes at() throw, so read must supply every name that apply asks for.
std::string Take(const Values& values, const Values& current, const std::string& name) {
  const auto it = values.find(name);
  return it != values.end() ? it->second : current.at(name);
}

platform::ConsoleSettingsGroup SettingsGroup(std::filesystem::path ini_file,
                                             std::shared_ptr<CorvaneWindowActions> actions) {
  platform::ConsoleSettingsGroup group;
  group.name = kSettingsGroup;
  group.settings = {{"Level", "Log", {kLevelItems[0], kLevelItems[1], kLevelItems[2]}},
                    {"TimeOutTransacao", "TimeOutTransação (s) : (3 a 90)", {}},
                    {"Replicado", "Replicado", {"True", "False"}},
                    {"ControleGC", "Controle Aton (permite corrigir problema de GC a cada uma hora)", {"True", "False"}}};
  // These values come from the running program, not from the INI file.
  group.read = [actions] {
    return Values{{"Level", kLevelItems[LevelIndex(actions->Level())]},
                  {"TimeOutTransacao", std::to_string(actions->TimeOutTransacao())},
                  {"Replicado", CheckText(actions->Replicado())},
                  {"ControleGC", CheckText(actions->ControleGC())}};
  };
  // read is copied into the closure because group is a local that is returned; a reference to it
  // would dangle.
  group.apply = [ini_file, actions, read = group.read](const Values& values) -> std::string {
    const Values current = read();
    // Every value is checked before anything is written or applied.
    // The items are shown with their leading blanks; a choice typed without them counts too.
    const std::string level_text = Trim(Take(values, current, "Level"));
    // -1 marks no match. "Debug", with or without its leading blanks, gives 1, which then selects
    // "stDebug" for the file and TLogLevel::stDebug for the running log.
    int level = -1;
    for (int i = 0; i < 3; ++i)
      if (level_text == Trim(kLevelItems[i])) level = i;
    if (level < 0) return "Log: Error, Debug ou Warning";
    const auto timeout = WholeNumber(Take(values, current, "TimeOutTransacao"));
    // The same range that LerConfiguracao clamps to, so a value accepted here is not altered when
    // the file is next loaded.
    if (!timeout || *timeout < 3 || *timeout > 90) return "TimeOutTransação: um número de 3 a 90";
    const auto replicated = ReadCheckBox(Take(values, current, "Replicado"));
    if (!replicated) return "Replicado: True ou False";
    const auto gc = ReadCheckBox(Take(values, current, "ControleGC"));
    if (!gc) return "Controle Aton: True ou False";

    platform::IniFile ini(ini_file);
    bool written = ini.WriteString("Log", "Level", kLevelKeys[level]);
    actions->AjustarNivelLog(kLevels[level]);
    // The write stands to the left of && so that it still runs after an earlier one has failed;
    // the other way round, the first failure would skip all later writes.
    written = ini.WriteInteger("Configuracoes", "TimeOutTransacao", *timeout) && written;
    actions->SetTimeOutTransacao(*timeout);
    actions->AtualizarListaIgnorados(*replicated, false);
    // Saves the state the program reports after the call above, rather than the box's value, so
    // the file follows what is really in force.
    written = ini.WriteString("Configuracoes", "Replicado", IniBool(actions->Replicado())) && written;
    actions->SetControleGC(*gc);
    written = ini.WriteString("Configuracoes", "ControleGC", IniBool(*gc)) && written;
    // Writes back the value just read: an existing number stays the same, and a missing key
    // appears in the file as 5.
    const int minutes = ini.ReadInteger("ComandosBaixa", "Minutos", 5);
    written = ini.WriteInteger("ComandosBaixa", "Minutos", minutes) && written;
    // An empty text means success. The running program already has the new values at this point,
    // so the message concerns the file alone.
    return written ? "" : "O arquivo de configuração não pôde ser gravado";
  };
  return group;
}

platform::ConsoleSettingsGroup ConnectionGroup(std::filesystem::path ini_file,
                                               std::shared_ptr<CorvaneWindowActions> actions) {
  platform::ConsoleSettingsGroup group;
  group.name = kConnectionGroup;
  group.settings = {{"IP", "Host : ", {}},
                    {"Porta", "Port : ", {}},
                    {"Identificador", "Identificador : ", {}},
                    {"LogLevel", "Log :", {"stError", "stWarning", "stDebug"}}};
  // Read from the file each time the form is shown, unlike the settings group, which asks the
  // running program.
  group.read = [ini_file] {
    const platform::IniFile ini(ini_file);
    return Values{
        {"IP", ini.ReadString("ActiveMQ", "IP", "127.0.0.1")},
        {"Porta", ini.ReadString("ActiveMQ", "Porta", "61613")},
        {"Identificador", ini.ReadString("ActiveMQ", "Identificador", kDefaultIdentifier)},
        {"LogLevel", BrokerLevelName(common::LeitorNivelLog(ini.ReadString("ActiveMQ", "LogLevel", "stDebug")))}};
  };
  group.apply = [ini_file, actions, read = group.read](const Values& values) -> std::string {
    const Values current = read();
    const std::string host = Trim(Take(values, current, "IP"));
    const std::string identifier = Trim(Take(values, current, "Identificador"));
    // Not trimmed, unlike the host and identifier, so it must match one of the three names
    // exactly.
    const std::string level = Take(values, current, "LogLevel");
    const auto port = WholeNumber(Take(values, current, "Porta"));
    // Nothing is written unless every value is good: no half-changed connection.
    if (host.empty()) return "Host: obrigatório";
    // Covers the valid TCP ports; zero is refused as well as text that is not a number.
    if (!port || *port < 1 || *port > 65535) return "Port: um número de 1 a 65535";
    if (identifier.empty()) return "Identificador: obrigatório";
    if (level != "stError" && level != "stWarning" && level != "stDebug") return "Log: stError, stWarning ou stDebug";

    platform::IniFile ini(ini_file);
    bool written = ini.WriteString("ActiveMQ", "IP", host);
    written = ini.WriteInteger("ActiveMQ", "Porta", *port) && written;
    written = ini.WriteString("ActiveMQ", "Identificador", identifier) && written;
    written = ini.WriteString("ActiveMQ", "LogLevel", level) && written;
    // Starts from the current record so that the fields this form does not show keep their values
    // when the connection is applied.
    common::TConfigServidoresStomp record = actions->BrokerRecord();
    record.IdentificadorDestinatario = identifier;
    record.Ip = host;
    record.Porta = *port;
    actions->AplicarConexao(record, common::LeitorNivelLog(level));
    return written ? "" : "O arquivo de configuração não pôde ser gravado";
  };
  return group;
}

// The debug page's values: the monitor's button and period, the last check and the labels.
std::vector<std::string> DebugStatusNames() {
  // These names tie the debug page to the SetStatus calls in PublishMonitor and
  // PublishCorvaneStatus; a different spelling or accent on one side would leave a line without
  // its value.
  std::vector<std::string> names = {"Envio de CG", "Verificar Threads", "Período (s)", "Última Verificação"};
  for (const std::string& label : ThreadMonitor::LabelNames()) names.push_back(label);
  return names;
}

void PublishMonitor(platform::Console& console, const ThreadMonitor& monitor) {
  console.SetStatus("Verificar Threads", monitor.ButtonText());
  console.SetStatus("Período (s)", monitor.Period());
  console.SetStatus("Última Verificação", monitor.LastCheck());
  for (const auto& label : monitor.Labels()) {
    // The console line is plain text, so the colour is spelled out after the label; any colour
    // other than green or yellow adds nothing.
    const char* colour = label.colour == ThreadMonitor::Colour::kGreen    ? " (verde)"
                         : label.colour == ThreadMonitor::Colour::kYellow ? " (amarelo)"
                                                                          : "";
    console.SetStatus(label.name, label.text + colour);
  }
}

}  // namespace

// The returned monitor is the one the commands below have captured. The periodic check has to use
// it too, or the button and period set by the operator would have no effect on that check.
std::shared_ptr<ThreadMonitor> DeclareCorvaneWindow(platform::Console& console,
                                                    const std::filesystem::path& ini_file,
                                                    std::shared_ptr<CorvaneWindowActions> actions,
                                                    std::function<void(const std::string&)> log,
                                                    std::string connected_since) {
  auto monitor = std::make_shared<ThreadMonitor>();
  // A starting value, shown until VerificarThreads publishes the first reader summary.
  console.SetStatus("Leitor ActiveMQ", "[000] 00h 00m 00s 000ms");
  console.SetStatus("Conectado desde", std::move(connected_since));
  console.AddSettingsGroup(SettingsGroup(ini_file, actions));
  console.AddSettingsGroup(ConnectionGroup(ini_file, actions));

  platform::ConsoleCommand reload{
      "RecarregarListas", "Recarregar listas (recarrega as lista internas com informações de veículos)", false,
      [actions, log](const std::string&) {
        if (log) log("Botão RECARREGAR LISTAS foi pressionado");
        // Moves on with the work so that the critical log entry names the stage that failed.
        std::string step = "AtualizarVeiculos";
        try {
          actions->RecarregarListas();
          step = "Atualizar Lista Ignorados Replicação";
          actions->AtualizarListaIgnorados(actions->Replicado(), true);
        } catch (const std::exception& e) {
          actions->LogCritical(e, "btnRecarregarListas -> " + step);
          // Thrown again after logging so that the command ends as a failure instead of answering
          // that the lists were reloaded.
          throw;
        }
        return std::string("Listas recarregadas");
      }};
  console.AddCommand(std::move(reload));
  console.AddCommand({"DBC", "DBC (testa conexão com DBClient)", false, [actions](const std::string&) {
                        // A false result becomes an exception, so the operator sees an error and
                        // not the text saying the test was sent.
                        if (!actions->TestarConexaoDB())
                          throw std::runtime_error("thrProcessarCMD_DBC não está em execução");
                        return std::string("TestarConexaoDB enviado ao DBClient");
                      }});
  // Ctrl+D shows or hides the debug page; hiding it unticks its options, so none stays on unseen.
  platform::ConsoleCommand debug{"ModoDebug", "Modo Debug (Ctrl+D)", false,
                                 [actions, &console](const std::string&) {
                                   // The new state is the opposite of what the console shows now,
                                   // so no separate flag can drift away from the page.
                                   const bool show = !console.PageShown(kDebugPage);
                                   console.ShowPage(kDebugPage, show);
                                   if (!show) actions->SetEnvioCGDesligado(false);
                                   return std::string(show ? "Modo Debug visível" : "Modo Debug oculto");
                                 }};
  debug.shortcut = "Ctrl+D";
  debug.confirm = "-";
  console.AddCommand(std::move(debug));
  // While "Envio de CG" is ticked, periodic positions ask for no configuration-group command.
  console.AddCommand({"EnvioCG", "Envio de CG (True/False)", true, [actions](const std::string& argument) {
                        const std::optional<bool> ticked = ReadCheckBox(argument);
                        // Text that is neither choice is refused, so a typing mistake cannot
                        // untick the option.
                        if (!ticked) throw std::invalid_argument("Envio de CG: True ou False");
                        actions->SetEnvioCGDesligado(*ticked);
                        return std::string(*ticked ? "Envio de CG marcado" : "Envio de CG desmarcado");
                      }});

  console.AddCommand({"VerificarThreads", "Verificar Threads / Parar Verificação", false,
                      [monitor, &console](const std::string&) {
                        std::string button = monitor->Toggle();
                        // Published right after the toggle, so the button's line changes at once
                        // and does not wait for the next timer tick.
                        PublishMonitor(console, *monitor);
                        return button;
                      }});
  console.AddCommand({"PeriodoThreads", "Período da verificação de threads (1 a 60)", true,
                      [monitor, &console](const std::string& argument) {
                        const auto period = WholeNumber(argument);
                        // Only a whole number outside the range is refused here: 0 and 61 throw.
                        // Text that is not a whole number goes on to SetPeriod, and the answer
                        // shows the period the monitor holds afterwards.
                        if (period && (*period < 1 || *period > 60))
                          throw std::invalid_argument("Período: um número de 1 a 60");
                        monitor->SetPeriod(argument);
                        PublishMonitor(console, *monitor);
                        return "Período: " + monitor->Period();
                      }});

  console.AddPage({"log", "Log", {{Kind::kStatus, "", {"Leitor ActiveMQ", "Conectado desde"}}, {Kind::kLog, "main"}}});
  console.AddPage({"configuracoes",
                   "Configurações",
                   {{Kind::kSettings, kSettingsGroup},
                    {Kind::kText, "Inserir Comando Historico: marcado (sem função neste programa)"},
                    {Kind::kCommand, "RecarregarListas"},
                    {Kind::kCommand, "DBC"},
                    {Kind::kCommand, "ModoDebug"}}});
  console.AddPage({"conexoes",
                   "Conexões",
                   {{Kind::kSettings, kConnectionGroup},
                    {Kind::kText, "Utilizar conexão Servidor BUS: desabilitada (chave BUS desligada)"}}});
  console.AddPage({kDebugPage,
                   "Modo Debug",
                   {{Kind::kText, "ATENÇÃO!!!! A opção assinalada abaixo NÃO será processada pelo Tarnwell!"},
                    {Kind::kText, "NA DÚVIDA - DEIXE TUDO DESMARCADO!!!!!!!"},
                    {Kind::kStatus, "", DebugStatusNames()},
                    {Kind::kCommand, "EnvioCG"},
                    {Kind::kCommand, "VerificarThreads"},
                    {Kind::kCommand, "PeriodoThreads"}},
                   true});
  // Gives the debug lines their first values, before any check has run.
  PublishMonitor(console, *monitor);
  return monitor;
}

void PublishCorvaneStatus(platform::Console& console, CorvaneWindowActions& actions) {
  console.SetStatus("Envio de CG", actions.EnvioCGDesligado() ? "Marcado" : "Desmarcado");
}

// The check comes before publishing, so the console shows this round's results. The thread lines
// are passed as a function, which leaves it to the monitor to ask for them.
void VerificarThreads(platform::Console& console, const std::string& reader_summary,
                      CorvaneWindowActions& actions, ThreadMonitor& monitor,
                      const std::function<std::string()>& stamp) {
  monitor.Check([&actions] { return actions.ThreadLines(); }, stamp);
  PublishMonitor(console, monitor);
  console.SetStatus("Leitor ActiveMQ", reader_summary);
}

platform::Timer& CreateThreadMonitorTimer(platform::MainLoop& loop, platform::Console& console,
                                          std::shared_ptr<CorvaneWindowActions> actions,
                                          std::shared_ptr<ThreadMonitor> monitor,
                                          std::function<std::string()> reader_summary,
                                          std::function<std::string()> stamp) {
  // The callback needs its own timer, which exists only once CreateTimer has returned, so it
  // captures this shared holder, filled in afterwards.
  auto self = std::make_shared<platform::Timer*>(nullptr);
  platform::Timer& timer = loop.CreateTimer(
      platform::Milliseconds(10000), [self, &console, actions, monitor, reader_summary, stamp] {
        platform::Timer& timer = **self;
        // Off while the check runs, so a check that takes longer than the interval is not started
        // again on top of itself.
        timer.SetEnabled(false);
        const auto rearm = [&] {
          // The first tick comes after 10 seconds; from then on the monitor's interval is read
          // again after each check, so a changed period counts from the next rearm.
          timer.SetInterval(monitor->Interval());
          timer.SetEnabled(true);
        };
        try {
          VerificarThreads(console, reader_summary(), *actions, *monitor, stamp);
        } catch (...) {
          // Rearmed before the exception leaves, otherwise one failed check would end the
          // monitoring for good.
          rearm();
          throw;
        }
        rearm();
      });
  *self = &timer;
  // Enabled only after the holder is filled, because the callback dereferences it straight away.
  timer.SetEnabled(true);
  return timer;
}

}  // namespace quorvel::devicedb
