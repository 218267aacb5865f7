// The service interfaces and event sinks of the database-server contract as the registry holds
// them: operations per interface in both builds, full signatures of samples, exactly where the
// two builds differ, and the odd spellings that peers rely on.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <stdexcept>
#include <set>
#include <string>
#include <vector>

#include "contracts/runtime/registration.h"
#include "contracts/runtime/remote_registries.h"
#include "contracts/runtime/registry.h"
#include "contracts/tests/contract_test_support.h"

namespace quorvel::contracts {
namespace {

using testsupport::FindProxy;
using testsupport::Signature;

// Short names for the two builds, passed as the variant to each Operations and Events call below.
constexpr auto kCurrent = ContractVariant::Current;
constexpr auto kLegacy = ContractVariant::Legacy;

// Returns a reference to the declarations themselves, not a copy. That matters in
// EachProgramWalksTheOperationsOfItsOwnBuild, which compares proxy addresses with those held by a
// registry.
const UnitInfo& Unit() { return *FindUnit("ServidorDataBase_Intf"); }

// Turns a failed lookup into an exception that carries the name, so a misspelt interface name in a
// table ends the test with a readable message instead of a null dereference. Callers can use the
// reference without checking it.
const ProxyDecl& Proxy(std::string_view name) {
  const ProxyDecl* p = FindProxy(Unit(), name);
  if (!p) throw std::runtime_error("no proxy " + std::string(name));
  return *p;
}

// Keyed by the bare operation name, so looking one up needs no knowledge of its parameters. The
// map sorts its keys and the declared order is lost, which is why the order test further down
// walks Operations directly. A name declared twice would leave one entry, the later one.
std::map<std::string, std::string> SignaturesByName(const ProxyDecl& proxy, ContractVariant v) {
  std::map<std::string, std::string> out;
  for (const OperationDecl& op : proxy.Operations(v)) out[op.name] = Signature(op);
  return out;
}

// Checks the unit by position: row i must describe proxy i, so the table also fixes the order in
// which the interfaces are declared. A new interface needs a row at its own place, and the two
// totals at the end change with it.
TEST(ServidorDatabaseServices, EveryInterfaceDeclaresItsOperationsInBothBuilds) {
  struct Row {
    const char* interface_name;
    // Most interfaces descend from TDataAbstractService_Proxy; ServicoDobrel and ServidorVelmira
    // sit directly on TROProxy.
    const char* base;
    std::size_t current;
    std::size_t legacy;
  };
  const std::vector<Row> rows = {
      {"ServidorDB", "TDataAbstractService_Proxy", 105, 99},
      {"ServiceLogin", "TDataAbstractService_Proxy", 9, 9},
      {"ServidorAlarme", "TDataAbstractService_Proxy", 21, 20},
      {"ServidorPlanoViagem", "TDataAbstractService_Proxy", 9, 9},
      {"ServidorRelatorio", "TDataAbstractService_Proxy", 36, 34},
      {"ServiceTecnologias", "TDataAbstractService_Proxy", 1, 1},
      {"ServidorRoterizador", "TDataAbstractService_Proxy", 1, 1},
      {"ServidorMapLink", "TDataAbstractService_Proxy", 11, 9},
      {"ServicoVelmira", "TDataAbstractService_Proxy", 1, 1},
      {"ServidorRelatorio2", "TDataAbstractService_Proxy", 2, 2},
      {"ServicoDobrel", "TROProxy", 1, 1},
      {"ServidorVelmira", "TROProxy", 12, 10},
  };
  // Must be fatal: the loop indexes the proxies by row number, so a shorter list would be read
  // past its end.
  ASSERT_EQ(Unit().proxies.size(), rows.size());
  std::size_t total_current = 0, total_legacy = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const ProxyDecl& p = Unit().proxies[i];
    SCOPED_TRACE(p.interface_name);
    EXPECT_STREQ(p.interface_name, rows[i].interface_name);
    EXPECT_STREQ(p.proxy_base, rows[i].base);
    // The creator class follows from the interface name with "Co" in front: ServidorDB gives
    // CoServidorDB. The table therefore has no column for it.
    EXPECT_EQ(std::string(p.creator_class), std::string("Co") + rows[i].interface_name);
    EXPECT_EQ(p.Operations(kCurrent).size(), rows[i].current);
    EXPECT_EQ(p.Operations(kLegacy).size(), rows[i].legacy);
    total_current += p.Operations(kCurrent).size();
    total_legacy += p.Operations(kLegacy).size();
  }
  // The sums of the two count columns. The 13 between them comes from ServidorDB (6),
  // ServidorAlarme (1) and ServidorRelatorio, ServidorMapLink and ServidorVelmira (2 apiece). The
  // same totals return in the per-program test below.
  EXPECT_EQ(total_current, 209u);
  EXPECT_EQ(total_legacy, 196u);
}

// Compares whole texts, so a change in a parameter's name, type, direction or position, or in the
// result, fails the row. Spellings such as logitudeCentro, DataHoraIncio and
// IdentificadortTecnologia have to stay exactly as they are here.
TEST(ServidorDatabaseServices, SampleOperationsKeepTheirFullSignatures) {
  struct Row {
    const char* interface_name;
    ContractVariant variant;
    const char* signature;
  };
  // Rows name their build because one operation can have a different text in each:
  // BuscarEnderecoGoogle appears twice, and the current form has the extra parameter TelaOrigem.
  // An operation without a result ends at the closing parenthesis; one with a result adds a colon
  // and the type.
  const std::vector<Row> rows = {
      {"ServidorDB", kCurrent,
       "AbrirSetorManual(CodigoEmpresa: Integer, Setor: Integer, Veiculo: Integer, Controle: String, "
       "HoraInicial: DateTime, HoraFinal: DateTime, Status: Integer)"},
      {"ServidorDB", kCurrent,
       "InformaCumprimentoSetor(Porcentagem: Double, CodigoSetor: Integer, DataHora: DateTime, Descricao: String)"},
      {"ServidorDB", kCurrent,
       "InserirPendenciaDispositivo(CodigoDispositivo: Integer, CodigoComando: Integer, CodigoPlano: Integer, "
       "DescricaoComando: String, IdentificadorComando: String, IdentificadorDispositivo: String, "
       "IdentificadortTecnologia: String, Parametros: String, ResultadoComando: String, PacoteDados: String): Integer"},
      {"ServidorDB", kCurrent,
       "GetHistoricoVeiculo(DATAINICIO: DateTime, DATAFIM: DateTime, latitudeCentro: Integer, "
       "logitudeCentro: Integer, Raio: Integer): TListaHistoricoVeiculo"},
      {"ServidorDB", kCurrent, "AtualizarPosicionamento(Codigo: Integer, Tipo: String, Longitude: Integer, Latitude: Integer)"},
      {"ServidorDB", kCurrent, "DeleteImportacaoPacman(CODIGOROTA: Integer)"},
      {"ServidorDB", kCurrent, "VerificarPadraoAlarmes(CodigoOperacao: Integer, TiposDipositivos: ListaTiposDispositivos)"},
      {"ServidorDB", kCurrent, "ClonarOperacao(CodigoOperacaoOriginal: Integer, CodigoEmpresa: Integer, "
                               "NovaOperacao: String, ItensAClonar: StringArray): Boolean"},
      {"ServidorDB", kCurrent, "getCodigoUsuariosGruposControle(): Integer"},
      {"ServidorDB", kCurrent, "TempoMedioPermanencia(Codigo: Integer, Tipo: String): DateTime"},
      {"ServidorDB", kCurrent, "AbrirArquivo(NomeArquivo: String): Stream"},
      {"ServidorDB", kLegacy, "ProcessarInformativos(informativo: TInformativos)"},
      {"ServidorDB", kLegacy, "AtualizaNaoTelemetriaAlarmes(NaoTelemetria: String, EventosIgnorados: "
                              "ListaEventosIgnoradosTelemetria, DataIni: DateTime, DataFim: DateTime, CodigoVeiculo: Integer)"},
      {"ServidorDB", kLegacy, "ClonarImagemTR(Descricao: String, CodigoImagemTR: Integer, CodigoOperacao: Integer, "
                              "Versao: String): Boolean"},
      {"ServiceLogin", kCurrent, "Login(Usuario: String, Senha: String, Apelido: String): TUsuarioLogado"},
      {"ServiceLogin", kCurrent, "Ping(): DateTime"},
      {"ServidorAlarme", kLegacy, "TratarAlarmeData(CodigoVeiculo: Integer, CodigoAVL: Integer, CodigoOperacao: Integer, "
                                  "Data: DateTime): Boolean"},
      {"ServidorRelatorio", kCurrent, "GetMotoristasIntegracao(Data_Ini: DateTime, Data_Fim: DateTime, "
                                      "out IntegracaoErro: String): ListaMotoristasIntegracao"},
      {"ServidorRelatorio", kCurrent, "InserirAlarmeEndereco(CODIGO: Integer, ENDERECO: String)"},
      {"ServidorRelatorio", kCurrent,
       "MontarRelatorioVisitaClientePeriodo(Clientes: ListaRelClientesCompleto, Veiculos: ListaVeiculosPeriodo, "
       "DataHoraIncio: DateTime, DataHoraTermino: DateTime, CodigoOperacao: Integer, CodigoEmpresa: Integer): "
       "ListaRelatorioReferencias"},
      {"ServidorMapLink", kCurrent, "BuscarEnderecoGoogle(lat: Double, lng: Double, rua: Boolean, TelaOrigem: String): WideString"},
      {"ServidorMapLink", kLegacy, "BuscarEnderecoGoogle(lat: Double, lng: Double, rua: Boolean): WideString"},
      {"ServiceTecnologias", kCurrent, "getTecnologias(Codigo: Integer): Stream"},
      {"ServicoVelmira", kLegacy, "getRuroVuri(): ArrayRuroVuri"},
      {"ServicoDobrel", kCurrent, "EnviarComandoBus(LComandos: ListaComandoBus)"},
      {"ServidorVelmira", kCurrent, "InformarNovosAlarmes(ListaNovos: ListaAvisoNovosAlarmes)"},
      {"ServidorPlanoViagem", kCurrent, "VerificarPadraoAlarmes(CodigoOperacao: Integer)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.signature);
    const std::string signature = row.signature;
    const auto found = SignaturesByName(Proxy(row.interface_name), row.variant);
    // The key is the text before the first parenthesis: "Ping(): DateTime" is looked up as "Ping".
    // The row needs no separate name column for that reason.
    const auto it = found.find(signature.substr(0, signature.find('(')));
    // Fatal because the next line dereferences the iterator. A missing operation ends the whole
    // test, so the rows after it are not compared in that run.
    ASSERT_NE(it, found.end());
    EXPECT_EQ(it->second, signature);
  }
}

// Every operation that is not the same in both builds, per interface: what only the current
// build has, what only the older build has, and what both declare differently.
TEST(ServidorDatabaseServices, TheBuildsDifferExactlyWhereTheOlderDeclarationDoes) {
  // A name lands in at most one of the three sets: present in one build only, or present in both
  // with unequal signatures.
  struct Difference {
    std::set<std::string> current_only, legacy_only, changed;
  };
  // An interface absent from this table is expected to be identical in both builds. The sets agree
  // with the count test: for ServidorDB, 99 older operations less 4 legacy-only plus 10
  // current-only gives 105. Names under changed exist in both builds and leave the counts alone.
  const std::map<std::string, Difference> expected = {
      {"ServidorDB",
       {{"DeleteImportacaoPacman", "DeleteImportacaoTrecho", "VerificarCumprimentoSetor",
         "AtualizarMacroOperacaoPrimaria", "AtualizarOperacaoPrimaria", "EnviarMacroVeiculosOperacao",
         "RemoverAssociacaoDispositivoLote_GrupoControle", "SolicitarStatusTodosVeiculos", "SolicitarStatusVeiculo",
         "GetHistoricoVeiculo"},
        {"AtualizaNaoTelemetriaAlarmes", "ClonarImagemTR", "RemoverAreaCliente", "RemoverAreaReferencia"},
        {"LocalizarSetorPorUsuario", "UpdateInconformidadeSetor", "RecarregarConfigAlarmesOperacao",
         "AtualizaNaoTelemetriaEstatistico_AVLS", "ProcessarInformativos"}}},
      {"ServidorAlarme",
       {{"AtualizarAlarmesContadores"},
        {},
        {"FinalizarAlarme", "FinalizarTipoAlarmesData", "FinalizarTodosAlarmes", "FinalizarTodosAlarmesData",
         "FinalizarTodosAlarmesSetor", "TratarAlarmeData"}}},
      {"ServidorRelatorio",
       {{"GetProgressoRelDisponibilidade", "MontarRelatorioDisponibilidade"},
        {},
        {"InserirAlarmeEnderecoRastreamentoHistorico", "MontarRelatorioTelemetria"}}},
      {"ServidorMapLink",
       {{"BuscarEnderecoObjetoGoogle", "BuscarGeocodeGoogle"},
        {},
        {"BuscarDistanciaReal", "BuscarEndereco", "BuscarEnderecoGoogle", "BuscarEnderecoObjeto", "BuscarGeocode",
         "BuscarRota", "BuscarRotaRodoviaria", "Roterizar"}}},
      {"ServidorVelmira", {{"AtualizarParciaisLista", "InformaCumprimentoSetorLista"}, {}, {}}},
  };
  for (const ProxyDecl& proxy : Unit().proxies) {
    SCOPED_TRACE(proxy.interface_name);
    const auto current = SignaturesByName(proxy, kCurrent);
    const auto legacy = SignaturesByName(proxy, kLegacy);
    Difference found;
    // First pass, over the current names: a name the older build lacks is current-only, and a
    // shared name counts as changed when its signature text differs in any character.
    // BuscarEnderecoGoogle ends up in changed through its additional parameter.
    for (const auto& [name, signature] : current) {
      const auto it = legacy.find(name);
      if (it == legacy.end()) found.current_only.insert(name);
      else if (it->second != signature) found.changed.insert(name);
    }
    // The first pass cannot see names that exist only in the older build, so this second one looks
    // for them. Shared names were already compared and are skipped.
    for (const auto& [name, signature] : legacy)
      if (!current.count(name)) found.legacy_only.insert(name);
    const auto want = expected.find(proxy.interface_name);
    // Stands in for interfaces without an entry. It is a named object because w binds to it by
    // reference and is read until the end of the iteration.
    const Difference none;
    const Difference& w = want == expected.end() ? none : want->second;
    // Whole sets are compared, so the test fails both for a difference missing from the table and
    // for a listed one that no longer exists.
    EXPECT_EQ(found.current_only, w.current_only);
    EXPECT_EQ(found.legacy_only, w.legacy_only);
    EXPECT_EQ(found.changed, w.changed);
  }
}

// Counts and name maps cannot notice an operation that moved, so this test reads the older list in
// its declared order. The four operations checked are the ones listed above as legacy-only for
// ServidorDB.
TEST(ServidorDatabaseServices, OlderOperationsStandAtTheirPlaceInTheDeclaredOrder) {
  std::vector<std::string> legacy;
  for (const OperationDecl& op : Proxy("ServidorDB").Operations(kLegacy)) legacy.push_back(op.name);
  // Describes an operation by the names directly before and after it, so an insertion elsewhere in
  // the list leaves the expected texts valid where an index would shift.
  auto neighbours = [&](const std::string& name) {
    const auto it = std::find(legacy.begin(), legacy.end(), name);
    // A missing, first or last operation has no pair of neighbours and gives "?", which matches
    // none of the expected texts. The test for end() comes first because it + 1 may not be formed
    // from the end iterator.
    if (it == legacy.end() || it == legacy.begin() || it + 1 == legacy.end()) return std::string("?");
    return *(it - 1) + " < " + name + " < " + *(it + 1);
  };
  // RemoverAreaCliente and RemoverAreaReferencia have RemoverAreaCorrecao between them, so that
  // name shows up in both of their expected texts.
  EXPECT_EQ(neighbours("ClonarImagemTR"), "ClonarGrupoCG < ClonarImagemTR < ClonarMacro");
  EXPECT_EQ(neighbours("RemoverAreaCliente"), "RecarregarSetor < RemoverAreaCliente < RemoverAreaCorrecao");
  EXPECT_EQ(neighbours("RemoverAreaReferencia"),
            "RemoverAreaCorrecao < RemoverAreaReferencia < RemoverDispositivosLote");
  EXPECT_EQ(neighbours("AtualizaNaoTelemetriaAlarmes"),
            "VerificarCoordenadas < AtualizaNaoTelemetriaAlarmes < VerificarPadraoAlarmes");
}

// Walks each parameter of each operation in both builds, since a changed operation may have
// different parameters in each.
TEST(ServidorDatabaseServices, ParametersCarryTheirClassesAndDirections) {
  const ProxyDecl& relatorio = Proxy("ServidorRelatorio");
  std::size_t outs = 0;
  for (const ProxyDecl& proxy : Unit().proxies)
    for (const ContractVariant v : {kCurrent, kLegacy})
      for (const OperationDecl& op : proxy.Operations(v))
        for (const ParamDecl& p : op.params) {
          if (p.direction == ParamDirection::Out) ++outs;
          // Record and array parameters must be linked to a class declaration; StringArray is the
          // exception and is not checked for one. The string_view makes this a comparison of
          // characters, not of pointers.
          if ((p.type == ParamType::Record || p.type == ParamType::Array) && std::string_view(p.type_name) != "StringArray") {
            // Fatal because the two checks after it read through cls. The message gives operation
            // and parameter, as the loops set no trace of their own.
            ASSERT_NE(p.cls, nullptr) << op.name << "." << p.name;
            EXPECT_STREQ(p.cls->name, p.type_name);
            // The parameter's kind and the class's own kind are stated separately and have to
            // agree: an Array parameter needs an array class, a Record parameter a class that is
            // not one.
            EXPECT_EQ(p.cls->IsArray(), p.type == ParamType::Array) << op.name << "." << p.name;
          }
        }
  EXPECT_EQ(outs, 2u) << "IntegracaoErro, once per build";

  // Login's result is this contract's logged-in user, not the device contract's namesake.
  const OperationDecl* login = Proxy("ServiceLogin").FindOperation("Login", kCurrent);
  ASSERT_NE(login, nullptr);
  ASSERT_NE(login->result.cls, nullptr);
  // Two contracts declare a class of the same name, so comparing names would not tell them apart;
  // the unit does.
  EXPECT_STREQ(login->result.cls->unit, "ServidorDataBase_Intf");
  const OperationDecl* motoristas = relatorio.FindOperation("GetMotoristasIntegracao", kCurrent);
  ASSERT_NE(motoristas, nullptr);
  // A result is described like a parameter, with a class and a name, and that name is the fixed
  // word Result.
  EXPECT_STREQ(motoristas->result.name, "Result");
}

// Events are checked by index, so their positions are part of what is fixed here: index 18 is the
// last of the 19 tracking events, and index 3 the last of the 4 login events.
TEST(ServidorDatabaseServices, EventSinksListTheirEventsInBothBuilds) {
  ASSERT_EQ(Unit().event_sinks.size(), 2u);
  const EventSinkDecl& tracking = Unit().event_sinks[0];
  const EventSinkDecl& login = Unit().event_sinks[1];
  EXPECT_EQ(tracking.Events(kCurrent).size(), 19u);
  EXPECT_EQ(tracking.Events(kLegacy).size(), 19u);
  EXPECT_EQ(Signature(tracking.Events(kCurrent)[7]), "AoAtualizarStatusVeiculo(ListaStatus: TStatusVeiculo)");
  EXPECT_EQ(Signature(tracking.Events(kCurrent)[18]),
            "AoAtualizarParciaisSetores(ListaParciais: TListaParciais)");
  EXPECT_EQ(Signature(tracking.Events(kCurrent)[14]), "AoTratarMsg(ListaMsgTratada: StringArray)");
  // Both lists are checked fatally before they are indexed up to 3 below.
  ASSERT_EQ(login.Events(kCurrent).size(), 4u);
  ASSERT_EQ(login.Events(kLegacy).size(), 4u);
  EXPECT_EQ(Signature(login.Events(kCurrent)[1]), "AoDestruirSessao(Mensagem: String)");
  EXPECT_EQ(Signature(login.Events(kCurrent)[3]), "AoSalvarInformativo()");
  // The login sinks have equal counts in both builds yet differ here: the older
  // AoSalvarInformativo passes a TInformativos, the current one has no parameter.
  EXPECT_EQ(Signature(login.Events(kLegacy)[3]), "AoSalvarInformativo(Informativo: TInformativos)");
}

// Registers a program's contracts in a fresh registry and counts this unit's operations in the
// program's own variant. The expected figures are the totals of the first test: 209 for programs
// on the current build, 196 for those on the older one.
TEST(ServidorDatabaseServices, EachProgramWalksTheOperationsOfItsOwnBuild) {
  testsupport::ScopedVariant keep(ActiveVariant());
  struct Row {
    const char* program;
    std::size_t operations;
  };
  for (const Row& row : {Row{"processes", 209}, Row{"keyboard", 209}, Row{"devicedb", 196}, Row{"history", 196}}) {
    SCOPED_TRACE(row.program);
    ClassRegistry registry;
    RegisterProgramContracts(row.program, registry);
    const ContractVariant v = FindProgram(row.program)->variant;
    std::size_t count = 0;
    // A registry may also hold proxies of other units. Comparing the address with this unit's
    // declaration keeps those out, even one with an equal interface name.
    for (const ProxyDecl* proxy : registry.Proxies())
      if (FindProxy(Unit(), proxy->interface_name) == proxy) count += proxy->Operations(v).size();
    EXPECT_EQ(count, row.operations);
    // Unregistering has to undo the registration completely, hence the check for an empty list and
    // not just for this unit's proxies.
    UnregisterProgramContracts(row.program, registry);
    EXPECT_TRUE(registry.Proxies().empty());
  }
}

}  // namespace
}  // namespace quorvel::contracts

namespace quorvel::contracts {
namespace {

// Covers the lookups by identifier and by exception name, with their answers for unknown keys: a
// null pointer for a proxy, a shared fallback entry for an exception.
TEST(ServidorDatabaseServices, ProxyAndExceptionLookUpsFollowTheRegistrations) {
  testsupport::ScopedVariant keep(ActiveVariant());
  ClassRegistry registry;
  RegisterProgramContracts("processes", registry);
  const ProxyDecl* db = FindProxyClass(registry, "{4f434c13-b33a-4548-aa48-a09661bd59fc}");
  ASSERT_NE(db, nullptr);
  EXPECT_STREQ(db->proxy_class, "TServidorDB_Proxy");
  EXPECT_EQ(FindProxyClass(registry, "{00000000-0000-0000-0000-000000000000}"), nullptr);

  // Registering an identifier again leaves the first registration standing.
  ClassRegistry twice;
  twice.RegisterUnit(*FindUnit("ServidorDataBase_Intf"), ContractVariant::Current);
  twice.RegisterUnit(*FindUnit("ServidorDataBase_Intf"), ContractVariant::Current);
  // The proxy found here is the same object as the one found through the other registry, so both
  // registries point at the unit's declaration and hold no copies of it.
  EXPECT_EQ(FindProxyClass(twice, db->guid), db);

  // Exception names are matched without regard to case, and the entry found keeps its declared
  // spelling.
  for (const char* name : {"ExceptionSession", "EXCEPTIONSESSION", "exceptionsession"})
    EXPECT_STREQ(FindExceptionClass(registry, name).name, "ExceptionSession") << name;
  // An unknown exception name gives a reference to this one fallback object, so callers can
  // recognise it by address and have no null to handle.
  EXPECT_EQ(&FindExceptionClass(registry, "ExceptionOutra"), &kUnregisteredServerException);
  UnregisterProgramContracts("processes", registry);
}

}  // namespace
}  // namespace quorvel::contracts
