// qv-device-server: a stand-in for a per-technology device server, for the demo. It reads the
// device messages the tunnel relays to its topic and sends the device database server the
// requests for the alarm and position packets among them, printing one line per message.
//   qv-device-server [--host H] [--port P] [--topic AvlVelmira] [--to Tarnwell]
//                    [--technology 10] [--gmt-offset -3]
// Runs until SIGTERM or SIGINT; a lost broker connection is made again every 2 s.
#include <fmt/format.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "platform/clock/clock.h"
#include "platform/clock/date_time.h"
#include "platform/stomp/stomp_client.h"
#include "testing/peers/device_server/device_server.h"

namespace {

using namespace quorvel;
constexpr const char* kTopicPrefix = "/topic/quorvel.";

// A signal can arrive at almost any point, so the handler just sets a flag of the type the
// language lets a signal handler write. The loops below test it and do the actual stopping.
volatile std::sig_atomic_t stop_asked = 0;
void AskStop(int) { stop_asked = 1; }

struct Options {
  std::string host = "127.0.0.1";
  int port = 61613;
  std::string topic = "AvlVelmira";
  std::string to = "Tarnwell";
  testing::device_server::Settings settings;
};

// Options come in pairs, so a last name without its value is refused, as is an unknown name. The
// environment's port is read first and --port overrides it. atoi gives 0 for text that is no
// number, which the final test on the port refuses.
bool Parse(int argc, char** argv, Options& o) {
  if (const char* env = std::getenv("QV_STOMP_PORT")) o.port = std::atoi(env);
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return false;
    const std::string value = argv[++i];
    if (arg == "--host")
      o.host = value;
    else if (arg == "--port")
      o.port = std::atoi(value.c_str());
    else if (arg == "--topic")
      o.topic = value;
    else if (arg == "--to")
      o.to = value;
    else if (arg == "--technology")
      o.settings.technology = value;
    else if (arg == "--gmt-offset")
      o.settings.gmt_offset_hours = std::atoi(value.c_str());
    else
      return false;
  }
  return o.port > 0 && !o.topic.empty() && !o.to.empty();
}

std::string Now() {
  const auto p = platform::LocalParts(platform::RealClock().Now());
  return fmt::format("{:02}:{:02}:{:02}.{:03}", p.hour, p.minute, p.second, p.millisecond);
}

// Flushes each line, so that whoever follows a pipe or log file sees it at once instead of when
// the buffer fills.
void Say(const std::string& line) {
  std::printf("%s %s\n", Now().c_str(), line.c_str());
  std::fflush(stdout);
}

// Day first, with dots, in local time: 17.12.2026 12:04:05.000.
std::string SendTime() {
  const auto p = platform::LocalParts(platform::RealClock().Now());
  return fmt::format("{:02}.{:02}.{:04} {:02}:{:02}:{:02}.{:03}", p.day, p.month, p.year, p.hour,
                     p.minute, p.second, p.millisecond);
}

// One connected session: reads until the connection fails or a stop is asked.
void Serve(const Options& o, testing::device_server::DeviceServerStandIn& stand_in) {
  platform::StompConnectOptions connect;
  connect.host = o.host;
  connect.port = o.port;
  // Requests go out on a connection of their own, apart from the one that receives.
  platform::StompClient reader(connect, platform::RealClock());
  platform::StompClient writer(connect, platform::RealClock());
  reader.SendWithReceipt("SUBSCRIBE", {{"destination", kTopicPrefix + o.topic}, {"ack", "auto"}},
                         "", platform::Milliseconds{10000});
  Say(fmt::format("reading {}{} at {}:{}; requests go to {}", kTopicPrefix, o.topic, o.host, o.port,
                  o.to));
  while (!stop_asked) {
    // The 200 ms limit brings the loop back to test stop_asked when the topic is quiet.
    const auto frame = reader.Receive(platform::Milliseconds{200});
    if (!frame || frame->command != "MESSAGE") continue;
    const auto outcome = stand_in.Take(frame->Header("Funcao"), frame->body);
    Say(outcome.report);
    // Kept pieces, dropped messages and packets of other kinds end here with their report.
    if (!outcome.request) continue;
    try {
      writer.Send(kTopicPrefix + o.to, outcome.request->body,
                  {{"Sender", o.topic},
                   {"Funcao", outcome.request->function},
                   {"TopicoResposta", o.topic},
                   {"DataHoraEnvio", SendTime()}});
    } catch (const std::exception&) {
      // The full body is printed because nothing here sends it again. Rethrowing ends the session,
      // and main then connects both clients anew.
      Say(fmt::format("NOT sent {} to {}: {}", outcome.request->function, o.to,
                      outcome.request->body));
      throw;
    }
    Say(fmt::format("sent {} to {}: {}", outcome.request->function, o.to, outcome.request->body));
  }
  reader.Disconnect();
  writer.Disconnect();
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!Parse(argc, argv, options)) {
    std::fprintf(stderr,
                 "usage: qv-device-server [--host H] [--port P] [--topic AvlVelmira] "
                 "[--to Tarnwell] [--technology 10] [--gmt-offset -3]\n");
    return 2;
  }
  std::signal(SIGTERM, AskStop);
  std::signal(SIGINT, AskStop);
  // Made outside the loop so that pieces already received outlive a lost connection; a long
  // message can go on after the reconnect if no piece of it was missed.
  testing::device_server::DeviceServerStandIn stand_in(options.settings);
  while (!stop_asked) {
    try {
      Serve(options, stand_in);
    } catch (const std::exception& e) {
      Say(fmt::format("broker connection lost: {}; connecting again in 2 s", e.what()));
      // 20 naps of 100 ms make the 2 s, and a stop asked meanwhile is noticed after the current
      // nap.
      for (int i = 0; i < 20 && !stop_asked; ++i)
        platform::RealClock().SleepFor(platform::Milliseconds{100});
    }
  }
  Say("stopped");
  return 0;
}
