#pragma once
// Shared by the end-to-end tests that run the real corvane binary against a fresh database:
// reading back what the program wrote, and starting it on the real broker.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "devicedb/workers/tests/worker_test_support.h"
#include "platform/firebird/database.h"
#include "platform/firebird/query.h"
#include "platform/firebird/transaction.h"
#include "testing/db/test_database.h"
#include "testing/program_process.h"
#include "testing/services.h"

namespace quorvel::devicedb::test {

class CorvaneDatabaseTest : public testing::DatabaseTest {
 protected:
  // The first value `sql` reads, as text; empty when it reads no row. A connection of its own,
  // read committed, so it sees what the program has committed.
  static std::string FirstValue(const std::string& sql) {
    platform::firebird::Database database(Db().Settings());
    platform::firebird::Transaction transaction;
    for (const char* param : {"read", "read_committed", "rec_version", "nowait"})
      transaction.AddParam(param);
    transaction.AddDatabase(database);
    transaction.Start();
    platform::firebird::DataSet query(&database, &transaction, sql);
    query.Open();
    const std::string value = query.Eof() ? "" : query.Fields(0).AsString();
    query.Close();
    transaction.Commit();
    return value;
  }

  // Writes the settings of a corvane that joins the broker as `name`, its connection to the
  // test database and the switches file with `switches` (the lines under [HABILITADO]).
  static void WriteBrokerSettings(testing::ProgramProcess& corvane,
                                  const std::filesystem::path& folder, const std::string& program,
                                  const testing::StompEndpoint& broker, const std::string& name,
                                  const std::string& switches) {
    corvane.WriteFile(program + ".dat",
                      fmt::format("[Interface]\nPortaConsole=0\n[Log]\nLevel=stDebug\n"
                                  "[ActiveMQ]\nIP={}\nPorta={}\nIdentificador={}\n",
                                  broker.host, broker.port, name));
    corvane.WriteFile(program + ".con", Db().ConnectionText());
    std::ofstream(folder / "ConfigQuorvelServers.dat") << "[HABILITADO]\n" << switches;
  }
};

// The main log the program wrote so far.
inline std::string MainLog(const std::filesystem::path& folder) {
  return ReadLogs(folder / "Logs" / "Tarnwell", "LogServidorDB_");
}

}  // namespace quorvel::devicedb::test
