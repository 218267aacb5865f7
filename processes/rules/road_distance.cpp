/*
 * Gives the driving distance in metres between two points, asking a map service over HTTP and
 * falling back on a stretched straight line. HttpRoadDistance computes that estimate first, then
 * builds the path, fetches the body and parses it, returning the estimate when a step yields
 * nothing. BoundedRoadDistance wraps another RoadDistance and hands it one job at a time through
 * fields guarded by its mutex, with a worker thread making the call. Callers wait for their own
 * job number, and those who run out of budget or find a job in progress compute the estimate
 * themselves.
 */
#include "processes/rules/road_distance.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <charconv>
#include <cmath>

#include "common/geo/distancia_gps.h"

namespace quorvel::processes {

// A limit belongs to the band above it: 999 m gives 1998, while 1000 m gives 1800.
double EstimateFromStraight(double x) {
  if (x < 1000) return x * 2.0;
  if (x < 2000) return x * 1.8;
  if (x < 3000) return x * 1.6;
  return x * 1.4;
}

double CalcularDistanciaEspacial(const GLatLng& origem, const GLatLng& destino) {
  return EstimateFromStraight(common::DistanciaLatLng(origem, destino));
}

// For example, `distance:"1,5 km"` yields "1,5", then 1.5, then 1500, while `distance:"850 m"`
// stays 850.
std::optional<double> ParseRoadDistance(std::string_view answer) {
  constexpr std::string_view kKey = "distance:\"";
  const std::size_t at = answer.find(kKey);
  if (at == std::string_view::npos) return std::nullopt;
  // substr cuts the window short when the answer ends early, so a truncated body cannot make it
  // throw.
  const std::string_view after = answer.substr(at + kKey.size(), 20);
  const std::size_t blank = after.find(' ');
  if (blank == std::string_view::npos || blank == 0) return std::nullopt;
  std::string number(after.substr(0, blank));
  for (char& c : number)
    if (c == ',') c = '.';
  double value = 0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  // The whole text must be consumed, so "12abc" is refused; from_chars also accepts "inf" and
  // "nan", which the finite check turns away.
  if (ec != std::errc() || end != number.data() + number.size() || !std::isfinite(value))
    return std::nullopt;
  if (after.find("km") != std::string_view::npos) value *= 1000;
  return value;
}

std::string DirectionsPath(const GLatLng& origem, const GLatLng& destino) {
  return "/maps?f=d&hl=pt-BR&saddr=" + common::GLatLngToString(origem) +
         "&daddr=" + common::GLatLngToString(destino) + "&output=js";
}

namespace {

// libcurl may deliver a body in several pieces, and a return value other than the byte count it
// passed aborts the transfer.
size_t Append(char* data, size_t size, size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

}  // namespace

HttpRoadDistance::HttpRoadDistance(RoadDistanceSettings settings, common::TQuorvelLogger& log)
    : settings_(std::move(settings)), log_(log) {
  // A function-local static is initialised once even when threads race here, so the global set-up
  // precedes every handle made by this constructor.
  static CurlGlobal global;
  curl_ = curl_easy_init();
}

HttpRoadDistance::~HttpRoadDistance() {
  if (curl_) curl_easy_cleanup(static_cast<CURL*>(curl_));
}

// Uses the one shared handle, so the caller must hold mutex_.
std::optional<std::string> HttpRoadDistance::Get(const std::string& path, std::string& error) {
  CURL* curl = static_cast<CURL*>(curl_);
  if (!curl) {
    error = "no HTTP client";
    return std::nullopt;
  }
  std::string body;
  const std::string url = settings_.base_url + path;
  // Reset drops the previous call's options, including its pointer to a body that is gone, but
  // keeps live connections for reuse.
  curl_easy_reset(curl);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // Keeps libcurl from using signals for time-outs, which is unsuitable in a program with several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(settings_.connect_timeout.count()));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(settings_.total_timeout.count()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Append);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  // Turns HTTP statuses of 400 and above into errors, so an error page is not parsed as an answer.
  curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
  const CURLcode code = curl_easy_perform(curl);
  if (code != CURLE_OK) {
    error = curl_easy_strerror(code);
    return std::nullopt;
  }
  return body;
}

double HttpRoadDistance::CalcularDistancia(const GLatLng& origem, const GLatLng& destino) {
  // Held for the whole request, so concurrent callers queue for the handle.
  std::lock_guard lock(mutex_);
  const double estimate = CalcularDistanciaEspacial(origem, destino);
  log_.Adicionar(fmt::format("CalcularDistancia Origem({}) Destino({})",
                             common::GLatLngToString(origem), common::GLatLngToString(destino)));
  if (settings_.base_url.empty()) return estimate;
  const auto started = std::chrono::steady_clock::now();
  std::string error;
  const std::optional<std::string> answer = Get(DirectionsPath(origem, destino), error);
  if (!answer) {
    const std::runtime_error failure(error);
    log_.AdicionarErroCritico(failure, "TOperacao.CalcularDistancia", false);
    return estimate;
  }
  const std::optional<double> road = ParseRoadDistance(*answer);
  if (!road) {
    log_.Adicionar("TOperacao.CalcularDistancia -> Não encontrou distância");
    return estimate;
  }
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  log_.Adicionar(fmt::format("DistanciaCalculada em {:06.3f} Real({:f}) Espacial({:f})", elapsed,
                             *road / 1000, estimate / 1000));
  return *road;
}

BoundedRoadDistance::BoundedRoadDistance(RoadDistance& inner, platform::Clock& clock,
                                         platform::Milliseconds budget, common::TQuorvelLogger& log)
    : inner_(inner),
      clock_(clock),
      budget_(budget),
      log_(log),
      worker_([this](std::stop_token stop) { Loop(stop); }) {}

BoundedRoadDistance::~BoundedRoadDistance() {
  worker_.request_stop();
  { std::lock_guard lock(mutex_); }
  changed_.notify_all();
  worker_.join();
}

void BoundedRoadDistance::Loop(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  while (true) {
    changed_.wait(lock, [&] { return has_job_ || stop.stop_requested(); });
    if (stop.stop_requested()) return;
    has_job_ = false;
    const GLatLng origem = origem_, destino = destino_;
    const uint64_t id = job_id_;
    // The request runs unlocked so that the waiting caller can time out and others can see busy_.
    lock.unlock();
    const double metres = inner_.CalcularDistancia(origem, destino);
    lock.lock();
    result_ = metres;
    done_id_ = id;
    busy_ = false;
    changed_.notify_all();
  }
}

double BoundedRoadDistance::CalcularDistancia(const GLatLng& origem, const GLatLng& destino) {
  std::unique_lock lock(mutex_);
  // busy_ outlasts a caller's time-out: only the worker clears it, once the inner call returns.
  if (busy_) {
    log_.Adicionar(
        "TOperacao.CalcularDistancia -> an earlier request is still running: estimate used");
    return CalcularDistanciaEspacial(origem, destino);
  }
  busy_ = true;
  has_job_ = true;
  origem_ = origem;
  destino_ = destino;
  const uint64_t id = ++job_id_;
  changed_.notify_all();
  // The number keeps a late result from the wrong caller: if job 7 times out and finishes
  // afterwards, done_id_ becomes 7 and the caller of job 8 keeps waiting.
  if (clock_.WaitFor(changed_, lock, budget_, [&] { return done_id_ == id; })) return result_;
  log_.Adicionar(fmt::format("TOperacao.CalcularDistancia -> no answer within {} ms: estimate used",
                             budget_.count()));
  return CalcularDistanciaEspacial(origem, destino);
}

}  // namespace quorvel::processes
