#pragma once
// Shared by the processors' database tests: a fixture seeding the suite's database once, giving
// workers their own connections to it and reading back what they wrote, and waiting for passes.
#include <initializer_list>
#include <string>

#include "devicedb/workers/processar.h"
#include "devicedb/workers/tests/worker_test_support.h"
#include "testing/db/program_fixture.h"

namespace quorvel::devicedb::test {

class ProcessorDbTest : public testing::ProgramDatabaseTest {
 protected:
  using ProgramDatabaseTest::ProgramDatabaseTest;

  // Sets the suite's database up and inserts `rows` once for all its tests.
  static void SetUpWithRows(std::initializer_list<const char*> rows);

  // A seed row the database refused fails every test of the suite (a throw out of the suite's
  // set-up would only mark them skipped).
  void SetUp() override;

  // Logs to the test's logger; each worker connects to the test database on its own.
  WorkerEnvironment Environment();

  // The first value `sql` reads, as text; "<none>" when it reads no row. A null value reads as
  // `null_text` when given, else as its text.
  std::string Text(const std::string& sql, const char* null_text = nullptr);
};

// Waits for the first pass of `worker`, which starts as soon as it is created.
template <typename Worker>
bool WaitForFirstPass(const Worker& worker) {
  return WaitFor([&] { return worker.Passes() >= 1; });
}

// Wakes `worker` and waits until a pass has ended after the call.
template <typename Worker>
bool RunOnePass(Worker& worker) {
  const int passes = worker.Passes();
  worker.Sinalizar();
  return WaitFor([&] { return worker.Passes() > passes; });
}

}  // namespace quorvel::devicedb::test
