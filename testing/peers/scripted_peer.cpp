/*
 * Plays one program on the broker over two STOMP connections: a reader that the background thread
 * drains, and a writer shared by callers and rules. Each MESSAGE frame is first added to the
 * record and waiters are woken; only then do the rules run, on that same thread, and send their
 * replies. The wait methods search the record from its start, so a message that came before the
 * call still counts. The free functions build ready-made rules and pick values out of JSON bodies.
 */
#include "testing/peers/scripted_peer.h"

#include <fmt/format.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "platform/clock/date_time.h"
#include "platform/stomp/stomp_client.h"

namespace quorvel::testing {

namespace {

constexpr const char* kTopicPrefix = "/topic/quorvel.";

std::unique_ptr<platform::StompClient> Connect(const std::string& host, int port) {
  platform::StompConnectOptions options;
  options.host = host;
  options.port = port;
  return std::make_unique<platform::StompClient>(options, platform::RealClock());
}

std::string SendTime() {
  const auto p = platform::LocalParts(platform::RealClock().Now());
  return fmt::format("{:02}.{:02}.{:04} {:02}:{:02}:{:02}.{:03}", p.day, p.month, p.year, p.hour,
                     p.minute, p.second, p.millisecond);
}

}  // namespace

ScriptedPeer::ScriptedPeer(std::string host, int port, std::string name, std::string topic)
    : host_(std::move(host)), port_(port), name_(std::move(name)), topic_(std::move(topic)) {
  reader_ = Connect(host_, port_);
  // A connection of its own for sending, so that Send never shares a client with the Receive loop
  // of the reader thread.
  writer_ = Connect(host_, port_);
  // The receipt makes sure the broker knows the subscription before anyone sends to the topic.
  reader_->SendWithReceipt("SUBSCRIBE", {{"destination", kTopicPrefix + topic_}, {"ack", "auto"}}, "",
                           platform::Milliseconds{10000});
  // Started last: Run uses both clients and the record, and the subscription has to be finished
  // before this thread takes over reading from reader_.
  thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
}

ScriptedPeer::~ScriptedPeer() {
  // The thread has to end before the clients disconnect, since Run may be receiving on reader_ or
  // sending a reply on writer_. It asks Receive for at most 200 ms at a time, so the request is
  // seen soon.
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
  reader_->Disconnect();
  writer_->Disconnect();
}

// Applies to frames recorded after the call; earlier ones are not answered later.
void ScriptedPeer::AddRule(PeerRule rule) {
  std::lock_guard lock(mutex_);
  rules_.push_back(std::move(rule));
}

void ScriptedPeer::Send(const PeerReply& message) {
  // Rules send from the reader thread while tests send from their own, so writer_ needs a lock. It
  // is not mutex_, so that a send by a test does not hold up recording.
  std::lock_guard lock(send_mutex_);
  SendLocked(message);
}

// The caller holds send_mutex_. "TopicoResposta" names the topic this peer reads, so an answer
// sent there ends up in its own record.
void ScriptedPeer::SendLocked(const PeerReply& message) {
  platform::StompHeaders headers{{"Sender", name_}, {"Funcao", message.function}};
  if (!message.receiver.empty()) headers.emplace_back("Receiver", message.receiver);
  headers.emplace_back("TopicoResposta", topic_);
  headers.emplace_back("DataHoraEnvio", SendTime());
  writer_->Send(kTopicPrefix + message.topic, message.body, headers);
}

void ScriptedPeer::Run(std::stop_token stop) {
  while (!stop.stop_requested()) {
    std::optional<platform::StompFrame> frame;
    try {
      frame = reader_->Receive(platform::Milliseconds{200}, stop);
    } catch (const std::exception&) {
      return;  // connection gone: the peer only records what came before
    }
    // A time-out or a frame of another kind is not recorded; the loop goes back to the stop check.
    if (!frame || frame->command != "MESSAGE") continue;
    std::vector<PeerRule> rules;
    {
      std::lock_guard lock(mutex_);
      // Recorded before any rule runs, so whoever sees a reply can rely on the request being in
      // Received().
      received_.push_back(*frame);
      // The copy lets rules run without mutex_: a rule may call AddRule or Received without a
      // deadlock, and waiters can read the record while replies go out.
      rules = rules_;
    }
    changed_.notify_all();
    for (const auto& rule : rules) {
      try {
        // An exception drops the remaining replies of this rule only; the rules after it still
        // run.
        for (const auto& reply : rule(*frame)) Send(reply);
      } catch (const std::exception&) {
        // A rule that cannot answer leaves the message unanswered, as a silent peer would.
      }
    }
  }
}

std::vector<platform::StompFrame> ScriptedPeer::Received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

std::optional<platform::StompFrame> ScriptedPeer::WaitFor(
    const std::function<bool(const platform::StompFrame&)>& match, int timeout_ms) {
  std::unique_lock lock(mutex_);
  std::optional<platform::StompFrame> found;
  // The predicate runs once before any waiting and again after each wake, from the oldest frame
  // on, so repeating a call returns the same first match. `match` runs with mutex_ held and must
  // not call this peer's Received, AddRule or wait methods.
  changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
    for (const auto& frame : received_)
      if (match(frame)) {
        found = frame;
        return true;
      }
    return false;
  });
  return found;
}

std::optional<platform::StompFrame> ScriptedPeer::WaitForFunction(const std::string& function,
                                                                  int timeout_ms) {
  return WaitFor([&](const platform::StompFrame& f) { return f.Header("Funcao") == function; },
                 timeout_ms);
}

bool ScriptedPeer::WaitForCount(size_t count, int timeout_ms) {
  std::unique_lock lock(mutex_);
  // Counts from the peer's start, not from this call: with 3 messages recorded, a count of 4 waits
  // for one more.
  return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                           [&] { return received_.size() >= count; });
}

std::string BodyGuid(const std::string& body) {
  // With exceptions switched off, bad JSON gives a discarded value, which is no object and so ends
  // in the empty answer.
  const auto json = nlohmann::ordered_json::parse(body, nullptr, false);
  if (!json.is_object()) return {};
  const auto it = json.find("GUID");
  return it != json.end() && it->is_string() ? it->get<std::string>() : std::string();
}

namespace {

void CollectIntegers(const nlohmann::ordered_json& j, const std::string& key,
                     std::vector<int64_t>& out) {
  if (j.is_object()) {
    for (auto it = j.begin(); it != j.end(); ++it) {
      // A matching name counts only with an integer value; other values are searched instead, and
      // plain strings or fractions add nothing. For key "C", {"C":1,"L":[{"C":2},{"C":"3"}]} gives
      // 1 and 2.
      if (it.key() == key && it.value().is_number_integer())
        out.push_back(it.value().get<int64_t>());
      else
        CollectIntegers(it.value(), key, out);
    }
  } else if (j.is_array()) {
    for (const auto& item : j) CollectIntegers(item, key, out);
  }
}

}  // namespace

std::vector<int64_t> BodyIntegers(const std::string& body, const std::string& key) {
  std::vector<int64_t> out;
  CollectIntegers(nlohmann::ordered_json::parse(body, nullptr, false), key, out);
  return out;
}

namespace {

// {"GUID":"...","Mensagem":<mensagem>} or {"Mensagem":<mensagem>} without a GUID.
std::string AnswerBody(const std::string& guid, const std::string& mensagem_json) {
  // The GUID is escaped by dump(), but `mensagem_json` goes in as it stands and must already be
  // valid JSON text.
  std::string body = "{";
  if (!guid.empty()) body += "\"GUID\":" + nlohmann::json(guid).dump() + ",";
  return body + "\"Mensagem\":" + mensagem_json + "}";
}

PeerReply AnswerTo(const platform::StompFrame& request, std::string body) {
  return {request.Header("TopicoResposta"), request.Header("Funcao"), request.Header("Sender"),
          std::move(body)};
}

}  // namespace

PeerRule AnswerAddressLookups(std::string endereco_json) {
  return [endereco_json](const platform::StompFrame& request) {
    std::vector<PeerReply> replies;
    const auto function = request.Header("Funcao");
    if (function == "BuscarEnderecoGoogle" || function == "BuscarEnderecoObjeto")
      replies.push_back(AnswerTo(request, AnswerBody(BodyGuid(request.body), endereco_json)));
    return replies;
  };
}

// Answers carry the GUID too, so give this rule to one side of an exchange only: two peers that
// both had it would keep answering each other.
PeerRule AnswerGuidRequests(std::string mensagem_json) {
  return [mensagem_json](const platform::StompFrame& request) {
    std::vector<PeerReply> replies;
    const auto guid = BodyGuid(request.body);
    if (!guid.empty()) replies.push_back(AnswerTo(request, AnswerBody(guid, mensagem_json)));
    return replies;
  };
}

}  // namespace quorvel::testing
