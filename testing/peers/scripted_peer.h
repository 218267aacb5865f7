#pragma once
// A stand-in for a program on the real broker: it subscribes to one topic, records every message
// that arrives (headers in wire order and body, byte for byte) and answers by rules. Tests use it
// in place of peers that lie outside the system ("DBClient") or of a program not under test.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/stomp/stomp_frame.h"

namespace quorvel::platform {
class StompClient;
}

namespace quorvel::testing {

struct PeerReply {
  std::string topic;     // without "/topic/quorvel."
  std::string function;  // header "Funcao"
  std::string receiver;  // header "Receiver"; none when empty
  std::string body;
};

// Answers a received message with zero or more replies.
using PeerRule = std::function<std::vector<PeerReply>(const platform::StompFrame&)>;

class ScriptedPeer {
 public:
  // `name` goes into "Sender" of what the peer sends; `topic` is the topic it reads (and the
  // "TopicoResposta" it sends). Connects and subscribes before returning; throws on failure.
  ScriptedPeer(std::string host, int port, std::string name, std::string topic);
  ~ScriptedPeer();
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;

  // Rules are tried in the order added; every reply of every rule is sent.
  void AddRule(PeerRule rule);
  // Sends one message with the headers a program writes ("Sender", "Funcao", "Receiver" when
  // given, "TopicoResposta", "DataHoraEnvio").
  void Send(const PeerReply& message);

  std::vector<platform::StompFrame> Received() const;
  // Waits (real time) for a message for which `match` holds, counting from the first message
  // received; the matching frame or nothing after the time-out.
  std::optional<platform::StompFrame> WaitFor(
      const std::function<bool(const platform::StompFrame&)>& match, int timeout_ms = 10000);
  std::optional<platform::StompFrame> WaitForFunction(const std::string& function,
                                                      int timeout_ms = 10000);
  // Waits until at least `count` messages have arrived.
  bool WaitForCount(size_t count, int timeout_ms = 10000);

  const std::string& name() const { return name_; }
  const std::string& topic() const { return topic_; }

 private:
  void Run(std::stop_token stop);
  void SendLocked(const PeerReply& message);

  std::string host_;
  int port_;
  std::string name_;
  std::string topic_;
  std::unique_ptr<platform::StompClient> reader_;
  std::mutex send_mutex_;
  std::unique_ptr<platform::StompClient> writer_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<platform::StompFrame> received_;
  std::vector<PeerRule> rules_;
  std::jthread thread_;
};

// Body member "GUID" of a JSON body, empty when there is none or the body is no JSON object.
std::string BodyGuid(const std::string& body);

// Every integer member named `key` at any depth of a JSON body (none when it is no JSON), in
// document order: the alarm codes of a report, for instance.
std::vector<int64_t> BodyIntegers(const std::string& body, const std::string& key);

// Answers "BuscarEnderecoGoogle" and "BuscarEnderecoObjeto" as "DBClient" does: same function,
// to the request's "TopicoResposta", addressed to its "Sender", with `endereco_json` (a TEndereco
// record as JSON text) under "Mensagem"; a "GUID" of the request is repeated.
PeerRule AnswerAddressLookups(std::string endereco_json);
// Answers every request that carries "GUID" with {"GUID":...,"Mensagem":<mensagem_json>}, the same
// function, to the request's reply topic and sender.
PeerRule AnswerGuidRequests(std::string mensagem_json);

}  // namespace quorvel::testing
