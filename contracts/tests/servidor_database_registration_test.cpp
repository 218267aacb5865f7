// Registration of the database-server contract: the order of its records and arrays in both
// declarations, the item type of each array, name clashes with other units, and which class a
// look-up by name finds in each program.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "contracts/generated/ServidorDataBase_Intf.h"
#include "contracts/runtime/registration.h"
#include "contracts/runtime/registry.h"

namespace quorvel::contracts {
namespace {

// Checks the generated contract against tables written out by hand, so a change in the generated
// order, names or item types shows up as a failing comparison. Most tests take the unit's
// descriptor through Unit(), feed it or a whole program's contracts into a registry local to the
// test, and compare what the registry lists or finds with kRecordOrder and kArrays. The variant is
// passed explicitly when one unit is registered, but a program's start-up sets it for the whole
// process. That active variant is the one state the tests share, so a test that starts a program
// creates a VariantGuard first.
constexpr std::string_view kUnitName = "ServidorDataBase_Intf";

// The 146 record names in the order they must be registered, the same for both declarations. The
// comparison is by position, so a new record goes in at its exact place rather than at the end.
// The total of 285 used in three tests is this list plus the 139 rows of kArrays, and has to
// change along with either table.
const std::vector<std::string> kRecordOrder = {
    "TUsuarioLogado", "TPeriferico", "TEvento", "TScript", "TParametro", "TComando",
    "TPontoControle", "TEventoAVLS", "TPlanoViagem", "TCercaEletronica", "TPontoVertice",
    "TPosicaoAVLS", "TNovaPendencia", "TPontosVeiculos", "TNovoAlarme", "TRelatorio",
    "TRelAlarmes", "TRelReferencias", "TRelatorioReferencia", "TRelProgramacaoHorarios",
    "TRelHorariosPassagem", "TAlarme", "TRelatorioChat", "TRelChat", "RastreamentoPlano",
    "RastreamentoCercas", "RastreamentoPontos", "RastreamentoRota", "RastreamentoDispositivo",
    "RastreamentoDispositivoComando", "RastreamentoParametros", "RastreamentoPostoControle",
    "TMensagem", "TVeiculos", "TRelClientes", "TDadosReferencia", "TRelTurno", "TRelEscalas",
    "TVeiculosPeriodo", "TRelClientesCompleto", "TRelPosicoes", "TRelDiasVisitas",
    "TVeiculosHistorico", "TAlamesEnderecos", "TAvisoNovosAlarmes", "TDadosPermanencia",
    "TExportaXML", "TStatusVeiculo", "TmplPonto", "TmplPontoRoterizado", "TmplPontosDistancia",
    "TmplPontoHistorico", "TEndereco", "TDadosVeiculo", "TTodosAlarmes", "TCidades", "TOperacoes",
    "TComandosOperacao", "TParametrosOperacao", "TTecnologiaOperacao",
    "TTiposDispositivosOperacao", "TComandoVisibilidadeOperacao", "TDispositivosOperacao",
    "TVeiculosOperacao", "TPlanoViagemOperacao", "TVeiculoDispositivosOperacao",
    "TVeiculosPorOperacao", "TPlanoViagemCercasOperacao", "TPontosOperacao",
    "TPlanoViagemRotasOperacao", "TPlanoViagemPCsOperacao", "TOperacoesClientes",
    "EntidadesPlano", "TGoogle_Areas", "TGoogle_Areas_Coordenadas", "TGoogle_Correcoes",
    "TGoogle_Correcoes_Coordenadas", "TGoogle_Correcao_Area", "TGoogle", "TUsuarios_Formularios",
    "TVeiculosEstatistico", "TEstatistico", "TEstatisticoEventos", "TEstatisticoFaixaGiroMotor",
    "TEstatisticoFaixaHorarioMov", "TEstatisticoFaixaVelocidade", "TEstatisticoDetalhes",
    "TPacmanVeiculo", "TPacmanArea", "TPacmanPontos", "TRelatorioEstatisticoLogistica",
    "TPermissao", "RastreamentoParadas", "TCidade", "TEstado", "TGruposControle",
    "TRelatorioEstatisticoTrajeto", "TPermissaoTipoUsuario", "TSetor", "TSetoresEmpresa",
    "TVeiculo", "TStatusSetor", "TRastreamentoVeiculo", "TRelatorioMacrosDetalhes",
    "TVeiculosMacros", "TRelatorioMacros", "TPedidoSocorroListagem", "TRastreamentoCompleto",
    "TAtividade", "TCliRef", "TCliRefLista", "TRetornoRuroVuri", "TUsuarios", "TAlarmePacMan",
    "TSetorCumprimentoPacman", "TInformativos", "TAlarmeTimer", "TParciais", "TAlarmeSetor",
    "TContador", "TRelatorioEstatisticoProducaoEncharutador", "TPacmanSetor",
    "TMotoristasIntegracao", "TVeiculosEstatisticoParcial", "TEstatisticoMotorista",
    "TAdmUsuarios", "TListaCaminho", "TItemTelemetria", "TProgressoTelemetria", "TTelemetria",
    "TTipoProcessamento", "TVeiculoTelemetria", "TRelDisponibilidade", "TRelDispOperacoesSel",
    "TProgressoDisponibilidade", "TRespostaRelLogsEquipamento", "TAlarmeBus",
    "TAlarmesEventosAlterados", "TRelVeiculosCliRef", "TSetorOperacao", "TSqlDinamico",
    "THistoricoVeiculo", "TComandoDispositivoBus", "TempoRealPosicoes", "TTempoReal",
    "TTempoRealPedido"
};

// One expected array class. The item text is either a record name or one of two markers for plain
// values, and the item type test branches on that text. Several arrays may share one item:
// ListaPosicoes and ListaPontosHistorico both hold TmplPontoHistorico.
struct ArrayRow {
  const char* name;
  const char* item;  // a record class of the unit, or "Integer" / "String"
};

// Registration order of the current declaration, with the item type of each array.
const std::vector<ArrayRow> kArrays = {
    {"ListaParametros", "TParametro"},
    {"ListaComandos", "TComando"},
    {"ListaEventos", "TEvento"},
    {"ListaPerifericos", "TPeriferico"},
    {"ListaEventosAVLS", "TEventoAVLS"},
    {"ListaPontosControle", "TPontoControle"},
    {"ListaCercasEletronicas", "TCercaEletronica"},
    {"ListaPontoVertice", "TPontoVertice"},
    {"ListaAVLS", "Integer"},
    {"ListaAVLSPosicao", "TPosicaoAVLS"},
    {"ListaNovasPendencias", "TNovaPendencia"},
    {"ListaNovasPosicoes", "TPontosVeiculos"},
    {"ListaAlarmesNovos", "TNovoAlarme"},
    {"ListaVeiculos", "Integer"},
    {"ListaRelAlarmes", "TRelAlarmes"},
    {"ListaRelReferencias", "TRelReferencias"},
    {"ListaRelatorioReferencias", "TRelatorioReferencia"},
    {"ListaRelProgramacaoHorarios", "TRelProgramacaoHorarios"},
    {"ListaRelHorariosPassagem", "TRelHorariosPassagem"},
    {"ListaAlarmesPendentes", "TAlarme"},
    {"ListaPosicoesAVL", "TPosicaoAVLS"},
    {"ListaRelatorioChat", "TRelatorioChat"},
    {"ListaRelChat", "TRelChat"},
    {"RastreamentoPontosObjeto", "RastreamentoPontos"},
    {"RastreamentoComandosDispositivos", "RastreamentoDispositivoComando"},
    {"RastreamentoComandosParametros", "RastreamentoParametros"},
    {"RastreamentoListaCercas", "RastreamentoCercas"},
    {"RastreamentoListaRotas", "RastreamentoRota"},
    {"RastreamentoListaPostosControle", "RastreamentoPostoControle"},
    {"RastreamentoListaDispositivos", "RastreamentoDispositivo"},
    {"ListaMensagens", "TMensagem"},
    {"ListaRelClientes", "TRelClientes"},
    {"ListaRelVeiculos", "TVeiculos"},
    {"ListaRelEscalas", "TRelEscalas"},
    {"ListaVeiculosPeriodo", "TVeiculosPeriodo"},
    {"ListaRelRegioes", "Integer"},
    {"ListaRelClientesCompleto", "TRelClientesCompleto"},
    {"ListaRelPosicoes", "TRelPosicoes"},
    {"ListaVeiculosHistorico", "TVeiculosHistorico"},
    {"ListaRastreamentoPlano", "RastreamentoPlano"},
    {"ListaAlarmesEnderecos", "TAlamesEnderecos"},
    {"ListaAvisoNovosAlarmes", "TAvisoNovosAlarmes"},
    {"ListaDadosPermanencia", "TDadosPermanencia"},
    {"ListaStatusVeiculo", "TStatusVeiculo"},
    {"ListaPontos", "TmplPonto"},
    {"ListaPontosRoterizado", "TmplPontoRoterizado"},
    {"ListaPontosDistancia", "TmplPontosDistancia"},
    {"ListaPosicoes", "TmplPontoHistorico"},
    {"ListaPontosHistorico", "TmplPontoHistorico"},
    {"ListaTodosAlarmes", "TTodosAlarmes"},
    {"ListaCidades", "TCidades"},
    {"ListaOperacoes", "TOperacoes"},
    {"ListaDispositivosOperacao", "TDispositivosOperacao"},
    {"ListaComandosOperacao", "TComandosOperacao"},
    {"ListaParametrosComandos", "TParametrosOperacao"},
    {"ListaCodigo", "Integer"},
    {"ListaTecnologiasOperacao", "TTecnologiaOperacao"},
    {"ListaTiposDispositivosOperacao", "TTiposDispositivosOperacao"},
    {"ListaComandosVisibilidadeOperacao", "TComandoVisibilidadeOperacao"},
    {"ListaVeiculosOperacao", "TVeiculosOperacao"},
    {"ListaVeiculoDispositivosOperacao", "TVeiculoDispositivosOperacao"},
    {"ListaVeiculosPorOperacao", "TVeiculosPorOperacao"},
    {"ListaPontosOperacao", "TPontosOperacao"},
    {"ListaPlanoViagemCercaOperacao", "TPlanoViagemCercasOperacao"},
    {"ListaPlanoViagemRotaOperacao", "TPlanoViagemRotasOperacao"},
    {"ListaPlanoViagemPCOperacao", "TPlanoViagemPCsOperacao"},
    {"ListaOperacoesCliente", "TOperacoesClientes"},
    {"ListaGoogle", "TGoogle"},
    {"Google_ListaAreas", "TGoogle_Areas"},
    {"Google_ListaAreas_Coordenadas", "TGoogle_Areas_Coordenadas"},
    {"Google_ListaCorrecoes", "TGoogle_Correcoes"},
    {"Google_ListaCorrecoes_Coordenadas", "TGoogle_Correcoes_Coordenadas"},
    {"Google_ListaCorrecao_Area", "TGoogle_Correcao_Area"},
    {"ListaComandosaCancelar", "Integer"},
    {"ListaVeiculosEstatistico", "TVeiculosEstatistico"},
    {"ListaEstatisticoEventos", "TEstatisticoEventos"},
    {"ListaEstatisticoFaixaGiroMotor", "TEstatisticoFaixaGiroMotor"},
    {"ListaEstatisticoFaixaHorarioMov", "TEstatisticoFaixaHorarioMov"},
    {"ListaEstatisticoFaixaVelocidade", "TEstatisticoFaixaVelocidade"},
    {"ListaEstatisticos", "TEstatistico"},
    {"ListaEstatisticoDetalhes", "TEstatisticoDetalhes"},
    {"ListaPacmanRelatorio", "TPacmanPontos"},
    {"ListaPacmanAreas", "TPacmanArea"},
    {"ListaPermissaoTipoUsuario", "TPermissaoTipoUsuario"},
    {"ListaPermissao", "TPermissao"},
    {"BufferCidades", "TCidade"},
    {"BufferEstados", "TEstado"},
    {"ListaGruposControle", "TGruposControle"},
    {"ListaEstatisticoTrajeto", "TRelatorioEstatisticoTrajeto"},
    {"TListaSetores", "TSetor"},
    {"TListaSetoresEmpresa", "TSetoresEmpresa"},
    {"ListaRastreamentoVeiculo", "TRastreamentoVeiculo"},
    {"ListaMacrosDetalhes", "TRelatorioMacrosDetalhes"},
    {"ListaVeiculosMacros", "TVeiculosMacros"},
    {"ListaMacros", "TRelatorioMacros"},
    {"ListaPedidoSocorro", "TPedidoSocorroListagem"},
    {"TListaAtividades", "TAtividade"},
    {"ListaRastreamentoCompleto", "TRastreamentoCompleto"},
    {"ListaCliRef", "TCliRef"},
    {"ArrayRuroVuri", "TRetornoRuroVuri"},
    {"ListaUsuarios", "TUsuarios"},
    {"ListaEmpresas", "Integer"},
    {"TListaSetoresCumprimentoPacman", "TSetorCumprimentoPacman"},
    {"ListaAlarmesPacman", "TAlarmePacMan"},
    {"ListaAlarmeTimer", "TAlarmeTimer"},
    {"TListaParciais", "TParciais"},
    {"TListaAlarmeSetores", "TAlarmeSetor"},
    {"TListaContador", "TContador"},
    {"ListaPacmanSetores", "TPacmanSetor"},
    {"ListaMotoristasIntegracao", "TMotoristasIntegracao"},
    {"ListaVeiculosEstatisticoParcial", "TVeiculosEstatisticoParcial"},
    {"ListaEstatisticoMotorista", "TEstatisticoMotorista"},
    {"ListaCodigoItinerarios", "Integer"},
    {"ListaArquivos", "String"},
    {"ListaDiretorios", "String"},
    {"ListaDrivers", "String"},
    {"ListaAdmUsuarios", "TAdmUsuarios"},
    {"ListaItensTelemetria", "TItemTelemetria"},
    {"ListaTelemetria", "TTelemetria"},
    {"ListaVeiculosTelemetria", "TVeiculoTelemetria"},
    {"ListaSetores", "Integer"},
    {"Lista_Inf_Din", "String"},
    {"ListaRelDisponibilidade", "TRelDisponibilidade"},
    {"ListadeOperacoesSel", "TRelDispOperacoesSel"},
    {"ListaRespostaRelLogsEquipamento", "TRespostaRelLogsEquipamento"},
    {"ListaAlarmesEventosAlterados", "TAlarmesEventosAlterados"},
    {"ListaSetoresOperacao", "TSetorOperacao"},
    {"ListaAdicionaisAlarmes", "String"},
    {"TListaAlarmesBus", "TAlarmeBus"},
    {"ListaRelVeiculosCliRef", "TRelVeiculosCliRef"},
    {"VetSqlDinamico", "TSqlDinamico"},
    {"ListaTiposDispositivos", "String"},
    {"TListaHistoricoVeiculo", "THistoricoVeiculo"},
    {"ListaInteiro", "Integer"},
    {"ListaComandoBus", "TComandoDispositivoBus"},
    {"ListaParametrosComandosBus", "String"},
    {"ListaEventosIgnoradosTelemetria", "String"},
    {"TempoRealListaPedidos", "TTempoRealPedido"},
    {"TempoRealListaPosicoes", "TempoRealPosicoes"},
};

// Builds the expected array names from kArrays, so the table is kept once, in the current order.
// For Current the list ends with TempoRealListaPedidos, TempoRealListaPosicoes; for Legacy it ends
// with TempoRealListaPosicoes, TempoRealListaPedidos, and the 137 names before them stay where
// they are.
std::vector<std::string> ExpectedArrayOrder(ContractVariant variant) {
  std::vector<std::string> names;
  // Row order is registration order, so the rows must not be sorted or grouped for readability.
  for (const ArrayRow& row : kArrays) names.emplace_back(row.name);
  // The older declaration registers the last two the other way round.
  if (variant == ContractVariant::Legacy) std::swap(names[names.size() - 2], names.back());
  return names;
}

// Looks the descriptor up by name and hands back a reference to it. A missing unit ends the
// calling test with an exception that names the cause, so callers need no null check of their own.
const UnitInfo& Unit() {
  const UnitInfo* unit = FindUnit(kUnitName);
  if (unit == nullptr) throw std::runtime_error("unit ServidorDataBase_Intf is not generated");
  return *unit;
}

// The program's start-up changes the process-wide variant; tests put it back.
class VariantGuard {
 public:
  // Reads the variant at the moment of construction, so the guard has to be created before the
  // first call to RegisterProgramContracts in a test. Created later, it would save and restore the
  // variant of a started program.
  VariantGuard() : saved_(ActiveVariant()) {}
  // Runs on every way out of the test body, including the early return of a failed ASSERT, so a
  // failure in one program's case does not leave its variant behind for later tests.
  ~VariantGuard() { SetActiveVariant(saved_); }
  // A copy would hold the same saved value and write it back a second time when it is destroyed,
  // possibly in the middle of a test, so copying is ruled out.
  VariantGuard(const VariantGuard&) = delete;
  VariantGuard& operator=(const VariantGuard&) = delete;

 private:
  ContractVariant saved_;
};

// Turns a registry's class list into plain names in the same order. The copies are strings, so
// comparing two lists compares text and not the addresses of the name pointers. The pointers are
// followed unchecked and must not be null.
std::vector<std::string> Names(const std::vector<const ClassInfo*>& classes) {
  std::vector<std::string> names;
  for (const ClassInfo* c : classes) names.emplace_back(c->name);
  return names;
}

TEST(ServidorDatabaseRegistration, RegistersRecordsThenArraysInTheUnitsOrderForEachDeclaration) {
  // Both declarations go through the same checks. The registry is created inside the loop, so each
  // pass sees the classes of one declaration only.
  for (ContractVariant variant : {ContractVariant::Current, ContractVariant::Legacy}) {
    SCOPED_TRACE(variant == ContractVariant::Current ? "current" : "legacy");
    ClassRegistry registry;
    // The variant is an argument here and the test starts no program, which is why it needs no
    // VariantGuard.
    registry.RegisterUnit(Unit(), variant);

    // Works on a copy because the arrays are appended to it: positions 0 to 145 are records and
    // 146 to 284 are arrays. An array registered between two records would therefore fail the
    // comparison.
    std::vector<std::string> expected = kRecordOrder;
    const std::vector<std::string> arrays = ExpectedArrayOrder(variant);
    expected.insert(expected.end(), arrays.begin(), arrays.end());
    // Checks the tables in this file before they are used: 146 records plus 139 arrays. A name
    // dropped from a table is reported here as a wrong count, ahead of the long list comparison.
    ASSERT_EQ(expected.size(), 285u);
    EXPECT_EQ(Names(registry.Classes()), expected);

    // Stops the test when the list is empty or longer, since the next lines read element 0.
    // Exceptions are kept in a list separate from Classes(), so they are not part of the 285.
    ASSERT_EQ(registry.Exceptions().size(), 1u);
    EXPECT_STREQ(registry.Exceptions()[0]->name, "ExceptionSession");
    EXPECT_STREQ(registry.Exceptions()[0]->base, "EROException");
  }
}

TEST(ServidorDatabaseRegistration, ProxiesAndEventSinksKeepTheirNamesAndIdentifiers) {
  // The expected name and identifier of one proxy. The proxy class is not listed because it is
  // derived from the interface name in the loop.
  struct Proxy {
    const char* interface_name;
    const char* guid;
  };
  const std::vector<Proxy> expected = {
      {"ServidorDB", "{4F434C13-B33A-4548-AA48-A09661BD59FC}"},
      {"ServiceLogin", "{A3D86575-C46C-4F45-B98B-A24AEB2E2518}"},
      {"ServidorAlarme", "{08335A62-2DA1-4B2C-A2B1-5AE6CC4F96E0}"},
      {"ServidorPlanoViagem", "{D1A974EA-90CF-4091-BC08-AF8005CA3106}"},
      {"ServidorRelatorio", "{BE7E3E75-EF59-4909-AD5C-43D273265A09}"},
      {"ServiceTecnologias", "{6BEA81F9-2975-477B-96CC-C1DB5B947921}"},
      {"ServidorRoterizador", "{645C6F0D-46CE-4707-84BB-20F75FB59E8A}"},
      {"ServidorMapLink", "{0DA101EB-4FA5-4E7A-AE16-4C1A61C3D05B}"},
      {"ServicoVelmira", "{EA67CA61-4F20-4514-9FA7-24E448DDEA4D}"},
      {"ServidorRelatorio2", "{347271D2-3EA8-48A1-BDC3-E3CD7ACB2525}"},
      {"ServicoDobrel", "{1E6F17FE-BDEB-4E00-8601-D31813223EC9}"},
      {"ServidorVelmira", "{45F6E831-AE53-48B7-8305-38B7313702C8}"},
  };
  const UnitInfo& unit = Unit();
  // The loop indexes both lists with the same counter, so their sizes must agree before it starts.
  // The order counts as well: entry i is compared with entry i.
  ASSERT_EQ(unit.proxies.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // The fields are C strings, so the text comparison is needed; EXPECT_EQ on two char pointers
    // would compare addresses.
    EXPECT_STREQ(unit.proxies[i].interface_name, expected[i].interface_name);
    // Builds the class name from the interface name: ServidorDB gives TServidorDB_Proxy. Making
    // the left side a std::string turns this into a comparison of text.
    EXPECT_EQ(std::string("T") + expected[i].interface_name + "_Proxy", unit.proxies[i].proxy_class);
    EXPECT_STREQ(unit.proxies[i].guid, expected[i].guid);
  }

  // Guards the reads of elements 0 and 1 below.
  ASSERT_EQ(unit.event_sinks.size(), 2u);
  EXPECT_STREQ(unit.event_sinks[0].interface_name, "EventosRastreamento");
  EXPECT_STREQ(unit.event_sinks[0].guid, "{21E4835C-3C58-4F4C-9B6A-37E94A470E59}");
  EXPECT_STREQ(unit.event_sinks[0].writer_class, "TEventosRastreamento_Writer");
  EXPECT_STREQ(unit.event_sinks[0].invoker_class, "TEventosRastreamento_Invoker");
  // The number of events is asked for per variant, and this test fixes it for the current
  // declaration only: 19 here and 4 for the login sink.
  EXPECT_EQ(unit.event_sinks[0].Events(ContractVariant::Current).size(), 19u);
  EXPECT_STREQ(unit.event_sinks[1].interface_name, "EventoLogin");
  EXPECT_STREQ(unit.event_sinks[1].guid, "{13129CC6-A769-49B4-9B5C-711290F4C86B}");
  EXPECT_STREQ(unit.event_sinks[1].writer_class, "TEventoLogin_Writer");
  EXPECT_STREQ(unit.event_sinks[1].invoker_class, "TEventoLogin_Invoker");
  EXPECT_EQ(unit.event_sinks[1].Events(ContractVariant::Current).size(), 4u);
  // The library name is the unit name without its _Intf ending, so the two must not be used in
  // place of each other.
  EXPECT_STREQ(unit.library, "ServidorDataBase");
}

// Walks the table and looks up each array by name, then checks what it holds. Position plays no
// part here, as the order is covered by the first test, so the current declaration alone is
// registered.
TEST(ServidorDatabaseRegistration, EveryArrayHoldsItsItemType) {
  ClassRegistry registry;
  registry.RegisterUnit(Unit(), ContractVariant::Current);
  for (const ArrayRow& row : kArrays) {
    SCOPED_TRACE(row.name);
    const ClassInfo* array = registry.FindROClass(row.name);
    // A failed ASSERT leaves the whole test, not just this row, so later rows go unchecked; the
    // trace above tells which array was being looked at. The check must come before the pointer is
    // used.
    ASSERT_NE(array, nullptr);
    ASSERT_TRUE(array->IsArray());
    // A string_view makes the comparisons below compare text; the row holds a bare char pointer.
    const std::string_view item = row.item;
    // Arrays of plain values are described by item_kind alone and must have no item class.
    // ListaAVLS expects FieldKind::Integer and a null item_class, ListaArquivos FieldKind::String
    // and a null item_class.
    if (item == "Integer" || item == "String") {
      EXPECT_EQ(array->item_kind, item == "Integer" ? FieldKind::Integer : FieldKind::String);
      EXPECT_EQ(array->item_class, nullptr);
    } else {
      // For record items the class must be present before its name is read. ListaParametros, for
      // example, has to point at TParametro.
      ASSERT_NE(array->item_class, nullptr);
      EXPECT_EQ(array->item_class->name, item);
      // The name alone does not identify a record, because another contract also has a
      // TEstatistico. Checking the unit makes sure the array is tied to this contract's own class.
      EXPECT_EQ(array->item_class->unit, kUnitName);
    }
  }
}

// Collects this unit's names in folded form, then goes through the programs that use the unit and
// compares the classes of their other units with that set. It reads the declarations directly and
// registers nothing, so the active variant is not touched.
TEST(ServidorDatabaseRegistration, NamesClashOnlyWhereTheContractsShareARecordName) {
  std::set<std::string> own;
  for (const ClassInfo* c : Unit().records[0]) own.insert(FoldName(c->name));
  for (const ClassInfo* c : Unit().arrays[0]) own.insert(FoldName(c->name));
  // A set keeps one copy of equal names, so two classes that fold to the same text would bring the
  // size below 285. Look-ups ignore letter case, and one of two such classes could not be found by
  // name.
  EXPECT_EQ(own.size(), 285u) << "two classes of the unit differ only in letter case";

  // Beside this unit, a program may register only the device-data contract's two records of
  // the same names.
  const std::set<std::string> shared = {"TUSUARIOLOGADO", "TESTATISTICO"};
  std::set<std::string> programs;
  for (const ProgramDecl& program : AllPrograms()) {
    const auto& units = program.units;
    // Programs that do not use this unit are skipped, because a name they share with it never
    // meets it in one registry.
    if (std::none_of(units.begin(), units.end(),
                     [](const UnitInfo* u) { return u->name == kUnitName; }))
      continue;
    programs.insert(program.name);
    for (const UnitInfo* other : units) {
      if (other->name == kUnitName) continue;
      for (const ClassInfo* c : other->classes) {
        const std::string folded = FoldName(c->name);
        if (own.count(folded) == 0) continue;
        // Both conditions must hold: the name is one of the two shared ones and the other unit is
        // Tarnwell_Intf. This permits the clash without demanding it; the next test is the one
        // that relies on both records being there.
        EXPECT_TRUE(shared.count(folded) == 1 && std::string_view(other->name) == "Tarnwell_Intf")
            << program.name << ": " << other->name << "." << c->name << " clashes with a class of "
            << kUnitName;
      }
    }
  }
  // Fixes which programs use this unit, and also shows that the loop did examine some. If the
  // filter matched nothing, the clash checks would pass without having compared a class.
  EXPECT_EQ(programs, (std::set<std::string>{"devicedb", "history", "keyboard", "processes"}));
}

// Which of two same-named records a look-up finds depends on which unit the program registers
// first: the process server starts this contract before the device-data contract, the device
// servers and the keyboard server start the device-data contract first.
TEST(ServidorDatabaseRegistration, LookUpFindsTheClassOfTheUnitEachProgramRegistersFirst) {
  // What a look-up of the two shared names should give in one program. The field counts back up
  // the unit name: this contract's records have 16 and 14 published fields, those of the
  // device-data contract 3 and 5.
  struct Case {
    const char* program;
    const char* unit;
    std::size_t logged_user_fields;
    std::size_t statistic_fields;
  };
  const Case cases[] = {
      {"processes", "ServidorDataBase_Intf", 16, 14},
      {"devicedb", "Tarnwell_Intf", 3, 5},
      {"history", "Tarnwell_Intf", 3, 5},
      {"keyboard", "Tarnwell_Intf", 3, 5},
  };
  // Placed before the loop, since each pass starts a program and changes the active variant. One
  // guard is enough, as it goes back to the value from before the first program.
  VariantGuard guard;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    ASSERT_NE(FindProgram(c.program), nullptr);
    // A new registry per program keeps the order of registration that of this program alone;
    // classes left from an earlier one could be found first.
    ClassRegistry registry;
    RegisterProgramContracts(c.program, registry);

    const ClassInfo* user = registry.FindROClass("TUsuarioLogado");
    ASSERT_NE(user, nullptr);
    EXPECT_STREQ(user->unit, c.unit);
    EXPECT_EQ(user->Published().size(), c.logged_user_fields);

    // Looked up in lower case on purpose, so this covers the order of the units and the
    // case-insensitive search together. The expected unit is the same as for the first record.
    const ClassInfo* statistic = registry.FindROClass("testatistico");
    ASSERT_NE(statistic, nullptr);
    EXPECT_STREQ(statistic->unit, c.unit);
    EXPECT_EQ(statistic->Published().size(), c.statistic_fields);

    // TSetor is not one of the shared names, so each of these programs must find this contract's
    // class whichever unit comes first, and in any mix of letter case.
    for (const char* spelling : {"TSetor", "tsetor", "TSETOR", "tSeToR"}) {
      const ClassInfo* sector = registry.FindROClass(spelling);
      ASSERT_NE(sector, nullptr) << spelling;
      // Compares addresses: the look-up must return the very object that TSetor::Info() refers to,
      // not just a class of the same name.
      EXPECT_EQ(sector, &ServidorDataBase_Intf::TSetor::Info()) << spelling;
    }
  }
}

// The device database and history servers are built with the older declaration.
TEST(ServidorDatabaseRegistration, EachProgramStartsWithTheDeclarationItIsBuiltWith) {
  // One program with the declaration it should use. The field count of TPedidoSocorroListagem
  // serves as a visible sign of the variant: 15 fields in the current declaration, 14 in the older
  // one.
  struct Case {
    const char* program;
    ContractVariant variant;
    std::size_t help_request_fields;
  };
  // The programs with the current declaration come first, so the variant has to change between
  // keyboard and devicedb. A start-up that left the active variant as it found it would fail at
  // one of the rows.
  const Case cases[] = {
      {"processes", ContractVariant::Current, 15},
      {"keyboard", ContractVariant::Current, 15},
      {"devicedb", ContractVariant::Legacy, 14},
      {"history", ContractVariant::Legacy, 14},
  };
  VariantGuard guard;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    const ProgramDecl* program = FindProgram(c.program);
    ASSERT_NE(program, nullptr);
    // This is the variant the program declares. Whether start-up really puts it into effect is
    // checked separately after registration.
    EXPECT_EQ(program->variant, c.variant);

    ClassRegistry registry;
    RegisterProgramContracts(c.program, registry);
    EXPECT_EQ(ActiveVariant(), c.variant);
    // Info() is given neither a registry nor a variant, so the number of fields follows the
    // process-wide setting. It has to be read after the program has been started: 14 for devicedb,
    // 15 for processes.
    EXPECT_EQ(ServidorDataBase_Intf::TPedidoSocorroListagem::Info().Published().size(),
              c.help_request_fields);

    std::vector<std::string> ours;
    // The registry also holds the classes of the program's other units, so only this unit's are
    // picked out. Their relative order is kept, which the check of the last two names depends on.
    for (const ClassInfo* cls : registry.Classes())
      if (cls->unit == kUnitName) ours.emplace_back(cls->name);
    // The full 285 are expected even in devicedb, where TUsuarioLogado and TEstatistico are found
    // in the other contract. A class hidden from look-up by an earlier one of the same name
    // therefore stays in the list. The check also makes the step back from the end below valid.
    ASSERT_EQ(ours.size(), 285u);
    const std::vector<std::string> arrays = ExpectedArrayOrder(c.variant);
    // The two declarations differ in order only in these last two names, so comparing the tail is
    // enough to tell which one was registered. For history it must read TempoRealListaPosicoes,
    // TempoRealListaPedidos.
    EXPECT_EQ(std::vector<std::string>(ours.end() - 2, ours.end()),
              std::vector<std::string>(arrays.end() - 2, arrays.end()));
  }
}

}  // namespace
}  // namespace quorvel::contracts
