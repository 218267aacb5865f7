/*
 * Gathers the build's four version numbers and joins them with dots, so 1, 2, 3 and 4 read
 * 1.2.3.4.
 */
#include "common/log/build_version.h"

#include <fmt/format.h>

#include "common/log/build_version_values.h"

namespace quorvel::common {

BuildVersion ProgramBuildVersion() {
  // The values fill the struct by position, so their order must follow its fields.
  return {QV_VERSION_MAJOR, QV_VERSION_MINOR, QV_VERSION_RELEASE, QV_VERSION_BUILD};
}

std::string BuildVersionText() {
  const BuildVersion v = ProgramBuildVersion();
  return fmt::format("{}.{}.{}.{}", v.major, v.minor, v.release, v.build);
}

}  // namespace quorvel::common
