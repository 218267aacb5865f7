// Class registry: registration order of each unit, look-up by name, first registered wins,
// program start-up orders.
#include <gtest/gtest.h>

#include <string>

#include "contracts/generated/Mobile_Intf.h"
#include "contracts/generated/Tarnwell_Intf.h"
#include "contracts/json/translator.h"
#include "contracts/runtime/errors.h"
#include "contracts/tests/contract_test_support.h"

namespace quorvel::contracts {
namespace {

using namespace testsupport;

// Joins the names in the order given, so a single string comparison checks both the members and
// their sequence.
std::string Names(Slice<const ClassInfo*> classes) {
  std::string out;
  for (const ClassInfo* cls : classes) out += (out.empty() ? "" : ", ") + std::string(cls->name);
  return out;
}

// Wraps the registry's vector in a slice without copying it, so one formatting routine serves
// units and registries alike.
std::string Names(const ClassRegistry& registry) {
  const auto& classes = registry.Classes();
  return Names(Slice<const ClassInfo*>{classes.data(), classes.size()});
}

// Expected lists for one unit, with records and arrays apart because the unit's descriptor stores
// them apart.
struct UnitOrder {
  const char* unit;
  const char* records;
  const char* arrays;
};

// The registration lists of the units, as their contracts give them.
const UnitOrder kOrders[] = {
    {"Tarnwell_Intf",
     "TUsuarioLogado, TLocalizacaoAVLS, TNovaPendenciaDispositivo, TPontosBaixaRastreamento, "
     "TVeiculoBaixaHistorico, TAcumularBaixaHistorico, TEstatisticoAVLS, TEstatisticoTempoFaixaGiro, "
     "TEstatisticoTempoFaixaVelocidade, TEstatisticoAVLS_Eventos, TMacros_Funcoes, TMacros_Campos, "
     "STR_BD, TLoginTeclado, TComandosEnviados, TRetornoConsulta, TMacros_Mascara, TEventosRecebidos, "
     "TPeriodicosRecebidos, THistoricoRastreamento, TEnvioComandos, TEstatistico, TMacros_Sequencial, "
     "TAlarmesV2, TEventosRecebidosV2, TBaixaMacros, TDadosMacros, TVeiculoFusoHorario, TPeso, "
     "TSensorTemperaturaHistorico, TAlarmesTecnologia, TAlarmesTipoDispositivos, TAlarmesEventos, "
     "TAlarmesEventosParametros, TVeiculoCRC, TVeiculoCRCDispositivo, TDadosVeiculoVelmira, "
     "TDadosMensagem, ParametroRetorno, TMacros_Veiculo, TParametrosQuery, TResultadoQuery, "
     "TAPCEventos, TAPCEventosInfo, TEstatisticoTempoPedalAcelerador, TConsultaMacrosMobile, "
     "TPontoLatLon, TGMT, TEmpresaFusoHorario, TFusos",
     "PendeciasDeEnvioPV, ListaNovasPendenciasDispositivos, ListaDispositivos, "
     "ListaEventosBaixaHistorico, ListaPontosBaixaHistorico, ListaRemoverComandosGrid, "
     "AcumularBaixaHistorico, ListaAVLBD, ListaEventosEstatisticos, ListaEstatisticosAVLS, "
     "ListaCampos, ListaFuncoes, ListaSTR_BD, ListaLocalizacaoAVLS, ListaComandosEnviados, "
     "ListaParametrosRetorno, ListaMacros_Mascara, ListaEventosRecebidos, ListaPeriodicosRecebidos, "
     "ListaHistoricoRastreamento, ListaEnvioComandos, ListaEstatistico, ListaMacros_Sequencial, "
     "Lista_Inf_Dinamicas, Lista_AlarmesV2, ListaEventosRecebidosV2, ListaVeiculoBaixaHistorico, "
     "ListaBaixaMacros, ListaDadosMacros, ListaVeiculoFusoHorario, ListaSensoresTemperaturaHistorico, "
     "ListaRFID, ListaAlarmesEventosParam, ListaAlarmesEventos, ListaAlarmesTiposDispositivos, "
     "ListaAlarmesTecnologia, ListaVeiculoCRCDispositivo, ListaVeiculoCRC, ListaMacros_Veiculo, "
     "ListaParametrosQuery, ListaString, ListaVariant, ListaResultadoQuery, ListaAPCEventosInfo, "
     "ListaAPCEventos, ListaPontosLatLon, ListaEmpresasFusoHorario, ListaFusos"},
    {"TipoGeoReferenciamento_Intf",
     "TPontoPeriodico, TComandoDispositivo, TStatusComando, TPontoStatus, TOperacaoFaixas, TFaixaGiro, "
     "TFaixaHorario, TFaixaVelocidade, TNovoEstatistico, TNotificacaoColetor, TVeiculosAtualizarCG, "
     "TItemReplicacao",
     "ListaPontoPeriodico, ListaComandoDispositivo, ListaStatusComando, ListaPontosStatus, ListaFaixaGiro, "
     "ListaFaixaHorario, ListaFaixaVelocidade, ListaOperacoesFaixa, ListaNovoEstatistico, "
     "ListaNotificacaoColetor, ListaVeiculosAtualizarCG, ListaItemReplicacao"},
    {"GeoReferenciamento_Intf", "TSetorColeta, TSetorRealizado, TParcial, THistorico, TRota, TTrechoRota, TPontosRota",
     "ListaSetoresColeta, ListaSetoresRealizados, TListaHistoricos, TListaPontosRota, TListaTrechosRota, "
     "TListaRotas"},
    {"Mobile_Intf", "TMobile, TMobileCampos", "ListaMobileCampos, ListaMobile"},
};

// Order matters beyond appearance: a look-up by name returns the class registered first, so a
// changed sequence could change which class a name stands for.
TEST(Registry, EachUnitRegistersInItsContractsOrder) {
  for (const UnitOrder& order : kOrders) {
    SCOPED_TRACE(order.unit);
    // Checked with ASSERT because the loop below dereferences the pointer.
    const UnitInfo* unit = FindUnit(order.unit);
    ASSERT_NE(unit, nullptr);
    // Index 0 and 1 are the two declaration variants. Both must register the same classes in the
    // same order, even where the fields inside a class differ between them.
    for (int v = 0; v < 2; ++v) {
      EXPECT_EQ(Names(unit->records[v]), order.records);
      EXPECT_EQ(Names(unit->arrays[v]), order.arrays);
    }
  }
}

// The kinds add up to 38 + 7 + 2 + 1 = 48 arrays. Together with the unit's 50 records they make
// the 98 classes that the registry tests below count.
TEST(Registry, DeviceDataArraysHaveTheirKinds) {
  int records = 0, strings = 0, integers = 0, variants = 0;
  for (const ClassInfo* cls : FindUnit("Tarnwell_Intf")->arrays[0]) {
    switch (cls->item_kind) {
      case FieldKind::Record: ++records; break;
      case FieldKind::String: ++strings; break;
      case FieldKind::Integer: ++integers; break;
      case FieldKind::Variant: ++variants; break;
      // A kind not listed here fails by name, so a new sort of array in this unit cannot slip past
      // the totals.
      default: ADD_FAILURE() << cls->name;
    }
  }
  EXPECT_EQ(records, 38);
  for (const ClassInfo* cls : FindUnit("Tarnwell_Intf")->arrays[0]) {
    auto array = cls->create();
    // The reported item size goes by the kind: 16 for a Variant and 4 for the others, records and
    // strings included. It is therefore no measure of the memory a C++ item takes.
    EXPECT_EQ(static_cast<ArrayBase&>(*array).GetItemSize(), cls->item_kind == FieldKind::Variant ? 16 : 4)
        << cls->name;
  }
  EXPECT_EQ(strings, 7);
  EXPECT_EQ(integers, 2);
  EXPECT_EQ(variants, 1);
}

// Registering a unit brings in its event sinks along with its classes, and unregistering has to
// take both out again, so that nothing of the unit can still be found.
TEST(Registry, RegistersEventSinksAfterTheClasses) {
  ClassRegistry registry;
  registry.RegisterUnit(*FindUnit("Tarnwell_Intf"), ContractVariant::Current);
  ASSERT_EQ(registry.EventSinks().size(), 1u);
  EXPECT_STREQ(registry.EventSinks()[0]->guid, "{AB30E4AE-1F3B-47F3-B11F-157077BF7FBF}");
  EXPECT_STREQ(registry.EventSinks()[0]->writer_class, "TEventoServidores_Writer");
  EXPECT_STREQ(registry.EventSinks()[0]->invoker_class, "TEventoServidores_Invoker");
  EXPECT_EQ(registry.Classes().size(), 98u);
  registry.UnregisterUnit(*FindUnit("Tarnwell_Intf"), ContractVariant::Current);
  EXPECT_TRUE(registry.Classes().empty());
  EXPECT_TRUE(registry.EventSinks().empty());
  EXPECT_EQ(registry.FindROClass("TMobile"), nullptr);
}

// This unit mixes arrays and records in its sequence, which two separate lists cannot express.
// Registration must therefore follow the unit's own combined order, and do so in both variants.
TEST(Registry, AUnitWithAnInterleavedOrderRegistersInIt) {
  for (const ContractVariant v : {ContractVariant::Current, ContractVariant::Legacy}) {
    ClassRegistry registry;
    registry.RegisterUnit(*FindUnit("ServidorDobrel_Intf"), v);
    EXPECT_EQ(Names(registry),
              "ArrayOfVeiculoDobrel_tnw, VeiculoDobrel_tnw, ArrayOfHistoricoDobrel_tnw, HistoricoDobrel_tnw, "
              "ArrayOfString");
  }
  // Without one, the records come before the arrays.
  ClassRegistry registry;
  registry.RegisterUnit(*FindUnit("Mobile_Intf"), ContractVariant::Current);
  EXPECT_EQ(Names(registry), "TMobile, TMobileCampos, ListaMobileCampos, ListaMobile");
}

// Upper, lower and mixed case must lead to the same descriptor, compared by address. An unknown
// name gives null rather than an error, so callers have to check the result.
TEST(Registry, FindsByNameWithoutRegardToCase) {
  ClassRegistry registry;
  registry.RegisterUnit(*FindUnit("Tarnwell_Intf"), ContractVariant::Current);
  registry.RegisterUnit(*FindUnit("Mobile_Intf"), ContractVariant::Current);
  EXPECT_EQ(registry.FindROClass("tmobile"), &Mobile_Intf::TMobile::Info());
  EXPECT_EQ(registry.FindROClass("TMOBILE"), &Mobile_Intf::TMobile::Info());
  EXPECT_EQ(registry.FindROClass("TNaoExiste"), nullptr);
  // Registering a class twice keeps one entry.
  registry.RegisterROClass(Mobile_Intf::TMobile::Info());
  // The 98 classes of the first unit plus two records and two arrays of Mobile_Intf; the repeated
  // registration adds none.
  EXPECT_EQ(registry.Classes().size(), 98u + 4u);
}

TEST(Registry, TheFirstRegisteredOfTwoClassesOfTheSameNameWins) {
  const UnitInfo* database = FindUnit("ServidorDataBase_Intf");
  // The second unit is optional in a build, and without it there is no clash of names to test, so
  // the test is skipped instead of failing.
  if (!database) GTEST_SKIP() << "no second unit declares TUsuarioLogado";
  ClassRegistry registry;
  // The sequence of these two calls is the whole point: ServidorDataBase_Intf goes first, so its
  // TUsuarioLogado hides the one from Tarnwell_Intf.
  registry.RegisterUnit(*database, ContractVariant::Current);
  registry.RegisterUnit(*FindUnit("Tarnwell_Intf"), ContractVariant::Current);
  const ClassInfo* winner = registry.FindROClass("tusuariologado");
  ASSERT_NE(winner, nullptr);
  EXPECT_STREQ(winner->unit, "ServidorDataBase_Intf");

  // Reading the other class of the pair by name fails with an invalid cast.
  const auto body = nlohmann::ordered_json::parse(R"({"CodigoUsuario":1})");
  // The caller asks for one class, but the look-up by its name yields the other, and the reader
  // refuses the mismatch instead of returning an object of the wrong type. Asking for the winner
  // works with the same body.
  EXPECT_THROW(JsonToObjetoRO(&body, Tarnwell_Intf::TUsuarioLogado::Info(), registry), EInvalidCast);
  EXPECT_NO_THROW(JsonToObjetoRO(&body, *winner, registry));

  // Unregistering the winner lets the other be found.
  registry.UnregisterROClass(*winner);
  EXPECT_EQ(registry.FindROClass("TUSUARIOLOGADO"), &Tarnwell_Intf::TUsuarioLogado::Info());
}

TEST(Registry, ProgramsRegisterTheirUnitsInTheirOrder) {
  // Registering a program also sets the active variant, which is shared by the whole process. The
  // old value is kept here and put back at the end, or later tests would run with the wrong
  // declarations.
  const ContractVariant before = ActiveVariant();
  {
    ClassRegistry registry;
    // The units are checked one by one since their start-up order settles which class wins when
    // names clash.
    RegisterProgramContracts("tunnel", registry);
    ASSERT_EQ(registry.Units().size(), 3u);
    EXPECT_STREQ(registry.Units()[0]->name, "Tarnwell_Intf");
    EXPECT_STREQ(registry.Units()[1]->name, "Mobile_Intf");
    EXPECT_STREQ(registry.Units()[2]->name, "ServidorTunel_Intf");
    EXPECT_EQ(ActiveVariant(), ContractVariant::Current);
    // Undoes the registration by the same program name and must leave neither classes nor units
    // behind.
    UnregisterProgramContracts("tunnel", registry);
    EXPECT_TRUE(registry.Classes().empty());
    EXPECT_TRUE(registry.Units().empty());
  }
  {
    ClassRegistry registry;
    RegisterProgramContracts("devicedb", registry);
    // This program runs with the Legacy declarations, while the other two use Current, so the
    // change must be visible right after the call.
    EXPECT_EQ(ActiveVariant(), ContractVariant::Legacy);
    EXPECT_STREQ(registry.Units()[0]->name, "Tarnwell_Intf");
    // Tarnwell_Intf comes first in this program, so its class is the one found under the name, the
    // reverse of the outcome in the clash test above.
    EXPECT_EQ(registry.FindROClass("TUsuarioLogado"), &Tarnwell_Intf::TUsuarioLogado::Info());
  }
  {
    ClassRegistry registry;
    // Registered after a Legacy program on purpose: Current has to be set actively here, not
    // merely left over from the start.
    RegisterProgramContracts("processes", registry);
    EXPECT_EQ(ActiveVariant(), ContractVariant::Current);
    EXPECT_STREQ(registry.Units()[0]->name, "TipoGeoReferenciamento_Intf");
    // The last unit depends on whether ServidorDobrel_Intf is part of the build, so the
    // expectation adapts to what FindUnit reports.
    EXPECT_STREQ(registry.Units().back()->name, FindUnit("ServidorDobrel_Intf") ? "ServidorDobrel_Intf"
                                                                                 : "GeoReferenciamento_Intf");
  }
  SetActiveVariant(before);
  ClassRegistry registry;
  // An unknown program name is an error of the caller and raises the standard exception rather
  // than a ContractError subclass being expected here.
  EXPECT_THROW(RegisterProgramContracts("nao-existe", registry), std::invalid_argument);
}

// An offset counted from a base pointer is right just when the base part lies at the very start of
// the object.
TEST(Registry, EveryClassStartsAtTheAddressOfItsObject) {
  // The descriptors reach fields by offset from the object's address.
  for (const UnitInfo* unit : AllUnits()) {
    for (const ClassInfo* cls : unit->classes) {
      auto object = cls->create();
      // dynamic_cast to void gives the start of the complete object. It would differ from the base
      // pointer if another base or member came first, and each field access by offset would then
      // land in the wrong place.
      EXPECT_EQ(static_cast<const void*>(object.get()), dynamic_cast<const void*>(object.get())) << cls->name;
      // Compared by address, so each class has a single descriptor and created objects report the
      // very one that created them.
      EXPECT_EQ(&object->GetClassInfo(), cls);
    }
  }
}

}  // namespace
}  // namespace quorvel::contracts
