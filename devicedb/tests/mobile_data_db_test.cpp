// Mobile terminals' packets: the order they are accepted in, what a stored packet leaves in the
// repository, notices only for what was committed, and one packet of a terminal at a time.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <thread>
#include <vector>

#include "common/db/funcoes_comuns_db.h"
#include "devicedb/requests/server_requests.h"
#include "devicedb/workers/tests/worker_test_support.h"
#include "testing/broker/recording_broker.h"
#include "testing/db/program_fixture.h"

namespace quorvel::devicedb {
namespace {

namespace fb = platform::firebird;

// Vehicles, devices and the tree version "V1" are seeded once; stored packets and counters are
// cleared before each test. Every packet goes through its own connection and session, while the
// notifier and the terminal locks are shared, as the concurrency test needs.
class MobileDataDbTest : public testing::ProgramDatabaseTest {
 protected:
  MobileDataDbTest() : ProgramDatabaseTest("qv_mobile") {}

  static void SetUpTestSuite() {
    ProgramDatabaseTest::SetUpTestSuite();
    if (!HasDatabase()) return;
    // AVL1 is the "00" unit in vehicle 500, and MOB1 and MOB2 are the terminals. In tree "V1" the
    // position links a packet to its configuration: function "5" is row 100, fields C1 to C5 are
    // rows 201 to 205, and "C1.1" lists "sim" as a valid value of C1.
    ExecuteAll(
        "INSERT INTO EMPRESAS (CODIGO, DESCRICAO) VALUES (1, 'E');"
        "INSERT INTO OPERACOES (CODIGO, DESCRICAO, CODIGOEMPRESA) VALUES (1, 'Op', 1);"
        "INSERT INTO TECNOLOGIAS (CODIGO, IDENTIFICADOR) VALUES (1, '10');"
        "INSERT INTO TIPOS_DISPOSITIVOS (CODIGO, IDENTIFICADOR, CODIGOTECNOLOGIA) VALUES (1, '00', 1);"
        "INSERT INTO TIPOS_DISPOSITIVOS (CODIGO, IDENTIFICADOR, CODIGOTECNOLOGIA) VALUES (2, '10', 1);"
        "INSERT INTO DISPOSITIVOS (CODIGO, NUMERO_SERIE, CODIGOTIPODISPOSITIVO) VALUES (10, 'AVL1', 1);"
        "INSERT INTO DISPOSITIVOS (CODIGO, NUMERO_SERIE, CODIGOTIPODISPOSITIVO) VALUES (11, 'MOB1', 2);"
        "INSERT INTO DISPOSITIVOS (CODIGO, NUMERO_SERIE, CODIGOTIPODISPOSITIVO) VALUES (12, 'MOB2', 2);"
        "INSERT INTO DISPOSITIVOS (CODIGO, NUMERO_SERIE, CODIGOTIPODISPOSITIVO) VALUES (20, 'AVL9', 2);"
        "INSERT INTO VEICULOS_DISPOSITIVOS (CODIGO, CODIGOVEICULO, CODIGODISPOSITIVO) VALUES (1, 500, 10);"
        "INSERT INTO VEICULOS_DISPOSITIVOS (CODIGO, CODIGOVEICULO, CODIGODISPOSITIVO) VALUES (2, 900, 20);"
        "INSERT INTO IMAGENS_TR (CODIGO, VERSAO, CODIGO_OPERACAO) VALUES (1, 'V1', 1);"
        "INSERT INTO TABELAS_CAD (CODIGO, DESCRICAO) VALUES (1, 'ENTREGAS');"
        "INSERT INTO TABELAS_CAD_CAMPOS (CODIGO, DESCRICAO, TIPO_DADO) VALUES (1, 'TEXTO', 'VARCHAR');"
        "INSERT INTO TABELAS_CAD_CAMPOS (CODIGO, DESCRICAO, TIPO_DADO) VALUES (2, 'QTD', 'INTEGER');"
        "INSERT INTO TABELAS_CAD_CAMPOS (CODIGO, DESCRICAO, TIPO_DADO) VALUES (3, 'PESO', 'DECIMAL');"
        "INSERT INTO TABELAS_CAD_CAMPOS (CODIGO, DESCRICAO, TIPO_DADO) VALUES (4, 'FOTO', 'BLOB');"
        "INSERT INTO IMAGENS_TR_CONF (CODIGO, CODIGO_IMAGENS_TR, TIPO, POSICAO, TIPO_FUNCAO) "
        "VALUES (100, 1, 'FN', '5', 7);"
        "INSERT INTO IMAGENS_TR_CONF (CODIGO, CODIGO_IMAGENS_TR, TIPO, POSICAO, TABELA, CAMPO_TABELA, CAMPO_OS) "
        "VALUES (201, 1, 'CP', 'C1', 1, 1, 'T');"
        "INSERT INTO IMAGENS_TR_CONF (CODIGO, CODIGO_IMAGENS_TR, TIPO, POSICAO, TABELA, CAMPO_TABELA, CAMPO_OS) "
        "VALUES (202, 1, 'CP', 'C2', 1, 2, 'F');"
        "INSERT INTO IMAGENS_TR_CONF (CODIGO, CODIGO_IMAGENS_TR, TIPO, POSICAO, TABELA, CAMPO_TABELA, CAMPO_OS) "
        "VALUES (203, 1, 'CP', 'C3', 1, 3, 'F');"
        "INSERT INTO IMAGENS_TR_CONF (CODIGO, CODIGO_IMAGENS_TR, TIPO, POSICAO, TABELA, CAMPO_TABELA, CAMPO_OS) "
        "VALUES (204, 1, 'CP', 'C4', 1, 1, 'T');"
        "INSERT INTO IMAGENS_TR_CONF (CODIGO, CODIGO_IMAGENS_TR, TIPO, POSICAO, TABELA, CAMPO_TABELA) "
        "VALUES (205, 1, 'CP', 'C5', 1, 4);"
        "INSERT INTO IMAGENS_TR_CONF (CODIGO, CODIGO_IMAGENS_TR, TIPO, POSICAO, VALOR) "
        "VALUES (301, 1, 'VV', 'C1.1', 'sim');");
  }

  void SetUp() override {
    ProgramDatabaseTest::SetUp();
    // A fatal failure in the base set-up returns from that function alone, so it has to be checked
    // before the database is used.
    if (HasFatalFailure()) return;
    ClearStored();
  }

  // Statements separated by ';', each committed.
  static void ExecuteAll(const std::string& script) {
    std::size_t start = 0;
    while (start < script.size()) {
      const auto end = script.find(';', start);
      // The last statement may lack its semicolon: the search then gives npos, the rest of the
      // text is taken and the loop ends below. The split ignores quotes, so a literal in a script
      // must not contain a semicolon.
      const std::string statement = script.substr(start, end == std::string::npos ? end : end - start);
      if (statement.find_first_not_of(" ") != std::string::npos) Db().Execute(statement);
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }

  // No packet stored, no counters, and only notices sent from now on count.
  void ClearStored() {
    // The buffer and field rows carry codes of TABELAS_REPOSITORIO, so they are deleted before it.
    ExecuteAll(
        "DELETE FROM TABELAS_BUFFER_VORNE;"
        "DELETE FROM TABELAS_REPOSITORIO_CAMPOS;"
        "DELETE FROM TABELAS_REPOSITORIO;"
        "DELETE FROM DISPOSITIVOS_INFO_MACROS;");
    // The broker keeps its messages for the whole test; remembering the present count makes
    // Notices() skip the earlier ones.
    seen_ = broker_.Messages().size();
  }

  // A lane's connection to the suite's database.
  static ServerConnection Connection() {
    ServerConnection c;
    c.database = std::make_unique<fb::Database>(Db().Settings());
    // The transaction receives a plain pointer to the database. It stays valid when the
    // ServerConnection is moved out, since the unique_ptr keeps the object at the same address.
    c.transaction = common::CriarConexao("ServidorMobile", c.database.get());
    return c;
  }

  static void SetLast(int last) {
    // Clears the counters of all terminals, not just MOB1, so a counter for MOB2 has to be added
    // after this call. With -1 no row is written afterwards.
    Db().Execute("DELETE FROM DISPOSITIVOS_INFO_MACROS;");
    if (last >= 0)
      Db().Execute(fmt::format(
          "INSERT INTO DISPOSITIVOS_INFO_MACROS (CODIGODISPOSITIVO, ULTIMO_PACOTE_TR) VALUES (11, {})",
          last));
  }

  // A packet that is accepted as it stands when the counter is at id - 1: known unit, known
  // terminal and a function present in tree "V1". Tests change just the part they are about.
  static TMobile Packet(int id, const std::string& function = "5") {
    TMobile p;
    p.NumeroSerieAVL = "AVL1";
    p.NumeroSerieMobile = "MOB1";
    p.IDPacote = id;
    p.VersaoArvore = "V1";
    p.IDFuncao = function;
    p.CabecalhoPacote = 3;
    p.DataHora = platform::TDateTime::FromParts({2026, 12, 17, 8, 30, 0, 0});
    p.Latitude = -23500000;
    p.Longitude = -46600000;
    p.Hodometro = 123456;
    p.TempoSLA = 2;
    p.Matricula = "M77";
    p.Codigo_Setor = "S1";
    return p;
  }
  static void AddField(TMobile& p, const std::string& id, const std::string& value) {
    auto& f = p.ListaCampos.Get().Add();
    f.IdCampo = id;
    f.ValorCampo = value;
  }

  // The packet is passed by reference because the session writes the repository code and the
  // terminal's device code back into it. Each call has its own connection, so several threads may
  // call this at once.
  void Store(TMobile& packet, bool download = false) {
    ServerConnection c = Connection();
    ServerRequestSession session(c, {&log_, &collector_, &terminals_});
    session.InformarDadosMobile(packet, "", "10", download, "");
  }

  static int Scalar(const std::string& sql) {
    // A separate connection sees committed data alone, so leftovers of a packet that was rolled
    // back would count as a failure. -1 stands for no row, as distinct from a count of 0.
    fb::Database db(Db().Settings());
    fb::Transaction t;
    t.AddDatabase(db);
    t.Start();
    fb::DataSet q(&db, &t, sql);
    q.Open();
    const int value = q.Eof() ? -1 : q.Fields(0).AsInteger();
    q.Close();
    t.Commit();
    return value;
  }
  static int Stored() { return Scalar("SELECT COUNT(*) FROM TABELAS_REPOSITORIO"); }
  static int Counter() {
    return Scalar("SELECT ULTIMO_PACOTE_TR FROM DISPOSITIVOS_INFO_MACROS WHERE CODIGODISPOSITIVO = 11");
  }
  // The notices of each "NotificarEventosColetor" sent so far.
  std::vector<nlohmann::json> Notices() {
    // Each element is the list of one message, so the size of the result counts messages and not
    // the entries inside them.
    std::vector<nlohmann::json> all;
    const auto messages = broker_.Messages();
    for (std::size_t i = seen_; i < messages.size(); ++i)
      if (messages[i].function == "NotificarEventosColetor")
        all.push_back(nlohmann::json::parse(messages[i].body)["Mensagem"]);
    return all;
  }

  testing::RecordingBroker broker_;
  // Built from the broker above, so it has to be declared after it.
  CollectorNotifier collector_{broker_, log_, connection_mutex_};
  TerminalLocks terminals_;
  std::size_t seen_ = 0;
};

// Outside a download a packet is accepted when it is the counter plus one, or when it is 0 or 999;
// once the counter stands at 999 nothing more is accepted. A download lifts that stop. A terminal
// without a counter row behaves as if it stood at 0: packet 1 is taken and 2 is not.
TEST_F(MobileDataDbTest, PacketsAreStoredOnlyInSequence) {
  struct Case {
    int last;  // -1: the terminal has no counter row
    bool download;
    int packet;
    bool stored;
  };
  const Case cases[] = {
      {41, false, 42, true},    {41, false, 43, false},  {41, false, 41, false},
      {41, false, 0, true},     {41, false, 999, true},  {0, false, 1, true},
      {999, false, 1000, false}, {999, false, 0, false},  {999, false, 999, false},
      {999, true, 1000, true},  {999, true, 0, true},    {999, true, 999, true},
      {-1, false, 1, true},     {-1, false, 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("last {} download {} packet {}", c.last, c.download, c.packet));
    // Must come before SetLast(), because it deletes the counter row as well.
    ClearStored();
    SetLast(c.last);
    TMobile packet = Packet(c.packet);
    Store(packet, c.download);
    EXPECT_EQ(Stored(), c.stored ? 1 : 0);
    EXPECT_EQ(Notices().size(), c.stored ? 1u : 0u);
    // The counter takes the packet's number even when that is lower: packet 0 after 41 leaves 0,
    // and packet 999 leaves 999.
    if (c.last >= 0) EXPECT_EQ(Counter(), c.stored ? c.packet : c.last);
    else EXPECT_EQ(Counter(), -1);  // nothing to advance: packet 1 stays acceptable
  }
  // A unit the database does not know as a "00" device of that technology: dropped the same way.
  SetLast(41);
  TMobile unknown = Packet(42);
  // AVL9 exists and has a vehicle, but its type is "10" and not "00", so the lookup of the unit
  // fails. The last case of the loop stored nothing, which is why the count can be expected to be
  // 0 without clearing.
  unknown.NumeroSerieAVL = "AVL9";
  Store(unknown);
  EXPECT_EQ(Stored(), 0);
  EXPECT_EQ(Counter(), 41);
}

TEST_F(MobileDataDbTest, AStoredPacketKeepsItsFieldsByTypeAndNotifiesFunctionThenFields) {
  SetLast(41);
  // The next code drawn is 71, which lets the queries below name the row.
  Db().Execute("SET GENERATOR GEN_TABELAS_REPOSITORIO TO 70");
  TMobile packet = Packet(42);
  AddField(packet, "C1", "sim");
  AddField(packet, "C2", " 12 ");
  AddField(packet, "C3", "2,5");
  AddField(packet, "C4", " 12 ");  // text keeps its blanks; the second field marked CAMPO_OS
  AddField(packet, "C5", "xx");    // a type that has no column: all three stay null
  AddField(packet, "C9", "nao configurado");
  // Seven fields are sent and five rows are expected: C9 is not in the tree, and this empty value
  // adds no row.
  AddField(packet, "C2", "");
  Store(packet);

  EXPECT_EQ(packet.Codigo_Repositorio, 71);
  EXPECT_EQ(packet.CodigoDispositivo_Mobile, 11);
  // The condition carries most of the check: if one of the columns differs, no row matches and the
  // result is -1 instead of 100.
  EXPECT_EQ(Scalar("SELECT CODIGO_IMAGENS_TR_CONF FROM TABELAS_REPOSITORIO WHERE CODIGO = 71 "
                   "AND CODIGOVEICULO = 500 AND CODIGODISPOSITIVO = 10 AND CODIGODISPOSITIVO_MOBILE = 11 "
                   "AND ORIGEM = 'E' AND ID_PACOTE = 42 AND HODOMETRO = 123456"),
            100);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM TABELAS_BUFFER_VORNE WHERE CODIGO_TABELAS_REPOSITORIO = 71"), 1);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM TABELAS_REPOSITORIO_CAMPOS"), 5);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM TABELAS_REPOSITORIO_CAMPOS WHERE CODIGO_IMAGENS_TR_CONF = 201 "
                   "AND VALOR_STRING = 'sim'"),
            1);
  // The integer column drops the blanks that the text column keeps: " 12 " becomes 12 here and
  // stays " 12 " for C4.
  EXPECT_EQ(Scalar("SELECT VALOR_INTEIRO FROM TABELAS_REPOSITORIO_CAMPOS WHERE CODIGO_IMAGENS_TR_CONF = 202"), 12);
  // The comma is read as the decimal sign, so "2,5" is 2.5; times ten it can be compared as the
  // whole number 25.
  EXPECT_EQ(Scalar("SELECT CAST(VALOR_FLOAT * 10 AS INTEGER) FROM TABELAS_REPOSITORIO_CAMPOS "
                   "WHERE CODIGO_IMAGENS_TR_CONF = 203"),
            25);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM TABELAS_REPOSITORIO_CAMPOS WHERE CODIGO_IMAGENS_TR_CONF = 204 "
                   "AND VALOR_STRING = ' 12 '"),
            1);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM TABELAS_REPOSITORIO_CAMPOS WHERE CODIGO_IMAGENS_TR_CONF = 205 "
                   "AND VALOR_STRING IS NULL AND VALOR_INTEIRO IS NULL AND VALOR_FLOAT IS NULL"),
            1);
  // The counter moves to the stored packet's number, so 43 would be next.
  EXPECT_EQ(Counter(), 42);

  const auto notices = Notices();
  ASSERT_EQ(notices.size(), 1u);
  const auto& list = notices[0];
  ASSERT_EQ(list.size(), 6u);  // the function, then each stored field
  EXPECT_EQ(list[0]["CodigoFuncao"], 100);
  EXPECT_EQ(list[0]["CodigoTR"], 100);
  EXPECT_EQ(list[0]["TipoFuncao"], 7);
  EXPECT_EQ(list[0]["CodigoCampo"], 0);
  // C1 and C4 are both marked CAMPO_OS, and the function's entry carries the value of the later
  // one, not "sim".
  EXPECT_EQ(list[0]["CodigoOS"], " 12 ");
  EXPECT_EQ(list[0]["CodigoVeiculo"], 500);
  EXPECT_EQ(list[0]["CodigoMobile"], 11);
  EXPECT_EQ(list[1]["CodigoCampo"], 201);
  // The value "sim" of C1 equals the one listed at position "C1.1", so its row 301 is named. C2
  // has no listed values and gives 0 below.
  EXPECT_EQ(list[1]["CodigoValorValido"], 301);
  EXPECT_EQ(list[1]["CodigoFuncao"], 0);
  EXPECT_EQ(list[1]["CodigoOS"], "");
  EXPECT_EQ(list[2]["Valor"], "12");
  EXPECT_EQ(list[2]["CodigoValorValido"], 0);
  // A field whose type has no column is still announced, although its row holds no value.
  EXPECT_EQ(list[5]["CodigoCampo"], 205);
}

// A function missing from the tree does not stop the packet: it is stored with configuration 0,
// and its message has a single entry because no fields were sent.
TEST_F(MobileDataDbTest, UnconfiguredFunctionStoresCodeZeroAndSendsOneNotice) {
  SetLast(41);
  TMobile packet = Packet(42, "99");
  Store(packet);
  EXPECT_EQ(Scalar("SELECT CODIGO_IMAGENS_TR_CONF FROM TABELAS_REPOSITORIO"), 0);
  const auto notices = Notices();
  ASSERT_EQ(notices.size(), 1u);
  ASSERT_EQ(notices[0].size(), 1u);
  EXPECT_EQ(notices[0][0]["CodigoFuncao"], 0);
}

TEST_F(MobileDataDbTest, AFailedPacketIsRolledBackWholeAndNotAnnounced) {
  SetLast(41);
  // Each value breaks the conversion of its own field: "abc" is no integer for C2, and "1.5,2" is
  // no decimal for C3.
  for (const char* bad : {"abc", "1.5,2"}) {
    SCOPED_TRACE(bad);
    seen_ = broker_.Messages().size();
    TMobile packet = Packet(42);
    // A valid field goes first, so the failure comes after there is something to undo.
    AddField(packet, "C1", "sim");
    AddField(packet, bad == std::string("abc") ? "C2" : "C3", bad);
    Store(packet);
    EXPECT_EQ(Stored(), 0);
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM TABELAS_BUFFER_VORNE"), 0);
    EXPECT_EQ(Counter(), 41);
    EXPECT_TRUE(Notices().empty());
  }
  // The same packet sent again with a good value is accepted.
  TMobile packet = Packet(42);
  AddField(packet, "C2", "7");
  Store(packet);
  EXPECT_EQ(Stored(), 1);
  EXPECT_EQ(Counter(), 42);
}

TEST_F(MobileDataDbTest, TwoCopiesOfAPacketAtOnceStoreOneAndOtherTerminalsGoOn) {
  // How the threads interleave differs from run to run, so several rounds give a clash more
  // chances to appear.
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    ClearStored();
    SetLast(41);
    // Added after SetLast(), which would have deleted it. With 7 as the counter, packet 8 of MOB2
    // is in sequence.
    Db().Execute(
        "INSERT INTO DISPOSITIVOS_INFO_MACROS (CODIGODISPOSITIVO, ULTIMO_PACOTE_TR) VALUES (12, 7)");
    {
      // The threads join when the vector leaves this block, so the checks below see finished work.
      std::vector<std::jthread> senders;
      for (int i = 0; i < 2; ++i)
        senders.emplace_back([&] {
          // Each thread builds its own packet, since storing writes into it.
          TMobile packet = Packet(42);
          Store(packet);
        });
      senders.emplace_back([&] {
        TMobile other = Packet(8);
        other.NumeroSerieMobile = "MOB2";
        Store(other);
      });
    }
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM TABELAS_REPOSITORIO WHERE CODIGODISPOSITIVO_MOBILE = 11"), 1);
    EXPECT_EQ(Scalar("SELECT COUNT(*) FROM TABELAS_REPOSITORIO WHERE CODIGODISPOSITIVO_MOBILE = 12"), 1);
    EXPECT_EQ(Counter(), 42);
    // One notice for the copy of MOB1 that was stored and one for MOB2; the dropped copy sends
    // none.
    EXPECT_EQ(Notices().size(), 2u);
    // An entry for a terminal goes away when its last user is done, so the table does not grow
    // with the terminals seen.
    EXPECT_EQ(terminals_.Size(), 0u);
  }
  // The second copy waited and found the counter advanced: no update conflict was ever hit.
  EXPECT_EQ(test::ReadLogs(ProgramPath() / "Logs", "").find("Erro em"), std::string::npos);
}

}  // namespace
}  // namespace quorvel::devicedb
