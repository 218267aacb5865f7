// qv-request: sends one request to a program over the broker, as another server would, and prints
// the answer that comes back on its own topic.
//   qv-request [--host H] [--port P] [--to Tarnwell] [--name QvRequest] [--wait SECONDS]
//              [--expect PROGRAM:FUNCTION] FUNCTION [BODY]
// --expect stands in for PROGRAM: it reads PROGRAM's topic from before the request leaves and
// waits for the FUNCTION message that the program named by --to sends there, instead of an answer.
// Exit code 0 when an answer (or the expected message) arrived, or --wait 0 was given; 1 otherwise.
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "testing/peers/scripted_peer.h"

namespace {

int Usage() {
  std::cerr << "usage: qv-request [--host H] [--port P] [--to PROGRAM] [--name NAME] "
               "[--wait SECONDS] [--expect PROGRAM:FUNCTION] FUNCTION [BODY]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string host = "127.0.0.1";
  int port = 61613;
  if (const char* env = std::getenv("QV_STOMP_PORT")) port = std::atoi(env);
  std::string to = "Tarnwell";
  std::string name = "QvRequest";
  int wait_seconds = 10;
  std::string function, body, expect;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : std::string(); };
    if (arg == "--host") host = value();
    else if (arg == "--port") port = std::atoi(value().c_str());
    else if (arg == "--to") to = value();
    else if (arg == "--name") name = value();
    else if (arg == "--wait") wait_seconds = std::atoi(value().c_str());
    else if (arg == "--expect") expect = value();
    else if (arg.rfind("--", 0) == 0) return Usage();
    else if (function.empty()) function = arg;
    else if (body.empty()) body = arg;
    else return Usage();
  }
  if (function.empty() || port <= 0) return Usage();
  const auto colon = expect.find(':');
  if (!expect.empty() && (colon == std::string::npos || colon == 0 || colon + 1 == expect.size()))
    return Usage();
  const std::string stand_in = expect.substr(0, colon == std::string::npos ? 0 : colon);
  const std::string expected_function = expect.empty() ? std::string() : expect.substr(colon + 1);

  try {
    std::unique_ptr<quorvel::testing::ScriptedPeer> program;
    if (!stand_in.empty())
      program = std::make_unique<quorvel::testing::ScriptedPeer>(host, port, stand_in, stand_in);
    quorvel::testing::ScriptedPeer peer(host, port, name, name);
    peer.Send({to, function, to, body});
    std::cout << "sent " << function << " to " << to << ": " << body << "\n";
    if (wait_seconds <= 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let the frame leave
      return 0;
    }
    if (program) {
      const auto message = program->WaitFor(
          [&](const quorvel::platform::StompFrame& f) {
            return f.Header("Funcao") == expected_function && f.Header("Sender") == to;
          },
          wait_seconds * 1000);
      if (!message) {
        std::cout << "no " << expected_function << " from " << to << " to " << stand_in
                  << " within " << wait_seconds << " s\n";
        return 1;
      }
      std::cout << stand_in << " received " << expected_function << " from " << to << ": "
                << message->body << "\n";
      return 0;
    }
    const auto answer = peer.WaitFor(
        [&](const quorvel::platform::StompFrame& f) { return f.Header("Funcao") == function; },
        wait_seconds * 1000);
    if (!answer) {
      std::cout << "no answer within " << wait_seconds << " s\n";
      return 1;
    }
    std::cout << "answer " << answer->Header("Funcao") << " from " << answer->Header("Sender")
              << " to " << answer->Header("Receiver") << ": " << answer->body << "\n";
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "qv-request: " << e.what() << "\n";
    return 1;
  }
}
