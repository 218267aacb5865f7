#pragma once
// What the harnesses of a program's request dispatcher share: the input's first line is the
// request name and the rest its body; each request runs as one task to its end, and whatever it
// sends on the broker must carry the name exactly as received. Header only: a harness links just
// the module it exercises.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "common/broker/processar_solicitacoes.h"
#include "common/log/quorvel_logger.h"
#include "common/manager/broker_link.h"
#include "contracts/runtime/registration.h"
#include "platform/process/program_path.h"

namespace quorvel::testing::fuzz {

inline void Check(bool condition) {
  if (!condition) std::abort();
}

// The name of the request being run.
inline std::string& ReceivedName() {
  static std::string name;
  return name;
}

// A broker that accepts every message and checks each carries the running request's name.
class NameCheckingLink final : public common::BrokerLink {
 public:
  void EnviarMensagemServidores(const std::string&, const std::string&, const std::string& Funcao,
                                const std::string&) override {
    Check(Funcao == ReceivedName());
  }
  bool GerenciamentoIniciado() override { return true; }
  bool HasWriter() const override { return true; }
  std::optional<common::ReaderStatistics> Statistics() const override { return std::nullopt; }
};

// Once per process: the program file in a folder of its own under the temporary folder, and the
// program's contracts registered.
inline void PrepareProgram(const std::string& folder_prefix, const std::string& program_file,
                           const std::string& contracts_of) {
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / (folder_prefix + std::to_string(getpid()));
  std::filesystem::create_directories(folder);
  platform::SetProgramFileForTests(folder / program_file);
  contracts::RegisterProgramContracts(contracts_of);
}

// A log that writes errors only.
inline std::shared_ptr<common::TQuorvelLogger> QuietLog() {
  auto logger = std::make_shared<common::TQuorvelLogger>();
  logger->SetDiretorio("Logs");
  logger->SetLogLevel(common::TLogLevel::stError);
  return logger;
}

// Runs the input as one request through `dispatcher_class` (the request data -> its task) and
// checks the task ends.
template <typename DispatcherClass>
void RunRequest(const uint8_t* data, size_t size, DispatcherClass&& dispatcher_class,
                const std::shared_ptr<common::TQuorvelLogger>& log) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const std::size_t end = input.find('\n');
  common::TDadosSolicitacao dados;
  dados.Sender = "Fuzz";
  dados.TopicoOrigem = "Fuzz";
  dados.Funcao = input.substr(0, end);
  dados.Mensagem = end == std::string::npos ? std::string() : input.substr(end + 1);
  dados.Log = log;
  ReceivedName() = dados.Funcao;
  auto task = dispatcher_class(std::move(dados));
  task->Rodar();
  Check(task->Finalizado());
}

}  // namespace quorvel::testing::fuzz
