/*
 * Builds the tunnel's monitoring window on a generic console and keeps the state behind its
 * traffic panel. Device traffic passes through ScreenTrafficLogs to TunnelMonitor, which stores a
 * line when the panel is unlocked and the filter lets it through, and then on to the wrapped log.
 * The same lock decides whether the console shows the traffic and the device list, and whether the
 * filter and disconnect commands work. Settings travel as text: a group reads the current values,
 * merges those sent, checks them all and then writes the file. The monitor and the console are
 * captured by reference, so both must outlive the declared callbacks.
 */
#include "tunnel/console/tunnel_window.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <optional>
#include <stdexcept>

#include "platform/clock/date_time.h"
#include "platform/console/console_password.h"
#include "platform/console/console_settings.h"
#include "platform/ini/ini_document.h"
#include "platform/ini/ini_file.h"
#include "tunnel/broker/broker_side.h"
#include "tunnel/connection_registry.h"

namespace quorvel::tunnel {

namespace {

using platform::ConsoleControl;
using Kind = ConsoleControl::Kind;
using Values = std::map<std::string, std::string>;

// Shared by the page's declaration and the two ShowPage calls, which have to name the same page.
constexpr const char* kPanelPage = "painel";

// Text made of blanks alone gives the empty string, and the early return also keeps the
// subtraction below away from `npos`.
std::string Trim(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// Accepts a number only if it fills the whole text apart from outer blanks: " 015 " gives 15 and
// "-5" gives -5, while "12a", "abc", an empty text or a value too large for an int gives nothing.
// Range checks are left to the caller.
std::optional<int> WholeNumber(const std::string& text) {
  const std::string trimmed = Trim(text);
  int value = 0;
  // `from_chars` reads in base ten, so the zero-padded values shown on the page come back
  // unchanged in value. It stops at the first character that does not fit, which is why `end` is
  // compared below.
  const auto [end, error] = std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), value);
  if (trimmed.empty() || error != std::errc() || end != trimmed.data() + trimmed.size()) return std::nullopt;
  return value;
}

// Knows the two spellings of the page and the 1 and 0 of the settings file. The match is exact, so
// "true" or a value with blanks is refused.
std::optional<bool> CheckBox(const std::string& text) {
  if (text == "True" || text == "1") return true;
  if (text == "False" || text == "0") return false;
  return std::nullopt;
}

// Lets a request carry just the fields that change. The current value fills the gap, and `at`
// throws for a name that the group's `read` does not supply, so each name used here must be listed
// there.
std::string Take(const Values& values, const Values& current, const std::string& name) {
  const auto it = values.find(name);
  return it != values.end() ? it->second : current.at(name);
}

// The exception ends the command as a failure, which the HTTP caller sees as status 500.
void RequireUnlocked(const TunnelMonitor& monitor) {
  if (!monitor.PainelLiberado()) throw std::runtime_error("Painel bloqueado");
}

// The callbacks hold copies of the services, since the group outlives this call.
platform::ConsoleSettingsGroup TunnelGroup(const TunnelWindowServices& services) {
  platform::ConsoleSettingsGroup group;
  group.name = kTunnelGroup;
  group.settings = {{"Port", "Porta Tunel : (vale no próximo início)", {}},
                    {"DeltaTimeOutPing", "Time Out Comunicação :", {}},
                    {"TimeOutResposta", "Time Out Resposta :", {}},
                    {"StringComandosBuffer", "Comandos Bufferizados :", {}},
                    {"DelayBuffer", "Atraso do Buffer (ms) :", {}},
                    {"DesconectAoReceberMsgmZerada", "Desconectar ao receber mensagem zerada", {"True", "False"}}};
  // Shows the settings in use, not those in the file. Numbers are padded to a fixed width, 739 as
  // "000739"; a longer number is not cut.
  group.read = [settings = services.settings] {
    const TunnelSettings now = settings();
    return Values{{"Port", fmt::format("{:06}", now.Port)},
                  {"DeltaTimeOutPing", fmt::format("{:03}", now.DeltaTimeOutPing)},
                  {"TimeOutResposta", fmt::format("{:03}", now.TimeOutResposta)},
                  {"StringComandosBuffer", now.StringComandosBuffer},
                  {"DelayBuffer", fmt::format("{:05}", now.DelayBuffer)},
                  {"DesconectAoReceberMsgmZerada", now.DesconectAoReceberMsgmZerada ? "True" : "False"}};
  };
  // Returns an empty text on success and otherwise the message for the user. All fields are
  // checked before the first write, so a refused request leaves both the file and the running
  // settings as they were.
  group.apply = [services, read = group.read](const Values& values) -> std::string {
    const Values current = read();
    const auto port = WholeNumber(Take(values, current, "Port"));
    const auto ping = WholeNumber(Take(values, current, "DeltaTimeOutPing"));
    const auto answer = WholeNumber(Take(values, current, "TimeOutResposta"));
    const auto delay = WholeNumber(Take(values, current, "DelayBuffer"));
    const auto zero = CheckBox(Take(values, current, "DesconectAoReceberMsgmZerada"));
    // A time-out of 0 or less would drop every device at once: refused, as a bad port is.
    if (!port || *port < 1 || *port > 65535) return "Porta Tunel: um número de 1 a 65535";
    if (!ping || *ping < 1) return "Time Out Comunicação: um número acima de 0";
    if (!answer || *answer < 1) return "Time Out Resposta: um número acima de 0";
    // Unlike the time-outs, a delay of 0 is allowed.
    if (!delay || *delay < 0) return "Atraso do Buffer: um número de 0 para cima";
    if (!zero) return "Desconectar ao receber mensagem zerada: True ou False";
    // Starts from the complete current settings, so fields that this group does not show keep
    // their values when `next` is handed over.
    TunnelSettings next = services.settings();
    next.Port = *port;
    next.DeltaTimeOutPing = *ping;
    next.TimeOutResposta = *answer;
    next.StringComandosBuffer = Take(values, current, "StringComandosBuffer");
    next.DelayBuffer = *delay;
    next.DesconectAoReceberMsgmZerada = *zero;
    platform::IniFile ini(services.ini_file);
    bool written = ini.WriteInteger("Configuracoes", "Port", next.Port);
    // The write stands to the left of `&& written`, so it runs even after an earlier one failed;
    // the other way round, the first failure would skip all the remaining keys.
    written = ini.WriteInteger("Configuracoes", "DeltaTimeOutPing", next.DeltaTimeOutPing) && written;
    written = ini.WriteInteger("Configuracoes", "TimeOutResposta", next.TimeOutResposta) && written;
    written = ini.WriteBool("Configuracoes", "DesconectAoReceberMsgmZerada", next.DesconectAoReceberMsgmZerada) && written;
    written = ini.WriteString("Configuracoes", "StringComandosBuffer", next.StringComandosBuffer) && written;
    written = ini.WriteInteger("Configuracoes", "DelayBuffer", next.DelayBuffer) && written;
    // Handed over even when a write failed: the tunnel then works with the new values although the
    // message reports that the file was not saved.
    services.take_settings(next);
    return written ? "" : "O arquivo de configuração não pôde ser gravado";
  };
  return group;
}

// Works on the settings file alone, for reading and for writing; nothing is passed to the running
// tunnel from here.
platform::ConsoleSettingsGroup BrokerGroup(const TunnelWindowServices& services) {
  platform::ConsoleSettingsGroup group;
  group.name = kBrokerGroup;
  group.settings = {{"IP", "Host : (vale no próximo início)", {}},
                    {"Porta", "Port :", {}},
                    {"Identificador", "Identificador Único Servidor: ", {}},
                    {"NivelLog", "Log :", {"stError", "stWarning", "stDebug"}},
                    {"EnvioMsg", "Log Mensagens :", {"stError", "stWarning", "stDebug"}}};
  const std::filesystem::path file = services.ini_file;
  group.read = [file] {
    // Opened anew on each read, so the page shows what the file holds at that moment.
    const platform::IniFile ini(file);
    // Turns a stored level into one of the three names the list offers, in their exact spelling.
    // Missing or unknown text becomes the fallback, so the page has a valid choice to show.
    auto level = [](std::string text, const char* fallback) {
      for (const char* name : {"stError", "stWarning", "stDebug"})
        if (platform::SameName(text, name)) return std::string(name);
      return std::string(fallback);
    };
    return Values{{"IP", ini.ReadString("ActiveMQ", "IP", "127.0.0.1")},
                  {"Porta", ini.ReadString("ActiveMQ", "Porta", "61613")},
                  {"Identificador", ini.ReadString("ActiveMQ", "Identificador", ProgramTitle(file.stem().string()))},
                  {"NivelLog", level(ini.ReadString("ActiveMQ", "NivelLog", "stDebug"), "stDebug")},
                  {"EnvioMsg", level(ini.ReadString("EnvioMsg", "NivelLog", "stError"), "stError")}};
  };
  // As for the tunnel's group, every check comes before the first write. Host and identifier are
  // trimmed first, so blanks alone count as missing.
  group.apply = [file, read = group.read](const Values& values) -> std::string {
    const Values current = read();
    const std::string host = Trim(Take(values, current, "IP"));
    const std::string identifier = Trim(Take(values, current, "Identificador"));
    const auto port = WholeNumber(Take(values, current, "Porta"));
    if (host.empty()) return "Host: obrigatório";
    if (!port || *port < 1 || *port > 65535) return "Port: um número de 1 a 65535";
    if (identifier.empty()) return "Identificador: obrigatório";
    // Compares exactly, unlike `read`, which has already brought a stored level to its listed
    // spelling. Only a level sent by the caller can fail here.
    for (const char* name : {"NivelLog", "EnvioMsg"}) {
      const std::string level = Take(values, current, name);
      if (level != "stError" && level != "stWarning" && level != "stDebug") return "Log: stError, stWarning ou stDebug";
    }
    platform::IniFile ini(file);
    bool written = ini.WriteString("ActiveMQ", "NivelLog", Take(values, current, "NivelLog"));
    written = ini.WriteString("ActiveMQ", "Identificador", identifier) && written;
    written = ini.WriteString("ActiveMQ", "IP", host) && written;
    written = ini.WriteInteger("ActiveMQ", "Porta", *port) && written;
    // The page's EnvioMsg field is the NivelLog key of the EnvioMsg section, since the ActiveMQ
    // section has a NivelLog of its own.
    written = ini.WriteString("EnvioMsg", "NivelLog", Take(values, current, "EnvioMsg")) && written;
    return written ? "" : "O arquivo de configuração não pôde ser gravado";
  };
  return group;
}

}  // namespace

// Lines that arrive while the panel is locked, or from a device outside the filter, are dropped
// and not kept for later. The lock is checked first, so a closed panel costs neither the mutex nor
// the formatting.
void TunnelMonitor::AdicionarLogTela(const std::string& dispositivo, const std::string& texto) {
  if (!unlocked_) return;
  {
    std::lock_guard lock(filter_mutex_);
    // An empty filter lets every device through; otherwise the serial must match in full. With
    // "12345678" set, an entry named BUFFER is dropped too.
    if (!filter_.empty() && dispositivo != filter_) return;
  }
  const auto now = platform::LocalParts(clock_.Now());
  // Stamps the line with local time down to the millisecond, for example "14:05:09:042 - 7E0102".
  lines_.Add(fmt::format("{:02}:{:02}:{:02}:{:03} - {}", now.hour, now.minute, now.second, now.millisecond, texto));
}

// A failed check returns before the flag is touched, so it neither opens a locked panel nor closes
// an open one.
bool TunnelMonitor::Liberar(const std::string& stored_hash, const std::string& password) {
  if (!platform::VerifyConsolePassword(stored_hash, password)) return false;
  unlocked_ = true;
  return true;
}

void TunnelMonitor::Filtrar(std::string serial) {
  // The filter is set by a console command while traffic is compared against it, so both sides
  // take this mutex.
  std::lock_guard lock(filter_mutex_);
  filter_ = std::move(serial);
}

std::string TunnelMonitor::Filtro() const {
  std::lock_guard lock(filter_mutex_);
  // Returns a copy made under the mutex, which stays valid when the filter changes afterwards.
  return filter_;
}

void ScreenTrafficLogs::Device(const std::string& serial, std::string_view text) {
  // The screen comes first and the wrapped log second, so a line found in the log has already been
  // offered to the screen. The log receives the text whatever the lock and the filter say.
  monitor_.AdicionarLogTela(serial, std::string(text));
  inner_.Device(serial, text);
}

// Returns false when the serial has no connection, before anything is logged. The shared pointer
// keeps the connection alive through the disconnection even if it leaves the registry meanwhile.
bool DisconnectByHand(ConnectionRegistry& registry, const std::string& serial,
                      const std::function<void(const std::string&)>& debug_log) {
  // Found under the list's lock; disconnected after it is released.
  auto connection = registry.getConexao(serial);
  if (!connection) return false;
  if (debug_log) debug_log(fmt::format("------ Equipamento [{}] encontrado e esta sendo desconectado manualmente", serial));
  connection->Desconectar("Desconectado Manualmente", true);
  return true;
}

// Declares everything the window consists of: data sources first, then the commands, then the
// pages that refer to them by name. A name used on a page has to match the one given here.
void DeclareTunnelWindow(platform::Console& console, TunnelMonitor& monitor, TunnelWindowServices services) {
  console.AddSettingsGroup(TunnelGroup(services));
  console.AddSettingsGroup(BrokerGroup(services));
  // The last argument is asked when the log is requested, so locking the panel hides lines that
  // are already stored.
  console.AddLog("trafego", monitor.Tela(), [&monitor] { return monitor.PainelLiberado(); });
  console.AddTable({"equipamentos", {"Equipamentos"}, [serials = services.serials] {
                      std::vector<std::string> list = serials();
                      // Sorted as text, which puts the empty serials of devices not logged in at
                      // the top.
                      std::sort(list.begin(), list.end());
                      std::vector<std::vector<std::string>> rows;
                      for (auto& serial : list) rows.push_back({std::move(serial)});
                      return rows;
                    }, [&monitor] { return monitor.PainelLiberado(); }});

  // Ctrl+Alt+P: locks an unlocked panel at once; unlocks only with the panel password.
  platform::ConsoleCommand panel{
      "PainelLog", "Painel de log (Ctrl+Alt+P)", true,
      [&monitor, &console, file = services.ini_file](const std::string& password) -> std::string {
        // An open panel is locked whatever the argument holds, so locking needs no password. The
        // stored lines and the filter stay as they are.
        if (monitor.PainelLiberado()) {
          monitor.Bloquear();
          console.ShowPage(kPanelPage, false);
          return "Painel bloqueado";
        }
        // Read on each attempt, so a password stored while the program runs works at once.
        const std::string hash = platform::IniFile(file).ReadString(platform::kConsoleSection, kPanelPasswordKey, "");
        // Separates "no password was set up" from "wrong password", so the user learns that one
        // has to be stored. A value in clear text counts as none, as it is not a hash.
        if (!platform::IsConsolePasswordHash(hash)) {
          throw std::runtime_error("Nenhuma senha do painel configurada: grave uma com qv-console-password");
        }
        if (!monitor.Liberar(hash, password)) throw std::runtime_error("Painel bloqueado");
        // Reached only after a successful unlock, so the tab and the data behind it become visible
        // together.
        console.ShowPage(kPanelPage, true);
        return "Painel liberado";
      }};
  // The panel has its own password, so the command works without the console password, and on a
  // read-only console too.
  panel.guarded = false;
  // Makes the page use a password field for the argument.
  panel.secret_argument = true;
  panel.shortcut = "Ctrl+Alt+P";
  panel.confirm = "-";
  console.AddCommand(std::move(panel));

  platform::ConsoleCommand filter{"Filtra", "Filtra equipamento (serial; vazio: todos)", true,
                                  [&monitor](const std::string& serial) -> std::string {
                                    RequireUnlocked(monitor);
                                    // Trimmed, so blanks around a pasted serial do not make the
                                    // filter miss the device. An empty argument shows all devices
                                    // again.
                                    monitor.Filtrar(Trim(serial));
                                    return serial.empty() ? "Filtro desligado" : "Filtrando " + Trim(serial);
                                  }};
  filter.guarded = false;
  filter.confirm = "-";
  console.AddCommand(std::move(filter));

  // Left guarded, so the caller needs the console password as well as the open panel.
  console.AddCommand({"Desconectar", "Desconecta Equipamento", true,
                      [&monitor, services](const std::string& argument) -> std::string {
                        RequireUnlocked(monitor);
                        const std::string serial = Trim(argument);
                        // Returns normally, without an error, before any callback is called.
                        if (serial.empty()) return "Nenhum equipamento informado";
                        if (services.debug_log)
                          services.debug_log(fmt::format("Procurando Equipamento [{}] para desconectar", serial));
                        // The callback reports whether a connection was found; false is an
                        // ordinary answer to the user, not a failed command.
                        if (!services.disconnect(serial)) return "Equipamento " + serial + " não está conectado";
                        return "Equipamento " + serial + " desconectado";
                      }});

  std::vector<platform::ConsoleControl> top_bar;
  // A tunnel that supplies no stop callback gets neither the command nor its button, so the page
  // does not refer to a command that does not exist. The buffer import below follows the same
  // rule.
  if (services.stop) {
    console.AddCommand({"PararTunel", "Parar o Tunel", false, [stop = services.stop](const std::string&) {
                          stop();
                          return std::string("  Em processo Shutdown");
                        }});
    top_bar.push_back({Kind::kCommand, "PararTunel"});
  }
  if (services.import_buffer) {
    console.AddCommand({"ImportarBuffer", "Importar Buffer", false,
                        [import = services.import_buffer](const std::string&) {
                          import();
                          return std::string("Importação do buffer iniciada");
                        }});
    top_bar.push_back({Kind::kCommand, "ImportarBuffer"});
  }
  // The optional buttons come first on the page; with neither callback present it begins with the
  // status table.
  std::vector<platform::ConsoleControl> server_page = top_bar;
  // These labels are the keys that PublishTunnelStatus fills, so the two lists must be changed
  // together.
  server_page.push_back({Kind::kStatus, "", {"Conectado desde", "Total conexões", "Online", "Info", "Threads"}});
  server_page.push_back({Kind::kCommand, "PainelLog"});
  server_page.push_back({Kind::kLog, "main"});
  console.AddPage({"servidor", "Servidor", std::move(server_page)});
  // The final `true` starts the page hidden; it appears when PainelLog unlocks the panel and
  // disappears again when it locks.
  console.AddPage({kPanelPage,
                   "Painel de Log",
                   {{Kind::kTable, "equipamentos"},
                    {Kind::kCommand, "Filtra"},
                    {Kind::kCommand, "Desconectar"},
                    {Kind::kLog, "trafego"}},
                   true});
  console.AddPage({"configuracao",
                   "Configuração",
                   {{Kind::kSettings, kTunnelGroup},
                    {Kind::kSettings, kBrokerGroup},
                    {Kind::kText, std::string("Tópico de Leitura: ") + kTunnelTopic}}});
}

// Padding sets a minimum width and does not cut larger numbers: 12 accepted shows as "00012", 3
// online as "0003", and idle thread counts as "E[00] W[00] X[00]".
void PublishTunnelStatus(platform::Console& console, const TunnelStatus& status) {
  console.SetStatus("Conectado desde", status.connected_since);
  console.SetStatus("Total conexões", fmt::format("{:05}", status.accepted));
  console.SetStatus("Online", fmt::format("{:04}", status.online));
  console.SetStatus("Info", status.info);
  console.SetStatus("Threads", fmt::format("E[{:02}] W[{:02}] X[{:02}]", status.workers, status.waiting, status.sending));
}

}  // namespace quorvel::tunnel
