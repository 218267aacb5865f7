/*
 * Checks that CorrigirDiretorio appends a name to a logger's folder, creates that folder, and
 * changes nothing when repeated with the same name.
 */
#include <gtest/gtest.h>

#include "common/manager/communication_manager.h"
#include "common/manager/tests/manager_fixture.h"

namespace quorvel::common::test {
namespace {

TEST(CorrigirDiretorio, AppendsTheNameOnceAndCountsCase) {
  ProgramFolder pasta;
  auto log = pasta.Logger("Logs\\ActiveMQ\\Leitor\\");
  CorrigirDiretorio(*log, "ServidorProcessos");
  CorrigirDiretorio(*log, "ServidorProcessos");
  EXPECT_EQ(log->Diretorio(), "Logs/ActiveMQ/Leitor/ServidorProcessos/");
  EXPECT_TRUE(std::filesystem::is_directory(pasta.path() / "Logs/ActiveMQ/Leitor/ServidorProcessos"));
  // Differing only in case makes it a new name, so it nests below the first.
  CorrigirDiretorio(*log, "servidorprocessos");
  EXPECT_EQ(log->Diretorio(), "Logs/ActiveMQ/Leitor/ServidorProcessos/servidorprocessos/");
}

}  // namespace
}  // namespace quorvel::common::test
