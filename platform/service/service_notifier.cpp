/*
 * Sends service state to systemd, through sd_notify when QV_HAVE_SYSTEMD is defined and otherwise
 * as one datagram to NOTIFY_SOCKET. Notify reports no failure to its caller. WatchdogPeriod reads
 * the ping period from the environment.
 */
#include "platform/service/service_notifier.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#ifdef QV_HAVE_SYSTEMD
#include <systemd/sd-daemon.h>
#endif

namespace quorvel::platform {
namespace {

#ifdef QV_HAVE_SYSTEMD
void Notify(const char* state) { ::sd_notify(0, state); }
#else
void Notify(const char* state) {
  const char* socket_path = std::getenv("NOTIFY_SOCKET");
  if (socket_path == nullptr || (socket_path[0] != '/' && socket_path[0] != '@')) return;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::size_t length = std::strlen(socket_path);
  // Rejects a path that would not fit with its terminating zero, rather than cutting it short.
  if (length >= sizeof(address.sun_path)) return;
  std::memcpy(address.sun_path, socket_path, length);
  // A leading '@' stands for the zero byte that begins an abstract socket name.
  if (address.sun_path[0] == '@') address.sun_path[0] = '\0';
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  // The exact length matters for abstract names, where trailing zeros would count as part of the
  // name.
  const auto address_length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
  ::sendto(fd, state, std::strlen(state), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&address),
           address_length);
  ::close(fd);
}
#endif

}  // namespace

void SystemdNotifier::Ready() { Notify("READY=1"); }
void SystemdNotifier::Stopping() { Notify("STOPPING=1"); }
void SystemdNotifier::Watchdog() { Notify("WATCHDOG=1"); }

std::optional<std::chrono::microseconds> WatchdogPeriod() {
  const char* pid = std::getenv("WATCHDOG_PID");
  // The variable can be inherited; a different pid means the watchdog is meant for another
  // process.
  if (pid != nullptr && std::strtoll(pid, nullptr, 10) != static_cast<long long>(::getpid())) {
    return std::nullopt;
  }
  const char* usec = std::getenv("WATCHDOG_USEC");
  if (usec == nullptr) return std::nullopt;
  char* end = nullptr;
  const long long value = std::strtoll(usec, &end, 10);
  // "30000000" gives 30 s; "30s", "0" and an empty value give no period.
  if (end == usec || *end != '\0' || value <= 0) return std::nullopt;
  return std::chrono::microseconds(value);
}

}  // namespace quorvel::platform
