// The rule model loaded from the database, the driver alert command, and the partial reloads.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "platform/firebird/query.h"
#include "processes/rules/controle_regras_alarmes.h"
#include "processes/rules/firebird_rule_source.h"
#include "testing/db/program_fixture.h"
#include "testing/fake_clock.h"

namespace quorvel::processes {
namespace {

// Forwards to the database and counts the fence loads.
class CountingSource final : public RuleSource {
 public:
  // The wrapped source is kept by reference, so it must outlive this object. SetUp creates the
  // FirebirdRuleSource before this wrapper, and TearDown releases it after.
  explicit CountingSource(RuleSource& inner) : inner_(inner) {}
  bool Begin() override { return inner_.Begin(); }
  void Commit() override { inner_.Commit(); }
  void Rollback() override { inner_.Rollback(); }
  bool InTransaction() const override { return inner_.InTransaction(); }
  std::vector<OperationRow> Operations() override { return inner_.Operations(); }
  std::optional<OperationRow> Operation(int c) override { return inner_.Operation(c); }
  std::vector<int> Fences() override { return inner_.Fences(); }
  std::vector<int> OperationFences(int o) override { return inner_.OperationFences(o); }
  std::vector<VehicleRow> OperationVehicles(int o) override { return inner_.OperationVehicles(o); }
  std::vector<ConfigRow> OperationConfigs(int o) override { return inner_.OperationConfigs(o); }
  // The count goes up before the call is forwarded, so a fence that comes back with no areas is
  // still counted. The map gains a key only when a fence is asked for. Comparing the whole map
  // therefore also shows that no other fence was read.
  std::vector<GPolygon> FenceAreas(int c) override {
    ++fence_loads[c];
    return inner_.FenceAreas(c);
  }
  std::vector<GPolygon> SectorAreas(int s) override { return inner_.SectorAreas(s); }
  std::optional<AlertCommand> DriverAlertCommand() override { return inner_.DriverAlertCommand(); }
  int CompanyOfVehicle(int v) override { return inner_.CompanyOfVehicle(v); }
  ReferenceAnswer Reference(ReferenceKind k, int la, int lo, int c, const std::string& m) override {
    return inner_.Reference(k, la, lo, c, m);
  }
  int ItineraryPoints(const ItineraryQuery& q) override { return inner_.ItineraryPoints(q); }
  std::optional<int> ActiveSector(int v, const std::string& m, TDateTime t) override {
    return inner_.ActiveSector(v, m, t);
  }
  std::vector<GLatLng> History(int v, int d, TDateTime a, TDateTime b) override {
    return inner_.History(v, d, a, b);
  }
  std::optional<SectorCompletion> Completion(int v, TDateTime t) override {
    return inner_.Completion(v, t);
  }

  // Loads per fence code, added up over the life of this object and not reset between loads. A
  // test that expects exact counts has to compare them after a single Inicializar.
  std::map<int, int> fence_loads;

 private:
  // Not owned; the fixture holds the source in its own pointer.
  RuleSource& inner_;
};

// A square of micro-degree corners, written in order.
std::vector<std::string> SquareRows(const std::string& table, const std::string& key_column,
                                    int key, int south, int west, int side) {
  // Corners go round the edge: south-west, north-west, north-east, south-east. Swapping two
  // neighbours would make the sides cross and change which points lie inside. With south
  // -23010000, west -46010000 and side 10000, the north edge is -23000000 and the east edge
  // -46000000, that is -23.00 and -46.00 degrees.
  const int corners[4][2] = {
      {south, west}, {south + side, west}, {south + side, west + side}, {south, west + side}};
  std::vector<std::string> rows;
  // The INSERT names no position column, so the order of these statements is the only corner order
  // the rows are given.
  for (const auto& c : corners)
    rows.push_back("INSERT INTO " + table + " (" + key_column + ", LATITUDE, LONGITUDE) VALUES (" +
                   std::to_string(key) + ", " + std::to_string(c[0]) + ", " + std::to_string(c[1]) +
                   ")");
  return rows;
}

GLatLng Point(double lat, double lng) {
  GLatLng p;
  p.Lat = lat;
  p.Lng = lng;
  return p;
}

// Sector 1 covers (-23.01, -46.01) to (-23.00, -46.00); macro-sector 5 covers (-22.01, -45.01)
// to (-22.00, -45.00). Fence 100 is sector 1 and is shared by operations 1 and 2; fence 101 is
// macro-sector 5 (operation 1); fence 102 names both sector 1 and macro-sector 5.
const GLatLng kInSector = Point(-23.005, -46.005);
// A whole degree from kInSector in both directions, while the squares are 0.01 degree wide, so
// neither point can fall into the other square through an edge tolerance.
const GLatLng kInMacro = Point(-22.005, -45.005);

// Seeds the same rows before each test and builds a controller over them, but does not load the
// model. A test calls Inicializar itself, and rows it changes after that show up in the model only
// through another load or one of the reload calls.
class RuleLoadingDbTest : public testing::ProgramDatabaseTest {
 protected:
  RuleLoadingDbTest() : ProgramDatabaseTest("qv_rules", "mistrel") {}

  void SetUp() override {
    ProgramDatabaseTest::SetUp();
    // A fatal assertion leaves only the function it stands in, so a failure in the base SetUp
    // still returns to this point. Stopping here keeps the deletes and the seeding from running
    // after it.
    if (HasFatalFailure()) return;
    // Rows that refer to others go before the rows they refer to, for instance coordinates, then
    // areas, then sectors, then macro-sectors. A new table has to be placed by the same rule, or a
    // foreign key can refuse the delete.
    Run({"DELETE FROM TIPOSUSUARIOS_EVENTOS",
         "DELETE FROM ALARMES_EVENTOS_ENTIDADES",
         "DELETE FROM ALARMES_EVENTOS_RELACAO",
         "DELETE FROM ALARMES_EVENTOS_PERIODOS",
         "DELETE FROM PERIODOS",
         "DELETE FROM ALARMES_EVENTOS",
         "DELETE FROM ALARMES",
         "DELETE FROM DISPOSITIVOS_EVENTOS",
         "DELETE FROM DISPOSITIVOS_COMANDOS_PARAM",
         "DELETE FROM DISPOSITIVOS_COMANDOS",
         "DELETE FROM VEICULOSDISPOSITIVOS_PERIODICO",
         "DELETE FROM RASTREAMENTO_PERIODICO",
         "DELETE FROM GRUPOSCONTROLE_VEICULOS",
         "DELETE FROM VEICULOS_DISPOSITIVOS",
         "DELETE FROM DISPOSITIVOS",
         "DELETE FROM VEICULOS",
         "DELETE FROM OPERACOES_CERCAS",
         "DELETE FROM CERCASELETRONICAS_AREAS",
         "DELETE FROM CERCASELETRONICAS",
         "DELETE FROM SETORES_AREAS_COORDENADAS",
         "DELETE FROM SETORES_AREAS",
         "DELETE FROM SETORES",
         "DELETE FROM MACROSETORES_COORDENADAS",
         "DELETE FROM MACROSETORES",
         "DELETE FROM OPERACOES_TECNOLOGIA",
         "DELETE FROM OPERACOES",
         "DELETE FROM TIPOS_DISPOSITIVOS",
         "DELETE FROM EMPRESAS"});
    // Parents come before children here, the reverse of the deletes. CODIGOOPERACOES does not mean
    // the same in each table: vehicle groups, profiles and event permissions carry 11, the
    // OPERACOES_TECNOLOGIA row of operation 1, while OPERACOES_CERCAS carries the operation code
    // itself. Operation 2 gets no vehicles or configurations; its part is to share fence 100.
    std::vector<std::string> seed = {
        "INSERT INTO EMPRESAS (CODIGO, DESCRICAO) VALUES (1, 'Empresa')",
        "INSERT INTO OPERACOES (CODIGO, DESCRICAO, CODIGOEMPRESA) VALUES (1, 'Op 1', 1)",
        "INSERT INTO OPERACOES (CODIGO, DESCRICAO, CODIGOEMPRESA) VALUES (2, 'Op 2', 1)",
        "INSERT INTO OPERACOES (CODIGO, DESCRICAO, CODIGOEMPRESA, APAGADO) VALUES (4, 'Op 4', 1, "
        "'T')",
        "INSERT INTO OPERACOES_TECNOLOGIA (CODIGO, CODIGOOPERACOES) VALUES (11, 1)",
        "INSERT INTO OPERACOES_TECNOLOGIA (CODIGO, CODIGOOPERACOES) VALUES (12, 2)",
        "INSERT INTO TIPOS_DISPOSITIVOS (CODIGO, IDENTIFICADOR, DESCRICAO) VALUES (1, '1', 'AVL')",
        "INSERT INTO TIPOS_DISPOSITIVOS (CODIGO, IDENTIFICADOR, DESCRICAO) VALUES (10, '10', "
        "'Teclado')",
        "INSERT INTO TIPOS_DISPOSITIVOS (CODIGO, IDENTIFICADOR, DESCRICAO) VALUES (70, '70', "
        "'Outro')",
        "INSERT INTO DISPOSITIVOS (CODIGO, NUMERO_SERIE, CODIGOTIPODISPOSITIVO) VALUES (20, 'S20', "
        "1)",
        "INSERT INTO DISPOSITIVOS (CODIGO, NUMERO_SERIE, CODIGOTIPODISPOSITIVO) VALUES (21, 'S21', "
        "1)",
        "INSERT INTO VEICULOS (CODIGO, PLACA, CODIGOEMPRESA, IDENTIFICADOR, MACRO2) "
        "VALUES (10, 'ABC1234', 1, 'V10', 'F')",
        // Vehicle 10 has two devices: the pair (10, profile 5) is loaded once, with the most
        // recent periodic position (inside sector 1).
        "INSERT INTO VEICULOS_DISPOSITIVOS (CODIGO, CODIGOVEICULO, CODIGODISPOSITIVO) VALUES (30, "
        "10, 20)",
        "INSERT INTO VEICULOS_DISPOSITIVOS (CODIGO, CODIGOVEICULO, CODIGODISPOSITIVO) VALUES (31, "
        "10, 21)",
        "INSERT INTO GRUPOSCONTROLE_VEICULOS (CODIGO, CODIGOVEICULO, CODIGODISPOSITIVO, "
        "CODIGOOPERACOES, CODIGOALARMES, CODIGOGRUPOCONTROLE) VALUES (40, 10, 20, 11, 5, 1)",
        "INSERT INTO GRUPOSCONTROLE_VEICULOS (CODIGO, CODIGOVEICULO, CODIGODISPOSITIVO, "
        "CODIGOOPERACOES, CODIGOALARMES, CODIGOGRUPOCONTROLE) VALUES (41, 10, 21, 11, 5, 1)",
        "INSERT INTO RASTREAMENTO_PERIODICO (CODIGO, CODIGOVEICULO, CODIGODISPOSITIVO, DATAHORA, "
        "LATITUDE, LONGITUDE) VALUES (50, 10, 20, '2024-01-01 10:00:00', -22500000, -45500000)",
        "INSERT INTO RASTREAMENTO_PERIODICO (CODIGO, CODIGOVEICULO, CODIGODISPOSITIVO, DATAHORA, "
        "LATITUDE, LONGITUDE) VALUES (51, 10, 21, '2024-01-01 11:00:00', -23005000, -46005000)",
        "INSERT INTO VEICULOSDISPOSITIVOS_PERIODICO VALUES (30, 50)",
        "INSERT INTO VEICULOSDISPOSITIVOS_PERIODICO VALUES (31, 51)",
        // Configurations of profile 5 (operation 1 through OPERACOES_TECNOLOGIA 11).
        "INSERT INTO ALARMES (CODIGO, DESCRICAO, CODIGOOPERACOES) VALUES (5, 'Perfil', 11)",
        "INSERT INTO DISPOSITIVOS_EVENTOS (CODIGO, IDENTIFICADOR, DESCRICAO, "
        "CODIGOTIPODISPOSITIVO) "
        "VALUES (60, 'E1', 'Evento 1', 1)",
        "INSERT INTO DISPOSITIVOS_EVENTOS (CODIGO, IDENTIFICADOR, DESCRICAO, "
        "CODIGOTIPODISPOSITIVO) "
        "VALUES (61, 'E2', 'Evento 2', 1)",
        "INSERT INTO DISPOSITIVOS_EVENTOS (CODIGO, IDENTIFICADOR, DESCRICAO, "
        "CODIGOTIPODISPOSITIVO) "
        "VALUES (62, 'E3', 'Evento 70', 70)",
        "INSERT INTO TIPOSUSUARIOS_EVENTOS (CODIGOOPERACOES, CODIGODISPOSITIVOEVENTO) VALUES (11, "
        "60)",
        "INSERT INTO TIPOSUSUARIOS_EVENTOS (CODIGOOPERACOES, CODIGODISPOSITIVOEVENTO) VALUES (11, "
        "61)",
        "INSERT INTO TIPOSUSUARIOS_EVENTOS (CODIGOOPERACOES, CODIGODISPOSITIVOEVENTO) VALUES (11, "
        "62)",
        // 700: inside fence 100, with a Monday window and a relation event.
        "INSERT INTO ALARMES_EVENTOS (CODIGO, CODIGOALARME, CODIGOEVENTO, ALARME, ENTIDADE_DENTRO, "
        "PERIODO_DENTRO, DISTANCIA_FIXA, DISTANCIA_VALOR, DESCRICAO_USUARIO) "
        "VALUES (700, 5, 60, 1, 'T', 'T', 'T', 500, 'Dentro')",
        "INSERT INTO ALARMES_EVENTOS_ENTIDADES (CODIGO, CODIGOALARMESEVENTOS, CODIGOCATEGORIA, "
        "CODIGOSUBCATEGORIA, CODIGOVALOR) VALUES (800, 700, 1, 1, 100)",
        "INSERT INTO ALARMES_EVENTOS_ENTIDADES (CODIGO, CODIGOALARMESEVENTOS, CODIGOCATEGORIA, "
        "APAGADO) VALUES (801, 700, 0, 'T')",
        "INSERT INTO PERIODOS (CODIGO, INICIO, FIM) VALUES (1, '1899-12-30 22:00:00', "
        "'1899-12-30 06:00:00')",
        "INSERT INTO ALARMES_EVENTOS_PERIODOS (CODIGOALARMEEVENTO, CODIGOPERIODO, SEGUNDA) "
        "VALUES (700, 1, 'T')",
        "INSERT INTO ALARMES_EVENTOS_RELACAO (CODIGOALARMEEVENTO, REGRA, CODIGOCAMPO) "
        "VALUES (700, 'D', 4)",
        // 701: report only; 702: priority 0 and nothing else (never loaded); 703: type '70'.
        "INSERT INTO ALARMES_EVENTOS (CODIGO, CODIGOALARME, CODIGOEVENTO, ALARME, "
        "ALARME_RELATORIO) "
        "VALUES (701, 5, 61, 0, 'H')",
        "INSERT INTO ALARMES_EVENTOS (CODIGO, CODIGOALARME, CODIGOEVENTO, ALARME, "
        "ALARME_RELATORIO, "
        "ATIVAR_STATUS) VALUES (702, 5, 61, 0, 'X', 'F')",
        "INSERT INTO ALARMES_EVENTOS (CODIGO, CODIGOALARME, CODIGOEVENTO, ALARME) VALUES (703, 5, "
        "62, 1)",
        // Areas and fences.
        "INSERT INTO MACROSETORES (CODIGO, DESCRICAO) VALUES (5, 'Macro')",
        "INSERT INTO SETORES (CODIGO, DESCRICAO, CODIGOMACROSETOR) VALUES (1, 'Setor', 5)",
        "INSERT INTO SETORES_AREAS (CODIGO, CODIGOSETOR) VALUES (11, 1)",
        "INSERT INTO CERCASELETRONICAS (CODIGO, DESCRICAO) VALUES (100, 'Cerca setor')",
        "INSERT INTO CERCASELETRONICAS (CODIGO, DESCRICAO) VALUES (101, 'Cerca macro')",
        "INSERT INTO CERCASELETRONICAS (CODIGO, DESCRICAO) VALUES (102, 'Cerca ambos')",
        "INSERT INTO CERCASELETRONICAS_AREAS (CODIGOCERCA, CODIGOSETOR) VALUES (100, 1)",
        "INSERT INTO CERCASELETRONICAS_AREAS (CODIGOCERCA, CODIGOMACROSETOR) VALUES (101, 5)",
        "INSERT INTO CERCASELETRONICAS_AREAS (CODIGOCERCA, CODIGOSETOR, CODIGOMACROSETOR) "
        "VALUES (102, 1, 5)",
        "INSERT INTO OPERACOES_CERCAS (CODIGOOPERACOES, CODIGOCERCA) VALUES (1, 100)",
        "INSERT INTO OPERACOES_CERCAS (CODIGOOPERACOES, CODIGOCERCA) VALUES (1, 101)",
        "INSERT INTO OPERACOES_CERCAS (CODIGOOPERACOES, CODIGOCERCA) VALUES (2, 100)",
    };
    // Added after the fixed rows because the corners belong to area 11, which those rows create.
    // The key is the area code, not sector code 1: a sector reaches its corners through
    // SETORES_AREAS.
    for (auto& r :
         SquareRows("SETORES_AREAS_COORDENADAS", "CODIGOAREA", 11, -23010000, -46010000, 10000))
      seed.push_back(r);
    // Macro-sector corners hang directly on the macro-sector code, with no area row between.
    for (auto& r :
         SquareRows("MACROSETORES_COORDENADAS", "CODIGOMACROSETOR", 5, -22010000, -45010000, 10000))
      seed.push_back(r);
    Run(seed);
    // Each object is given the one before it: the counter wraps the database source, and the
    // controller sees only the counter, so its fence reads are all counted.
    source_ = std::make_unique<FirebirdRuleSource>(log_);
    counting_ = std::make_unique<CountingSource>(*source_);
    controle_ = std::make_unique<TControleRegrasAlarmes>(0, *counting_, road_, actions_,
                                                         RuleLogs{log_, log_, log_}, clock_);
  }

  void TearDown() override {
    // Released in the reverse order of creation, and before the base class ends its part, since
    // member destructors would run only after that. TearDown also runs when SetUp stopped early;
    // resetting an empty pointer does nothing.
    controle_.reset();
    counting_.reset();
    source_.reset();
    ProgramDatabaseTest::TearDown();
  }

  // Executes the statements in order within one transaction of its own. Nothing is visible to
  // other transactions until the commit at the end, so a reload must come after this call has
  // returned. If a statement throws, the commit is not reached and none of the batch is kept.
  void Run(const std::vector<std::string>& statements) {
    auto tr = testing::ReadCommittedTransaction(*connection_);
    tr->Start();
    for (const std::string& sql : statements) {
      platform::firebird::Query q(connection_.get(), tr.get(), sql);
      q.ExecQuery();
    }
    tr->Commit();
  }

  // Asks the model in memory, not the database. The answer is false both for a point outside the
  // fence and for a fence that is not loaded; use CercaCarregada where the difference matters.
  bool InFence(const GLatLng& p, int cerca) { return controle_->CercaContem(p, cerca); }

  // Stands in for the road distance the controller has to be given. The seed sets no calculated
  // distance, so a constant 0 is enough.
  class NoRoad : public RoadDistance {
   public:
    double CalcularDistancia(const GLatLng&, const GLatLng&) override { return 0; }
  } road_;
  RuleActions actions_;
  testing::FakeClock clock_;
  // Declared in order of dependency, so that plain member destruction would also release the
  // controller first and the database source last.
  std::unique_ptr<FirebirdRuleSource> source_;
  std::unique_ptr<CountingSource> counting_;
  std::unique_ptr<TControleRegrasAlarmes> controle_;
};

// Follows one complete load from the seeded rows to the model. The expected fence counts include
// 102, which no operation lists, so the load is not limited to the fences that operations use.
TEST_F(RuleLoadingDbTest, CompleteLoadReadsTheModelAndEachFenceOnce) {
  controle_->Inicializar();
  // The load has to end the transaction it opened; otherwise it would go on holding its view of
  // the database between loads.
  EXPECT_FALSE(source_->InTransaction());
  ASSERT_EQ(controle_->Operacoes().size(), 2u);  // the deleted operation is not loaded
  TOperacao* op1 = controle_->FindOperation(1);
  ASSERT_NE(op1, nullptr);
  EXPECT_EQ(op1->fCercas, (std::vector<int>{100, 101}));
  EXPECT_EQ(controle_->FindOperation(2)->fCercas, (std::vector<int>{100}));
  // Two operations sharing fence 100: every fence is read once.
  EXPECT_EQ(counting_->fence_loads, (std::map<int, int>{{100, 1}, {101, 1}, {102, 1}}));

  // Group rows 40 and 41 both join vehicle 10 to profile 5 through different devices, and must
  // give one vehicle, not two.
  ASSERT_EQ(op1->Veiculos().size(), 1u);
  const TVeiculoRegra& v = *op1->Veiculos().front();
  // The description comes from IDENTIFICADOR; the plate is kept apart in fPlaca.
  EXPECT_EQ(v.fDescricao, "V10");
  EXPECT_EQ(v.fPlaca, "ABC1234");
  // Stored as -23005000 micro-degrees and divided by a million. It comes from row 51 of 11:00 on
  // device 21, which wins over row 50 of 10:00 on device 20.
  EXPECT_DOUBLE_EQ(v.fPosicao.Lat, -23.005);
  EXPECT_EQ(v.fPosicao.DataHora, platform::TDateTime::FromParts({2024, 1, 1, 11, 0, 0, 0}));

  std::vector<int> codes;
  for (const auto& c : op1->ConfigAlarmes()) codes.push_back(c->fCodigo);
  // Sorted so that the check does not depend on load order. Events 61 and 62 are both permitted to
  // the operation, so 702 and 703 are absent because of their own priority and device type, not
  // for want of permission.
  std::sort(codes.begin(), codes.end());
  EXPECT_EQ(codes, (std::vector<int>{700, 701}));
  TConfigAlarme* config = nullptr;
  ASSERT_TRUE(op1->EventoExiste(700, config));
  // The two texts have different sources: the configuration's DESCRICAO_USUARIO, and the
  // description of device event 60.
  EXPECT_EQ(config->fDescricao, "Dentro");
  EXPECT_EQ(config->fEvento, "Evento 1");
  EXPECT_TRUE(config->fEnviarOperador);
  ASSERT_EQ(config->fListaEntidades.size(), 1u);  // the deleted entity is left out
  // Category 1, subcategory 1 and value 100 on entity row 800 are read as one specific fence.
  EXPECT_EQ(config->fListaEntidades.front().Kind(), EntityKind::kCercaEspecifica);
  ASSERT_EQ(config->fConfigHorario.Periodos().size(), 1u);
  // The window runs from 22:00 to 06:00, so its end is smaller than its start. 23:00 is later than
  // both, and a plain start-to-end comparison would refuse it. The period is marked for Monday,
  // which 2024-01-01 is.
  EXPECT_TRUE(config->fConfigHorario.DentroHorario(
      platform::TDateTime::FromParts({2024, 1, 1, 23, 0, 0, 0})));
  ASSERT_EQ(config->fEventosRelacao.size(), 1u);
  EXPECT_EQ(config->fEventosRelacao.front().Regra, "D");
  EXPECT_EQ(config->fEventosRelacao.front().CodigoCampo, 4);
  // 701 has priority 0 and is loaded for its report mark alone. None of its rule columns is set,
  // so it counts as having no rules.
  ASSERT_TRUE(op1->EventoExiste(701, config));
  EXPECT_TRUE(config->fSalvarRelatorio);
  EXPECT_TRUE(config->fNaoPossuiRegras);
  // The status initialisation stored the vehicle inside fence 100.
  EXPECT_TRUE(v.GetStatusEntidade(700));

  EXPECT_TRUE(InFence(kInSector, 100));
  EXPECT_FALSE(InFence(kInMacro, 100));
  EXPECT_TRUE(InFence(kInMacro, 101));
  // A fence row naming both a sector and a macro-sector uses only the sector.
  EXPECT_TRUE(InFence(kInSector, 102));
  EXPECT_FALSE(InFence(kInMacro, 102));
  EXPECT_EQ(controle_->GetCodigoEmpresa(10), 1);
  // No vehicle row has code 99; an unknown vehicle answers -1, not 0.
  EXPECT_EQ(controle_->GetCodigoEmpresa(99), -1);
}

// Builds the parameter text from the command rows. The first load finds no command at all, which
// gives code 0 and an empty text.
TEST_F(RuleLoadingDbTest, DriverAlertCommandParameterText) {
  controle_->Inicializar();
  EXPECT_EQ(controle_->CodigoComandoAlerta(), 0);
  EXPECT_EQ(controle_->ParametrosAlerta(), "");
  // Commands 90 and 91 share the identifier and the answer text and differ in device type, 10
  // against 1, so the type has to decide. Parameters 1 and 2 are inserted against their POSICAO
  // order, and 3 and 4 are inactive and deleted, to show sorting and filtering.
  Run(
      {"INSERT INTO DISPOSITIVOS_COMANDOS (CODIGO, IDENTIFICADOR, TIMEOUT_RECONEXAO, "
       "RESPOSTACOMANDO, CODIGOTIPODISPOSITIVO) VALUES (90, '11', '00:01:30', 'EMM', 10)",
       "INSERT INTO DISPOSITIVOS_COMANDOS (CODIGO, IDENTIFICADOR, TIMEOUT_RECONEXAO, "
       "RESPOSTACOMANDO, CODIGOTIPODISPOSITIVO) VALUES (91, '11', '00:09:00', 'EMM', 1)",
       "INSERT INTO DISPOSITIVOS_COMANDOS_PARAM (CODIGO, CODIGODISPOSITIVOCOMANDO, POSICAO, "
       "ESCALA, ARREDONDAMENTO, TAMANHOBYTES, TIPO_CAMPO, VALORFIXO) "
       "VALUES (1, 90, 2, '10', 'S', 4, 'N', NULL)",
       "INSERT INTO DISPOSITIVOS_COMANDOS_PARAM (CODIGO, CODIGODISPOSITIVOCOMANDO, POSICAO, "
       "ESCALA, ARREDONDAMENTO, TAMANHOBYTES, TIPO_CAMPO, VALORFIXO) "
       "VALUES (2, 90, 1, '1', 'N', 2, 'T', 'abc')",
       "INSERT INTO DISPOSITIVOS_COMANDOS_PARAM (CODIGO, CODIGODISPOSITIVOCOMANDO, POSICAO, "
       "VALORFIXO, INATIVO) VALUES (3, 90, 3, 'off', 'T')",
       "INSERT INTO DISPOSITIVOS_COMANDOS_PARAM (CODIGO, CODIGODISPOSITIVOCOMANDO, POSICAO, "
       "VALORFIXO, APAGADO) VALUES (4, 90, 4, 'gone', 'T')",
       "INSERT INTO DISPOSITIVOS_COMANDOS_PARAM (CODIGO, CODIGODISPOSITIVOCOMANDO, POSICAO, "
       "VALORFIXO) VALUES (5, 91, 1, 'other type')"});
  // The model was already loaded without these rows, so it is reset before the second load.
  controle_->Reinicializar();
  controle_->Inicializar();
  EXPECT_EQ(controle_->CodigoComandoAlerta(), 90);
  // Position 1 (parameter 2) comes before position 2 (parameter 1). The total of 2 leaves out the
  // inactive and the deleted parameter. A NULL VALORFIXO leaves nothing after "VALOR=", and the
  // text ends without a closing separator.
  EXPECT_EQ(controle_->ParametrosAlerta(),
            "TimeOut=00:01:30\rTotalParametros=2\r"
            "ESCALA=1\rARREDONDAMENTO=N\rTAMANHOBYTES=2\rTIPO_CAMPO=T\rVALOR=abc\r"
            "ESCALA=10\rARREDONDAMENTO=S\rTAMANHOBYTES=4\rTIPO_CAMPO=N\rVALOR=");
}

// The same call adds, ignores or removes an operation, depending on what the database says about
// its code at that moment.
TEST_F(RuleLoadingDbTest, ConfigurationReloadAddsAndRemovesOperations) {
  controle_->Inicializar();
  // Not in the model and not deleted: added.
  Run({"UPDATE OPERACOES SET APAGADO = 'F' WHERE CODIGO = 4"});
  // Operation 4 was seeded as deleted, so the complete load skipped it and this call is what
  // brings it in.
  controle_->RecarregarConfigAlarmesOperacao(4);
  EXPECT_NE(controle_->FindOperation(4), nullptr);
  // Unknown everywhere: nothing happens.
  controle_->RecarregarConfigAlarmesOperacao(77);
  EXPECT_EQ(controle_->FindOperation(77), nullptr);
  // Marked deleted: removed, and its events no longer validate.
  const auto monday_night = platform::TDateTime::FromParts({2024, 1, 1, 23, 0, 0, 0});
  Run({"UPDATE OPERACOES SET APAGADO = 'T' WHERE CODIGO = 1"});
  controle_->RecarregarConfigAlarmesOperacao(1);
  EXPECT_EQ(controle_->FindOperation(1), nullptr);
  // Configuration 701 has no rules, and such a configuration accepts every event of a known
  // vehicle. The refusal can therefore only come from the missing operation, not from a rule that
  // failed.
  EXPECT_FALSE(controle_->ValidarAlarme(1, 701, 10, -23.005, -46.005, monday_night).valido);
  // Checked after all three outcomes, so the path that finds nothing must also close its
  // transaction.
  EXPECT_FALSE(source_->InTransaction());
}

TEST_F(RuleLoadingDbTest, FenceReloadsOfSharedAndUnusedFences) {
  controle_->Inicializar();
  // Operation 1 no longer lists fence 100, which operation 2 shares: the fence goes and stays away.
  Run({"DELETE FROM OPERACOES_CERCAS WHERE CODIGOOPERACOES = 1 AND CODIGOCERCA = 100"});
  // The list is read again from OPERACOES_CERCAS, so the row has to be deleted and committed
  // before this call.
  controle_->RecarregarCercasOperacao(1);
  EXPECT_EQ(controle_->FindOperation(1)->fCercas, (std::vector<int>{101}));
  EXPECT_FALSE(controle_->CercaCarregada(100));
  EXPECT_FALSE(InFence(kInSector, 100));
  EXPECT_TRUE(InFence(kInMacro, 101));
  // A reload of that fence brings it back.
  controle_->RecarregarCerca(100);
  // The corners of sector 1 have not changed, so the same point is inside again once the fence is
  // read.
  EXPECT_TRUE(InFence(kInSector, 100));
  // A fence no operation uses is still loaded.
  Run({"INSERT INTO CERCASELETRONICAS (CODIGO, DESCRICAO) VALUES (300, 'Nova')",
       "INSERT INTO CERCASELETRONICAS_AREAS (CODIGOCERCA, CODIGOMACROSETOR) VALUES (300, 5)"});
  // Fence 300 takes its area from macro-sector 5, which is why kInMacro is the point to try. No
  // OPERACOES_CERCAS row names it.
  controle_->RecarregarCerca(300);
  EXPECT_TRUE(InFence(kInMacro, 300));
  EXPECT_FALSE(source_->InTransaction());
}

// Moves the corners in the database and checks each fence before and after a reload, with one
// point that drops out and one that comes in.
TEST_F(RuleLoadingDbTest, SectorReloadRebuildsEveryFenceOfEveryOperation) {
  controle_->Inicializar();
  // Sector 1 moves north by a whole degree.
  Run({"UPDATE SETORES_AREAS_COORDENADAS SET LATITUDE = LATITUDE + 1000000"});
  // Still true after the update, because the model answers from memory until something is
  // reloaded.
  EXPECT_TRUE(InFence(kInSector, 100));
  controle_->RecarregarSetor(999);  // whatever sector code it carries
  EXPECT_FALSE(InFence(kInSector, 100));
  // The latitudes were -23.01 to -23.00; one degree more makes them -22.01 to -22.00, with the
  // longitudes unchanged, so -22.005 is now inside.
  EXPECT_TRUE(InFence(Point(-22.005, -46.005), 100));
  Run({"UPDATE MACROSETORES_COORDENADAS SET LONGITUDE = LONGITUDE + 1000000"});
  // The longitudes move from -45.01 and -45.00 to -44.01 and -44.00, so -45.005 falls out and
  // -44.005 comes in.
  controle_->RecarregarMacroSetor(5);
  EXPECT_FALSE(InFence(kInMacro, 101));
  EXPECT_TRUE(InFence(Point(-22.005, -44.005), 101));
  // Fence 102 belongs to no operation: left as it was.
  EXPECT_TRUE(InFence(kInSector, 102));
}

// A vehicle reload forgets what the vehicles remembered about earlier events but leaves the
// configurations in place.
TEST_F(RuleLoadingDbTest, VehicleReloadStartsTheirStateAgain) {
  controle_->Inicializar();
  // Used only before the reload. The vehicles are fetched again afterwards, as pointers into the
  // old list must not be relied on.
  TVeiculoRegra* v = controle_->FindOperation(1)->Veiculos().front().get();
  TConfigAlarme* config = nullptr;
  ASSERT_TRUE(controle_->FindOperation(1)->EventoExiste(700, config));
  // Any time other than 0 will do; it makes the 0 found after the reload mean that the memory was
  // dropped.
  v->SetOcorrenciaEvento(*config, platform::TDateTime(45000));
  // Vehicle 11 uses device 21, which vehicle 10 also has, and its device link has no periodic
  // position. It must be loaded all the same.
  Run({"INSERT INTO VEICULOS (CODIGO, IDENTIFICADOR) VALUES (11, 'V11')",
       "INSERT INTO VEICULOS_DISPOSITIVOS (CODIGO, CODIGOVEICULO, CODIGODISPOSITIVO) VALUES (32, "
       "11, 21)",
       "INSERT INTO GRUPOSCONTROLE_VEICULOS (CODIGO, CODIGOVEICULO, CODIGODISPOSITIVO, "
       "CODIGOOPERACOES, CODIGOALARMES) VALUES (42, 11, 21, 11, 5)"});
  controle_->RecarregarOperacoes();
  const TOperacao& op1 = *controle_->FindOperation(1);
  ASSERT_EQ(op1.Veiculos().size(), 2u);
  EXPECT_TRUE(op1.VeiculoExiste(11, 5));
  ASSERT_TRUE(controle_->FindOperation(1)->EventoExiste(700, config));
  // Vehicle 10 is the telling case, since its occurrence time was set above; vehicle 11 is new and
  // starts at 0.
  for (const auto& vehicle : op1.Veiculos())
    EXPECT_EQ(vehicle->GetOcorrenciaEvento(*config).Value(), 0);
  // The configurations were not reloaded.
  EXPECT_EQ(op1.ConfigAlarmes().size(), 2u);
}

// Two ways lead to the active sector: a micro-area matched against CHAVE_ESTRANGEIRA, and, when
// the vehicle has none, the executions running at the vehicle's time.
TEST_F(RuleLoadingDbTest, ActiveSectorByMicroAreaOrLatestExecution) {
  controle_->Inicializar();
  // Sector 1 runs from 08:00 with no end, sector 2 from 09:00 to 12:00. At 11:00 both are running;
  // at 13:00 only sector 1 is.
  Run(
      {"INSERT INTO SETORES (CODIGO, DESCRICAO, CODIGOMACROSETOR, CHAVE_ESTRANGEIRA) "
       "VALUES (2, 'Setor 2', 5, 'MA-2')",
       "INSERT INTO SETORES (CODIGO, DESCRICAO, CODIGOMACROSETOR, CHAVE_ESTRANGEIRA, APAGADO) "
       "VALUES (3, 'Setor 3', 5, 'MA-3', 'T')",
       "INSERT INTO SETORES_REALIZADOS (CODIGOSETOR, CODIGOVEICULO, DATAHORA_INICIO, DATAHORA_FIM) "
       "VALUES (1, 10, '2024-01-01 08:00:00', NULL)",
       "INSERT INTO SETORES_REALIZADOS (CODIGOSETOR, CODIGOVEICULO, DATAHORA_INICIO, DATAHORA_FIM) "
       "VALUES (2, 10, '2024-01-01 09:00:00', '2024-01-01 12:00:00')"});
  TVeiculoRegra& v = *controle_->FindOperation(1)->Veiculos().front();
  TOperacao& op1 = *controle_->FindOperation(1);
  EXPECT_EQ(op1.PossuiSetorAtivo(v), std::optional<int>(2));  // latest start wins at 11:00
  // Changes the time the executions are compared with, which until here was 11:00 from the loaded
  // position.
  v.AtualizarDataHora(platform::TDateTime::FromParts({2024, 1, 1, 13, 0, 0, 0}));
  EXPECT_EQ(op1.PossuiSetorAtivo(v), std::optional<int>(1));
  // The time is still 13:00, where the executions alone give sector 1, so the answer 2 can only
  // come from the micro-area.
  v.fMicroArea = "MA-2";
  EXPECT_EQ(op1.PossuiSetorAtivo(v), std::optional<int>(2));
  v.fMicroArea = "MA-3";  // a deleted sector
  // No falling back: the executions would still give sector 1, but a micro-area that matches no
  // usable sector ends the search with no answer.
  EXPECT_EQ(op1.PossuiSetorAtivo(v), std::nullopt);
  // A sector is read once and cached.
  EXPECT_TRUE(controle_->SetorContem(kInSector, 1));
  Run({"DELETE FROM SETORES_AREAS_COORDENADAS"});
  // The corners are gone from the database, so a second read could not find the point inside; the
  // answer has to come from the cache.
  EXPECT_TRUE(controle_->SetorContem(kInSector, 1));
  // Only sector 1 was asked for its area. Finding sector 2 as the active one did not load it.
  EXPECT_EQ(controle_->TotalSetores(), 1u);
  EXPECT_FALSE(source_->InTransaction());
}

}  // namespace
}  // namespace quorvel::processes
