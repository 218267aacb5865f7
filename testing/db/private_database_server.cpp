/*
 * Drives a command-line tool that starts, stops and kills the server, and remembers the port it
 * reported and whether the server should be running. Start must come before Endpoint or
 * CreateDatabase, since the port is 0 until then.
 */
#include "testing/db/private_database_server.h"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace quorvel::testing {
namespace {

std::string Tool() {
  // A variable that is set but empty counts as unset, and the built-in folder is used.
  const char* dir = std::getenv("QV_SOURCE_DIR");
  return std::string(dir && *dir ? dir : QV_DEFAULT_SOURCE_DIR) + "/testing/db/private-firebird";
}

}  // namespace

PrivateDatabaseServer::PrivateDatabaseServer()
    : folder_(std::make_unique<TempFolder>("qv-firebird")) {}

PrivateDatabaseServer::~PrivateDatabaseServer() {
  try {
    Stop();
  } catch (...) {
  }
}

std::string PrivateDatabaseServer::Run(const std::string& action) const {
  // The folder comes from TempFolder: no quotes in it.
  const std::string command = "'" + Tool() + "' " + action + " '" + folder_->path().string() + "'" +
                              (port_ ? " " + std::to_string(port_) : "") + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) throw std::runtime_error("cannot run " + Tool());
  std::string output;
  char buf[256];
  while (size_t n = fread(buf, 1, sizeof buf, pipe)) output.append(buf, n);
  if (pclose(pipe) != 0)
    throw std::runtime_error("private-firebird " + action + " failed:\n" + output);
  return output;
}

void PrivateDatabaseServer::Start() {
  // atoi reads from the beginning, so the output has to open with the port number.
  port_ = std::atoi(Run("start").c_str());
  if (port_ <= 0) throw std::runtime_error("private-firebird start: no port");
  running_ = true;
}

void PrivateDatabaseServer::Stop() {
  // Makes a second Stop, or the destructor after Kill, do nothing.
  if (!running_) return;
  Run("stop");
  running_ = false;
}

void PrivateDatabaseServer::Kill() {
  Run("kill");
  running_ = false;
}

FirebirdEndpoint PrivateDatabaseServer::Endpoint() const {
  FirebirdEndpoint endpoint = DatabaseEndpoint();  // the user and password the shared server has
  endpoint.port = port_;
  endpoint.data_folder = folder_->path() / "data";
  return endpoint;
}

std::unique_ptr<TestDatabase> PrivateDatabaseServer::CreateDatabase(const std::string& prefix) {
  return std::make_unique<TestDatabase>(Endpoint(), prefix);
}

}  // namespace quorvel::testing
