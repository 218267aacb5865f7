#pragma once
// The stand-in for a per-technology device server (those lie outside the system): it takes the
// device messages the tunnel relays to its topic ("Processar", and "Acumular" for the pieces of a
// long message) and turns the alarm and position packets of the demo's simulated trackers into
// the requests a device server sends the device database server: "InserirBaixaAlarmes" and
// "InformarDadosPeriodico". Everything else is only reported.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "testing/peers/device_server/device_packets.h"

namespace quorvel::testing::device_server {

// One relayed device message, as read from a broker body.
struct RelayedMessage {
  std::string function;    // "Processar" or "Acumular"
  std::string connection;  // "IDThread"
  std::string serial;
  int32_t origin = 0;   // "Periferico": the device part that sent it
  std::string message;  // "Mensagem"; its characters stand for the device's bytes
  int32_t command = 0;  // "CodigoComando"
  std::string piece;    // "Informacao": "<i> de <n>" for a piece
};

// Reads the body of a relayed message; nothing (and why in `error`) when it is not one.
std::optional<RelayedMessage> ReadRelayedMessage(std::string_view function, std::string_view body,
                                                 std::string& error);

struct Request {
  std::string function;
  std::string body;
};

struct Settings {
  std::string technology = "10";  // "Tecnologia" of the requests
  int gmt_offset_hours = -3;      // local time of the devices = GMT + this
};

// The requests for one packet, as the device database server reads them.
std::string AlarmRequestBody(const Settings& settings, const std::string& serial,
                             const AlarmPacket& packet);
std::string PositionRequestBody(const Settings& settings, const std::string& serial,
                                const PositionPacket& packet);

class DeviceServerStandIn {
 public:
  // A long message is kept while its pieces arrive; beyond these it is dropped (and reported).
  static constexpr std::size_t kMaxPieces = 256;
  static constexpr std::size_t kMaxMessageBytes = 1 << 20;

  explicit DeviceServerStandIn(Settings settings = {}) : settings_(std::move(settings)) {}

  struct Outcome {
    std::optional<Request> request;  // what to send the device database server
    std::string report;              // one line saying what became of the message
  };
  // One message read from the topic: its function header and body.
  Outcome Take(std::string_view function, std::string_view body);

  std::size_t PendingLongMessages() const { return pieces_.size(); }

 private:
  struct Pieces {
    int next = 1;
    int total = 0;
    std::string text;
  };
  Outcome Translate(const RelayedMessage& message);
  // The whole message once its last piece arrived.
  std::optional<std::string> AddPiece(const RelayedMessage& message, std::string& report);

  Settings settings_;
  std::map<std::pair<std::string, int32_t>, Pieces> pieces_;  // by connection and origin
};

}  // namespace quorvel::testing::device_server
