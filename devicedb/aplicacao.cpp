/*
 * Runs the program from the instance lock to its exit code. ExecutarCorvane takes the lock,
 * registers the contracts, then builds the broker, the main loop, the data module and, if the
 * settings ask for one, the console. It hands a start function and named shutdown steps to
 * ServiceHost, whose Run carries the program until a stop is requested. Work on the data module is
 * passed to the main loop through laco.Executar, and a timer on that loop refreshes the console's
 * status.
 */
#include "devicedb/aplicacao.h"

#include <fmt/format.h>

#include <iostream>
#include <memory>

#include "common/config/common_functions.h"
#include "contracts/runtime/registration.h"
#include "common/manager/broker_kit.h"
#include "common/manager/request_forms.h"
#include "devicedb/dm_principal.h"
#include "devicedb/laco_principal.h"
#include "platform/console/console.h"
#include "platform/console/console_settings.h"
#include "platform/ini/ini_file.h"
#include "platform/process/program_path.h"
#include "platform/service/run_mode.h"
#include "platform/service/service_host.h"
#include "platform/service/service_notifier.h"
#include "platform/service/single_instance.h"
#include "platform/service/stop_signals.h"
#include "platform/service/terminal_echo.h"

namespace quorvel::devicedb {

namespace {

// Reads the data module and the broker directly, so it is called from the main loop: by the
// one-second timer and once when the console starts.
void PublicarStatus(platform::Console& console, TdmPrincipal& dm, common::BrokerLink& broker) {
  console.SetStatus("Leitor ActiveMQ", ResumoLeitor(broker));
  console.SetStatus("Gerenciamento ActiveMQ", broker.GerenciamentoIniciado() ? "Ok" : "Falhou");
  console.SetStatus("Banco de dados", dm.BancoConectado() ? "Conectado" : "Desconectado");
  console.SetStatus("Replicado", dm.Replicado() ? "Sim" : "Não");
  const auto linhas = dm.ResumoWorkers();
  std::string resumo;
  for (const auto& linha : linhas) resumo += linha + "\n";
  console.SetStatus("Threads", resumo.empty() ? "Nenhuma thread em execução" : resumo);
}

}  // namespace

int ExecutarCorvane(int argc, char** /*argv*/) {
  const std::filesystem::path programa = platform::ProgramFile();
  // The lock is held by this local until the function returns, so it covers the whole run,
  // shutdown included. It is taken before the contracts, the broker and the console exist, and a
  // second instance leaves without touching them.
  auto trava = platform::SingleInstanceLock::Acquire(
      platform::LockFileFor(programa, platform::DefaultLockFolder()));
  if (!trava) return platform::kExitAlreadyRunning;  // another instance runs: end without a word

  // The contract classes this program translates, in its order, before any thread starts.
  contracts::RegisterProgramContracts("devicedb");
  const platform::RunMode modo = platform::ChooseRunMode(argc);
  platform::Clock& clock = platform::RealClock();
  const common::BrokerSettings broker_settings = ReadBrokerSection(
      platform::IniFile(platform::ProgramFolder() / (platform::ProgramName() + ".dat")));
  common::BrokerKit broker_kit(clock, broker_settings.options, "Logs", broker_settings.log_level);
  common::CommunicationManager& broker = broker_kit.Manager();
  LacoPrincipal laco(clock);

  // Gives the data module plain pointers to the clock, broker and loop. These are declared before
  // dm and so are destroyed after it.
  DependenciasPrincipal dep;
  dep.clock = &clock;
  dep.broker = &broker;
  dep.broker_starter = &broker_kit;
  dep.laco = &laco;
  dep.pasta_programa = platform::ProgramFolder();
  dep.nome_programa = platform::ProgramName();
  TdmPrincipal dm(std::move(dep));

  platform::ScreenLog tela_console(1000);
  // Only window mode echoes lines to the terminal. Otherwise eco is an empty function, and calling
  // one throws, hence the test before each use in the callback.
  auto eco = modo == platform::RunMode::kWindow ? platform::TerminalEcho()
                                                 : std::function<void(const std::string&)>();
  dm.Tela().SetCallback([&tela_console, eco](const std::string& linha) {
    tela_console.Add(linha);
    if (eco) eco(linha);
  });

  const platform::IniFile ini(platform::ProgramFolder() / (platform::ProgramName() + ".dat"));
  // Stays null when the console is not served, so each later use tests it first.
  std::unique_ptr<platform::Console> console;
  if (platform::ConsoleServed(modo, ini)) {
    console = std::make_unique<platform::Console>(
        platform::ReadConsoleOptions(ini, TdmPrincipal::Titulo(), kPortaConsolePadrao), tela_console);
    console->AddCommand({"RecarregarListas", "Recarregar listas", false, [&](const std::string&) {
                           // The command's work goes to the main loop and does not run directly in
                           // the console's handler, which keeps the lists with the loop that owns
                           // the data module.
                           laco.Executar([&] {
                             dm.RecarregarListas();
                             dm.AtualizarListaIgnorados(dm.Replicado(), true);
                           });
                           return std::string("Listas recarregadas");
                         }});
  }
  // Enabled in the start function after DataModuleCreate and disabled before DataModuleDestroy, so
  // the status is read only while the data module is set up.
  Timer& status = laco.CriarTimer(platform::Milliseconds(1000), [&] {
    if (console) PublicarStatus(*console, dm, broker);
  });

  platform::SystemdNotifier notifier;
  platform::ServiceHost host(notifier, clock, platform::WatchdogPeriod());
  host.SetFailureLog([&dm](const std::string& passo, const std::string& mensagem) {
    dm.Log().Adicionar(fmt::format("Falha em {}: {}", passo, mensagem), true,
                       common::TLogLevel::stError);
  });
  // The loop has to be started first, as the rest of the start is passed to it. The console
  // follows once the data module has been created, since its command and status use that module.
  host.SetStart([&] {
    laco.Iniciar();
    laco.Executar([&] {
      // Must stand inside Executar: the id is that of the thread running this block, which is the
      // loop's and not the caller's.
      common::TQuorvelLogger::SetMainThread(std::this_thread::get_id());
      dm.Log().Adicionar(fmt::format("Iniciando {} ({})", TdmPrincipal::Titulo(),
                                     modo == platform::RunMode::kService ? "serviço" : "janela"),
                         true, common::TLogLevel::stError);
      dm.DataModuleCreate();
      status.SetEnabled(true);
    });
    if (console) {
      // Start returns the port, and that value is logged in preference to the configured one.
      const int porta = console->Start();
      laco.Executar([&] {
        dm.Log().Adicionar(fmt::format("Console em http://127.0.0.1:{}/", porta), true,
                           common::TLogLevel::stError);
        PublicarStatus(*console, dm, broker);
      });
    }
  });
  // The steps run from user to provider. The console goes first, so no more commands arrive; the
  // data module is closed while the loop can still run its block and the broker is still up; then
  // the broker stops, and the loop last.
  host.AddShutdownStep("Console", [&] {
    if (console) console->Stop();
  });
  host.AddShutdownStep("TdmPrincipal", [&] {
    laco.Executar([&] {
      status.SetEnabled(false);
      dm.DataModuleDestroy();
    });
  });
  host.AddShutdownStep("Gerenciamento ActiveMQ", [&] { broker_kit.Stop(); });
  host.AddShutdownStep("LacoPrincipal", [&] {
    laco.Parar();
    common::TQuorvelLogger::ClearMainThread();
  });

  // Set up before Run so that a signal during the start is noticed too. The handler only requests
  // the stop; the shutdown steps belong to the host.
  platform::StopSignalWatcher sinais([&host](int) { host.RequestStop(); });
  const int resultado = host.Run();
  contracts::UnregisterProgramContracts("devicedb");
  return resultado;
}

}  // namespace quorvel::devicedb
