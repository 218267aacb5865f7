#pragma once

#include <string>

namespace quorvel::testing {

// Sends a raw HTTP POST with a JSON `body` to a program's console on 127.0.0.1:`port`, carrying the
// console token and password headers. Returns the answer's status line ("HTTP/1.1 200 OK"), or
// empty when nothing listens on the port.
std::string PostConsole(int port, const std::string& path, const std::string& token,
                        const std::string& password, const std::string& body);

}  // namespace quorvel::testing
