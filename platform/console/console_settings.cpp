/*
 * Builds the console's options from an INI file and writes its password hash back there. One form
 * takes a single reading; the live form starts from that reading and adds callbacks that open the
 * file anew on each call, so the file rather than memory holds the current password. Text that is
 * not a well-formed hash counts as no password.
 */
#include "platform/console/console_settings.h"

#include "platform/console/console_password.h"
#include "platform/ini/ini_file.h"

namespace quorvel::platform {

ConsoleOptions ReadConsoleOptions(const IniFile& ini, std::string title, int default_port) {
  ConsoleOptions options;
  options.title = std::move(title);
  options.port = ini.ReadInteger(kConsoleSection, kConsolePortKey, default_port);
  // A port outside 0 to 65535 falls back to the default, so 70000 in the file gives
  // `default_port`; that value is used unchecked and must itself be in range. 0 is kept, as it
  // asks for any free port.
  if (options.port < 0 || options.port > 65535) options.port = default_port;
  const std::string stored = ini.ReadString(kConsoleSection, kConsolePasswordKey, "");
  // Anything else, such as a password typed in plain text, leaves the hash empty and the console
  // only shows.
  if (IsConsolePasswordHash(stored)) options.password_hash = stored;
  return options;
}

ConsoleOptions LiveConsoleOptions(const std::filesystem::path& ini_file, std::string title,
                                  int default_port) {
  ConsoleOptions options = ReadConsoleOptions(IniFile(ini_file), std::move(title), default_port);
  // The path is captured by value because the callback outlives this call. The check is repeated
  // on every read, since the file may have been edited in the meantime.
  options.read_password_hash = [ini_file] {
    const std::string stored = IniFile(ini_file).ReadString(kConsoleSection, kConsolePasswordKey, "");
    return IsConsolePasswordHash(stored) ? stored : std::string();
  };
  // Takes a finished hash, not a password, and returns whether the write succeeded.
  options.store_password_hash = [ini_file](const std::string& hash) {
    return IniFile(ini_file).WriteString(kConsoleSection, kConsolePasswordKey, hash);
  };
  std::filesystem::path token = ini_file;
  // Replaces the last extension, so "panel.ini" gives "panel.console-token" in the same directory.
  // INI files there that differ only in extension would share one token file.
  token.replace_extension(".console-token");
  options.token_file = token.string();
  return options;
}

// Hashing comes before the write, so if it throws, the stored password stays as it was.
bool StoreConsolePassword(IniFile& ini, const std::string& password) {
  return ini.WriteString(kConsoleSection, kConsolePasswordKey, HashConsolePassword(password));
}

}  // namespace quorvel::platform
