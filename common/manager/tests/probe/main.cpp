// A plain program on the communication manager, for tests that stop or kill a program during a
// broker outage: it hands over one numbered message every few milliseconds and prints
// "queued <n>" once each is handed over; SIGTERM ends it in order.
//   spool_probe <host> <port> <topic> <spool file> <first number, 0 for none> <pause ms>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "common/manager/broker_kit.h"
#include "platform/clock/clock.h"

namespace {

volatile std::sig_atomic_t stop_requested = 0;

void OnStop(int) { stop_requested = 1; }

}  // namespace

int main(int argc, char** argv) {
  using namespace quorvel;
  if (argc != 7) {
    std::fprintf(stderr, "usage: %s host port topic spool first pause_ms\n", argv[0]);
    return 2;
  }
  std::signal(SIGTERM, OnStop);
  std::signal(SIGINT, OnStop);
  const std::string host = argv[1];
  const int port = std::atoi(argv[2]);
  const std::string topic = argv[3];
  const std::filesystem::path spool = argv[4];
  long next = std::atol(argv[5]);
  const auto pause = std::chrono::milliseconds(std::atoi(argv[6]));

  common::BrokerOptions options;
  options.spool_file = spool.string();
  {
    common::BrokerKit kit(platform::RealClock(), options, "Logs", common::TLogLevel::stDebug);
    common::TConfigServidoresStomp connection{"SpoolProbe", host, "SpoolProbe", port, 1000};
    auto last_start = std::chrono::steady_clock::now() - std::chrono::seconds(10);
    while (!stop_requested) {
      const auto now = std::chrono::steady_clock::now();
      if (!kit.Manager().HasWriter() && !kit.Starting() &&
          now - last_start >= std::chrono::seconds(1)) {
        last_start = now;
        common::BrokerStartPass pass;
        pass.connection = connection;
        kit.Start(std::move(pass));
      }
      if (next > 0) {
        kit.Manager().EnviarMensagemServidores("", topic, "Numero", std::to_string(next));
        std::printf("queued %ld\n", next);
        std::fflush(stdout);
        ++next;
      }
      std::this_thread::sleep_for(pause);
    }
  }
  std::printf("stopped\n");
  std::fflush(stdout);
  return 0;
}
