// qv-listen --topic NAME [--host H] [--port P] [--function F] [--seconds N]
// A stand-in that reads the topic of a program outside the demo (such as "ServidorProcessos")
// and prints each message it gets: "<Funcao> from <Sender>: <body>". With --function it ends at
// the first message of that function (exit 0) or after N seconds (exit 1); without, after N s.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/clock/clock.h"
#include "platform/stomp/stomp_client.h"

int main(int argc, char** argv) {
  using namespace quorvel;
  std::string host = "127.0.0.1", topic, function;
  int port = 61613, seconds = 30;
  if (const char* env = std::getenv("QV_STOMP_PORT")) port = std::atoi(env);
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i], value = argv[i + 1];
    if (arg == "--host")
      host = value;
    else if (arg == "--port")
      port = std::atoi(value.c_str());
    else if (arg == "--topic")
      topic = value;
    else if (arg == "--function")
      function = value;
    else if (arg == "--seconds")
      seconds = std::atoi(value.c_str());
    else
      topic.clear(), i = argc;
  }
  if (topic.empty() || argc % 2 == 0) {
    std::fprintf(
        stderr,
        "usage: qv-listen --topic NAME [--host H] [--port P] [--function F] [--seconds N]\n");
    return 2;
  }
  try {
    platform::StompConnectOptions options;
    options.host = host;
    options.port = port;
    platform::StompClient reader(options, platform::RealClock());
    reader.SendWithReceipt("SUBSCRIBE",
                           {{"destination", "/topic/quorvel." + topic}, {"ack", "auto"}}, "",
                           platform::Milliseconds{10000});
    std::printf("%s stand-in reading /topic/quorvel.%s\n", topic.c_str(), topic.c_str());
    std::fflush(stdout);
    const auto end = platform::RealClock().SteadyNow() + std::chrono::seconds(seconds);
    while (platform::RealClock().SteadyNow() < end) {
      const auto frame = reader.Receive(platform::Milliseconds{200});
      if (!frame || frame->command != "MESSAGE") continue;
      std::printf("%s received %s from %s: %s\n", topic.c_str(), frame->Header("Funcao").c_str(),
                  frame->Header("Sender").c_str(), frame->body.c_str());
      std::fflush(stdout);
      if (!function.empty() && frame->Header("Funcao") == function) return 0;
    }
    reader.Disconnect();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "qv-listen: %s\n", e.what());
    return 1;
  }
  return function.empty() ? 0 : 1;
}
