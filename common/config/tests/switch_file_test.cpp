/*
 * Checks the switch file against a real file on disk, covering both the answers and the text left
 * behind.
 */
#include "common/config/switch_file.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "testing/services.h"

namespace quorvel::common {
namespace {

std::string ReadText(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(SwitchFileTest, OnlyAnExactTTurnsAWorkerOnAndMissingKeysAreWrittenBack) {
  testing::TempFolder temp("qvswitch");
  const auto path = temp.path() / "ConfigQuorvelServers.dat";
  // The temporary stream closes at the end of this statement, so the text is on disk before
  // SwitchFile opens it.
  std::ofstream(path) << "; chaves\n[HABILITADO]\nAlarmes=T\nSetores=t\nRotas=\nCercas=True\n";
  SwitchFile switches(path);
  EXPECT_TRUE(switches.Habilitado("Alarmes"));
  EXPECT_TRUE(switches.Habilitado("ALARMES"));
  EXPECT_FALSE(switches.Habilitado("Setores"));
  EXPECT_FALSE(switches.Habilitado("Rotas"));
  EXPECT_FALSE(switches.Habilitado("Cercas"));
  EXPECT_FALSE(switches.Habilitado("Novo"));
  // Rotas exists but is empty, so it reads as off and stays as written; only the absent Novo is
  // added.
  EXPECT_EQ(ReadText(path),
            "; chaves\n[HABILITADO]\nAlarmes=T\nSetores=t\nRotas=\nCercas=True\nNovo=F\n");
}

}  // namespace
}  // namespace quorvel::common
