/*
 * Turns one operation call into SOAP text and posts it in a single blocking HTTP exchange.
 * SoapEnvelope gives the text; SoapPost sends it with a fresh curl session and gathers the whole
 * reply through Collect before judging it. Success is a plain return, while a failed transfer, a
 * Fault or a bad status leaves as an exception.
 */
#include "history/bus/soap_client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <memory>
#include <stdexcept>

#include "contracts/soap/soap_message.h"

namespace quorvel::history {

namespace {

// libcurl may deliver one reply in several pieces and takes any other return than the byte count
// it passed as a write error.
size_t Collect(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

}  // namespace

std::string SoapEnvelope(const SoapCall& call, contracts::ComplexBase& value) {
  return contracts::WriteSoapRequest(call.target_namespace, call.operation, call.parameter, value);
}

void SoapPost(const std::string& url, const SoapCall& call, const std::string& envelope,
              long timeout_ms) {
  // The static runs the global setup once per process; a failed setup is remembered, so later
  // calls throw too.
  static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  if (!initialised) throw std::runtime_error("libcurl não iniciou");
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) throw std::runtime_error("libcurl: sem sessão");
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Content-Type: text/xml; charset=utf-8");
  headers = curl_slist_append(headers, fmt::format("SOAPAction: \"{}\"", call.action).c_str());
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(headers,
                                                                         curl_slist_free_all);
  std::string answer;
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_POST, 1L);
  // libcurl keeps only this pointer, so the envelope must stay alive and unchanged until the
  // transfer ends.
  curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, envelope.data());
  curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(envelope.size()));
  curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &answer);
  const CURLcode result = curl_easy_perform(curl.get());
  if (result != CURLE_OK) throw std::runtime_error(fmt::format("HTTP: {}", curl_easy_strerror(result)));
  long status = 0;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
  // A Fault counts whatever the HTTP status says.
  contracts::CheckSoapAnswer(answer);
  if (status < 200 || status >= 300) throw std::runtime_error(fmt::format("HTTP {}", status));
}

}  // namespace quorvel::history
