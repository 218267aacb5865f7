// The alarm thread's database side on the real schema: raw alarms come through the procedure with
// their dynamic information and a summary count; a pass stores the valid ones with their
// companion rows, drops duplicates, refused alarms and end events without a start, deletes every
// raw row, and reports and mails only alarms whose rows were committed.
#include <gtest/gtest.h>

#include <stdexcept>
#include <tuple>

#include "platform/firebird/query.h"
#include "processes/alarms/alarm_storage.h"
#ifdef QV_PROCESSES_RULES
#include "processes/rules/tests/fake_rule_source.h"
#endif
#include "testing/db/program_fixture.h"
#include "testing/db/test_database.h"
#include "testing/fake_clock.h"

namespace quorvel::processes {
namespace {

// Refuses configuration 9, sends configuration 8 to storage only, and raises on vehicle 666.
class ScriptedRules final : public AlarmValidation {
 public:
  AlarmCheck ValidarAlarme(int, int config, int veiculo, double latitude, double,
                           platform::TDateTime) override {
    latitudes.push_back(latitude);
    if (veiculo == 666) throw std::runtime_error("rule failure");
    if (config == 9) return {};
    return {true, config != 8, 3, config == 7 ? 55 : 0};
  }
  std::vector<double> latitudes;
};

class AlarmStorageDbTest : public testing::ProgramDatabaseTest {
 protected:
  AlarmStorageDbTest() : ProgramDatabaseTest("qv_mistrel_alarm_storage", "mistrel") {}
  void SetUp() override {
    ProgramDatabaseTest::SetUp();
    Db().Execute("DELETE FROM VEICULOS_ALARMES_TEMP");
    Db().Execute("DELETE FROM VEICULOS_ALARMES_TEMP_INF");
    Db().Execute("DELETE FROM VEICULOS_ALARMES");
    Db().Execute("DELETE FROM VEICULOS_ALARMES_INF_DIN");
    Db().Execute("DELETE FROM VEICULOS_ALARMES_EVENTOS");
    Db().Execute("DELETE FROM RASTREAMENTO_HISTORICO_ALARMES");
    AlarmStorageSettings settings;
    settings.clock = &clock_;
    settings.log = &log_;
    settings.database = connection_.get();
    settings.email.send = [this](const TNovoAlarme& alarm) {
      mailed_.push_back(alarm.CodigoAlarmeEvento);
      return true;
    };
    store_ = std::make_unique<FirebirdAlarmStore>(settings);
  }
  void TearDown() override {
    store_.reset();
    ProgramDatabaseTest::TearDown();
  }
  // A raw alarm of vehicle 10, device 20, at 10:00:<second> GMT.
  void Raw(int code, int config, int vehicle, int second, const std::string& extra_columns = "",
           const std::string& extra_values = "") {
    Db().Execute(
        "INSERT INTO VEICULOS_ALARMES_TEMP (CODIGO, CODIGOVEICULO, CODIGODISPOSITIVO, "
        "CODIGOALARMEEVENTO, CODIGO_OPERACAO, CODIGOEMPRESA, LATITUDE, LONGITUDE, "
        "DATAHORA_ALARME, DATAHORA_GMT, STATUS, VELOCIDADE" +
        extra_columns + ") VALUES (" + std::to_string(code) + ", " + std::to_string(vehicle) +
        ", 20, " + std::to_string(config) + ", 4, 1, -23500000, -46600000, " +
        "'2026-12-17 07:00:" + std::to_string(10 + second) + "', '2026-12-17 10:00:" +
        std::to_string(10 + second) + "', 'P', 61" + extra_values + ")");
  }
  int Count(const std::string& sql) {
    auto tr = testing::ReadCommittedTransaction(*connection_);
    tr->Start();
    platform::firebird::Query q(connection_.get(), tr.get(), sql);
    q.ExecQuery();
    const int n = q.Fields(0).AsInteger();
    q.Close();
    tr->Commit();
    return n;
  }
  std::vector<TAvisoNovosAlarmes> FetchPass() {
    std::deque<TAvisoNovosAlarmes> lista;
    total_ = store_->ProcessarAlarmesNovos(lista);
    return {lista.begin(), lista.end()};
  }

  testing::FakeClock clock_;
  std::unique_ptr<FirebirdAlarmStore> store_;
  ScriptedRules rules_;
  std::vector<int> mailed_;
  int total_ = -1;
};

TEST_F(AlarmStorageDbTest, APassStoresReportsAndDropsByTheCaseOfEachRawAlarm) {
  // 1: valid, with dynamic information, a history link and an event link.
  Raw(1, 7, 10, 0, ", MENSAGEM, ORIGEM, CODIGOEVENTOVEICULO", ", '987654321012', 'H', 31");
  Db().Execute("INSERT INTO VEICULOS_ALARMES_TEMP_INF (CODIGO_VEIC_ALARMES_TEMP, INFORMACAO) "
               "VALUES (1, 'porta aberta')");
  Db().Execute("INSERT INTO VEICULOS_ALARMES_TEMP_INF (CODIGO_VEIC_ALARMES_TEMP, INFORMACAO) "
               "VALUES (1, 'ignição')");
  Raw(2, 7, 10, 0);  // the same vehicle, device, time and configuration: a duplicate
  Raw(3, 9, 10, 1);  // refused by the rules
  Raw(4, 8, 10, 2);  // stored, not for the operator
  Raw(5, 7, 10, 3, ", SINCRONIZADOR_EVENTO", ", 2");  // an end event without its start
  Raw(6, 7, 11, 4, ", SINCRONIZADOR_EVENTO", ", 3");  // a start event: stored with 3
  // A stored alarm marked deleted does not make a raw alarm a duplicate.
  Db().Execute(
      "INSERT INTO VEICULOS_ALARMES (CODIGO, CODIGOVEICULO, CODIGODISPOSITIVO, "
      "CODIGOALARMEEVENTO, DATAHORA_GMT, STATUS) VALUES (-1, 11, 20, 7, '2026-12-17 10:00:14', 'D')");

  auto pass = FetchPass();
  ASSERT_EQ(pass.size(), 6u);
  EXPECT_EQ(total_, 6) << "the summary row's count, never an alarm";
  EXPECT_EQ(pass[0].GetInformacoes_Dinamicas().GetCount(), 2);
  // Its configuration's device event names the end event that closes it.
  pass[5].IdentificadorEventoConcatenado = "FIM";
  store_->ValidarAlarmes(pass, rules_);

  EXPECT_DOUBLE_EQ(rules_.latitudes.at(0), -23.5);
  ASSERT_EQ(pass.size(), 2u) << "reported: the valid operator alarm and the start event";
  EXPECT_EQ(pass[0].CodigoReferencia, 55);
  EXPECT_EQ(mailed_, (std::vector<int>{7, 8, 7})) << "every stored alarm is mailed";
  EXPECT_EQ(Count("SELECT COUNT(*) FROM VEICULOS_ALARMES WHERE CODIGO > 0"), 3);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM VEICULOS_ALARMES_TEMP"), 0) << "every raw row deleted";
  const std::string first = std::to_string(pass[0].CodigoAlarmeVeiculo);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM VEICULOS_ALARMES WHERE CODIGO = " + first +
                  " AND CODIGOAVL = 20 AND STATUS = 'P' AND VELOCIDADE = 61 AND REGRA_ORIGEM = 3"
                  " AND CODIGOREFERENCIA = 55 AND UF = '' AND CIDADE IS NULL"),
            1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM VEICULOS_ALARMES_INF_DIN WHERE CODIGO_VEICULOS_ALARMES = " +
                  first),
            2);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM VEICULOS_ALARMES_INF_DIN I1 JOIN VEICULOS_ALARMES_INF_DIN "
                  "I2 ON I1.CODIGO < I2.CODIGO WHERE I1.INFORMACAO = 'porta aberta' AND "
                  "I2.INFORMACAO = 'ignição'"),
            1)
      << "in the order they were read";
  EXPECT_EQ(Count("SELECT COUNT(*) FROM RASTREAMENTO_HISTORICO_ALARMES WHERE CODIGOHISTORICO = "
                  "987654321012 AND CODIGOALARME = " + first),
            1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM VEICULOS_ALARMES_EVENTOS WHERE CODIGO_VEICULOS_EVENTOS = 31"
                  " AND CODIGO_VEICULOS_ALARMES = " + first),
            1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM VEICULOS_ALARMES WHERE CODIGOVEICULO = 11 AND "
                  "SINCRONIZADOR_EVENTO = 3 AND EVENTO_SINCRONIZADO = 'T' AND CODIGO > 0"),
            1);
}

// The procedure hands each raw row out once: the rows of a rolled-back pass come back only by
// reading the raw table again, every row still there, with its information, oldest first.
TEST_F(AlarmStorageDbTest, ARolledBackPassReportsAndMailsNothingAndItsRawRowsAreReadAgain) {
  Raw(1, 7, 10, 2);
  Raw(2, 7, 10, 1);
  Raw(3, 7, 666, 3);  // the rules fail on the third
  Db().Execute("INSERT INTO VEICULOS_ALARMES_TEMP_INF (CODIGO_VEIC_ALARMES_TEMP, INFORMACAO) "
               "VALUES (1, 'porta aberta')");
  auto pass = FetchPass();
  ASSERT_EQ(pass.size(), 3u);
  EXPECT_THROW(store_->ValidarAlarmes(pass, rules_), std::runtime_error);
  EXPECT_TRUE(pass.empty()) << "alarms whose rows were undone are not reported";
  EXPECT_TRUE(mailed_.empty());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM VEICULOS_ALARMES"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM VEICULOS_ALARMES_TEMP"), 3);
  EXPECT_TRUE(FetchPass().empty()) << "handed out once";
  EXPECT_EQ(total_, 0);

  std::deque<TAvisoNovosAlarmes> lista(1);  // whatever the list held is replaced
  store_->RecriarListaAlarmeTemp(lista);
  ASSERT_EQ(lista.size(), 3u);
  EXPECT_EQ(lista[0].CodigoAlarmeVeiculo, 2);
  EXPECT_EQ(lista[1].CodigoAlarmeVeiculo, 1);
  EXPECT_EQ(lista[1].GetInformacoes_Dinamicas().GetCount(), 1);
  EXPECT_EQ(lista[1].CodigoOperacao, 4);
  EXPECT_EQ(lista[1].Latitude, -23500000);
  // A raw alarm that arrives afterwards is handed out by the procedure, once.
  Raw(4, 7, 11, 0);
  ASSERT_EQ(FetchPass().size(), 1u);
  EXPECT_TRUE(FetchPass().empty());
}

// The last history point of a device is the one of the vehicle that carries it now.
TEST_F(AlarmStorageDbTest, TheLastHistoryPointIsTheCurrentVehiclesOne) {
  Db().Execute(
      "UPDATE OR INSERT INTO TIPOS_DISPOSITIVOS (CODIGO, IDENTIFICADOR) VALUES (901, '901')");
  Db().Execute("UPDATE OR INSERT INTO DISPOSITIVOS (CODIGO, NUMERO_SERIE, CODIGOTIPODISPOSITIVO) "
               "VALUES (20, 'S20', 901)");
  Db().Execute("INSERT INTO VEICULOS_DISPOSITIVOS (CODIGO, CODIGOVEICULO, CODIGODISPOSITIVO, "
               "REMOVIDO) VALUES (1, 10, 20, 'T')");
  Db().Execute("INSERT INTO VEICULOS_DISPOSITIVOS (CODIGO, CODIGOVEICULO, CODIGODISPOSITIVO, "
               "REMOVIDO) VALUES (2, 11, 20, 'F')");
  Db().Execute("INSERT INTO DISPOSITIVOS_INFO_HISTORICOS (CODIGODISPOSITIVO, "
               "DATAHORA_ULTIMO_HISTORICO) VALUES (20, '2026-12-17 12:00:00')");
  for (const auto& [code, vehicle, local] :
       {std::tuple{1, 10, "09:00:00"}, std::tuple{2, 11, "10:00:00"}})
    Db().Execute("INSERT INTO RASTREAMENTO_HISTORICO (CODIGO, CODIGOVEICULO, CODIGODISPOSITIVO, "
                 "DATAHORA, DATAHORA_GMT) VALUES (" + std::to_string(code) + ", " +
                 std::to_string(vehicle) + ", 20, '2026-12-17 " + local +
                 "', '2026-12-17 12:00:00')");
  platform::TDateTime local, gmt;
  ASSERT_TRUE(store_->UltimoHistorico(20, local, gmt));
  EXPECT_EQ(local, platform::TDateTime::FromParts({2026, 12, 17, 10, 0, 0, 0}));
  EXPECT_EQ(gmt, platform::TDateTime::FromParts({2026, 12, 17, 12, 0, 0, 0}));
  EXPECT_FALSE(store_->UltimoHistorico(21, local, gmt));
}

#ifdef QV_PROCESSES_RULES
// The rule controller behind the store, failing on vehicle 666 when asked to.
class ControllerRules final : public AlarmValidation {
 public:
  explicit ControllerRules(TControleRegrasAlarmes& controle) : controle_(controle) {}
  AlarmCheck ValidarAlarme(int operacao, int config, int veiculo, double latitude,
                           double longitude, platform::TDateTime data_hora) override {
    if (veiculo == 666 && fail) throw std::runtime_error("rule failure");
    const AlarmVerdict v =
        controle_.ValidarAlarme(operacao, config, veiculo, latitude, longitude, data_hora);
    return {v.valido, v.enviar_operador, v.regra_origem, v.codigo_referencia};
  }
  void BeginPass() override { controle_.BeginPass(); }
  void EndPass() override { controle_.EndPass(); }
  void RollbackPass() override { controle_.RollbackPass(); }
  bool fail = true;

 private:
  TControleRegrasAlarmes& controle_;
};

// A raw alarm of a configuration with rules validated in a pass that was rolled back meets the
// rules again as they stood before that pass: it is stored and reported once, not refused as a
// repeated occurrence, and its driver alert and limit timer happen once.
TEST_F(AlarmStorageDbTest, AnAlarmOfARolledBackPassPassesItsRulesWhenItComesAgain) {
  test::RulesHarness h;
  h.source.operations[4] = {4, "Operacao 4", 1, false};
  VehicleRow v;
  v.Identificador = "V10";
  v.CodigoVeiculo = 10;
  v.CodigoDispositivo = 20;
  v.CodigoAlarmes = 5;
  h.source.vehicles[4] = {v};
  ConfigRow c;
  c.Codigo = 7;
  c.CodigoAlarme = 5;
  c.Prioridade = 1;
  c.DentroHorario = true;  // every day, all day
  const bool every_day[7] = {true, true, true, true, true, true, true};
  c.Periodos = {TPeriodo(0, 0.99999, every_day)};
  c.NotificarAoValidar = true;
  c.TextoAoValidar = "Feche a porta";
  ConfigRow limit = c;
  limit.Codigo = 8;
  limit.DentroHorario = false;
  limit.LimiteFixo = true;
  limit.LimiteValor = 1.0 / 24;
  limit.NotificarAoValidar = false;
  h.source.configs[4] = {c, limit};
  h.controle.Inicializar();
  ControllerRules rules(h.controle);

  Raw(1, 7, 10, 0);
  Raw(2, 8, 10, 0);
  Raw(3, 7, 666, 1);
  auto pass = FetchPass();
  ASSERT_EQ(pass.size(), 3u);
  EXPECT_THROW(store_->ValidarAlarmes(pass, rules), std::runtime_error);
  EXPECT_TRUE(h.actions.alerts.empty());
  EXPECT_TRUE(h.actions.timers.empty());
  rules.fail = false;
  std::deque<TAvisoNovosAlarmes> lista;
  store_->RecriarListaAlarmeTemp(lista);
  pass.assign(lista.begin(), lista.end());
  store_->ValidarAlarmes(pass, rules);
  ASSERT_EQ(pass.size(), 1u);
  EXPECT_EQ(pass[0].CodigoVeiculo, 10);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM VEICULOS_ALARMES WHERE CODIGOVEICULO = 10"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM VEICULOS_ALARMES_TEMP"), 0);
  EXPECT_EQ(mailed_.size(), 1u);
  EXPECT_EQ(h.actions.alerts, std::vector<std::string>{"Feche a porta"});
  EXPECT_EQ(h.actions.timers, std::vector<int>{8});
}
#endif

// A pass longer than one group of deletes, raw codes with gaps, and a raw alarm that arrived in
// one of the gaps after the fetch: each stored alarm gets its own information rows (none, one or
// two), every raw row of the pass goes, the newcomer and its information stay for the next fetch.
TEST_F(AlarmStorageDbTest, ALongPassKeepsEachAlarmsInformationAndDeletesOnlyItsOwnRawRows) {
  constexpr int kAlarms = 205;
  for (int k = 1; k <= kAlarms; ++k) {
    Raw(2 * k, 7, k, 0);
    for (int info = 0; info < k % 3; ++info)
      Db().Execute("INSERT INTO VEICULOS_ALARMES_TEMP_INF (CODIGO_VEIC_ALARMES_TEMP, INFORMACAO) "
                   "VALUES (" + std::to_string(2 * k) + ", 'info " + std::to_string(k) + "')");
  }
  auto pass = FetchPass();
  ASSERT_EQ(pass.size(), static_cast<std::size_t>(kAlarms));
  Raw(101, 7, 9999, 0);
  Db().Execute("INSERT INTO VEICULOS_ALARMES_TEMP_INF (CODIGO_VEIC_ALARMES_TEMP, INFORMACAO) "
               "VALUES (101, 'later')");
  store_->ValidarAlarmes(pass, rules_);

  EXPECT_EQ(pass.size(), static_cast<std::size_t>(kAlarms));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM VEICULOS_ALARMES"), kAlarms);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM VEICULOS_ALARMES VA WHERE (SELECT COUNT(*) FROM "
                  "VEICULOS_ALARMES_INF_DIN I WHERE I.CODIGO_VEICULOS_ALARMES = VA.CODIGO AND "
                  "I.INFORMACAO = 'info ' || VA.CODIGOVEICULO) <> MOD(VA.CODIGOVEICULO, 3)"),
            0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM VEICULOS_ALARMES_INF_DIN WHERE INFORMACAO = 'later'"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM VEICULOS_ALARMES_INF_DIN I1 JOIN VEICULOS_ALARMES_INF_DIN "
                  "I2 ON I1.CODIGO < I2.CODIGO WHERE I1.CODIGO_VEICULOS_ALARMES > "
                  "I2.CODIGO_VEICULOS_ALARMES"),
            0)
      << "information rows in the order of their alarms";
  EXPECT_EQ(Count("SELECT COUNT(*) FROM VEICULOS_ALARMES_TEMP"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM VEICULOS_ALARMES_TEMP WHERE CODIGO = 101"), 1);
  for (const auto& a : pass)
    EXPECT_EQ(Count("SELECT COUNT(*) FROM VEICULOS_ALARMES WHERE CODIGO = " +
                    std::to_string(a.CodigoAlarmeVeiculo)),
              1)
        << "the reported code is the stored one";
}

// Duplicates are found all along a pass longer than the groups they are looked for in: alarms
// stored before the pass (one marked deleted, which does not count) and an alarm the pass itself
// stored earlier.
TEST_F(AlarmStorageDbTest, DuplicatesAreFoundAllAlongALongPass) {
  constexpr int kAlarms = 130;
  for (int k = 1; k <= kAlarms; ++k) Raw(k, 7, k, 0);
  Raw(kAlarms + 1, 7, 5, 0);   // the same as alarm 5
  Raw(kAlarms + 2, 7, 12, 1);  // vehicle 12 a second later: not the same
  for (const auto& [code, vehicle, status] :
       {std::tuple{-1, 60, "P"}, std::tuple{-2, 110, "P"}, std::tuple{-3, 75, "D"}})
    Db().Execute(
        "INSERT INTO VEICULOS_ALARMES (CODIGO, CODIGOVEICULO, CODIGODISPOSITIVO, "
        "CODIGOALARMEEVENTO, DATAHORA_GMT, STATUS) VALUES (" +
        std::to_string(code) + ", " + std::to_string(vehicle) +
        ", 20, 7, '2026-12-17 10:00:10', '" + status + "')");
  auto pass = FetchPass();
  ASSERT_EQ(pass.size(), static_cast<std::size_t>(kAlarms + 2));
  store_->ValidarAlarmes(pass, rules_);

  EXPECT_EQ(pass.size(), static_cast<std::size_t>(kAlarms + 2 - 3));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM VEICULOS_ALARMES WHERE CODIGO > 0"), kAlarms - 1);
  for (const auto& [vehicle, stored] :
       {std::pair{5, 1}, std::pair{12, 2}, std::pair{60, 0}, std::pair{110, 0}, std::pair{75, 1}})
    EXPECT_EQ(Count("SELECT COUNT(*) FROM VEICULOS_ALARMES WHERE CODIGO > 0 AND CODIGOVEICULO = " +
                    std::to_string(vehicle)),
              stored)
        << "vehicle " << vehicle;
  EXPECT_EQ(Count("SELECT COUNT(*) FROM VEICULOS_ALARMES_TEMP"), 0) << "every raw row deleted";
}

// A raw alarm whose raw row vanished after the fetch is neither stored nor reported.
TEST_F(AlarmStorageDbTest, AnAlarmWhoseRawRowVanishedIsNotReported) {
  Raw(1, 7, 10, 0);
  auto pass = FetchPass();
  Db().Execute("DELETE FROM VEICULOS_ALARMES_TEMP");
  store_->ValidarAlarmes(pass, rules_);
  EXPECT_TRUE(pass.empty());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM VEICULOS_ALARMES"), 0);
}

// Rule-generated alarms: the status from the configuration's flags, the synchroniser negated, the
// related position, and only the operator's alarms join the report.
TEST_F(AlarmStorageDbTest, GeneratedAlarmsAreStoredByTheirConfigurationsFlags) {
  struct Case {
    bool operador, relatorio, automatico;
    const char* status;  // none: nothing stored
  };
  const Case cases[] = {{true, false, false, "P"},
                        {true, true, true, "F"},
                        {false, true, false, "R"},
                        {false, false, false, nullptr}};
  int vehicle = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(vehicle);
    std::vector<TAvisoNovosAlarmes> lista;
    TAvisoNovosAlarmes a;
    a.CodigoVeiculo = ++vehicle;
    a.CodigoAlarmeEvento = 7;
    a.SincronizadorEvento = 3;
    a.TratamentoAutomatico = c.automatico;
    a.GetInformacoes_Dinamicas().Add("gerado");
    RelatedPosition position{-23.5, -46.25, platform::TDateTime(46000.5), "OS-1"};
    ASSERT_TRUE(store_->GerarAlarmeValido({7, c.operador, c.relatorio, true, 4}, 5, lista, a,
                                          position));
    EXPECT_EQ(lista.size(), c.operador ? 1u : 0u);
    const std::string where = " FROM VEICULOS_ALARMES WHERE CODIGOVEICULO = " +
                              std::to_string(vehicle);
    EXPECT_EQ(Count("SELECT COUNT(*)" + where + " AND SINCRONIZADOR_EVENTO = -3 AND "
                    "EVENTO_SINCRONIZADO = 'T' AND REGRA_ORIGEM = 5 AND DATAHORA_GMT IS NULL AND "
                    "EVENTORELACAO_LATITUDE = -23500000 AND EVENTORELACAO_OS = 'OS-1' AND "
                    "STATUS = '" + std::string(c.status ? c.status : "") + "'"),
              c.status ? 1 : 0);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM VEICULOS_STATUS WHERE CODIGOSTATUS = 4 AND "
                    "CODIGOVEICULO = " + std::to_string(vehicle)),
              1);
  }
}

TEST_F(AlarmStorageDbTest, ReprocessingRowsAndThePeriodicPositionsOfTheirPeriods) {
  Db().Execute("DELETE FROM REPROCESSAR_ALARMES");
  Db().Execute("INSERT INTO REPROCESSAR_ALARMES (CODIGOVEICULO, DATAHORA_INI, DATAHORA_FIM) VALUES "
               "(7, '2026-12-17 10:00:00', '2026-12-17 11:00:00')");
  Db().Execute("INSERT INTO REPROCESSAR_ALARMES (CODIGOVEICULO, DATAHORA_INI, DATAHORA_FIM) VALUES "
               "(8, '2026-12-17 09:00:00', '2026-12-17 09:30:00')");
  for (const char* time : {"10:30:00", "10:10:00", "11:30:00"})
    Db().Execute(std::string("INSERT INTO RASTREAMENTO_PERIODICO (CODIGOVEICULO, "
                             "CODIGODISPOSITIVO, DATAHORA, DATAHORA_GMT, LATITUDE, LONGITUDE, "
                             "VELOCIDADE) VALUES (7, 20, '2026-12-17 07:00:00', '2026-12-17 ") +
                 time + "', -23000000, -46000000, 33)");
  const auto rows = store_->LerReprocessamento();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].CodigoVeiculo, 8) << "oldest period start first";
  const auto points = store_->Periodicos(rows[1]);
  ASSERT_EQ(points.size(), 2u);
  EXPECT_LT(points[0].DataHoraGMT.Value(), points[1].DataHoraGMT.Value());
  EXPECT_EQ(points[0].CodigoAVL, 20);
  EXPECT_EQ(points[0].Velocidade, 33);
  EXPECT_TRUE(store_->Periodicos(rows[0]).empty());
}

// Expired limit timers' alarms: rule origin 5, the synchroniser negated, no GMT time, the status
// the timer gave; one insert that fails undoes them all and leaves the pass as it was.
TEST_F(AlarmStorageDbTest, TimerAlarmsAreStoredTogetherOrNotAtAll) {
  std::vector<TAlarmeTimer> records(2);
  auto& first = records[0].Alarme.Get();
  first.CodigoVeiculo = 201;
  first.CodigoAlarmeEvento = 40;
  first.SincronizadorEvento = 3;
  first.Status = "S";
  first.Observacao = "sem fim";
  first.DataHora = platform::TDateTime(46000.5);
  auto& second = records[1].Alarme.Get();
  second.CodigoVeiculo = 202;
  second.CodigoAlarmeEvento = 40;
  second.Status = "P";
  std::vector<TAvisoNovosAlarmes> pass(1);
  store_->StoreTimerAlarms(records, pass);
  ASSERT_EQ(pass.size(), 3u);
  EXPECT_GT(pass[1].CodigoAlarmeVeiculo, 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM VEICULOS_ALARMES WHERE CODIGO = " +
                  std::to_string(pass[1].CodigoAlarmeVeiculo) +
                  " AND CODIGOVEICULO = 201 AND REGRA_ORIGEM = 5 AND SINCRONIZADOR_EVENTO = -3 AND "
                  "EVENTO_SINCRONIZADO = 'T' AND DATAHORA_GMT IS NULL AND STATUS = 'S' AND "
                  "OBSERVACAO = 'sem fim'"),
            1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM VEICULOS_ALARMES WHERE CODIGOVEICULO = 202 AND "
                  "STATUS = 'P' AND EVENTO_SINCRONIZADO = 'F' AND REGRA_ORIGEM = 5"),
            1);

  records[0].Alarme.Get().CodigoVeiculo = 203;
  records[1].Alarme.Get().IdentificadorEvento = std::string(11, 'E');  // longer than its column
  std::vector<TAvisoNovosAlarmes> failed;
  EXPECT_ANY_THROW(store_->StoreTimerAlarms(records, failed));
  EXPECT_TRUE(failed.empty());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM VEICULOS_ALARMES WHERE CODIGOVEICULO = 203"), 0);
}

}  // namespace
}  // namespace quorvel::processes
