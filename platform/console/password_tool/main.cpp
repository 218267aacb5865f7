// qv-console-password <program ini file> [key]
// Asks for a new password (twice, without echo) and stores only its salted hash under
// [Interface] of the given ini file: SenhaConsole (the console password) unless another key
// whose name starts with "Senha" is named (SenhaPainelLog: gastrow's log panel).
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>

#include "platform/console/console_password.h"
#include "platform/console/console_settings.h"
#include "platform/ini/ini_file.h"

namespace {

std::string AskHidden(const char* prompt) {
  const bool terminal = ::isatty(STDIN_FILENO) != 0;
  termios saved{};
  if (terminal) {
    ::tcgetattr(STDIN_FILENO, &saved);
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
    std::cerr << prompt << std::flush;
  }
  std::string line;
  std::getline(std::cin, line);
  if (terminal) {
    ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    std::cerr << '\n';
  }
  return line;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::cerr << "usage: qv-console-password <program>.dat [SenhaConsole|SenhaPainelLog]\n";
    return 2;
  }
  const std::string key = argc == 3 ? argv[2] : quorvel::platform::kConsolePasswordKey;
  if (key.rfind("Senha", 0) != 0) {
    std::cerr << "The key must be one of [Interface] whose name starts with Senha.\n";
    return 2;
  }
  const std::string password = AskHidden("New console password: ");
  if (password.size() < 8) {
    std::cerr << "The password needs at least 8 characters; nothing was changed.\n";
    return 1;
  }
  if (::isatty(STDIN_FILENO) && AskHidden("Again: ") != password) {
    std::cerr << "The two passwords differ; nothing was changed.\n";
    return 1;
  }
  quorvel::platform::IniFile ini(argv[1]);
  if (!ini.WriteString(quorvel::platform::kConsoleSection, key, quorvel::platform::HashConsolePassword(password))) {
    std::cerr << "Cannot write " << argv[1] << "\n";
    return 1;
  }
  std::cerr << "Password stored (hashed) as [Interface] " << key << " in " << argv[1] << "\n";
  return 0;
}
