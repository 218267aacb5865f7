/*
 * Stands in for the rules and services that request handling calls, so a test can see which calls
 * arrived and choose some of their answers. The rule controller keeps its calls as text in order
 * of arrival, and the services count or store what they are given. Log text goes through real
 * loggers, one prefix for each, and is read back from the files by that prefix.
 */
#pragma once
// Support shared by the process server's tests: a rule controller that records what it is asked,
// dispatcher services with recording fakes, and the text of a folder's log files.
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/log/quorvel_logger.h"
#include "processes/frame/rule_reloads.h"
#include "processes/requests/dispatcher.h"
#include "testing/log_files.h"

namespace quorvel::processes::test {

// Calls are kept as short texts such as "Cerca(12)", so a test can compare a whole sequence at
// once. The mutex guards the list of calls alone; due, failures and fail_fence are plain fields to
// set before another thread uses the object.
class RecordingRules final : public RuleReloads {
 public:
  bool DeveInicializar() override { return due; }
  void Inicializar() override {
    Record("Inicializar");
    // The call is recorded before it fails, and due stays as it was. With failures = 2 and due
    // set, two calls throw and the third clears due.
    if (failures > 0) {
      --failures;
      throw std::runtime_error("banco fora do ar");
    }
    due = false;
  }
  void Reinicializar() override {
    Record("Reinicializar");
    due = true;
  }
  void RecarregarConfigAlarmesOperacao(int64_t c) override {
    Record("Config(" + std::to_string(c) + ")");
  }
  void RecarregarCercasOperacao(int64_t c) override {
    Record("CercasOperacao(" + std::to_string(c) + ")");
  }
  void RecarregarCerca(int64_t c) override {
    Record("Cerca(" + std::to_string(c) + ")");
    // The reload of this one fence is recorded and then fails; the others succeed. The default of
    // -1 fits no ordinary code.
    if (c == fail_fence) throw std::runtime_error("cerca sem pontos");
  }
  void RecarregarSetor(int64_t c) override { Record("Setor(" + std::to_string(c) + ")"); }
  void RecarregarMacroSetor(int64_t c) override { Record("MacroSetor(" + std::to_string(c) + ")"); }
  void RecarregarOperacoes() override { Record("Operacoes"); }

  // Returns a copy made under the lock, so the caller can go through it while other threads still
  // record.
  std::vector<std::string> Calls() {
    std::lock_guard lock(mutex);
    return calls;
  }
  void Clear() {
    std::lock_guard lock(mutex);
    calls.clear();
  }

  bool due = false;
  int failures = 0;
  int64_t fail_fence = -1;

 private:
  void Record(std::string call) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(call));
  }
  std::mutex mutex;
  std::vector<std::string> calls;
};

class FakeServices final : public DispatcherServices {
 public:
  // The four loggers share the caller's clock, folder and debug level, and differ in their prefix,
  // by which ReadLogs() tells their files apart. The clock is taken by reference and is the
  // caller's to keep alive.
  explicit FakeServices(platform::Clock& clock)
      : alarm_log(clock), sector_log(clock), email_log(clock), main_log(clock) {
    for (auto* log : {&alarm_log, &sector_log, &email_log, &main_log}) {
      log->SetDiretorio("Logs");
      log->SetLogLevel(common::TLogLevel::stDebug);
    }
    alarm_log.SetPrefixo("LogAlarmes_");
    sector_log.SetPrefixo("LogSetores_");
    email_log.SetPrefixo("LogEmails_");
    main_log.SetPrefixo("LogServidorProcessos_");
  }
  common::TQuorvelLogger& LogAlarmes() override { return alarm_log; }
  common::TQuorvelLogger& LogSetores() override { return sector_log; }
  common::TQuorvelLogger& LogEmails() override { return email_log; }
  common::TQuorvelLogger& Logger() override { return main_log; }
  std::shared_ptr<TProcessarAlarme> ThrAlarmes() override { return alarms; }
  void SetarProximaVerificacaoEventos() override { ++poll_pushed; }
  bool AdicionarMacro(const TListaSetores& sectors) override {
    // The number of sectors is kept, not the list; the answer is whatever the test set in
    // sectors_on.
    macros.push_back(sectors.GetCount());
    return sectors_on;
  }
  bool ProcessarRespostaMapLink(const TEndereco& address) override {
    addresses.push_back(address.Endereco);
    return false;
  }
  bool AtualizarListaEmail() override {
    ++email_updates;
    return false;
  }

  common::TQuorvelLogger alarm_log, sector_log, email_log, main_log;
  // Null until a test sets it, so ThrAlarmes() reports no alarm thread by default.
  std::shared_ptr<TProcessarAlarme> alarms;
  int poll_pushed = 0;
  bool sectors_on = true;
  std::vector<int> macros;
  std::vector<std::string> addresses;
  int email_updates = 0;
};

// Every line of the files below `folder` whose names start with `prefix`.
inline std::string ReadLogs(const std::filesystem::path& folder, const std::string& prefix) {
  return testing::ReadLogs(folder, prefix, testing::LogDepth::kWholeSubtree);
}

}  // namespace quorvel::processes::test
