// Field layouts of the database-server contract that the generic record rules alone do not fix:
// fields declared again in derived records, the two declarations of the older build, field
// kinds where the contract departs from the obvious, and the ordinals of its enumerations.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "contracts/generated/ServidorDataBase_Intf.h"
#include "contracts/json/translator.h"
#include "contracts/runtime/field_access.h"
#include "contracts/runtime/registration.h"

namespace quorvel::contracts {
namespace {

namespace db = ServidorDataBase_Intf;
using Names = std::vector<std::string>;

Names NamesOf(const FieldList& fields) {
  Names names;
  for (const FieldInfo& f : fields) names.emplace_back(f.name);
  return names;
}

// The order of the strict serializer: every class level from the root, with its own fields.
Names StrictOrder(const ClassInfo& cls, ContractVariant v = ContractVariant::Current) {
  // Recurses to the root first, so base levels come before derived ones; a class without a base
  // ends the recursion. `declared` holds the fields of one level, and a name declared again
  // therefore appears twice in the result.
  Names names = cls.base ? StrictOrder(*cls.base, v) : Names{};
  const Names own = NamesOf(cls.Orders(v).declared);
  names.insert(names.end(), own.begin(), own.end());
  return names;
}

Names AlphabeticalOrder(const ClassInfo& cls) {
  const FieldOrders& orders = cls.Orders(ContractVariant::Current);
  Names names;
  // `alphabetical` holds positions in `published`, not fields, so each name takes two lookups.
  // Both lists have to come from the same variant, or the positions would point at other fields.
  for (std::size_t i = 0; i < orders.published.size(); ++i)
    names.emplace_back(orders.published[orders.alphabetical[i]].name);
  return names;
}

// Returns the first match as a pointer into the given list, or null when there is none. The
// comparison is case-sensitive, so callers that use it also check the spelling of the field name.
const FieldInfo* Field(const FieldList& fields, std::string_view name) {
  for (const FieldInfo& f : fields)
    if (name == f.name) return &f;
  return nullptr;
}

TEST(ServidorDatabaseFields, FieldsDeclaredAgainArePublishedOnceAndWrittenTwiceInStrictOrder) {
  // `hidden` names the fields that occur at two class levels. They stand once in the two lists
  // before it and twice in the strict order.
  struct Case {
    const ClassInfo& cls;
    Names published;
    Names alphabetical;
    Names hidden;
  };
  // A field declared again keeps the slot of the base in the published order: in
  // TVeiculosHistorico CodigoOperacao stays seventh, although its own declaration follows
  // DataHoraFinal. The alphabetical order ignores case, which is why Regioes comes before RFID and
  // Operacao before OpOperador.
  const Case cases[] = {
      {db::TEventoAVLS::Info(),
       {"Codigo", "Identificador", "Descricao", "Script", "VisivelCercas", "VisivelEventos",
        "VisivelPCs", "VisivelRotas", "Parametros", "CodigoPlano", "IndicePeriferico",
        "IdentificadorPeriferico"},
       {"Codigo", "CodigoPlano", "Descricao", "Identificador", "IdentificadorPeriferico",
        "IndicePeriferico", "Parametros", "Script", "VisivelCercas", "VisivelEventos",
        "VisivelPCs", "VisivelRotas"},
       {"Codigo"}},
      {db::TVeiculosPeriodo::Info(),
       {"CodigoVeiculo", "Descricao", "Identificador", "Placa", "ListaClientes", "RFID",
        "CodigoOperacao", "Operacao", "CodigoPeriodoVisita", "DataHoraFinal", "DataHoraInicial",
        "OperadorPadrao", "PorPeriodo", "Regioes", "TempoLigarTrajeto", "TempoParada",
        "TipoCliente", "UtilizarEscala", "TipoRelatorio"},
       {"CodigoOperacao", "CodigoPeriodoVisita", "CodigoVeiculo", "DataHoraFinal",
        "DataHoraInicial", "Descricao", "Identificador", "ListaClientes", "Operacao",
        "OperadorPadrao", "Placa", "PorPeriodo", "Regioes", "RFID", "TempoLigarTrajeto",
        "TempoParada", "TipoCliente", "TipoRelatorio", "UtilizarEscala"},
       {"CodigoOperacao"}},
      {db::TVeiculosHistorico::Info(),
       {"CodigoVeiculo", "Descricao", "Identificador", "Placa", "ListaClientes", "RFID",
        "CodigoOperacao", "Operacao", "DataHoraInicial", "DataHoraFinal", "CodigoPeriodoVisita",
        "PorPeriodo", "TipoCliente", "Regioes"},
       {"CodigoOperacao", "CodigoPeriodoVisita", "CodigoVeiculo", "DataHoraFinal",
        "DataHoraInicial", "Descricao", "Identificador", "ListaClientes", "Operacao", "Placa",
        "PorPeriodo", "Regioes", "RFID", "TipoCliente"},
       {"CodigoOperacao"}},
      {db::TVeiculosEstatistico::Info(),
       {"CodigoVeiculo", "Descricao", "Identificador", "Placa", "ListaClientes", "RFID",
        "CodigoOperacao", "Operacao", "CodigoDispositivo", "Motorista", "DataHoraInicio",
        "DataHoraFim", "Sintetico", "FatorCalibragem", "OpTempoParada", "OpOperador"},
       {"CodigoDispositivo", "CodigoOperacao", "CodigoVeiculo", "DataHoraFim", "DataHoraInicio",
        "Descricao", "FatorCalibragem", "Identificador", "ListaClientes", "Motorista", "Operacao",
        "OpOperador", "OpTempoParada", "Placa", "RFID", "Sintetico"},
       {"CodigoOperacao", "Operacao"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cls.name);
    EXPECT_EQ(NamesOf(c.cls.Orders(ContractVariant::Current).published), c.published);
    EXPECT_EQ(AlphabeticalOrder(c.cls), c.alphabetical);
    const Names strict = StrictOrder(c.cls);
    // Each hidden name adds one entry to the strict order. For TVeiculosHistorico that is 14
    // published fields plus 1, giving 15 names, as the full list below shows.
    EXPECT_EQ(strict.size(), c.published.size() + c.hidden.size());
    for (const std::string& name : c.hidden)
      EXPECT_EQ(std::count(strict.begin(), strict.end(), name), 2) << name;
  }
  // The strict order of a vehicle-history record: the base part with the inherited value, then
  // the own part with the own value.
  EXPECT_EQ(StrictOrder(db::TVeiculosHistorico::Info()),
            (Names{"CodigoVeiculo", "Descricao", "Identificador", "Placa", "ListaClientes", "RFID",
                   "CodigoOperacao", "Operacao", "DataHoraInicial", "DataHoraFinal",
                   "CodigoOperacao", "CodigoPeriodoVisita", "PorPeriodo", "TipoCliente",
                   "Regioes"}));
  // Derived records that declare nothing again publish their base's fields, then their own.
  EXPECT_EQ(db::TVeiculosEstatisticoParcial::Info().Orders(ContractVariant::Current).published.size(),
            17u);
  EXPECT_EQ(db::TRelatorioReferencia::Info().Orders(ContractVariant::Current).published.size(), 16u);
  // This list has no counterpart in the table above because no field is declared again here; it
  // fixes the sorted order alone.
  EXPECT_EQ(AlphabeticalOrder(db::TmplPontosDistancia::Info()),
            (Names{"Chave", "Codigo", "Distancia", "Historico", "Latitude", "Longitude", "Origem",
                   "Tempo", "Tipo"}));
}

// The published slot of a field declared again is the derived member; the hidden one stays
// reachable through the base and is what a copy into the base class carries.
TEST(ServidorDatabaseFields, PublishedSlotOfAFieldDeclaredAgainIsTheDerivedMember) {
  db::TEventoAVLS event;
  event.Codigo = 7;
  // The two members share a name but not storage. Giving them different values, 7 and 3, makes it
  // visible which one a field description leads to.
  static_cast<db::TEvento&>(event).Codigo = 3;
  const FieldOrders& event_orders = db::TEventoAVLS::Info().Orders(ContractVariant::Current);
  EXPECT_EQ(FieldRef<std::int32_t>(event, *Field(event_orders.published, "Codigo")), 7);
  // The description comes from the base class but is applied to the derived object. It leads to
  // the hidden member, so the same name yields 3 here and 7 through the published list.
  const FieldList& base_level = db::TEvento::Info().Orders(ContractVariant::Current).declared;
  EXPECT_EQ(FieldRef<std::int32_t>(event, *Field(base_level, "Codigo")), 3);

  db::TVeiculosEstatistico vehicle;
  // The same check for a text field, as this class declares both CodigoOperacao and Operacao
  // again.
  vehicle.Operacao = "own";
  static_cast<db::TVeiculos&>(vehicle).Operacao = "inherited";
  const FieldList& published = db::TVeiculosEstatistico::Info().Orders(ContractVariant::Current).published;
  EXPECT_EQ(FieldRef<std::string>(vehicle, *Field(published, "Operacao")), "own");

  db::TVeiculosHistorico history;
  history.CodigoOperacao = 7;
  static_cast<db::TVeiculos&>(history).CodigoOperacao = 2;
  db::TVeiculos plain;
  // The target is a plain TVeiculos, so the copy works on the base level and takes over the 2. The
  // 7 belongs to the derived part, for which the target has no member.
  plain.Assign(history);
  EXPECT_EQ(plain.CodigoOperacao, 2);
  db::TVeiculosHistorico copy;
  // Between two objects of the same class both members are copied, each to its own place. Copying
  // the published fields alone would lose the hidden 2.
  copy.Assign(history);
  EXPECT_EQ(copy.CodigoOperacao, 7);
  EXPECT_EQ(static_cast<db::TVeiculos&>(copy).CodigoOperacao, 2);
}

TEST(ServidorDatabaseFields, TheOlderDeclarationKeepsItsOwnFieldsAndOrder) {
  const ClassInfo& real_time = db::TTempoReal::Info();
  // Both builds have the same four fields here and differ in their order alone. A comparison of
  // sorted names would miss that, so the lists are compared as they stand.
  EXPECT_EQ(NamesOf(real_time.Orders(ContractVariant::Current).published),
            (Names{"CodigoVeiculo", "Status", "RespostaComando", "Posicoes"}));
  EXPECT_EQ(NamesOf(real_time.Orders(ContractVariant::Legacy).published),
            (Names{"CodigoVeiculo", "Posicoes", "RespostaComando", "Status"}));

  const ClassInfo& help = db::TPedidoSocorroListagem::Info();
  const Names current = NamesOf(help.Orders(ContractVariant::Current).published);
  const Names legacy = NamesOf(help.Orders(ContractVariant::Legacy).published);
  // Fatal, because back() and end() - 1 below need a list that is not empty.
  ASSERT_EQ(current.size(), 15u);
  EXPECT_EQ(current.back(), "Regional");
  // The older build has the same fields in the same order without the last one, Regional, which
  // leaves 14.
  EXPECT_EQ(legacy, Names(current.begin(), current.end() - 1));
}

// Switches the active variant for one scope. The destructor puts the previous one back even when a
// fatal assertion or an exception leaves the scope early; otherwise later tests would run under
// the wrong declaration.
class VariantGuard {
 public:
  // The initializer saves the current variant before the constructor body replaces it. The other
  // way round, the guard would restore the variant it had just set.
  explicit VariantGuard(ContractVariant v) : saved_(ActiveVariant()) { SetActiveVariant(v); }
  ~VariantGuard() { SetActiveVariant(saved_); }
  // A copy would restore the saved variant a second time, at the end of its own lifetime, so
  // copying is ruled out.
  VariantGuard(const VariantGuard&) = delete;
  VariantGuard& operator=(const VariantGuard&) = delete;

 private:
  ContractVariant saved_;
};

// Lists the keys in the order they appear in the text. This needs ordered_json, since the ordinary
// json type sorts its keys and would hide the order under test. The body has to hold an object
// under "Item"; at() throws if that key is missing.
Names KeysOf(const std::string& body) {
  const auto parsed = nlohmann::ordered_json::parse(body);
  Names keys;
  for (const auto& item : parsed.at("Item").items()) keys.push_back(item.key());
  return keys;
}

// What a program built with either declaration writes and accepts.
TEST(ServidorDatabaseFields, EachDeclarationWritesAndReadsItsOwnKeys) {
  db::TTempoReal real_time;
  db::TPedidoSocorroListagem help;
  // Filled on purpose: when the key is missing from the older form further down, an empty value
  // cannot be the reason.
  help.Regional = "Sul";
  const std::string with_regional = R"({"CodigoFuncao":4,"Regional":"Norte"})";
  // Registered once, for the current variant, and used again in the second block. What changes
  // between the blocks is the active variant.
  ClassRegistry registry;
  const UnitInfo* unit = FindUnit("ServidorDataBase_Intf");
  ASSERT_NE(unit, nullptr);
  {
    VariantGuard variant(ContractVariant::Current);
    registry.RegisterUnit(*unit, ContractVariant::Current);
    // The variant is not an argument of this call, so the writer takes it from the active one,
    // which the guard has set. The name "Item" is the key that KeysOf opens.
    EXPECT_EQ(KeysOf(ObjectBodyText("Item", real_time, false)),
              (Names{"CodigoVeiculo", "Status", "RespostaComando", "Posicoes"}));
    EXPECT_EQ(KeysOf(ObjectBodyText("Item", help, false)).back(), "Regional");
    // Reading takes the bare object without the "Item" wrapper that the writer puts around it.
    auto read = JsonToObjeto<db::TPedidoSocorroListagem>(nlohmann::ordered_json::parse(with_regional),
                                                         registry);
    EXPECT_EQ(read->Regional, "Norte");
  }
  {
    VariantGuard variant(ContractVariant::Legacy);
    // The same object as in the first block, unchanged. The new key order comes from the variant
    // alone.
    EXPECT_EQ(KeysOf(ObjectBodyText("Item", real_time, false)),
              (Names{"CodigoVeiculo", "Posicoes", "RespostaComando", "Status"}));
    const Names keys = KeysOf(ObjectBodyText("Item", help, false));
    EXPECT_EQ(keys.size(), 14u);
    EXPECT_EQ(std::count(keys.begin(), keys.end(), "Regional"), 0);
    // A key that the older declaration does not know is passed over without an exception.
    // CodigoFuncao arriving as 4 proves that the rest of the body was read, so the empty Regional
    // is not the result of a failed read.
    auto read = JsonToObjeto<db::TPedidoSocorroListagem>(nlohmann::ordered_json::parse(with_regional),
                                                         registry);
    EXPECT_EQ(read->CodigoFuncao, 4);
    EXPECT_EQ(read->Regional, "");
  }
}

// A field declared again travels once, with the derived value; reading it leaves the hidden one.
TEST(ServidorDatabaseFields, AFieldDeclaredAgainTravelsWithTheDerivedValue) {
  db::TVeiculosPeriodo vehicle;
  vehicle.CodigoOperacao = 7;
  static_cast<db::TVeiculos&>(vehicle).CodigoOperacao = 2;
  const auto body = nlohmann::ordered_json::parse(ObjectBodyText("Item", vehicle, false));
  // The parsed body is turned back into text for KeysOf. The ordered type keeps the keys in place
  // on the way there and back.
  const Names keys = KeysOf(body.dump());
  // The 19 published fields. Strict order would give 20, since CodigoOperacao counts twice there.
  EXPECT_EQ(keys.size(), 19u);
  EXPECT_EQ(std::count(keys.begin(), keys.end(), "CodigoOperacao"), 1);
  EXPECT_EQ(body["Item"]["CodigoOperacao"], 7);

  ClassRegistry registry;
  registry.RegisterUnit(*FindUnit("ServidorDataBase_Intf"), ContractVariant::Current);
  auto read = JsonToObjeto<db::TVeiculosPeriodo>(
      nlohmann::ordered_json::parse(R"({"CodigoOperacao":9,"Operacao":"Coleta"})"), registry);
  EXPECT_EQ(read->CodigoOperacao, 9);
  // JSON reading fills the published member alone, so the hidden one keeps its initial 0. Strict
  // reading through ReadComplex differs: it visits both levels and sets both members.
  EXPECT_EQ(static_cast<db::TVeiculos&>(*read).CodigoOperacao, 0);
  EXPECT_EQ(read->Operacao, "Coleta");
}

// Kinds that look odd, kept so that nobody "corrects" them: they are what peers send.
TEST(ServidorDatabaseFields, FieldsKeepTheKindAndSpellingPeersUse) {
  // `nested` may be null, which skips the check of the class. A null entry therefore does not
  // claim that the field has no class.
  struct Case {
    const ClassInfo& cls;
    const char* field;
    FieldKind kind;
    const char* nested;  // class of a record or array field
  };
  // Several names occur with two kinds, so a kind must not be carried over from one record to
  // another: Prioridade is Integer in TAlarme and String in TNovoAlarme, IntervaloMaximo is Int64
  // in TParametro and Integer in RastreamentoParametros, and ListaPontos is a Record or an Array.
  const Case cases[] = {
      {db::TAlarme::Info(), "Velocidade", FieldKind::String, nullptr},
      {db::TAlarme::Info(), "Prioridade", FieldKind::Integer, nullptr},
      {db::TNovoAlarme::Info(), "Prioridade", FieldKind::String, nullptr},
      {db::TParametro::Info(), "IntervaloMaximo", FieldKind::Int64, nullptr},
      {db::TParametro::Info(), "IntervaloMinimo", FieldKind::Integer, nullptr},
      {db::RastreamentoParametros::Info(), "IntervaloMaximo", FieldKind::Integer, nullptr},
      {db::RastreamentoParametros::Info(), "InvisivelPlanoViagem", FieldKind::String, nullptr},
      {db::RastreamentoPostoControle::Info(), "Codigo", FieldKind::String, nullptr},
      {db::RastreamentoPostoControle::Info(), "ListaPontos", FieldKind::Record, "RastreamentoPontos"},
      {db::TPlanoViagemPCsOperacao::Info(), "ListaPontos", FieldKind::Record, "TPontosOperacao"},
      {db::TPlanoViagemRotasOperacao::Info(), "ListaPontos", FieldKind::Array, "ListaPontosOperacao"},
      {db::RastreamentoPlano::Info(), "TempoPadraoParada", FieldKind::Double, nullptr},
      {db::TVeiculo::Info(), "Latitude", FieldKind::Double, nullptr},
      {db::TRelatorioMacrosDetalhes::Info(), "Datahora", FieldKind::DateTime, nullptr},
      {db::TRelDiasVisitas::Info(), "NewField", FieldKind::String, nullptr},
      {db::TUsuarios_Formularios::Info(), "Descricao_Campos", FieldKind::WideString, nullptr},
      {db::TSqlDinamico::Info(), "Valor", FieldKind::Variant, nullptr},
      {db::TPacmanSetor::Info(), "setorCodigo", FieldKind::Integer, nullptr},
      {db::TContador::Info(), "hora", FieldKind::DateTime, nullptr},
      {db::TRelatorioEstatisticoProducaoEncharutador::Info(), "horimetroignicao", FieldKind::Array,
       "TListaContador"},
      {db::THistoricoVeiculo::Info(), "CODIGOVEICULO", FieldKind::Integer, nullptr},
      {db::TAlarmePacMan::Info(), "PontoPeriodico", FieldKind::Record, "TPontoPeriodico"},
      {db::TComandoDispositivoBus::Info(), "ParametrosList", FieldKind::Array,
       "ListaParametrosComandosBus"},
      {db::TTipoProcessamento::Info(), "tipoAnalitico", FieldKind::Enum, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.cls.name) + "." + c.field);
    // The lookup is case-sensitive, so "Datahora", "hora" and "CODIGOVEICULO" have to match to the
    // letter. A spelling made uniform would give null and stop at the assertion below.
    const FieldInfo* f = Field(c.cls.Orders(ContractVariant::Current).published, c.field);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->kind, c.kind);
    if (c.nested != nullptr) {
      ASSERT_NE(f->nested, nullptr);
      EXPECT_STREQ(f->nested->name, c.nested);
    }
  }
  // Here the absence is what counts: adding this field to the record would make the test fail.
  EXPECT_EQ(Field(db::TComandoDispositivoBus::Info().Published(), "TunelOrigem"), nullptr);
}

TEST(ServidorDatabaseFields, EnumerationValuesKeepTheirOrdinals) {
  struct Case {
    const EnumInfo& info;
    Names values;
  };
  // The position in each list is the ordinal, so inserting or swapping a value shifts the numbers
  // behind it. The names carry the enumeration as a prefix, which keeps values such as Veiculo
  // apart between the report types.
  const Case cases[] = {
      {db::kEnum_ResultadoPendencia,
       {"ResultadoPendencia_rpSucesso", "ResultadoPendencia_rpFalha",
        "ResultadoPendencia_rpCancelada", "ResultadoPendencia_rpDesconectado"}},
      {db::kEnum_TipoHorario,
       {"TipoHorario_EntradaPC", "TipoHorario_SaidaPC", "TipoHorario_CheckPoint"}},
      {db::kEnum_StatusPendencia,
       {"StatusPendencia_spAguardando", "StatusPendencia_spPendente",
        "StatusPendencia_spCarregado", "StatusPendencia_spExecutando",
        "StatusPendencia_spExecutado", "StatusPendencia_spFinalizado"}},
      {db::kEnum_TipoPontoRoterizacao,
       {"TipoPontoRoterizacao_Cliente", "TipoPontoRoterizacao_Referencia",
        "TipoPontoRoterizacao_Localidade"}},
      {db::kEnum_TipoOrigemDistancia,
       {"TipoOrigemDistancia_BancoDados", "TipoOrigemDistancia_MapLink",
        "TipoOrigemDistancia_Google"}},
      {db::kEnum_TipoRelatorioAnalitico,
       {"TipoRelatorioAnalitico_Veiculo", "TipoRelatorioAnalitico_Motorista",
        "TipoRelatorioAnalitico_Motorista_Veiculo", "TipoRelatorioAnalitico_Grupo_1"}},
      {db::kEnum_TipoRelatorioTelemetria,
       {"TipoRelatorioTelemetria_Veiculo", "TipoRelatorioTelemetria_Motorista",
        "TipoRelatorioTelemetria_Grupo_1", "TipoRelatorioTelemetria_Grupo_2",
        "TipoRelatorioTelemetria_Vinculacao_Motorista"}},
      {db::kEnum_TipoRelatorioAlarmes,
       {"TipoRelatorioAlarmes_Veiculo", "TipoRelatorioAlarmes_Motorista",
        "TipoRelatorioAlarmes_Grupo_1", "TipoRelatorioAlarmes_Grupo_2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.info.name);
    // Fatal, so the loop below does not read past the end of the name table when the counts
    // differ.
    ASSERT_EQ(static_cast<std::size_t>(c.info.count), c.values.size());
    for (std::size_t i = 0; i < c.values.size(); ++i) EXPECT_EQ(c.info.values[i], c.values[i]);
  }

  // The ordinal is what a field holds and what travels.
  db::TNovaPendencia pending;
  // The last of six values, so its ordinal is 5. A field left at its initial value would be a
  // weaker check, as it could pass without anything being stored.
  pending.Status = db::StatusPendencia::spFinalizado;
  const FieldInfo* status = Field(db::TNovaPendencia::Info().Published(), "Status");
  ASSERT_NE(status, nullptr);
  // Compares addresses: the field has to refer to this very enumeration and not to another one
  // with similar values.
  EXPECT_EQ(status->enumeration, &db::kEnum_StatusPendencia);
  // Goes through the field description to the member and reads its number from there, which gives
  // the 5 from the position in the table above.
  EXPECT_EQ(LoadOrdinal(&FieldRef<db::StatusPendencia>(pending, *status)), 5);
  // Ties the C++ enumerator to the name table as well: Vinculacao_Motorista is the fifth name
  // there and so has to be 4.
  EXPECT_EQ(static_cast<int>(db::TipoRelatorioTelemetria::Vinculacao_Motorista), 4);
}

}  // namespace
}  // namespace quorvel::contracts
