// The event validation tree loaded from the database.
#include <gtest/gtest.h>

#include "common/db/funcoes_comuns_db.h"
#include "devicedb/writers/event_validation_tree.h"
#include "testing/db/program_fixture.h"

namespace quorvel::devicedb {
namespace {

class EventValidationTreeDbTest : public testing::ProgramDatabaseTest {
 protected:
  EventValidationTreeDbTest() : ProgramDatabaseTest("qv_arvore_eventos") {}
  // Fills the tables once for the whole suite, so its tests share these rows. Without a database
  // it returns before the first insert.
  static void SetUpTestSuite() {
    DatabaseTest::SetUpTestSuite();
    if (!HasDatabase()) return;
    // Each deleted parent has live rows beneath it: technology 2 holds device type 3, device type
    // 2 holds event 3, and event 2 holds parameter 4. A load that checked the deleted mark only on
    // the parameter, or only on some levels, would let these through.
    for (const char* sql : {
             "INSERT INTO TECNOLOGIAS (CODIGO, IDENTIFICADOR) VALUES (1, '10')",
             "INSERT INTO TECNOLOGIAS (CODIGO, IDENTIFICADOR, APAGADO) VALUES (2, '20', 'T')",
             "INSERT INTO TIPOS_DISPOSITIVOS (CODIGO, IDENTIFICADOR, CODIGOTECNOLOGIA) VALUES (1, '00', 1)",
             "INSERT INTO TIPOS_DISPOSITIVOS (CODIGO, IDENTIFICADOR, CODIGOTECNOLOGIA, APAGADO) VALUES (2, '01', 1, 'T')",
             "INSERT INTO TIPOS_DISPOSITIVOS (CODIGO, IDENTIFICADOR, CODIGOTECNOLOGIA) VALUES (3, '00', 2)",
             "INSERT INTO DISPOSITIVOS_EVENTOS (CODIGO, IDENTIFICADOR, CODIGOTIPODISPOSITIVO) VALUES (1, '5', 1)",
             "INSERT INTO DISPOSITIVOS_EVENTOS (CODIGO, IDENTIFICADOR, CODIGOTIPODISPOSITIVO, APAGADO) VALUES (2, '6', 1, 'T')",
             "INSERT INTO DISPOSITIVOS_EVENTOS (CODIGO, IDENTIFICADOR, CODIGOTIPODISPOSITIVO) VALUES (3, '5', 2)",
             "INSERT INTO DISPOSITIVOS_EVENTOS (CODIGO, IDENTIFICADOR, CODIGOTIPODISPOSITIVO) VALUES (4, '5', 3)",
             // Positions inserted out of order; a deleted parameter is left out.
             "INSERT INTO DISPOSITIVOS_EVENTOS_PARAM (CODIGO, CODIGODISPOSITIVOEVENTOS, POSICAO, TEMPO_VALIDACAO) VALUES (2, 1, 1, 'T')",
             "INSERT INTO DISPOSITIVOS_EVENTOS_PARAM (CODIGO, CODIGODISPOSITIVOEVENTOS, POSICAO, TEMPO_VALIDACAO) VALUES (1, 1, 0, 'F')",
             "INSERT INTO DISPOSITIVOS_EVENTOS_PARAM (CODIGO, CODIGODISPOSITIVOEVENTOS, POSICAO, TEMPO_VALIDACAO, APAGADO) VALUES (3, 1, 2, 'T', 'T')",
             "INSERT INTO DISPOSITIVOS_EVENTOS_PARAM (CODIGO, CODIGODISPOSITIVOEVENTOS, POSICAO, TEMPO_VALIDACAO) VALUES (4, 2, 0, 'T')",
             "INSERT INTO DISPOSITIVOS_EVENTOS_PARAM (CODIGO, CODIGODISPOSITIVOEVENTOS, POSICAO, TEMPO_VALIDACAO) VALUES (5, 3, 0, 'T')",
             "INSERT INTO DISPOSITIVOS_EVENTOS_PARAM (CODIGO, CODIGODISPOSITIVOEVENTOS, POSICAO, TEMPO_VALIDACAO) VALUES (6, 4, 0, 'T')",
         })
      Db().Execute(sql);
  }
};

// Only one branch is live at every level: technology 10, device type 00, event 5, with parameters
// at positions 0 and 1.
TEST_F(EventValidationTreeDbTest, LoadsOnlyLiveRowsInPositionOrderAndReloads) {
  auto transaction = common::CriarConexao("ArvoreEventos", connection_.get());
  EventValidationTree tree;
  tree.RecarregarTecnologia(*transaction);
  // If the second load added to the first, the leftovers would show in the counts below.
  tree.RecarregarTecnologia(*transaction);  // a reload replaces the tree

  // ASSERT rather than EXPECT, because the indexing that follows needs the entry to exist.
  ASSERT_EQ(tree.Tecnologias().Count(), 1);
  auto& technology = tree.Tecnologias()[0];
  EXPECT_EQ(technology.Identificador, "10");
  ASSERT_EQ(technology.GetDispositivos().Count(), 1);
  ASSERT_EQ(technology.GetDispositivos()[0].GetEventos().Count(), 1);
  const auto& parameters = technology.GetDispositivos()[0].GetEventos()[0].GetParametros();
  ASSERT_EQ(parameters.Count(), 2);
  // The row for position 1 was inserted first, so this order has to come from the load and not
  // from the insertion.
  EXPECT_EQ(parameters[0].Posicao, 0);
  EXPECT_EQ(parameters[1].Posicao, 1);
  // The parameter at position 1 is the marked one, so the text at index 1, "45", gives 45.
  EXPECT_EQ(tree.ObterTempoValidacao("10", "00", 5, {"7", "45", "99"}), 45);
  // Event 6 is deleted, though its own parameter is live and marked at position 0; had it been
  // loaded, the result would be 45.
  EXPECT_EQ(tree.ObterTempoValidacao("10", "00", 6, {"45"}), 0);
  // The same check one level higher: technology 20 is deleted, while its device type, event and
  // marked parameter are all live.
  EXPECT_EQ(tree.ObterTempoValidacao("20", "00", 5, {"45"}), 0);
}

}  // namespace
}  // namespace quorvel::devicedb
