#pragma once
// The program's entry points that need no window.
#include <filesystem>
#include <iosfwd>
#include <string>

namespace quorvel::firmware {

// "Já existe um Enviador de Firmware aberto."
inline constexpr const char* kAlreadyOpen = "Já existe um Enviador de Firmware aberto.";

// Runs the campaign of `file` without a window: the send password comes from the environment
// variable BRONDEL_SEND_PASSWORD, else from the first line of `password_in`. Prints each change
// of a device's state and, at the end, one line per device. 0 when every device ended "OK", 1
// when some did not, 2 when the campaign could not start.
int RunHeadlessCampaign(const std::filesystem::path& file, std::istream& password_in,
                        std::ostream& out);

// Reads a password from `in` and stores its hash as the send password.
int SetSendPassword(std::istream& in, std::ostream& out);

// The settings file of the running program: "<folder>/<name>.dat".
std::filesystem::path SettingsFile();

// The headless switches; nothing (and false) for a start that needs the window.
bool RunWithoutWindow(int argc, char** argv, int& exit_code);

}  // namespace quorvel::firmware
