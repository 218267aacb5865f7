#pragma once
// One SMTP delivery through libcurl. TLS is always verified (certificate chain and host name,
// TLS 1.2 at least): implicit TLS when the company asks for SSL, otherwise STARTTLS whenever the
// server offers it, before any password is sent.
#include <string>
#include <vector>

namespace quorvel::processes {

struct SmtpServer {
  std::string host;
  int port = 0;
  bool authenticate = false;
  std::string user;
  std::string password;  // never logged
  bool implicit_tls = false;
};

struct SmtpMessage {
  std::string from;
  std::vector<std::string> to;
  std::string subject;
  std::vector<std::string> html_lines;
};

enum class SmtpResult { Sent, ConnectFailed, Failed };

struct SmtpOptions {
  std::string ca_file;      // trusted besides the system's store; empty: the system's only
  long connect_timeout_s = 10;
  long timeout_s = 60;
};

// The message as sent: headers, a blank line, the body lines, CRLF line ends.
std::string MontarMensagem(const SmtpMessage& message, const std::string& date_header);

// `error` receives libcurl's description of a failure (it never holds the password).
SmtpResult EnviarSmtp(const SmtpServer& server, const SmtpMessage& message,
                      const SmtpOptions& options, std::string& error);

}  // namespace quorvel::processes
