// A mobile terminal's field text as the packet store reads it: any text is either a number or
// refused, never a fault, and a text read as an integer reads as the same decimal.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "devicedb/requests/mobile_data.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto integer = quorvel::devicedb::MobileInteger(text);
  const auto decimal = quorvel::devicedb::MobileDecimal(text);
  if (integer && (!decimal || *decimal != static_cast<double>(*integer))) std::abort();
  if (decimal && !std::isfinite(*decimal)) std::abort();
  const std::string trimmed = quorvel::devicedb::TrimBlanks(text);
  if (trimmed.size() > text.size()) std::abort();
  if (!trimmed.empty() && (trimmed.front() == ' ' || trimmed.back() == ' ')) std::abort();
  return 0;
}
