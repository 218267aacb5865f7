// Device protocol pieces: a body's kind and login fields, frames built for a device, traffic hex
// and the login clock. Input: one byte for the destination and flags, eight bytes of date, then
// the body.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "tunnel/protocol/frame.h"
#include "tunnel/protocol/login.h"

using namespace quorvel;
using namespace quorvel::tunnel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 9) return 0;
  const uint8_t dest = data[0];
  uint64_t date_bits = 0;
  std::memcpy(&date_bits, data + 1, 8);
  const std::string_view body(reinterpret_cast<const char*>(data) + 9, size - 9);

  TMensagemTunel message;
  message.Carregar(Bytes(body));
  if (message.Tipo != ClassifyBody(body)) std::abort();
  const auto login = ParseLoginBody(body);
  if (login) {
    if (message.Tipo != tmLogin || login->serial.size() != kSerialLength) std::abort();
    if (login->serial != message.NumeroSerie) std::abort();
    IsValidSerial(login->serial);
  }

  if (body.size() <= kMaxBodySize) {
    const Bytes frame = BuildFrame(dest, body);
    if (frame.size() != kHeaderSize + body.size() || frame[0] != kFrameMarker) std::abort();
    const size_t tam = static_cast<uint8_t>(frame[3]) * 256u + static_cast<uint8_t>(frame[4]);
    if (tam != body.size() || frame.substr(kHeaderSize) != body) std::abort();
  }
  if (HexUpper(body).size() != body.size() * 2) std::abort();
  const std::string masked = TrafficHex(body, true);
  if (masked.find(HexUpper(body.substr(0, kPasswordLength))) == 0 && !body.empty()) std::abort();
  PieceCount(body.size(), kReadPieceSize);
  PeripheralLabel(dest);

  // Any local time from year 2000 to 2099, any summer window, with and without the rollover.
  const double days = 36526.0 + static_cast<double>(date_bits % (36524ull * 86'400'000)) / 86'400'000;
  const platform::TDateTime now(days);
  const SummerWindow window{platform::TDateTime(days - (data[0] & 0x0F)),
                            platform::TDateTime(days + (data[0] >> 4))};
  const auto clock = DeviceClockBytes(now, window, (data[0] & 1) != 0);
  const Bytes answer = BuildLoginAnswer(dest, "SENHA123", clock);
  if (answer.size() != kLoginAnswerSize) std::abort();
  return 0;
}
