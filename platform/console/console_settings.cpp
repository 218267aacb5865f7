#include "platform/console/console_settings.h"

#include "platform/console/console_password.h"
#include "platform/ini/ini_file.h"

namespace quorvel::platform {

ConsoleOptions ReadConsoleOptions(const IniFile& ini, std::string title, int default_port) {
  ConsoleOptions options;
  options.title = std::move(title);
  options.port = ini.ReadInteger(kConsoleSection, kConsolePortKey, default_port);
  if (options.port < 0 || options.port > 65535) options.port = default_port;
  const std::string stored = ini.ReadString(kConsoleSection, kConsolePasswordKey, "");
  if (IsConsolePasswordHash(stored)) options.password_hash = stored;
  return options;
}

bool StoreConsolePassword(IniFile& ini, const std::string& password) {
  return ini.WriteString(kConsoleSection, kConsolePasswordKey, HashConsolePassword(password));
}

}  // namespace quorvel::platform
