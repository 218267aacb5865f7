// The device-server stand-in's readers: the input is taken as the body of a relayed "Processar"
// and of an "Acumular" piece, and as a device packet text. Aborts when a reader throws, when a
// packet it read does not read back equal from what the writer makes of it, when a request body
// is no JSON object with its records readable, or when a kept long message passes its bound.
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "contracts/generated/Tarnwell_Intf.h"
#include "contracts/json/json_text.h"
#include "contracts/json/translator.h"
#include "contracts/runtime/registration.h"
#include "testing/peers/device_server/device_server.h"

namespace {

using namespace quorvel;
namespace ds = testing::device_server;
namespace tw = contracts::Tarnwell_Intf;

void Check(bool condition) {
  if (!condition) std::abort();
}

void RoundTrip(std::string_view text) {
  std::string error;
  if (const auto alarm = ds::ReadAlarmPacket(text, error)) {
    const auto again = ds::ReadAlarmPacket(ds::WriteAlarmPacket(*alarm), error);
    Check(again && *again == *alarm && alarm->events.size() <= ds::kMaxEvents);
  }
  if (const auto position = ds::ReadPositionPacket(text, error)) {
    const auto again = ds::ReadPositionPacket(ds::WritePositionPacket(*position), error);
    Check(again && *again == *position);
  }
}

void CheckRequest(const ds::Request& request) {
  const auto json = contracts::ParseJsonText(request.body);
  Check(!json.is_discarded() && json.is_object());
  if (request.function == "InserirBaixaAlarmes")
    Check(contracts::JsonTextMemberToObjetoRO(request.body, "ListaAlarmes",
                                              tw::Lista_AlarmesV2::Info()) != nullptr);
  else
    Check(contracts::JsonTextMemberToObjetoRO(request.body, "Posicao",
                                              tw::TLocalizacaoAVLS::Info()) != nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::once_flag registered;
  std::call_once(registered, [] { contracts::RegisterProgramContracts("devicedb"); });
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  RoundTrip(input);
  ds::DeviceServerStandIn stand_in;
  try {
    for (const char* function : {"Processar", "Acumular", "Acumular"}) {
      const auto outcome = stand_in.Take(function, input);
      Check(!outcome.report.empty());
      if (outcome.request) CheckRequest(*outcome.request);
      std::string error;
      if (const auto message = ds::ReadRelayedMessage(function, input, error))
        RoundTrip(message->message);
      Check(stand_in.PendingLongMessages() <= 1);
    }
  } catch (...) {
    std::abort();
  }
  return 0;
}
