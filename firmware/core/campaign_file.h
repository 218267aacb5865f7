#pragma once
// A campaign described in a file, for runs without the window:
//
//   [Campaign]
//   Image=fw/KBD_v2.bin        ; relative to the campaign file's folder
//   Kind=10                    ; "00" tracking units, or a peripheral kind code
//   LongLength=1               ; tracking units: 4-byte image length
//   Region=6
//   MaxAttempts=2
//   MaxSimultaneous=5
//   Start=2026-12-17 18:00     ; local time; default now
//   End=2026-12-17 19:00       ; default start + 1 hour
//   CheckIgnition=1
//   DownloadTelemetry=0
//   [Devices]
//   1=AVL00001;101             ; tracking unit: serial;unit code
//   2=AVL00002;102;502         ; peripheral: serial;unit code;device code
#include <filesystem>
#include <string>

#include "firmware/core/scheduler.h"

namespace quorvel::firmware {

// Reads the file and the image it names; std::runtime_error with the reason when it cannot be
// used (the image's size rule is the scheduler's).
CampaignParams ReadCampaignFile(const std::filesystem::path& file, const platform::Clock& clock);

// The kinds of device the updater knows, with the prefix their file names must start with
// ("KBD" for keyboards); an empty prefix for an unknown kind.
std::string FilePrefix(const std::string& kind_code);
// The folder below "FW" that "Procurar" offers for the kind ("Jiga" for JIGA, "TR" for
// keyboards); empty for an unknown kind.
std::string KindFolder(const std::string& kind_code);
// "[ActiveMQ*] " and the program's version: major.minor.release, and ".build" when not 0.
std::string GetBuildInfo();
// The file name (without its folder) starts with the kind's prefix, letter case ignored.
bool FileNameFitsKind(const std::filesystem::path& file, const std::string& kind_code);

}  // namespace quorvel::firmware
