#pragma once
// Until the broker side is attached, device messages go to the main log, so none disappears
// without a trace.
#include <fmt/format.h>

#include "tunnel/message_sink.h"
#include "tunnel/tunnel_logs.h"

namespace quorvel::tunnel {

class LoggingSink final : public DeviceMessageSink {
 public:
  explicit LoggingSink(TunnelLogs& logs) : logs_(logs) {}
  bool EnviarServidor(const TMensagemTunel& message) override {
    logs_.Main(
        LineLevel::Warning,
        fmt::format("[{}] Sem envio ao servidor: Periferico {} Tipo {} Comando {} [{}] {}",
                    message.NumeroSerie, message.Rem, static_cast<int>(message.Tipo),
                    message.CodigoComando, HexUpper(std::string_view(message.Texto).substr(0, 2)),
                    message.Informacao));
    return true;
  }

 private:
  TunnelLogs& logs_;
};

}  // namespace quorvel::tunnel
