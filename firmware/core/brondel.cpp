/*
 * Handles the command-line starts: running a campaign from a file or storing the send password. A
 * campaign run reads its file and checks the password before it starts the broker, so bad input
 * ends early with code 2. It then polls the jobs, printing changes, until the campaign ends or a
 * stop signal arrives.
 */
#include "firmware/core/brondel.h"

#include <fmt/format.h>

#include <cstdlib>
#include <iostream>
#include <map>
#include <string_view>

#include "firmware/core/campaign_file.h"
#include "firmware/core/dm_principal.h"
#include "platform/ini/ini_file.h"
#include "platform/process/program_path.h"
#include "platform/service/single_instance.h"
#include "platform/service/stop_signals.h"

namespace quorvel::firmware {

std::filesystem::path SettingsFile() {
  return platform::ProgramFolder() / (platform::ProgramName() + ".dat");
}

int SetSendPassword(std::istream& in, std::ostream& out) {
  std::string password;
  std::getline(in, password);
  // An empty line and an input already at its end both arrive here as an empty string, and the
  // stored password stays as it was.
  if (password.empty()) {
    out << "Senha vazia: nada foi gravado\n";
    return 2;
  }
  platform::IniFile ini(SettingsFile());
  if (!StoreSendPassword(ini, password)) {
    out << "Não foi possível gravar " << SettingsFile().string() << "\n";
    return 1;
  }
  out << "SenhaEnvio gravada em " << SettingsFile().string() << "\n";
  return 0;
}

int RunHeadlessCampaign(const std::filesystem::path& file, std::istream& password_in,
                        std::ostream& out) {
  platform::Clock& clock = platform::RealClock();
  TdmPrincipal dm(clock, SettingsFile());
  CampaignParams params;
  try {
    params = ReadCampaignFile(file, clock);
  } catch (const std::exception& e) {
    out << e.what() << "\n";
    return 2;
  }
  // The variable wins as soon as it exists, even when empty; `password_in` is read only when it is
  // not set.
  std::string password;
  if (const char* given = std::getenv("BRONDEL_SEND_PASSWORD"))
    password = given;
  else
    std::getline(password_in, password);
  switch (CheckSendPassword(dm.Settings(), password)) {
    case PasswordCheck::kNotSet:
      out << "Senha de envio não definida: use --set-send-password\n";
      return 2;
    case PasswordCheck::kWrong:
      out << "Senha inválida\n";
      return 2;
    case PasswordCheck::kAccepted:
      break;
  }
  // Declared before the watcher, whose callback refers to it, so the flag is destroyed after the
  // watcher.
  std::atomic<bool> stop{false};
  platform::StopSignalWatcher signals([&stop](int) { stop = true; });

  // The wait has two ways out, a started broker or a stop signal, looked at every 100 ms.
  dm.StartBroker();
  while (!dm.BrokerStarted() && !stop) clock.SleepFor(std::chrono::milliseconds(100));
  if (stop) return 1;
  out << "Gerenciamento ActiveMQ Ok" << std::endl;

  // Copied before `params` is moved away; the progress lines and the final summary read the job
  // states through this copy.
  const auto jobs = params.jobs;
  std::shared_ptr<TAtualizadorFirmware> campaign;
  try {
    campaign = dm.StartCampaign(std::move(params));
  } catch (const std::exception& e) {
    out << e.what() << "\n";
    return 2;
  }
  std::map<const TInterface*, std::string> shown;
  auto report = [&] {
    for (const auto& job : jobs) {
      const std::string line = fmt::format("{} » [{}] - {}", job->Caption(), job->Tentativas(),
                                           job->Texto());
      // A job's first lookup creates an empty text, so its first state is printed; after that a
      // line appears only when it differs from the last one.
      if (shown[job.get()] != line) {
        shown[job.get()] = line;
        out << line << std::endl;
      }
    }
  };
  while (campaign->Running() && !stop) {
    report();
    clock.SleepFor(std::chrono::milliseconds(200));
  }
  // Catches changes made between the last poll and the end of the loop.
  report();
  dm.EndCampaign();
  bool all_ok = true;
  for (const auto& job : jobs) {
    out << fmt::format("{} {}", job->Caption(), DateTimeText(job->DataHoraEstado())) << " "
        << job->Texto() << "\n";
    all_ok = all_ok && job->Estado() == kOk;
  }
  out.flush();
  return all_ok ? 0 : 1;
}

// `exit_code` is written only when the result is true.
bool RunWithoutWindow(int argc, char** argv, int& exit_code) {
  // Leading dashes are stripped, so "--campaign", "-campaign" and "campaign" select the same mode.
  std::string_view mode = argc > 1 ? argv[1] : "";
  while (!mode.empty() && mode.front() == '-') mode.remove_prefix(1);
  if (mode == "campaign") {
    if (argc < 3) {
      std::cerr << "uso: " << argv[0] << " --campaign ARQUIVO\n";
      exit_code = 2;
      return true;
    }
    // Held until the campaign run returns, so a second start meanwhile gets the already-running
    // code.
    auto lock = platform::SingleInstanceLock::Acquire(
        platform::LockFileFor(platform::ProgramFile(), platform::DefaultLockFolder()));
    if (!lock) {
      std::cerr << kAlreadyOpen << "\n";
      exit_code = platform::kExitAlreadyRunning;
      return true;
    }
    exit_code = RunHeadlessCampaign(argv[2], std::cin, std::cout);
    return true;
  }
  if (mode == "set-send-password") {
    exit_code = SetSendPassword(std::cin, std::cout);
    return true;
  }
  return false;
}

}  // namespace quorvel::firmware
