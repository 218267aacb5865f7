// The dynamic tables on a fresh database: a plain table stored with its entries and metadata row,
// and an itinerary sent from its stops not yet executed and activated on a first sending.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "devicedb/processors/dynamic_table.h"
#include "devicedb/processors/macro_processor.h"
#include "devicedb/processors/tests/processor_test_support.h"
#include "platform/firebird/database.h"

namespace quorvel::devicedb {
namespace {

namespace fb = platform::firebird;

// Lines in the texts end in a carriage return, which is shown as '|' to keep the expected values
// readable. One character replaces one, so lengths and positions stay as they were.
std::string Shown(std::string text) {
  std::replace(text.begin(), text.end(), '\r', '|');
  return text;
}

// Each test gets its own connection, an open transaction and a DynamicTables object working in it,
// while results are read through the separate connection behind Db(). That one sees only committed
// work, so rows written in transaction_ must be committed before they are checked.
class DynamicTableDbTest : public test::ProcessorDbTest {
 protected:
  DynamicTableDbTest() : ProcessorDbTest("qv_dynamic_tables") {}
  static void SetUpTestSuite() {
    // Both scripts read the same table, kept apart by group. MACRO(Limite) stands for the value of
    // the field described as Limite, 100 in these tests, so the plain table takes groups 7 and 8
    // and leaves out the itinerary's group 900. Quotes are doubled because the scripts are
    // themselves SQL literals.
    SetUpWithRows({
        // Tree 7 / CRC 55: field 0105 is a plain table of the attributes in TAB_VERT_REPOSITORIO
        // named by TABELAS_CAD_CAMPOS, below the limit typed in field 0101.
        "INSERT INTO MACROS (CODIGO, VERSAO, CRC, CODIGO_OPERACAO) VALUES (1, '7', 55, 1)",
        "INSERT INTO MACROS_ARVORE (CODIGO, CODIGO_MACRO, POSICAO, TIPO, DESCRICAO) VALUES (49, "
        "1, '0101', 'C', 'Limite')",
        "INSERT INTO MACROS_ARVORE (CODIGO, CODIGO_MACRO, POSICAO, TIPO) VALUES (50, 1, '0105', "
        "'C')",
        "INSERT INTO MACROS_TABELA_DINAMICA (CODIGO, CODIGO_MACRO_ARVORE, SCRIPT_SQL_TECLADO, "
        "MODELO, TIPO, NIVEL, VISUALIZACAO_CIRCULAR, EXECUCAO_IMEDIATA, EXIGE_SEQUENCIA) VALUES "
        "(1, 50, 'SELECT TABELA_DINAMICA(10, 20, 2, 3, PK(1), 0 [(Nome, 20, >LLL;1;_)]) FROM "
        "(SELECT R.CODIGO, R.CODIGO_GRUPO, R.CODIGO_CAMPO, R.VALOR_STRING AS VALOR FROM "
        "TAB_VERT_REPOSITORIO R) I JOIN TABELAS_CAD_CAMPOS TCC ON TCC.CODIGO = I.CODIGO_CAMPO "
        "WHERE I.CODIGO_GRUPO < MACRO(Limite) ORDER BY I.CODIGO', 2, 1, 3, 'F', 'T', 'T')",
        "INSERT INTO TABELAS_CAD_CAMPOS (CODIGO, DESCRICAO) VALUES (1, 'Nome')",
        "INSERT INTO TABELAS_CAD_CAMPOS (CODIGO, DESCRICAO) VALUES (2, 'Lat')",
        "INSERT INTO TABELAS_CAD_CAMPOS (CODIGO, DESCRICAO) VALUES (3, 'Lon')",
        // Group 7 has a name, a latitude and a longitude; group 8 no latitude.
        "INSERT INTO TAB_VERT_REPOSITORIO (CODIGO, CODIGO_GRUPO, CODIGO_CAMPO, VALOR_STRING) "
        "VALUES (1, 7, 1, 'abc')",
        "INSERT INTO TAB_VERT_REPOSITORIO (CODIGO, CODIGO_GRUPO, CODIGO_CAMPO, VALOR_STRING) "
        "VALUES (2, 7, 2, '-23500000')",
        "INSERT INTO TAB_VERT_REPOSITORIO (CODIGO, CODIGO_GRUPO, CODIGO_CAMPO, VALOR_STRING) "
        "VALUES (3, 7, 3, '-46600000')",
        "INSERT INTO TAB_VERT_REPOSITORIO (CODIGO, CODIGO_GRUPO, CODIGO_CAMPO, VALOR_STRING) "
        "VALUES (4, 8, 1, 'xyz')",
        "INSERT INTO TAB_VERT_REPOSITORIO (CODIGO, CODIGO_GRUPO, CODIGO_CAMPO, VALOR_STRING) "
        "VALUES (5, 8, 3, '-46700000')",
        // Tree 8 / CRC 66: field 0201 is an itinerary of five stops, two of them executed.
        "INSERT INTO MACROS (CODIGO, VERSAO, CRC, CODIGO_OPERACAO) VALUES (2, '8', 66, 1)",
        "INSERT INTO MACROS_ARVORE (CODIGO, CODIGO_MACRO, POSICAO, TIPO) VALUES (60, 2, '0201', "
        "'C')",
        "INSERT INTO MACROS_TABELA_DINAMICA (CODIGO, CODIGO_MACRO_ARVORE, SCRIPT_SQL_TECLADO, "
        "MODELO, TIPO, NIVEL, VISUALIZACAO_CIRCULAR, EXECUCAO_IMEDIATA, EXIGE_SEQUENCIA) VALUES "
        "(2, 60, 'SELECT 90 AS CODIGO_TABELAS_DINAMICAS, 31 AS CODIGO_ITINERARIO, 41 AS "
        "CODIGO_DIN_VEICULO, R.VALOR_STRING AS EXECUTADO, R.CODIGO, R.CODIGO_CAMPO, 10 AS "
        "CODIGO_PAI, 20 AS CODIGO_FILHO, -1 AS LATITUDE, -2 AS LONGITUDE, ''Parada '' || "
        "R.CODIGO AS TEXTO_EXIBICAO FROM TAB_VERT_REPOSITORIO R WHERE R.CODIGO_GRUPO = 900 AND "
        "CAMPO_FIXO(CODIGO_VEICULO) = 1 AND CAMPO_FIXO(IDENTIFICADOR_VEICULO) = ''O''''V'' AND "
        "CAMPO_FIXO(DATA_EXECUCAO) IS NOT NULL ORDER BY R.CODIGO', 4, 5, 6, 'T', 'F', 'T')",
        "INSERT INTO TAB_VERT_REPOSITORIO (CODIGO, CODIGO_GRUPO, CODIGO_CAMPO, VALOR_STRING) "
        "VALUES (11, 900, 1, 'T')",
        "INSERT INTO TAB_VERT_REPOSITORIO (CODIGO, CODIGO_GRUPO, CODIGO_CAMPO, VALOR_STRING) "
        "VALUES (12, 900, 1, 'F')",
        "INSERT INTO TAB_VERT_REPOSITORIO (CODIGO, CODIGO_GRUPO, CODIGO_CAMPO, VALOR_STRING) "
        "VALUES (13, 900, 1, 'T')",
        "INSERT INTO TAB_VERT_REPOSITORIO (CODIGO, CODIGO_GRUPO, CODIGO_CAMPO, VALOR_STRING) "
        "VALUES (14, 900, 1, 'F')",
        "INSERT INTO TAB_VERT_REPOSITORIO (CODIGO, CODIGO_GRUPO, CODIGO_CAMPO, VALOR_STRING) "
        "VALUES (15, 900, 1, 'F')",
        "INSERT INTO TABELAS_DINAMICAS_VEICULOS (CODIGO, CODIGO_TABELAS_DINAMICAS) VALUES (41, "
        "90)",
        "INSERT INTO TABELAS_DINAMICAS_ITINERARIO (CODIGO, CODIGO_DINAMICAS_VEICULOS) VALUES (31, "
        "41)",
        // Function 020 of tree 8 sends the itinerary; vehicle 1 with tracking unit 5 fills it in.
        "INSERT INTO MACROS_ARVORE (CODIGO, CODIGO_MACRO, POSICAO, TIPO) VALUES (61, 2, '020', "
        "'F')",
        "INSERT INTO MACROS_CONSULTA (CODIGO, CODIGO_MACRO_ARVORE, SCRIPT_SQL) VALUES (1, 61, "
        "'TABELAS_DINAMICAS_ITINERARIOS(0201)')",
        "INSERT INTO TECNOLOGIAS (CODIGO, IDENTIFICADOR) VALUES (1, '10')",
        "INSERT INTO TIPOS_DISPOSITIVOS (CODIGO, IDENTIFICADOR, CODIGOTECNOLOGIA, RASTREADOR) "
        "VALUES (1, '00', 1, 'T')",
        "INSERT INTO CG_GERAL (CODIGO) VALUES (1)",
        "INSERT INTO TIPOS_DISPOSITIVOS_CG (CODIGO, CODIGOTIPO_DISPOSITIVO, IDENTIFICAO) "
        "VALUES (1, 1, '$51')",
        "INSERT INTO VEICULOS (CODIGO, CODIGO_GRUPO_CG, IDENTIFICADOR) VALUES (1, 1, 'O''V')",
        "INSERT INTO DISPOSITIVOS (CODIGO, NUMERO_SERIE, CODIGOTIPODISPOSITIVO) VALUES (5, "
        "'AVL5', 1)",
        "INSERT INTO VEICULOS_DISPOSITIVOS (CODIGO, CODIGOVEICULO, CODIGODISPOSITIVO, "
        "CODIGOAVLS) VALUES (1, 1, 5, 0)",
        "INSERT INTO DISPOSITIVOS_INFO_MACROS (CODIGODISPOSITIVO, ULTIMO_PACOTE_TR, "
        "DATAHORA_ULTIMO_PACOTE_TR) VALUES (5, 10, '2026-03-02 08:00:00')",
    });
  }

  void SetUp() override {
    ProcessorDbTest::SetUp();
    // A fatal assertion in the base set-up only leaves that function, so without this check the
    // lines below would go on after a failure.
    if (HasFatalFailure()) return;
    // A second connection with the same settings as Db(), so the work under test has transactions
    // of its own.
    database_ = std::make_unique<fb::Database>(Db().Settings());
    database_->Connect();
    transaction_ = Started();
    // DynamicTables works in the given transaction and receives a function that starts further
    // ones. The log lines are collected because they show the script after its placeholders have
    // been filled in.
    tables_ = std::make_unique<DynamicTables>(
        *transaction_, [this] { return Started(); },
        [this](common::TLogLevel, const std::string& line) { lines_ += line + "\n"; });
  }
  // Releases in reverse order of dependence: the tables refer to the transaction, and the
  // transaction to the database. Resetting the database first would leave the others with a dead
  // reference.
  void TearDown() override {
    tables_.reset();
    transaction_.reset();
    database_.reset();
    ProcessorDbTest::TearDown();
  }

  // Returns a transaction that is already started. It serves both as the macro's transaction and
  // as the source of separate ones, which can commit even when the macro is rolled back.
  std::unique_ptr<fb::Transaction> Started() {
    auto transaction = std::make_unique<fb::Transaction>();
    transaction->AddDatabase(*database_);
    transaction->Start();
    return transaction;
  }

  // Describes a macro of vehicle 1 and unit 5. The tree version and CRC choose the tree: "7" with
  // 55 is the plain table, "8" with 66 the itinerary. A seq of 0 is a first sending; a higher one
  // asks for what is left after that many entries.
  static DynamicTableMacro Macro(const char* versao, int32_t crc, int32_t seq) {
    DynamicTableMacro macro;
    macro.mobile.VersaoArvore = versao;
    macro.mobile.CRC = crc;
    macro.mobile.SeqTabelaDinamica = seq;
    // The blanks are deliberate: the itinerary row is expected to hold S9 without them.
    macro.mobile.Sessao = " S9 ";
    macro.mobile.IDFuncao = "020";
    macro.mobile.Hodometro = 123456;
    auto& limit = macro.mobile.GetListaCampos().Add();
    // Position 0101 is the field whose description is Limite, which is how the script finds this
    // value.
    limit.IdCampo = "0101";
    limit.ValorCampo = "100";
    macro.codigo_veiculo = 1;
    macro.codigo_dispositivo = 5;
    // The apostrophe must be doubled when the value is put into the script; otherwise the SQL
    // literal would end after the O.
    macro.identificador_veiculo = "O'V";
    macro.today = platform::TDateTime::FromParts({2026, 3, 2, 15, 0, 0, 0});
    return macro;
  }

  // Members are destroyed from the bottom up, so the declaration order would also release the
  // tables before the transaction and the database.
  std::unique_ptr<fb::Database> database_;
  std::unique_ptr<fb::Transaction> transaction_;
  std::unique_ptr<DynamicTables> tables_;
  std::string lines_;
};

// Runs the same table twice, first rolled back and then committed, to show which rows depend on
// the macro's transaction.
TEST_F(DynamicTableDbTest, PlainTableEntriesAndTheirMetadataRow) {
  // A recomposition rolls the macro back: the entries go, the metadata row stays.
  DynamicTableTexts texts;
  tables_->PlainTables(Macro("7", 55, 1), texts);
  transaction_->Rollback();
  EXPECT_EQ(Text("SELECT COUNT(*) FROM TABELAS_DINAMICAS_REGISTROS"), "0");
  // The row outlives the rollback, so it was committed in a transaction other than the macro's.
  EXPECT_EQ(Text("SELECT COUNT(*) FROM TABELAS_DINAMICAS"), "1");

  // The same object is started again, not replaced, because tables_ still refers to it.
  transaction_->Start();
  DynamicTableTexts stored;
  tables_->PlainTables(Macro("7", 55, 0), stored);
  transaction_->Commit();
  EXPECT_EQ(Shown(stored.metadata),
            "IDENTIFICADORCAMPOMETADADOS=0105|TIPOTABELA=1|MODELO=2|SEQUENCIAL=T|"
            "VISUALIZA_CIRCULAR=F|VISIBILIDADE_IMEDIATA=T|NIVEL=3|");
  // The row from the rolled-back run is still in the table, so the highest code is taken to get
  // the one written by the second run.
  const std::string metadata = Text("SELECT MAX(CODIGO) FROM TABELAS_DINAMICAS");
  // The final 123 is type 1, model 2 and level 3 run together, the values seeded for this table.
  EXPECT_EQ(Text("SELECT CODIGO_VEICULO || '/' || CODIGO_DISPOSITIVO || '/' || POSICAO || '/' || "
                 "TIPO || MODELO || NIVEL FROM TABELAS_DINAMICAS WHERE CODIGO = " +
                 metadata),
            "1/5/0105/123");
  // Five attribute rows become two entries, one for each group. Group 8 has no latitude and gets
  // 0. The return value keeps the stored abc, while the display text becomes ABC through the '>'
  // in the mask.
  EXPECT_EQ(Text("SELECT LIST(R, ',') FROM (SELECT CODIGO_TABELAS_DINAMICAS || ':' || CODIGO_PAI "
                 "|| ':' || CODIGO_FILHO || ':' || LATITUDE || ':' || LONGITUDE || ':' || "
                 "CODIGO_GRUPO || ':' || CODIGO_CAMPO || ':' || VALOR_RETORNO || ':' || "
                 "TEXTO_EXIBICAO AS R FROM TABELAS_DINAMICAS_REGISTROS ORDER BY CODIGO)"),
            metadata + ":10:20:-23500000:-46600000:7:1:abc:ABC," + metadata +
                ":10:20:0:-46700000:8:1:xyz:XYZ");
  // The text sent to the terminal refers to entries by their generated keys, which are not known
  // beforehand, so they are read back from the table.
  const std::string keys = Text(
      "SELECT LIST(CODIGO, ',') FROM (SELECT CODIGO FROM TABELAS_DINAMICAS_REGISTROS "
      "ORDER BY CODIGO)");
  // With two entries the list reads "k1,k2": the part before the comma belongs to group 7 and the
  // part after it to group 8.
  const std::string first = keys.substr(0, keys.find(','));
  const std::string second = keys.substr(keys.find(',') + 1);
  const std::string records = Shown(stored.records);
  EXPECT_NE(records.find("LATITUDE=0|"), std::string::npos) << records;
  // VALORRETORNO carries the entry's key here, not the abc kept in the VALOR_RETORNO column.
  // Display positions count from 1 in key order.
  EXPECT_NE(records.find("INDICEVISUALIZACAO=1|INDICEEXECUCAO=0|SELECIONADO=0|VALORRETORNO=" +
                         first + "|TEXTOEXIBICAO=ABC|"),
            std::string::npos)
      << records;
  EXPECT_NE(records.find("INDICEVISUALIZACAO=2|INDICEEXECUCAO=0|SELECIONADO=0|VALORRETORNO=" +
                         second + "|TEXTOEXIBICAO=XYZ|"),
            std::string::npos)
      << records;
}

// Of stops 11 to 15, numbers 11 and 13 are executed, which leaves 12, 14 and 15. The first call
// asks for the rest after two entries, the second for the whole list; only the second sends
// metadata and activates the itinerary.
TEST_F(DynamicTableDbTest, ItineraryRecompositionThenFirstSending) {
  // With seq 2 the stops 12 and 14 are passed over and 15 remains. It keeps display position 3,
  // its place in the full list, instead of starting again at 1.
  DynamicTableMacro rest = Macro("8", 66, 2);
  DynamicTableTexts again;
  tables_->Itinerary(rest, again);
  // A recomposition sends entries alone.
  EXPECT_TRUE(again.metadata.empty());
  EXPECT_EQ(Shown(again.records),
            "IDENTIFICADORCAMPODINAMICO=0201|CODIGOPAI=10|CODIGOFILHO=20|LATITUDE=-1|"
            "LONGITUDE=-2|INDICEVISUALIZACAO=3|INDICEEXECUCAO=0|SELECIONADO=0|VALORRETORNO=15|"
            "TEXTOEXIBICAO=Parada 15|");
  EXPECT_EQ(Text("SELECT ATIVO FROM TABELAS_DINAMICAS_VEICULOS WHERE CODIGO = 41"), "F");

  DynamicTableMacro first = Macro("8", 66, 0);
  DynamicTableTexts texts;
  tables_->Itinerary(first, texts);
  // The activation is written in this transaction, so the commit is needed before the other
  // connection can read it.
  transaction_->Commit();
  // The execution date is put into the script as a quoted day.month.year text, taken from the
  // macro's today value.
  EXPECT_NE(lines_.find("'02.03.2026' IS NOT NULL"), std::string::npos) << lines_;
  // Five stops are read and three are left once the executed ones are taken out.
  EXPECT_NE(lines_.find("Qtde de registros: 5\nQtde de registros não executados: 3\n"),
            std::string::npos)
      << lines_;
  // 45 characters is exactly the length of the expected start, so the comparison ends after the
  // table type.
  EXPECT_EQ(Shown(texts.metadata).substr(0, 45), "IDENTIFICADORCAMPOMETADADOS=0201|TIPOTABELA=5");
  // Positions run over the stops not yet executed, without holes: 12 is 1, 14 is 2 and 15 is 3.
  for (const char* line : {"INDICEVISUALIZACAO=1|INDICEEXECUCAO=0|SELECIONADO=0|VALORRETORNO=12|",
                           "INDICEVISUALIZACAO=2|INDICEEXECUCAO=0|SELECIONADO=0|VALORRETORNO=14|",
                           "INDICEVISUALIZACAO=3|INDICEEXECUCAO=0|SELECIONADO=0|VALORRETORNO=15|"})
    EXPECT_NE(Shown(texts.records).find(line), std::string::npos) << line;
  EXPECT_EQ(Text("SELECT ATIVO || '/' || CODIGO_VEICULO || '/' || CODIGO_DISPOSITIVO FROM "
                 "TABELAS_DINAMICAS_VEICULOS WHERE CODIGO = 41"),
            "T/1/5");
  // The activation time is only checked for presence ('com'), since its value is not fixed by the
  // test. The session is stored without its blanks.
  EXPECT_EQ(Text("SELECT STATUS || '/' || SITUACAO_ATUAL || '/' || SESSAO || '/' || HODOMETRO || "
                 "'/' || IIF(DATAHORA_ATIVACAO IS NULL, 'sem', 'com') FROM "
                 "TABELAS_DINAMICAS_ITINERARIO WHERE CODIGO = 31"),
            "INI/ATI/S9/123456/com");
}

// The macro data worker: a recomposition request sends the rest at once and stores nothing; a
// macro of the function is stored and its table sent after the commit.
TEST_F(DynamicTableDbTest, MacroWorkerSendsTheTablesOfItsFunctions) {
  // Declared before the worker, so the mutex and the list outlive it even if an assertion leaves
  // the test early.
  std::mutex mutex;
  std::vector<TEnvioComandos> commands;
  MacroServices services;
  // Called from the worker's side, hence the lock around the list.
  services.command = [&](const TEnvioComandos& command) {
    std::lock_guard lock(mutex);
    commands.push_back(command);
    return true;
  };
  auto worker = TProcessar::Create<TProcessarMacrosInformarDados>(Environment(), 0, services);
  ASSERT_TRUE(test::WaitForFirstPass(*worker));
  // The packet number also serves as the minute, so packet 12 is later than packet 11, and both
  // are later than the last packet seeded for the unit, number 10 at 08:00.
  auto macro = [](int32_t seq, int32_t packet) {
    TProcessarMacrosInformarDados::TDadosMacros data;
    auto& mobile = data.GetListaDados();
    mobile.NumeroSerieAVL = "AVL5";
    mobile.IDPacote = packet;
    mobile.IDBaixa = packet;
    mobile.DataHoraGMT = platform::TDateTime::FromParts({2026, 3, 2, 9, packet, 0, 0});
    mobile.VersaoArvore = "8";
    mobile.CRC = 66;
    mobile.IDFuncao = "020";
    mobile.Sessao = "S9";
    mobile.SeqTabelaDinamica = seq;
    data.Dispositivo = "10";
    data.Tecnologia = "10";
    data.TunelOrigem = "00";
    data.TipoBaixa = true;
    return data;
  };
  // A seq of 2 makes this a recomposition request; its command must come first in the list.
  worker->InformarDadosMacro(macro(2, 11));
  ASSERT_TRUE(test::RunOnePass(*worker));
  ASSERT_TRUE(test::RunOnePass(*worker));
  // A zero count means something only once the request has been worked, which is why passes are
  // completed first.
  EXPECT_EQ(Text("SELECT COUNT(*) FROM TABELAS_REPOSITORIO"), "0");
  // With seq 0 the macro itself is stored, giving the single repository row.
  worker->InformarDadosMacro(macro(0, 12));
  ASSERT_TRUE(test::RunOnePass(*worker));
  ASSERT_TRUE(test::RunOnePass(*worker));
  EXPECT_EQ(Text("SELECT COUNT(*) FROM TABELAS_REPOSITORIO"), "1");
  // Releases the worker before the list is read, because the checks below do so without taking the
  // lock.
  worker.reset();
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(commands[0].TipoComando, "TDI");
  // The recomposition has no metadata block and holds the entry at position 3, while the command
  // for the stored macro opens with metadata.
  EXPECT_EQ(Shown(commands[0].VersaoFW).find("IDENTIFICADORCAMPOMETADADOS"), std::string::npos);
  EXPECT_NE(Shown(commands[0].VersaoFW).find("INDICEVISUALIZACAO=3|"), std::string::npos);
  EXPECT_EQ(commands[1].TipoComando, "TDI");
  EXPECT_EQ(commands[1].NumeroSerie, "AVL5");
  EXPECT_EQ(Shown(commands[1].VersaoFW).substr(0, 33), "IDENTIFICADORCAMPOMETADADOS=0201|");
}

// Needs no database: it checks only how the command is filled from the vehicle and the arguments.
TEST(DynamicTableCommandTest, CarriesTheTextsToTheTerminal) {
  contracts::Tarnwell_Intf::TVeiculoBaixaHistorico vehicle;
  vehicle.CodigoDispositivo = 5;
  vehicle.CodigoVeiculo = 1;
  vehicle.CodigoGrupoCgVeiculo = 3;
  vehicle.CgVeiculoCrc = 1234;
  const auto command = DynamicTableCommand(vehicle, "11", "10", "AVL1", "A=1\rB=2\r");
  // The table text travels in VersaoFW with its carriage returns unchanged. CRC and CodigoGrupoCRC
  // come from the vehicle's configuration fields, while tunnel, technology and serial number come
  // from the arguments in that order.
  EXPECT_EQ(command.TipoComando, "TDI");
  EXPECT_EQ(command.Descricao, "Envio Tabelas Dinamicas");
  EXPECT_EQ(command.VersaoFW, "A=1\rB=2\r");
  EXPECT_EQ(command.TunelOrigem, "11");
  EXPECT_EQ(command.CRC, 1234);
  EXPECT_EQ(command.CodigoGrupoCRC, 3);
  EXPECT_EQ(command.NumeroSerie, "AVL1");
  EXPECT_EQ(command.IdentificadorTecnologia, "10");
}

}  // namespace
}  // namespace quorvel::devicedb
