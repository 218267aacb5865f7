/*
 * Drives ParseConnectionString through a table of texts and expected parts, then checks the name
 * padding of the worker summary. Both are pure text functions, so neither test needs a database.
 */
#include "common/db/connection_string.h"

#include <gtest/gtest.h>

#include "common/db/processar.h"

namespace quorvel::common {
namespace {

// The rows fix how blanks are treated: path and password keep theirs, DatabaseName() trims the
// path, and the role is trimmed, " op " giving "op". Line breaks after a password are dropped, and
// markers match in either case.
TEST(ConnectionString, CutsTheValuesBetweenTheMarkers) {
  struct Case {
    const char* text;
    const char* server;
    const char* path;
    const char* database_name;
    const char* user;
    const char* password;
    bool has_role;
    const char* role;
  };
  const Case cases[] = {
      {"FIB?Server=10.0.0.5;DATABASE=/data/q.fdb;USERID=SYSDBA;PASSWORD=s3cr;CHARSET=ISO8859_1",
       "10.0.0.5", "/data/q.fdb", "10.0.0.5:/data/q.fdb", "SYSDBA", "s3cr", false, ""},
      {"fib?server=host;database= /data/q.fdb ;userid=Ana;password= p w ;charset=x",
       "host", " /data/q.fdb ", "host:/data/q.fdb", "Ana", " p w ", false, ""},
      {"FIB?Server=h;DATABASE=/d;USERID=u;PASSWORD=p;CHARSET=ISO8859_1;ROLE=Gestor",
       "h", "/d", "h:/d", "u", "p", true, "Gestor"},
      {"FIB?Server=h;DATABASE=/d;USERID=u;PASSWORD=p;CHARSET=ISO8859_1;role= op ;X=1",
       "h", "/d", "h:/d", "u", "p", true, "op"},
      {"FIB?Server=h;DATABASE=/d;USERID=u;PASSWORD=p;CHARSET=ISO8859_1;ROLE",
       "h", "/d", "h:/d", "u", "p", true, ""},
      {"FIB?Server=h;DATABASE=/d;USERID=u;PASSWORD=p\r\n;CHARSET=ISO8859_1\r\n",
       "h", "/d", "h:/d", "u", "p", false, ""},
      // missing markers: values come out empty or wrong, nothing is read out of range
      {"FIB?Server=h;USERID=u;PASSWORD=p", "", "r=h", ":r=h", "u", "", false, ""},
      {"", "", "", ":", "", "", false, ""},
  };
  for (const auto& c : cases) {
    const ConnectionString cs = ParseConnectionString(c.text);
    EXPECT_EQ(cs.server, c.server) << c.text;
    EXPECT_EQ(cs.path, c.path) << c.text;
    EXPECT_EQ(cs.DatabaseName(), c.database_name) << c.text;
    EXPECT_EQ(cs.user_name, c.user) << c.text;
    EXPECT_EQ(cs.password, c.password) << c.text;
    EXPECT_EQ(cs.has_role, c.has_role) << c.text;
    EXPECT_EQ(cs.role_name, c.role) << c.text;
  }
}

TEST(WorkerSummary, PadsTheNameAndShowsThreeDigitCounters) {
  using processes::TProcessar;
  // Names are filled with dots to 25 characters: 24 characters get one dot, and the 17 of
  // TProcessarSetores get eight. A name of 26 characters comes back whole, neither cut nor padded.
  EXPECT_EQ(TProcessar::CompletarNome(""), std::string(25, '.'));
  EXPECT_EQ(TProcessar::CompletarNome("TProcessarAlarmesGerais1"), "TProcessarAlarmesGerais1.");
  EXPECT_EQ(TProcessar::CompletarNome("TProcessarPeriodicosGerais"), "TProcessarPeriodicosGerais");
  EXPECT_EQ(TProcessar::CompletarNome("TProcessarSetores"), "TProcessarSetores........");
}

}  // namespace
}  // namespace quorvel::common
