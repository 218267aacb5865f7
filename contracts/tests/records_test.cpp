// Record family: lazy nested fields, deep Assign and its error, field orders, re-declared fields,
// per-program variants.
#include <gtest/gtest.h>

#include "contracts/generated/Example_Intf.h"
#include "contracts/generated/GeoReferenciamento_Intf.h"
#include "contracts/generated/Mobile_Intf.h"
#include "contracts/generated/Tarnwell_Intf.h"
#include "contracts/runtime/errors.h"
#include "contracts/tests/contract_test_support.h"

namespace quorvel::contracts {
namespace {

using namespace testsupport;
namespace ex = Example_Intf;

// The accessor and the field's own Get must lead to one object, otherwise items added through one
// path would be lost to the other.
TEST(Records, NestedFieldIsCreatedOnFirstReadAndStaysTheSame) {
  Mobile_Intf::TMobile mobile;
  EXPECT_FALSE(mobile.ListaCampos.Created());
  auto& first = mobile.GetListaCampos();
  EXPECT_EQ(&first, &mobile.ListaCampos.Get());
  EXPECT_EQ(first.Count(), 0);
  // A const record answers an empty object without creating one.
  const ex::TItemExemplo item;
  // Reading through const yields default values and leaves the field uncreated, which is why a
  // record can be written or compared without growing.
  EXPECT_EQ(item.Veiculo.Get().CodigoVeiculo, 0);
  EXPECT_FALSE(item.Veiculo.Created());
}

// After Assign the two records hold equal content but own separate nested objects, so changing
// item 0 of the copy from 7 to 8 leaves the source at 7.
TEST(Records, AssignCopiesDeeplyWithDistinctNestedObjects) {
  ex::TItemExemplo source;
  source.Nome = "ação";
  source.Hodometro = 1234567890123;
  source.Valor = Variant(3.5);
  source.Status = ex::StatusExemplo::Falhou;
  source.GetCodigos().Add(7);
  source.GetVeiculo().Placa = "ABC1234";

  ex::TItemExemplo copy;
  copy.Assign(source);
  EXPECT_TRUE(SameContent(copy, source));
  EXPECT_NE(&copy.GetCodigos(), &source.GetCodigos());
  EXPECT_NE(&copy.GetVeiculo(), &source.GetVeiculo());
  copy.GetCodigos().SetItems(0, 8);
  EXPECT_EQ(source.GetCodigos()[0], 7);

  // A nested field never created on the source side resets the target's content.
  ex::TItemExemplo empty;
  // Assign replaces instead of merging: the placa and the code copied before are gone, although
  // the source has no nested objects to copy from.
  copy.Assign(empty);
  EXPECT_EQ(copy.GetVeiculo().Placa, "");
  EXPECT_EQ(copy.GetCodigos().Count(), 0);
}

TEST(Records, AssignFromAnotherClassRaisesAndLeavesTheTargetUnchanged) {
  ex::TVeiculoExemplo vehicle;
  vehicle.Placa = "XYZ";
  Mobile_Intf::TMobile mobile;
  try {
    vehicle.Assign(mobile);
    FAIL();
  } catch (const EConvertError& e) {
    // The message names the source class first and the target second, without their units.
    EXPECT_STREQ(e.what(), "Cannot assign a TMobile to a TVeiculoExemplo");
  }
  // From an ancestor into a derived record fails too; the other way round works.
  ex::TVeiculoExemploPeriodo derived;
  // The source must be of the target's class or derived from it, since an ancestor lacks fields
  // that the derived record would need.
  EXPECT_THROW(derived.Assign(vehicle), EConvertError);
  EXPECT_NO_THROW(vehicle.Assign(derived));
  // The derived record was never filled, so its empty Placa has overwritten XYZ.
  EXPECT_EQ(vehicle.Placa, "");
}

// The derived record declares CodigoOperacao again, which in C++ gives two separate members under
// one name. The descriptor lists the name once, in the ancestor's third place instead of at the
// end, and points it at the derived member.
TEST(Records, RedeclaredFieldIsPublishedOnceAtTheAncestorsPlace) {
  const ClassInfo& cls = ex::TVeiculoExemploPeriodo::Info();
  EXPECT_EQ(FieldNames(cls), "CodigoVeiculo Placa CodigoOperacao Operacao DataInicio Ativo");
  EXPECT_EQ(AlphabeticalNames(cls), "Ativo CodigoOperacao CodigoVeiculo DataInicio Operacao Placa");

  ex::TVeiculoExemploPeriodo record;
  record.CodigoOperacao = 5;
  // The cast reaches the ancestor's hidden member. With 5 and 9 in the two members, the JSON shows
  // which one is published.
  static_cast<ex::TVeiculoExemplo&>(record).CodigoOperacao = 9;
  EXPECT_EQ(ObjectBodyText("R", record, false),
            R"({"R":{"CodigoVeiculo":0,"Placa":"","CodigoOperacao":5,"Operacao":"","DataInicio":0,"Ativo":"False"}})");

  // Assign copies both values; Assign into the ancestor takes the hidden one.
  ex::TVeiculoExemploPeriodo copy;
  copy.Assign(record);
  EXPECT_EQ(copy.CodigoOperacao, 5);
  EXPECT_EQ(static_cast<ex::TVeiculoExemplo&>(copy).CodigoOperacao, 9);
  ex::TVeiculoExemplo base;
  // The target's class decides which member is meant: seen as a TVeiculoExemplo, the record's
  // CodigoOperacao is the hidden 9.
  base.Assign(record);
  EXPECT_EQ(base.CodigoOperacao, 9);
}

TEST(Records, FieldOrdersOfTheContracts) {
  struct Case {
    const ClassInfo& cls;
    const char* published;
    const char* alphabetical_prefix;
  };
  const Case cases[] = {
      {GeoReferenciamento_Intf::TSetorColeta::Info(), "DataInicio DataFim DataHistorico Codigo",
       "Codigo DataFim DataHistorico DataInicio"},
      {GeoReferenciamento_Intf::TParcial::Info(), nullptr,
       "Parcial1_Distancia Parcial1_FECHADA Parcial1_Tempo Parcial1_Velocidade Parcial2_Distancia"},
      {Mobile_Intf::TMobileCampos::Info(), "IdCampo ValorCampo IdValorValido Status",
       "IdCampo IdValorValido Status ValorCampo"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cls.name);
    // A null list means that just the alphabetical order is checked for that class.
    if (c.published) {
      EXPECT_EQ(FieldNames(c.cls), c.published);
    }
    // rfind with position 0 matches at the start alone, so a long class needs just its first names
    // in the table. Names compare in upper case, which puts the underscore (0x5F) behind Z (0x5A).
    EXPECT_EQ(AlphabeticalNames(c.cls).rfind(c.alphabetical_prefix, 0), 0u) << AlphabeticalNames(c.cls);
  }
  // Declared alphabetically: both orders agree ("_" sorts after the letters).
  for (const ClassInfo* cls : {&Mobile_Intf::TMobile::Info(), &Tarnwell_Intf::TLocalizacaoAVLS::Info()})
    EXPECT_EQ(FieldNames(*cls), AlphabeticalNames(*cls)) << cls->name;
}

// One object is described in two ways. Changing the variant leaves its members alone but alters
// the order and drops Regional from the output, even though the record still holds Sul.
TEST(Records, ProgramVariantChoosesTheDeclaration) {
  const ClassInfo& cls = ex::TTempoExemplo::Info();
  ex::TTempoExemplo record;
  record.Status = 3;
  record.CodigoVeiculo = 7;
  record.Regional = "Sul";
  EXPECT_EQ(FieldNames(cls), "Status CodigoVeiculo Regional Itens");
  EXPECT_EQ(ObjectBodyText("R", record, false), R"({"R":{"Status":3,"CodigoVeiculo":7,"Regional":"Sul","Itens":[]}})");

  // Takes effect at once for records that already exist, because the descriptors consult the
  // active variant on each call.
  ScopedVariant legacy(ContractVariant::Legacy);
  EXPECT_EQ(FieldNames(cls), "CodigoVeiculo Itens Status");
  EXPECT_EQ(ObjectBodyText("R", record, false), R"({"R":{"CodigoVeiculo":7,"Itens":[],"Status":3}})");
  // A field the variant lacks is not copied.
  ex::TTempoExemplo copy;
  // Regional stays empty in the copy because Assign follows the active variant's field list, not
  // the C++ members.
  copy.Assign(record);
  EXPECT_EQ(copy.Regional, "");
  EXPECT_EQ(copy.Status, 3);
}

TEST(Records, EnumerationValuesAreNamedWithTheirType) {
  // The stored names carry the type name as a prefix, so they differ from the bare enumerators
  // used in the code.
  const EnumInfo& e = Tarnwell_Intf::kEnum_TInfoStatusColeta;
  ASSERT_EQ(e.count, 3);
  EXPECT_STREQ(e.values[0], "TInfoStatusColeta_SemColeta");
  EXPECT_STREQ(e.values[2], "TInfoStatusColeta_Desconhecido");
}

TEST(Records, CopiesOfRecordsAreDeep) {
  GeoReferenciamento_Intf::TSetorRealizado source;
  source.GetListaColeta().Add().Codigo = 4;
  source.GetParciaisPrevistas().Parcial2_Distancia = 300;
  // This uses the C++ copy constructor, which must copy as deeply as Assign. The pointers compared
  // below are those of the list items, so a copied list that shared its items would be noticed.
  GeoReferenciamento_Intf::TSetorRealizado copy = source;
  EXPECT_TRUE(SameContent(copy, source));
  EXPECT_NE(copy.GetListaColeta().GetItems(0), source.GetListaColeta().GetItems(0));
}

}  // namespace
}  // namespace quorvel::contracts
