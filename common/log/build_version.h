#pragma once
// The version of this build, the same for every program file of the system.
#include <string>

namespace quorvel::common {

struct BuildVersion {
  int major = 0;
  int minor = 0;
  int release = 0;
  int build = 0;
};

BuildVersion ProgramBuildVersion();
// "a.b.c.d"
std::string BuildVersionText();

}  // namespace quorvel::common
