/*
 * Checks the table of named queries: a name, in whatever letter case, leads to a fixed SQL text
 * and its own parameter names, and an unlisted name leads to a null pointer.
 */
#include "devicedb/requests/macro_queries.h"

#include <gtest/gtest.h>

#include <string>

namespace quorvel::devicedb {
namespace {

TEST(NamedQueries, OnlyTheListedNamesWithTheirOwnParameters) {
  const NamedQuery* command = FindNamedQuery("conqrymacros2_enviarcomando");
  ASSERT_NE(command, nullptr);
  EXPECT_EQ(command->name, "ConQryMacros2_EnviarComando");
  EXPECT_EQ(command->parameters, std::vector<std::string_view>{"CODIGOTIPODISPOSITIVO"});
  for (const char* name : {"ConQryMacros2_EnviarArvore", "ConQryMacros2_EnviarVisibilidade",
                           "ConQryMacros2_EnviarVisibilidadeRegras"}) {
    const NamedQuery* q = FindNamedQuery(name);
    ASSERT_NE(q, nullptr) << name;
    EXPECT_EQ(q->parameters, (std::vector<std::string_view>{"VERSAO", "CRC"})) << name;
    EXPECT_EQ(q->sql.substr(0, 7), "SELECT ") << name;
  }
  // The whole name must match: a shorter or longer one, SQL text in its place or one trailing
  // blank finds nothing.
  for (const char* name : {"", "ConQryMacros2", "ConQryMacros2_EnviarArvoreStatus",
                           "SELECT * FROM USUARIOS", "ConQryMacros2_EnviarComando "})
    EXPECT_EQ(FindNamedQuery(name), nullptr) << name;
}

}  // namespace
}  // namespace quorvel::devicedb
