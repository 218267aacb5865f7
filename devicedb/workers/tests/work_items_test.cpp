// What each work item copies of the values it is built from.
#include <gtest/gtest.h>

#include "devicedb/workers/work_items.h"

namespace quorvel::devicedb {
namespace {

TEST(WorkItemsTest, PositionsAreCopiedByTheRulesOfEachItem) {
  TLocalizacaoAVLS undated;
  undated.Latitude = 7;
  TSolicitacaoBaixa a("S", "D", "T", "desc", &undated);
  EXPECT_EQ(a.Posicao, nullptr);
  TLocalizacaoAVLS dated = undated;
  dated.DataHora = platform::TDateTime(46000.5);
  dated.CRC_Veiculo = 123456;
  dated.Sem_Ignicao = true;
  TSolicitacaoBaixa b("S", "D", "T", "desc", "par", &dated);
  ASSERT_NE(b.Posicao, nullptr);
  EXPECT_TRUE(contracts::SameContent(*b.Posicao, dated));
  dated.Latitude = 99;  // the caller's object stays the caller's
  EXPECT_EQ(b.Posicao->Latitude, 7);

  TTipoLocalizacao location("S", "10", "CLI", "Garagem", undated);
  EXPECT_EQ(location.getCodigoCliente(), "CLI");
  EXPECT_EQ(location.DescricaoLocalizacao, "Garagem");
  EXPECT_EQ(location.PosicaoTempoReal.Latitude, 7);  // copied whatever its date
  EXPECT_EQ(location.Tecnologia, "");

  TBaixaMacro macro("S", "D", "T", "desc", "TunelA", 4);
  EXPECT_EQ(macro.NumeroSerieMobile, "");
  EXPECT_EQ(macro.TunelOrigem, "TunelA");
  TStatusMacro status("S", "D", "T", 77, platform::TDateTime(1.0));
  EXPECT_EQ(status.CRC, 77);
  EXPECT_FALSE(status.OrigemRFID);
  EXPECT_EQ(status.Versao, "");
}

}  // namespace
}  // namespace quorvel::devicedb
