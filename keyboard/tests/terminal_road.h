#pragma once
// A driver terminal's road with the real programs on a broker of the test's own: a simulated
// terminal logged in to the real gastrow, the real stavrik, and the real corvane as "Tarnwell"
// on the database the test names. A "DBClient" stand-in sends the commands and takes their
// status; a recorder on the topic "Tarnwell" sees what corvane receives.
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "testing/devices/device_simulator.h"
#include "testing/peers/scripted_peer.h"
#include "testing/program_process.h"
#include "testing/services.h"
#include "testing/stomp/private_broker.h"
#include "testing/wait.h"

namespace quorvel::keyboard::test {

struct TerminalRoad {
  // Starts the three programs and logs the terminal in; fails the test when one does not come up.
  void Start(const testing::PrivateBroker& broker, const std::string& connection_text) {
    using namespace std::chrono_literals;
    const uint16_t device_port = static_cast<uint16_t>(testing::FreeTcpPort());
    const std::string settings =
        "[Interface]\nPortaConsole=0\n[Log]\nLevel=stDebug\n[ActiveMQ]\nIP=" + broker.host() +
        "\nPorta=" + std::to_string(broker.port()) + "\n";
    for (const char* sub : {"tunnel", "keyboard", "devicedb"})
      std::filesystem::create_directories(folder.path() / sub);
    tunnel = std::make_unique<testing::ProgramProcess>(folder.path() / "tunnel", QV_GASTROW_BINARY,
                                                       testing::UniqueName("gastrow_road"));
    tunnel->WriteFile(tunnel->name() + ".dat",
                      settings + "[Configuracoes]\nPort=" + std::to_string(device_port) + "\n");
    stavrik = std::make_unique<testing::ProgramProcess>(folder.path() / "keyboard",
                                                        QV_STAVRIK_BINARY, identity);
    stavrik->WriteFile(identity + ".dat", settings + "Identificador=" + identity + "\n");
    corvane = std::make_unique<testing::ProgramProcess>(
        folder.path() / "devicedb", QV_CORVANE_BINARY, testing::UniqueName("corvane_road"));
    corvane->WriteFile(corvane->name() + ".dat", settings + "Identificador=Tarnwell\n");
    corvane->WriteFile(corvane->name() + ".con", connection_text + "\n");
    db_client = std::make_unique<testing::ScriptedPeer>(broker.host(), broker.port(), "DBClient",
                                                        "DBClient");
    tarnwell = std::make_unique<testing::ScriptedPeer>(broker.host(), broker.port(),
                                                       "TarnwellRecorder", "Tarnwell");
    ASSERT_TRUE(tunnel->Run());
    ASSERT_TRUE(stavrik->Run());
    ASSERT_TRUE(corvane->Run());
    ASSERT_TRUE(testing::WaitUntil(
        [&] {
          device = std::make_unique<testing::DeviceSimulator>();
          return device->Connect("127.0.0.1", device_port) && device->LogIn(serial);
        },
        60s, 200ms))
        << tunnel->Tail();
    for (auto* program : {stavrik.get(), tunnel.get(), corvane.get()})
      ASSERT_TRUE(testing::WaitUntil(
          [&] {
            return program->Count("Gerenciamento de ActiveMQ OK") +
                       program->Count("Gerenciamento ActiveMQ Ok") >
                   0;
          },
          90s))
          << program->Tail();
  }
  // Each program ends with exit code 0.
  void Stop() {
    for (auto* program : {stavrik.get(), tunnel.get(), corvane.get()})
      if (program) {
        EXPECT_EQ(program->Stop(), 0) << program->Tail();
      }
  }

  // A command for the terminal; its parameters give the generic bytes "p", 5.
  void Send(int code, const std::string& id, const std::string& informacao) const {
    const nlohmann::json command = {
        {"Codigo", code},
        {"CodigoUsuario", 3},
        {"IdentificadorComando", id},
        {"IdentificadorDispositivo", "10"},
        {"InformacaoAdicional", informacao},
        {"NumeroSerie", serial},
        {"Parametros", "TimeOut=00:02:00\rTotal=1\rE=\rA=\rT=1\rC=S\rV=p5\r"},
        {"TunelOrigem", ""}};
    db_client->Send({"TecladoVelmira", "ReceberComandos", identity,
                     nlohmann::json{{"Comandos", nlohmann::json::array({command})}}.dump()});
  }
  // The body of the next `function` corvane receives.
  std::optional<nlohmann::json> Received(const std::string& function) const {
    const auto frame = tarnwell->WaitForFunction(function, 30000);
    if (!frame) return std::nullopt;
    return nlohmann::json::parse(frame->body);
  }
  // The command's final status "X" reached "DBClient".
  bool Ended(int code) const {
    return testing::WaitUntil(
        [&] {
          for (const auto& frame : db_client->Received()) {
            const auto body = nlohmann::json::parse(frame.body, nullptr, false);
            if (body.is_object() && body.value("CodigoPendencia", 0) == code &&
                body.value("StatusPendencia", "") == "X")
              return true;
          }
          return false;
        },
        std::chrono::seconds(20));
  }

  testing::TempFolder folder{"qv_terminal_road"};
  const std::string serial = "KD" + std::to_string(100000 + ::getpid() % 900000);
  const std::string identity = testing::UniqueName("stavrik_road");
  std::unique_ptr<testing::ProgramProcess> tunnel, stavrik, corvane;
  std::unique_ptr<testing::ScriptedPeer> db_client, tarnwell;
  std::unique_ptr<testing::DeviceSimulator> device;
};

}  // namespace quorvel::keyboard::test
