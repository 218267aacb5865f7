// A headless campaign of the built brondel against the built gastrow on a broker of the test's
// own, with a simulated device that takes a keyboard image region by region; brondel asks its
// database whether the unit is connected.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/console/console_password.h"
#include "testing/db/test_database.h"
#include "testing/devices/device_simulator.h"
#include "testing/program_process.h"
#include "testing/db/private_database_server.h"
#include "testing/services.h"
#include "testing/stop_order.h"
#include "testing/stomp/private_broker.h"

// POSIX leaves this declaration to the program; Program reads it to hand the test's environment
// on.
extern char** environ;

namespace quorvel::firmware {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

uint16_t FreePort() { return static_cast<uint16_t>(testing::FreeTcpPort()); }

// The unnamed stream is flushed and closed at the end of the statement, so a program started next
// finds the complete file.
void Write(const fs::path& file, const std::string& text) {
  std::ofstream(file, std::ios::binary) << text;
}

// A file that does not exist yet reads as empty text, which lets the polling loops look at an
// output before its program has created it.
std::string Read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The last lines of every log below `folder`, for a failure message.
std::string LogTails(const fs::path& folder) {
  std::string out;
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    if (entry.is_regular_file() && entry.path().extension() == ".log") {
      const std::string text = Read(entry.path());
      // The size is compared first because the subtraction is unsigned: a log of 5000 bytes is cut
      // from byte 2000, one of 100 bytes is taken whole.
      out += "--- " + entry.path().string() + "\n" +
             text.substr(text.size() > 3000 ? text.size() - 3000 : 0);
    }
  return out;
}

// A program copied into its folder and run with arguments, its output to "output.txt" there.
class Program {
 public:
  // The copy's name matters: the tests write the ".dat" and ".con" files under the same name
  // beside it, and that is how the program finds its settings. posix_spawn is finished with the
  // argument and environment arrays when it returns, so they may be locals.
  Program(const fs::path& folder, const fs::path& binary, const std::string& name,
          std::vector<std::string> args, std::vector<std::string> extra_env = {})
      : folder_(folder) {
    fs::create_directories(folder);
    fs::copy_file(binary, folder / name, fs::copy_options::overwrite_existing);
    std::vector<std::string> argv_text = {(folder / name).string()};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    // These pointers refer into the strings of argv_text, so that vector has to be complete first;
    // growing it afterwards could move the strings and leave the pointers dangling. The list ends
    // with a null pointer, as exec expects.
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The extra entries go ahead of the inherited ones because getenv searches from the front: a
    // variable of the same name in the test's own environment does not hide them.
    std::vector<std::string> env_text = std::move(extra_env);
    for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string output = (folder / "output.txt").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // Append mode makes a second run in the same folder add to the first run's text.
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0600);
    // File actions are carried out in the order they were added, so stderr can join stdout only
    // after descriptor 1 points at the file.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // posix_spawn returns its error number. The pid is then unspecified, so it is set to -1, the
    // value that Running and the destructor take as no process.
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  // Ends a program that a failed assertion left behind and reaps it. After Wait has collected an
  // exit code pid_ is -1, so a pid that the system may have given to another process is not
  // signalled.
  ~Program() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // Exit code, or -2 while it still runs after `limit`.
  int Wait(std::chrono::seconds limit) {
    const int code = testing::ProgramProcess::WaitExit(pid_, limit);
    // At -2 the pid is kept, so that Stop or the destructor can still reach the program.
    if (code != -2) pid_ = -1;
    return code;
  }
  // Gives the exit code of an orderly end, or -2 when the program outlasts the 30 seconds. It is
  // meant for a program that has not been waited for yet, as pid_ must name a child.
  int Stop() {
    ::kill(pid_, SIGTERM);
    return Wait(30s);
  }
  std::string Output() const { return Read(folder_ / "output.txt"); }
  // Tells whether a child was started and not yet collected; a program that ended by itself still
  // counts until Wait has seen it.
  bool Running() const { return pid_ > 0; }

 private:
  fs::path folder_;
  pid_t pid_ = -1;
};

// A whole campaign, then one stopped with SIGTERM while the image goes region by region.
TEST(BrondelE2e, HeadlessCampaignWritesAKeyboardImageRegionByRegion) {
  testing::RequireDatabase();
  testing::TestDatabase database("qv_brondel_e2e");
  database.Execute("INSERT INTO TECNOLOGIAS (CODIGO, IDENTIFICADOR) VALUES (1, '10')");
  database.Execute("INSERT INTO TIPOS_DISPOSITIVOS (CODIGO, IDENTIFICADOR, CODIGOTECNOLOGIA, "
                   "RASTREADOR) VALUES (1, '00', 1, 'T')");
  // Serial number and code must agree with the device line "AVL00001;101;501" of the campaign
  // file, and CONECTADO 'T' is what lets brondel treat the unit as connected.
  database.Execute("INSERT INTO DISPOSITIVOS (CODIGO, NUMERO_SERIE, CODIGOTIPODISPOSITIVO, "
                   "CONECTADO, STATUS_IGNICAO) VALUES (101, 'AVL00001', 1, 'T', 'L')");
  testing::PrivateBroker broker;
  broker.Start();
  testing::TempFolder folder("brondele2e");
  const auto broker_keys = fmt::format("[ActiveMQ]\nIP={}\nPorta={}\n", broker.host(), broker.port());

  const uint16_t device_port = FreePort();
  // The pid keeps the names of test runs going on at the same time apart.
  const std::string tunnel_name = "gastrowfw" + std::to_string(::getpid());
  fs::create_directories(folder.path() / "tunnel");
  Write(folder.path() / "tunnel" / (tunnel_name + ".dat"),
        fmt::format("[Configuracoes]\nPort={}\n[Interface]\nUtilizar=False\n", device_port) +
            broker_keys);
  Program tunnel(folder.path() / "tunnel", QV_GASTROW_BINARY, tunnel_name, {"servico"});
  ASSERT_TRUE(tunnel.Running());

  testing::DeviceSimulator device;
  bool connected = false;
  // The tunnel needs time to open its port: up to 300 tries with 100 ms between them, about 30
  // seconds.
  for (int i = 0; i < 300 && !connected; ++i) {
    connected = device.Connect("127.0.0.1", device_port);
    if (!connected) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(connected) << tunnel.Output();
  ASSERT_TRUE(device.LogIn("AVL00001"));
  // A request published before the tunnel reads its topic is lost: wait for its reader.
  bool tunnel_on_broker = false;
  for (int i = 0; i < 900 && !tunnel_on_broker; ++i) {
    tunnel_on_broker =
        LogTails(folder.path() / "tunnel").find("Gerenciamento ActiveMQ Ok") != std::string::npos;
    if (!tunnel_on_broker) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(tunnel_on_broker) << LogTails(folder.path() / "tunnel");

  std::string image(450, '\0');
  // The step 13 is odd, so the byte pattern repeats only after 256 bytes. The regions of 200 bytes
  // therefore start differently, with 1, 41 and 81, and a swapped or repeated region changes the
  // received image.
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 13 + 1);
  const fs::path updater = folder.path() / "updater";
  fs::create_directories(updater);
  Write(updater / "KBD_e2e.bin", image);
  Write(updater / "campaign.ini",
        "[Campaign]\nImage=KBD_e2e.bin\nKind=10\nCheckIgnition=0\n[Devices]\n1=AVL00001;101;501\n");
  const std::string name = "brondelfw" + std::to_string(::getpid());
  Write(updater / (name + ".con"), database.ConnectionText());
  fs::permissions(updater / (name + ".con"), fs::perms::owner_read | fs::perms::owner_write);
  // Both times are the lowest that ReadFirmwareSettings accepts; smaller ones would be raised.
  // SenhaEnvio has to be the hash of the text passed in BRONDEL_SEND_PASSWORD, or nothing would be
  // sent.
  Write(updater / (name + ".dat"),
        "[Configuracao]\nTimeOut=00:01:00\nTimeOutTunel=00:07:00\nSenhaEnvio=" +
            platform::HashConsolePassword("segredo-e2e", 1000) + "\n" + broker_keys);
  const auto run = [&] {
    return std::make_unique<Program>(updater, QV_BRONDEL_BINARY, name,
                                     std::vector<std::string>{"--campaign",
                                                              (updater / "campaign.ini").string()},
                                     std::vector<std::string>{"BRONDEL_SEND_PASSWORD=segredo-e2e"});
  };
  auto brondel = run();

  // The device answers every command; the region pieces come in order.
  std::vector<std::string> bodies;
  // Six commands make a transfer of this image: programming mode on, three regions, end of image,
  // programming mode off. A missing frame ends the loop, so that the assertion below can show the
  // logs.
  while (bodies.size() < 6) {
    auto frame = device.AnswerCommand("[[", 60s);
    if (!frame) break;
    bodies.push_back(frame->body);
  }
  ASSERT_EQ(bodies.size(), 6u) << brondel->Output() << LogTails(folder.path());
  // The length is given because the text holds a zero byte, at which a plain literal would end.
  EXPECT_EQ(bodies[0], std::string("\x6B\x06\x00", 3));
  std::string received;
  for (int piece = 0; piece < 3; ++piece) {
    const std::string& b = bodies[1 + piece];
    // Stops the test before the header bytes are read from a frame that is too short.
    ASSERT_GE(b.size(), 7u);
    EXPECT_EQ(b.substr(0, 3), std::string("\x70\x07\x06", 3));
    // Offset and length are big-endian. The second region carries 00 C8 00 C8, offset 200 and
    // length 200; the third 01 90 00 32, offset 400 and length 50. Without the casts a signed char
    // would turn C8 into -56.
    const int offset = (static_cast<uint8_t>(b[3]) << 8) | static_cast<uint8_t>(b[4]);
    const int length = (static_cast<uint8_t>(b[5]) << 8) | static_cast<uint8_t>(b[6]);
    EXPECT_EQ(offset, piece * 200);
    EXPECT_EQ(length, piece < 2 ? 200 : 50);
    received += b.substr(7);
  }
  EXPECT_EQ(received, image);
  // 01 C2 is 450, the size of the whole image and not of the last region.
  EXPECT_EQ(bodies[4], std::string("\x70\x05\x01\xC2", 4));
  EXPECT_EQ(bodies[5], std::string("\x6B\x06\x01", 3));

  EXPECT_EQ(brondel->Wait(60s), 0) << brondel->Output();
  EXPECT_NE(brondel->Output().find("AVL00001 (501) » [0] - OK"), std::string::npos)
      << brondel->Output();

  // SIGTERM in the middle of the transfer, its database connection open: the campaign ends in
  // order (the device's final line; exit code 1 for an unfinished campaign), never by an abort.
  fs::remove(updater / "output.txt");
  // The first run has ended by now, which it must: its binary is copied over at the same path, and
  // Linux refuses to write to a program that is executing. With the old output removed, a success
  // line found below could only come from this run.
  brondel = run();
  // Two answers cover programming mode on and the first region, so the signal arrives with regions
  // still to send.
  for (int answered = 0; answered < 2; ++answered)
    ASSERT_TRUE(device.AnswerCommand("[[", 60s)) << brondel->Output();
  EXPECT_EQ(brondel->Stop(), 1) << brondel->Output();
  EXPECT_EQ(testing::AbortShown(updater / "output.txt"), "");
  EXPECT_NE(brondel->Output().find("AVL00001 (501) "), std::string::npos) << brondel->Output();
  EXPECT_EQ(brondel->Output().find("» [0] - OK"), std::string::npos) << brondel->Output();
  EXPECT_EQ(tunnel.Stop(), 0);
}

// No ".dat" is written, so no hash is read and CheckSendPassword answers kNotSet even though the
// environment offers a password. Neither a broker nor a database is set up: the refusal has to
// come without them.
TEST(BrondelE2e, WithoutASendPasswordNothingIsSent) {
  testing::TempFolder folder("brondelnopw");
  Write(folder.path() / "KBD_x.bin", std::string(10, 'x'));
  Write(folder.path() / "campaign.ini",
        "[Campaign]\nImage=KBD_x.bin\nKind=10\n[Devices]\n1=AVL00001;101;501\n");
  Program brondel(folder.path(), QV_BRONDEL_BINARY, "brondelnopw" + std::to_string(::getpid()),
                  {"--campaign", (folder.path() / "campaign.ini").string()},
                  {"BRONDEL_SEND_PASSWORD=qualquer"});
  EXPECT_EQ(brondel.Wait(30s), 2);
  EXPECT_NE(brondel.Output().find("Senha de envio não definida"), std::string::npos)
      << brondel.Output();
}


// SIGTERM while a campaign waits on the tunnel, with its database reachable and with its database
// server killed: brondel ends its campaign in order (each device's final line, exit code 1 for
// an unfinished campaign), never by an abort.
TEST(BrondelE2e, StopSignalEndsACampaignInOrder) {
  testing::RequireDatabase();
  testing::PrivateDatabaseServer server;
  server.Start();
  auto database = server.CreateDatabase("qv_brondel_stop");
  database->Execute("INSERT INTO TECNOLOGIAS (CODIGO, IDENTIFICADOR) VALUES (1, '10')");
  database->Execute("INSERT INTO TIPOS_DISPOSITIVOS (CODIGO, IDENTIFICADOR, CODIGOTECNOLOGIA, "
                    "RASTREADOR) VALUES (1, '00', 1, 'T')");
  database->Execute("INSERT INTO DISPOSITIVOS (CODIGO, NUMERO_SERIE, CODIGOTIPODISPOSITIVO, "
                    "CONECTADO, STATUS_IGNICAO) VALUES (101, 'AVL00001', 1, 'T', 'L')");
  testing::PrivateBroker broker;
  broker.Start();
  for (const bool database_down : {false, true}) {
    SCOPED_TRACE(database_down ? "database server killed" : "database reachable");
    // A pass that killed the server leaves it down, so a pass that follows one has to start it
    // again.
    if (!server.Running()) server.Start();
    testing::TempFolder folder("brondelstop");
    Write(folder.path() / "KBD_s.bin", std::string(300, 's'));
    Write(folder.path() / "campaign.ini",
          "[Campaign]\nImage=KBD_s.bin\nKind=10\nCheckIgnition=0\n[Devices]\n1=AVL00001;101;501\n");
    const std::string name = "brondelstop" + std::to_string(::getpid());
    Write(folder.path() / (name + ".con"), database->ConnectionText());
    fs::permissions(folder.path() / (name + ".con"), fs::perms::owner_read | fs::perms::owner_write);
    Write(folder.path() / (name + ".dat"),
          "[Configuracao]\nTimeOut=00:01:00\nTimeOutTunel=00:07:00\nSenhaEnvio=" +
              platform::HashConsolePassword("segredo-stop", 1000) + "\n" +
              fmt::format("[ActiveMQ]\nIP={}\nPorta={}\n", broker.host(), broker.port()));
    // No tunnel runs in this test, so the request stays unanswered and the campaign is still
    // waiting when the signal comes. Declared after the folder, the program is ended before its
    // folder is deleted.
    Program brondel(folder.path(), QV_BRONDEL_BINARY, name,
                    {"--campaign", (folder.path() / "campaign.ini").string()},
                    {"BRONDEL_SEND_PASSWORD=segredo-stop"});
    bool started = false;
    // Waits up to about 60 seconds for the broker connection, so that the signal meets a running
    // campaign and not a program still starting.
    for (int i = 0; i < 600 && !started; ++i) {
      started = brondel.Output().find("Gerenciamento ActiveMQ Ok") != std::string::npos;
      if (!started) std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(started) << brondel.Output();
    // Killed only now, so that the database disappears under a program that started with it
    // reachable.
    if (database_down) server.Kill();
    EXPECT_EQ(brondel.Stop(), 1) << brondel.Output();
    EXPECT_EQ(testing::AbortShown(folder.path() / "output.txt"), "");
    EXPECT_NE(brondel.Output().find("AVL00001 (501) "), std::string::npos) << brondel.Output();
  }
  // The last pass killed the server; it is brought back so that the database handle is released
  // against a running one.
  server.Start();
  database.reset();
}

}  // namespace
}  // namespace quorvel::firmware
