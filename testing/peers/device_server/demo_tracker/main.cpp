// qv-demo-tracker --port P [--host H] [--serial A0012345] [--first-serial 1] [--events 2]
//                 [--first-sync 1]
// A simulated tracker for the demo: logs in to a running tunnel, sends one alarm packet with
// `--events` events numbered from `--first-serial` and one periodic position, in the packet
// texts the device-server stand-in reads, then closes. The events' synchronizers count from
// `--first-sync`; 0 leaves them all 0 (events that pair with no other). Exits with 1 when a step
// fails.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "platform/clock/clock.h"
#include "platform/clock/date_time.h"
#include "testing/devices/device_simulator.h"
#include "testing/peers/device_server/device_packets.h"

namespace {

using namespace quorvel;
namespace ds = testing::device_server;

struct Options {
  std::string host = "127.0.0.1";
  uint16_t port = 0;
  std::string serial = "A0012345";
  int first_serial = 1;
  int events = 2;
  int first_sync = 1;
};

bool Parse(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return false;
    const std::string value = argv[++i];
    if (arg == "--host")
      o.host = value;
    else if (arg == "--port")
      o.port = static_cast<uint16_t>(std::atoi(value.c_str()));
    else if (arg == "--serial")
      o.serial = value;
    else if (arg == "--first-serial")
      o.first_serial = std::atoi(value.c_str());
    else if (arg == "--events")
      o.events = std::atoi(value.c_str());
    else if (arg == "--first-sync")
      o.first_sync = std::atoi(value.c_str());
    else
      return false;
  }
  return o.port != 0 && o.serial.size() == 8 && o.events >= 0 && o.first_serial >= 0 &&
         o.first_sync >= 0;
}

platform::DateParts GmtNow(int seconds_back) {
  const auto now = platform::RealClock().Now() - std::chrono::seconds(seconds_back);
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, 0};
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!Parse(argc, argv, o)) {
    std::cerr << "usage: qv-demo-tracker --port P [--host H] [--serial A0012345] "
                 "[--first-serial 1] [--events 2] [--first-sync 1]\n";
    return 2;
  }
  ds::AlarmPacket alarms;
  for (int i = 0; i < o.events; ++i) {
    ds::AlarmEvent e;
    e.serial = (o.first_serial + i - 1) % 65535 + 1;
    e.code = i == 0 ? 5 : 7;
    e.time_gmt = GmtNow(o.events - i);
    e.latitude = -23550520;
    e.longitude = -46633309;
    e.speed = 42 + i;
    e.gps = 9;
    e.sync = o.first_sync == 0 ? 0 : o.first_sync + i;
    e.odometer = std::to_string(123456 + 100 * i);
    e.driver = "MOT01";
    e.texts = {"45", "porta aberta"};
    alarms.events.push_back(e);
  }
  ds::PositionPacket position;
  position.time_gmt = GmtNow(0);
  position.latitude = -23550520;
  position.longitude = -46633309;
  position.speed = 44;
  position.direction = 90;
  position.gps = 9;
  position.cell = 4;
  position.odometer_m = 123456789;
  position.hourmeter = 3600;
  position.type = "P";

  testing::DeviceSimulator device;
  if (!device.Connect(o.host, o.port) || !device.LogIn(o.serial)) {
    std::cout << o.serial << ": no login at " << o.host << ":" << o.port << "\n";
    return 1;
  }
  std::cout << o.serial << ": logged in\n";
  for (const std::string& body :
       {ds::WriteAlarmPacket(alarms), ds::WritePositionPacket(position)}) {
    if (!device.SendFrame(0, 1, body)) {
      std::cout << o.serial << ": not sent: " << body << "\n";
      return 1;
    }
    std::cout << o.serial << ": sent \"" << body << "\"\n";
    platform::RealClock().SleepFor(platform::Milliseconds{300});
  }
  // Time for the tunnel to read the last packet before the connection closes.
  platform::RealClock().SleepFor(platform::Milliseconds{500});
  device.Close();
  std::fflush(stdout);
  return 0;
}
