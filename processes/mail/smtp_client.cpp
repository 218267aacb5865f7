/*
 * Writes one mail as text and delivers it in a single blocking libcurl call. EnviarSmtp has
 * MontarMensagem put headers and body into an Upload and sets up the handle; curl_easy_perform
 * then pulls the text out through Read. Addresses, host and subject pass through OneLine on their
 * way into headers and commands. The upload and the recipient list are locals of EnviarSmtp, so
 * they outlast the transfer.
 */
#include "processes/mail/smtp_client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <cstring>
#include <ctime>
#include <memory>

namespace quorvel::processes {
namespace {

// Turns three bytes into four characters of six bits and pads the rest with "=": "Hi" is 0x4869,
// whose bits give 18, 6 and 36, so "SGk=".
std::string Base64(const std::string& in) {
  static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(in[i]) << 16) |
                       (static_cast<unsigned char>(in[i + 1]) << 8) |
                       static_cast<unsigned char>(in[i + 2]);
    out += {k[(v >> 18) & 63], k[(v >> 12) & 63], k[(v >> 6) & 63], k[v & 63]};
  }
  if (i + 1 == in.size()) {
    const unsigned v = static_cast<unsigned char>(in[i]) << 16;
    out += {k[(v >> 18) & 63], k[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == in.size()) {
    const unsigned v = (static_cast<unsigned char>(in[i]) << 16) |
                       (static_cast<unsigned char>(in[i + 1]) << 8);
    out += {k[(v >> 18) & 63], k[(v >> 12) & 63], k[(v >> 6) & 63], '='};
  }
  return out;
}

// Header text with anything outside printable ASCII as an RFC 2047 encoded word.
std::string HeaderText(const std::string& text) {
  for (unsigned char c : text)
    if (c < 0x20 || c > 0x7e) return "=?UTF-8?B?" + Base64(text) + "?=";
  return text;
}

// No CR or LF from the data may reach a header or an SMTP command.
std::string OneLine(const std::string& text) {
  std::string out;
  for (char c : text)
    if (c != '\r' && c != '\n') out += c;
  return out;
}

std::string Angle(const std::string& address) { return "<" + OneLine(address) + ">"; }

struct Upload {
  std::string data;
  size_t offset = 0;
};

// Read callback: copies the next piece and moves the offset, and returning 0 tells libcurl that
// the message is over. 100 bytes through a 64-byte buffer go as 64, 36 and 0.
size_t Read(char* buffer, size_t size, size_t count, void* user) {
  auto* up = static_cast<Upload*>(user);
  const size_t n = std::min(size * count, up->data.size() - up->offset);
  std::memcpy(buffer, up->data.data() + up->offset, n);
  up->offset += n;
  return n;
}

struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

std::string MontarMensagem(const SmtpMessage& message, const std::string& date_header) {
  std::string to;
  for (const auto& address : message.to) to += (to.empty() ? "" : ", ") + OneLine(address);
  std::string out;
  out += "Date: " + date_header + "\r\n";
  out += "From: " + OneLine(message.from) + "\r\n";
  out += "To: " + to + "\r\n";
  // Line breaks go before encoding: HeaderText would otherwise count them as unprintable and
  // encode a plain subject.
  out += "Subject: " + HeaderText(OneLine(message.subject)) + "\r\n";
  out += "X-Priority: 1\r\nImportance: High\r\n";
  out += "MIME-Version: 1.0\r\nContent-Type: text/html; charset=UTF-8\r\n";
  out += "Content-Transfer-Encoding: 8bit\r\n\r\n";
  for (const auto& line : message.html_lines) out += OneLine(line) + "\r\n";
  return out;
}

SmtpResult EnviarSmtp(const SmtpServer& server, const SmtpMessage& message,
                      const SmtpOptions& options, std::string& error) {
  // A function-local static is initialised once even when several threads arrive together, and it
  // must precede the first handle.
  static const bool initialised = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
  (void)initialised;
  std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
  if (!curl) {
    error = "curl_easy_init";
    return SmtpResult::Failed;
  }
  CURL* c = curl.get();
  char date[64];
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  // UTC, to agree with the fixed +0000 below.
  gmtime_r(&now, &tm);
  std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S +0000", &tm);
  Upload upload{MontarMensagem(message, date)};

  const std::string url = fmt::format("{}://{}:{}", server.implicit_tls ? "smtps" : "smtp",
                                      OneLine(server.host), server.port);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
  // STARTTLS whenever offered; libcurl sends AUTH only after it.
  if (!server.implicit_tls) curl_easy_setopt(c, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_TRY));
  curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options.ca_file.empty()) {
    // Setting CAINFO replaces libcurl's default bundle, so CAPATH adds the system directory back.
    curl_easy_setopt(c, CURLOPT_CAINFO, options.ca_file.c_str());
    curl_easy_setopt(c, CURLOPT_CAPATH, "/etc/ssl/certs");
  }
  if (server.authenticate) {
    curl_easy_setopt(c, CURLOPT_USERNAME, server.user.c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, server.password.c_str());
    curl_easy_setopt(c, CURLOPT_LOGIN_OPTIONS, "AUTH=LOGIN");
  }
  const std::string from = Angle(message.from);
  curl_easy_setopt(c, CURLOPT_MAIL_FROM, from.c_str());
  curl_slist* raw = nullptr;
  // curl_slist_append copies the text, so the temporary may go; the list itself is not copied by
  // the handle and must live until the transfer ends.
  for (const auto& address : message.to) raw = curl_slist_append(raw, Angle(address).c_str());
  std::unique_ptr<curl_slist, ListFree> rcpt(raw);
  curl_easy_setopt(c, CURLOPT_MAIL_RCPT, rcpt.get());
  curl_easy_setopt(c, CURLOPT_READFUNCTION, Read);
  curl_easy_setopt(c, CURLOPT_READDATA, &upload);
  curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
  // Signals are process-wide, so libcurl must not use them for timeouts in a program with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, options.connect_timeout_s);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, options.timeout_s);
  // Zeroed so that an empty buffer afterwards shows that libcurl wrote no detail and the general
  // text of the code is used.
  char buffer[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, buffer);

  const CURLcode rc = curl_easy_perform(c);
  if (rc == CURLE_OK) return SmtpResult::Sent;
  error = buffer[0] ? buffer : curl_easy_strerror(rc);
  // A timeout counts as a connection failure, whether connect_timeout_s or timeout_s ran out.
  if (rc == CURLE_COULDNT_CONNECT || rc == CURLE_COULDNT_RESOLVE_HOST ||
      rc == CURLE_OPERATION_TIMEDOUT)
    return SmtpResult::ConnectFailed;
  return SmtpResult::Failed;
}

}  // namespace quorvel::processes
