// Connection text of a program's ".con" file: any text parses into its parts without fault.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/db/connection_string.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto cs = quorvel::common::ParseConnectionString(text);
  // Every part is cut from the text.
  for (const std::string* part : {&cs.server, &cs.path, &cs.user_name, &cs.password, &cs.role_name})
    if (part->size() > text.size()) std::abort();
  cs.DatabaseName();
  return 0;
}
