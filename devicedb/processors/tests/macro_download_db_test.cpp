// The macro download worker on a fresh database: packets checked by keyboard firmware, functions
// stored with their fields grouped by customer table, ERP export, valid values with sub-groups
// and status scripts, key-field and customer sectors, downloads asked for and zeroed, queued
// download commands, and a failing packet that loses only itself.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "devicedb/processors/macro_download.h"
#include "devicedb/processors/tests/processor_test_support.h"

namespace quorvel::devicedb {
namespace {

using platform::TDateTime;
using test::RunOnePass;
using test::WaitForFirstPass;
using Worker = TProcessarMacrosInserirBaixa;

// A short form of one function in a packet, so that a test can write it as a braced list. The
// texts are pointers and are meant for string literals. horimetro comes last with a valid default
// using a decimal comma, so just the failing case has to give it.
struct Function {
  int32_t packet;
  int minute;
  int32_t id;
  const char* pk;
  std::vector<const char*> fields;
  const char* horimetro = "12,5";
};

// Builds the worker's own list type from the short form. Values that do not matter to a test are
// fixed here; the odometer of 1000 and the tree version "3" are checked again in the stored row.
Worker::ListaFuncoes Functions(std::vector<Function> functions) {
  Worker::ListaFuncoes list;
  for (const Function& f : functions) {
    Worker::TMacros_Funcoes& item = list.Add();
    item.Pacote_Inf = f.packet;
    // Date and hour are fixed, so the minute alone orders the functions. It matters because a
    // function not later than the last one stored for the unit is skipped.
    item.Data_Hora = TDateTime::FromParts({2026, 3, 2, 9, f.minute, 0, 0});
    item.Hodometro_Acumulado = 1000;
    item.Latitude = -23550000;
    item.Longitude = -46630000;
    item.Horimetro = f.horimetro;
    item.Versao_Arvore = "3";
    item.PK = f.pk;
    item.ID_Funcao = f.id;
    for (const char* value : f.fields) item.GetLista_Campos().Add().Valor = value;
  }
  return list;
}

// The callbacks flatten commands, sectors and notifications into short texts with ":" or "/"
// between the parts, so a test can compare both content and order with a plain list of strings.
class MacroDownloadDbTest : public test::ProcessorDbTest {
 protected:
  MacroDownloadDbTest() : ProcessorDbTest("qv_macro_downloads") {}
  static void SetUpTestSuite() {
    // A parameter's TABELA is the code of an alias row, which in turn names the customer's table:
    // 1 leads to CLI_A and 4 to a table that is not created. Function ids in packets match POSICAO
    // within the vehicle's tree, so id 1 is function 100 for AVL1 and 200 for AVL2. Parameter 6
    // hangs under valid value 500 and is reached through field 4. AVL3 has no
    // GRUPOSCONTROLE_VEICULOS row, so no tree applies to it.
    SetUpWithRows({
        // The customers' own tables.
        "CREATE TABLE CLI_A (NOTA VARCHAR(50), PESO INTEGER, CODIGOFUNCAO INTEGER)",
        "CREATE TABLE CLI_B (VOLUME DECIMAL(15, 3), CODIGOFUNCAO INTEGER)",
        "CREATE TABLE CLI_SUB (ITEM VARCHAR(50), CODIGOFUNCAO INTEGER)",
        "CREATE TABLE CLI_C (C1 VARCHAR(20), C2 VARCHAR(20), C3 VARCHAR(20), CODIGOFUNCAO "
        "INTEGER)",
        "INSERT INTO TECNOLOGIAS (CODIGO, IDENTIFICADOR) VALUES (1, '10')",
        "INSERT INTO TIPOS_DISPOSITIVOS (CODIGO, IDENTIFICADOR, CODIGOTECNOLOGIA, RASTREADOR) "
        "VALUES (1, '00', 1, 'T')",
        "INSERT INTO CG_GERAL (CODIGO) VALUES (1)",
        "INSERT INTO TIPOS_DISPOSITIVOS_CG (CODIGO, CODIGOTIPO_DISPOSITIVO, IDENTIFICAO) "
        "VALUES (1, 1, '$51')",
        "INSERT INTO EMPRESAS (CODIGO, APELIDO) VALUES (1, 'ACME')",
        "INSERT INTO EMPRESAS (CODIGO, APELIDO) VALUES (2, 'ORVEN')",
        "INSERT INTO OPERACOES (CODIGO, CODIGOEMPRESA, ENVIAR_ESTATISTICODATASUL) VALUES (1, 1, "
        "'T')",
        "INSERT INTO OPERACOES (CODIGO, CODIGOEMPRESA) VALUES (2, 2)",
        "INSERT INTO OPERACOES_TECNOLOGIA (CODIGO, CODIGOOPERACOES, CODIGOTECNOLOGIA) VALUES "
        "(1, 1, 1)",
        "INSERT INTO OPERACOES_TECNOLOGIA (CODIGO, CODIGOOPERACOES, CODIGOTECNOLOGIA) VALUES "
        "(2, 2, 1)",
        "INSERT INTO GRUPOSCONTROLE (CODIGO) VALUES (1)",
        "INSERT INTO USUARIOS_GRUPOSCONTROLE (CODIGO, CODIGOUSUARIO, CODIGOGRUPOCONTROLE) "
        "VALUES (1, 1, 1)",
        // AVL1 (ACME, keyboard firmware 35, last packet 10), AVL2 (ORVEN), AVL3 (no operation).
        "INSERT INTO VEICULOS (CODIGO, CODIGO_GRUPO_CG, IDENTIFICADOR) VALUES (1, 1, 'V-1')",
        "INSERT INTO VEICULOS (CODIGO, CODIGO_GRUPO_CG, IDENTIFICADOR) VALUES (2, 1, 'V-2')",
        "INSERT INTO VEICULOS (CODIGO, CODIGO_GRUPO_CG, IDENTIFICADOR) VALUES (3, 1, 'V-3')",
        "INSERT INTO DISPOSITIVOS (CODIGO, NUMERO_SERIE, CODIGOTIPODISPOSITIVO, VERSAO_FW_KEY) "
        "VALUES (1, 'AVL1', 1, 'k1.035')",
        "INSERT INTO DISPOSITIVOS (CODIGO, NUMERO_SERIE, CODIGOTIPODISPOSITIVO, VERSAO_FW_KEY) "
        "VALUES (2, 'AVL2', 1, 'K1.035')",
        "INSERT INTO DISPOSITIVOS (CODIGO, NUMERO_SERIE, CODIGOTIPODISPOSITIVO, VERSAO_FW_KEY) "
        "VALUES (3, 'AVL3', 1, 'K1.035')",
        "INSERT INTO VEICULOS_DISPOSITIVOS (CODIGO, CODIGOVEICULO, CODIGODISPOSITIVO, "
        "CODIGOAVLS) VALUES (1, 1, 1, 0)",
        "INSERT INTO VEICULOS_DISPOSITIVOS (CODIGO, CODIGOVEICULO, CODIGODISPOSITIVO, "
        "CODIGOAVLS) VALUES (2, 2, 2, 0)",
        "INSERT INTO VEICULOS_DISPOSITIVOS (CODIGO, CODIGOVEICULO, CODIGODISPOSITIVO, "
        "CODIGOAVLS) VALUES (3, 3, 3, 0)",
        "INSERT INTO DISPOSITIVOS_INFO_MACROS (CODIGODISPOSITIVO, ULTIMO_PACOTE_MACRO, "
        "DATAHORA_ULTIMO_PACOTE_TR) VALUES (1, 10, '2026-03-02 08:00:00')",
        "INSERT INTO DISPOSITIVOS_INFO_MACROS (CODIGODISPOSITIVO) VALUES (2)",
        "INSERT INTO DISPOSITIVOS_INFO_MACROS (CODIGODISPOSITIVO) VALUES (3)",
        "INSERT INTO GRUPOSCONTROLE_VEICULOS (CODIGO, CODIGOVEICULO, CODIGODISPOSITIVO, "
        "CODIGOOPERACOES, CODIGOGRUPOCONTROLE) VALUES (1, 1, 1, 1, 1)",
        "INSERT INTO GRUPOSCONTROLE_VEICULOS (CODIGO, CODIGOVEICULO, CODIGODISPOSITIVO, "
        "CODIGOOPERACOES, CODIGOGRUPOCONTROLE) VALUES (2, 2, 2, 2, 1)",
        "INSERT INTO OPERACOESMACROS (CODIGO, CODIGO_OPERACAO, STATUS) VALUES (1, 1, 'V')",
        "INSERT INTO OPERACOESMACROS (CODIGO, CODIGO_OPERACAO, STATUS) VALUES (2, 2, 'V')",
        "INSERT INTO EMPRESAS_ALIASTABELAS (CODIGO, TABELA) VALUES (1, 'CLI_A')",
        "INSERT INTO EMPRESAS_ALIASTABELAS (CODIGO, TABELA) VALUES (2, 'CLI_B')",
        "INSERT INTO EMPRESAS_ALIASTABELAS (CODIGO, TABELA) VALUES (3, 'CLI_SUB')",
        "INSERT INTO EMPRESAS_ALIASTABELAS (CODIGO, TABELA) VALUES (4, 'NAO_EXISTE')",
        "INSERT INTO EMPRESAS_ALIASTABELAS (CODIGO, TABELA) VALUES (5, 'CLI_C')",
        // Tree 1: function 100 at position 1 (fields 0 and 2 to CLI_A, 1 to CLI_B, 3 to
        // CLI_SUB with a valid value opening a sub-group), function 101 at position 2 writing
        // to a table the database does not have.
        "INSERT INTO OPERACOESMACROS_FUNCOES (CODIGO, CODIGOOPERACOESMACROS, POSICAO, TIPOMACRO) "
        "VALUES (100, 1, 1, 'FM')",
        "INSERT INTO OPERACOESMACROS_FUNCOES (CODIGO, CODIGOOPERACOESMACROS, POSICAO, TIPOMACRO) "
        "VALUES (101, 1, 2, 'FM')",
        "INSERT INTO OPERACOESMACROS_PARAMETROS (CODIGO, CODIGOMACRO, CODIGOMACROFUNCOES, "
        "DESCRICAO, TABELA, CAMPOTABELA, TIPO, CHAVE_ESTRANGEIRA, POSICAO) VALUES (1, 1, 100, "
        "'NOTA', 1, 'nota', 'VARCHAR', 'NF', 1)",
        "INSERT INTO OPERACOESMACROS_PARAMETROS (CODIGO, CODIGOMACRO, CODIGOMACROFUNCOES, "
        "DESCRICAO, TABELA, CAMPOTABELA, TIPO, POSICAO) VALUES (2, 1, 100, 'VOLUME', 2, "
        "'VOLUME', 'DECIMAL', 2)",
        "INSERT INTO OPERACOESMACROS_PARAMETROS (CODIGO, CODIGOMACRO, CODIGOMACROFUNCOES, "
        "DESCRICAO, TABELA, CAMPOTABELA, TIPO, CAMPO_CHAVE, POSICAO) VALUES (3, 1, 100, 'PESO', "
        "1, 'PESO', 'INTEGER', 'T', 3)",
        "INSERT INTO OPERACOESMACROS_PARAMETROS (CODIGO, CODIGOMACRO, CODIGOMACROFUNCOES, "
        "DESCRICAO, TABELA, CAMPOTABELA, TIPO, POSICAO) VALUES (4, 1, 100, 'OPCAO', 3, 'ITEM', "
        "'VARCHAR', 4)",
        "INSERT INTO OPERACOESMACROS_VLRVALIDO (CODIGO, CODIGOMACROSPARAMETROS, VALOR, "
        "CODIGOMACRO, POSICAO) VALUES (500, 4, 'S', 1, 1)",
        "INSERT INTO OPERACOESMACROS_PARAMETROS (CODIGO, CODIGOMACRO, CODIGOMACROFUNCOES, "
        "CODIGOVALORVALIDO, DESCRICAO, TABELA, CAMPOTABELA, TIPO, POSICAO) VALUES (6, 1, 100, "
        "500, 'SUBITEM', 3, 'ITEM', 'VARCHAR', 1)",
        "INSERT INTO OPERACOESMACROS_SCRIPS (CODIGO, CODIGOMACRO, CODIGOMACROS_VALORVALIDO, "
        "CODIGOMACROS_SCRIPTS, CODIGO_STATUS) VALUES (1, 1, 500, 2, 7)",
        "INSERT INTO OPERACOESMACROS_PARAMETROS (CODIGO, CODIGOMACRO, CODIGOMACROFUNCOES, "
        "DESCRICAO, TABELA, CAMPOTABELA, TIPO, POSICAO) VALUES (7, 1, 101, 'X', 4, 'X', "
        "'VARCHAR', 1)",
        // Tree 2 (ORVEN): one form with regional, sector code and service.
        "INSERT INTO OPERACOESMACROS_FUNCOES (CODIGO, CODIGOOPERACOESMACROS, POSICAO, TIPOMACRO) "
        "VALUES (200, 2, 1, 'FM')",
        "INSERT INTO OPERACOESMACROS_PARAMETROS (CODIGO, CODIGOMACRO, CODIGOMACROFUNCOES, "
        "DESCRICAO, TABELA, CAMPOTABELA, TIPO, POSICAO) VALUES (20, 2, 200, 'CD REGIONAL', 5, "
        "'C1', 'VARCHAR', 1)",
        "INSERT INTO OPERACOESMACROS_PARAMETROS (CODIGO, CODIGOMACRO, CODIGOMACROFUNCOES, "
        "DESCRICAO, TABELA, CAMPOTABELA, TIPO, CAMPO_CHAVE, POSICAO) VALUES (21, 2, 200, "
        "'CD SETOR', 5, 'C2', 'VARCHAR', 'T', 2)",
        "INSERT INTO OPERACOESMACROS_PARAMETROS (CODIGO, CODIGOMACRO, CODIGOMACROFUNCOES, "
        "DESCRICAO, TABELA, CAMPOTABELA, TIPO, POSICAO) VALUES (22, 2, 200, 'CD SERVICO', 5, "
        "'C3', 'VARCHAR', 3)",
    });
  }

  // The worker is released while the mutex and lists its callbacks use still exist, and before the
  // database goes.
  void TearDown() override {
    worker_.reset();
    ProgramDatabaseTest::TearDown();
  }

  void Start() {
    MacroDownloadServices services;
    // The text reads type, serial, origin tunnel and last serial number. In "OBM:AVL1:11:0" the 11
    // is the last argument given to InserirComandoMacros, while the worker's own requests show 00.
    services.command = [this](const TEnvioComandos& command) {
      std::lock_guard lock(mutex_);
      commands_.push_back(command.TipoComando + ":" + command.NumeroSerie + ":" +
                          command.TunelOrigem + ":" + std::to_string(command.UltimoSerial));
      return true;
    };
    services.sector = [this](const TSetor& sector) {
      std::lock_guard lock(mutex_);
      sectors_.push_back(std::to_string(sector.Status->Codigo) + ":" + sector.Controle + ":" +
                         sector.Descricao + ":" + sector.Tipo);
      return true;
    };
    // The entries are turned into text during the call, so the test does not hold on to the
    // worker's list afterwards.
    services.collector = [this](MacroServices::ListaNotificacaoColetor& list) {
      std::lock_guard lock(mutex_);
      for (int i = 0; i < list.Count(); ++i)
        notifications_.push_back(std::to_string(list[i].CodigoCampo) + "/" +
                                 std::to_string(list[i].CodigoValorValido) + "/" + list[i].Valor);
    };
    // With interval 0 the worker is woken by the tests. The first pass is over when Start returns,
    // so what a test queues is handled by a pass that begins later.
    worker_ = TProcessar::Create<Worker>(Environment(), 0, services);
    ASSERT_TRUE(WaitForFirstPass(*worker_));
  }
  // Two whole passes, one after the other, so that work which one pass leaves for the next is also
  // finished before the checks.
  void Settle() {
    for (int round = 0; round < 2; ++round) ASSERT_TRUE(RunOnePass(*worker_));
  }
  // Empties one of the recorded lists under the lock and returns what it held, so a later check
  // sees new items alone. The argument has to be a member guarded by mutex_.
  template <typename T>
  std::vector<T> Take(std::vector<T>& list) {
    std::lock_guard lock(mutex_);
    return std::exchange(list, {});
  }
  // The packet number in the worker's memory, which can differ from the one in the database. The
  // serial must belong to a known unit, because the result is dereferenced at once.
  int32_t Cached(const char* serial) { return worker_->BuscarVeiculo(serial)->IDPacote; }

  std::shared_ptr<Worker> worker_;
  std::mutex mutex_;
  std::vector<std::string> commands_, sectors_, notifications_;
};

TEST_F(MacroDownloadDbTest, StoresFunctionsChecksPacketsAndAsksForDownloads) {
  Start();
  // Queued download requests wait for the next packet's cycle.
  worker_->InserirComandoMacros("AVL1", "10", "10", "Baixar", "11");
  worker_->InserirComandoMacros("ZZZ", "10", "10", "Baixar", "11");
  // Checked before a packet is queued: a download request alone sends nothing.
  EXPECT_TRUE(Take(commands_).empty());

  // Packet 11 follows the cached 10 and is stored; 11 again is refused and asks for "MC1"; a
  // unit without a macro tree in force asks as well; an unknown serial is dropped.
  Function form{11, 30, 1, " PK1 ", {"O'Brien", "2,5", "42", "S"}};
  auto stored = Functions({form});
  // Field 3 is OPCAO, whose value "S" is the valid value 500. That value opens the sub-group, so
  // "sub1" is stored through parameter 6.
  stored[0].GetLista_Campos()[3].GetLista_Campos().Add().Valor = "sub1";
  worker_->InserirBaixaMacros(stored, "AVL1", "10", "10", false);
  worker_->InserirBaixaMacros(Functions({{11, 31, 1, "PK2", {"x"}}}), "AVL1", "10", "10", false);
  worker_->InserirBaixaMacros(Functions({{1, 31, 1, "PK3", {"x"}}}), "AVL3", "10", "10", false);
  worker_->InserirBaixaMacros(Functions({{1, 31, 1, "PK4", {"x"}}}), "AVL9", "10", "10", false);
  Settle();
  // The order counts: the waiting download request goes out first, then the requests of the
  // refused packet and of the unit without a tree. AVL9 and ZZZ ask for nothing.
  EXPECT_EQ(Take(commands_),
            (std::vector<std::string>{"OBM:AVL1:11:0", "MC1:AVL1:00:0", "MC1:AVL3:00:0"}));
  // One row for AVL1, so the repeated packet 11 with PK2 was not stored.
  EXPECT_EQ(
      Text("SELECT COUNT(*) || ':' || MIN(CODIGOMACROFUNCOES) || ':' || MIN(ODOMETRO) || "
           "':' || MIN(VERSAO_ARVORE) || ':' || MIN(CHAVE_ESTRANGEIRA) FROM MCR_FUNCOES WHERE "
           "CODIGOVEICULO = 1"),
      "1:100:1000:3:PK1");
  // The key is generated, so it is read back here and then compared with the CODIGOFUNCAO that
  // links the customer's row to its function.
  const std::string key = Text("SELECT MAX(CODIGO) FROM MCR_FUNCOES");
  // NOTA and PESO are the first and third fields, yet they share one row because both belong to
  // CLI_A.
  EXPECT_EQ(Text("SELECT NOTA || ':' || PESO || ':' || CODIGOFUNCAO FROM CLI_A"),
            "O'Brien:42:" + key);
  // Multiplying by ten and casting shows that "2,5" was read as 2.5 without depending on how the
  // decimal column is printed.
  EXPECT_EQ(Text("SELECT CAST(VOLUME * 10 AS INTEGER) FROM CLI_B"), "25");
  // The field's own value and the sub-group's value become two separate rows of the same table.
  EXPECT_EQ(Text("SELECT LIST(ITEM, ',') FROM (SELECT ITEM FROM CLI_SUB ORDER BY ITEM)"), "S,sub1");
  // The export keeps the value as an SQL literal, with outer quotes and the apostrophe doubled,
  // unlike the plain text in CLI_A. NOTA is the one field here with a foreign key name, NF.
  EXPECT_EQ(Text("SELECT CHAVE_ESTRANGEIRA || '=' || VALOR FROM EXPORTA_MACROS_DATASUL"),
            "NF='O''Brien'");
  // PESO is marked as key field, so its value 42 becomes the sector's control, with status 2.
  EXPECT_EQ(Text("SELECT CODIGO_STATUS || ':' || CONTROLE || ':' || IDENTIFICADOR_VEICULO FROM "
                 "SETORES_BUFFER WHERE CODIGO_VEICULO = 1"),
            "2:42:V-1");
  // The second sector comes from the status script attached to valid value 500: it has the
  // script's status 7 and the function's key PK1 as control.
  EXPECT_EQ(Take(sectors_), (std::vector<std::string>{"2:42::", "7:PK1::"}));
  // Five values were stored but three notifications are sent: PESO for CLI_A, VOLUME for CLI_B and
  // SUBITEM for CLI_SUB. They follow the tables, which puts parameter 3 before 2. The number keeps
  // its comma and the text keeps its quotes.
  EXPECT_EQ(Take(notifications_), (std::vector<std::string>{"3/0/42", "2/0/2,5", "6/0/'sub1'"}));
  // Both units that were sent "MC1" show 800 in memory. The database is not touched by this: AVL1
  // still has 11 there, the last packet stored.
  EXPECT_EQ(Cached("AVL1"), 800);
  EXPECT_EQ(Cached("AVL3"), 800);
  EXPECT_EQ(Text("SELECT ULTIMO_PACOTE_MACRO FROM DISPOSITIVOS_INFO_MACROS WHERE "
                 "CODIGODISPOSITIVO = 1"),
            "11");

  // A download is stored whatever its number and zeroes the packet number; a table the
  // database does not have loses only its own row. A function not later than the last one
  // stored is skipped.
  worker_->InserirBaixaMacros(Functions({{5, 40, 2, "PK5", {"x"}}, {6, 40, 1, "PK6", {"y"}}}),
                              "AVL1", "10", "10", true);
  Settle();
  // Two rows, not three: function 101 is recorded although its customer table is missing, and PK6
  // is skipped for its time.
  EXPECT_EQ(Text("SELECT COUNT(*) || ':' || MAX(CODIGOMACROFUNCOES) FROM MCR_FUNCOES WHERE "
                 "CODIGOVEICULO = 1"),
            "2:101");
  EXPECT_EQ(Text("SELECT ULTIMO_PACOTE_MACRO FROM DISPOSITIVOS_INFO_MACROS WHERE "
                 "CODIGODISPOSITIVO = 1"),
            "0");
  EXPECT_EQ(Cached("AVL1"), 0);
  // The messages are read from the log files, and the accented texts are compared byte by byte, so
  // the encoding of this source matters. The ZZZ message belongs to the request queued at the
  // start of the test.
  const std::string log =
      test::ReadLogs(ProgramPath() / "Logs" / "Tarnwell", "TProcessarMacrosInserirBaixa_");
  EXPECT_NE(log.find("[ZZZ] Comando não foi inserido pois veículo não foi identificado"),
            std::string::npos);
  EXPECT_NE(log.find("[AVL9].Veículo não encontrado"), std::string::npos);
  EXPECT_NE(log.find("[AVL3].Macros não identificada"), std::string::npos);
  EXPECT_NE(log.find("[NAO_EXISTE]"), std::string::npos);
}

TEST_F(MacroDownloadDbTest, CustomerSectorsAndAFailingPacketLosesOnlyItself) {
  Start();
  // AVL1's packet fails (its hour meter is not a number); AVL2's packet of the same cycle is
  // stored and its Orven form opens one sector from three fields.
  worker_->InserirBaixaMacros(Functions({{11, 30, 1, "PKX", {"a", "1", "2", "N"}, "abc"}}), "AVL1",
                              "10", "10", true);
  worker_->InserirBaixaMacros(Functions({{1, 30, 1, " PK9 ", {"R1", "S9", "SV"}}}), "AVL2", "10",
                              "10", false);
  Settle();
  // Not even the function row is left behind by the failing packet.
  EXPECT_EQ(Text("SELECT COUNT(*) FROM MCR_FUNCOES WHERE CHAVE_ESTRANGEIRA = 'PKX'"), "0");
  EXPECT_EQ(Text("SELECT C1 || C2 || C3 FROM CLI_C"), "R1S9SV");
  // Here the control is the function's key, PK9, and not the field marked as key, as it was for
  // AVL1. Regional and sector code join into R1S9, the service becomes the type, and the vehicle
  // identifier stays null, shown as "-".
  EXPECT_EQ(Text("SELECT CODIGO_STATUS || ':' || CONTROLE || ':' || SETOR || ':' || TIPO || ':' "
                 "|| COALESCE(IDENTIFICADOR_VEICULO, '-') FROM SETORES_BUFFER WHERE "
                 "CODIGO_VEICULO = 2"),
            "2:PK9:R1S9:SV:-");
  EXPECT_EQ(Take(sectors_), (std::vector<std::string>{"2:PK9:R1S9:SV"}));
  // The database had no last packet for AVL2, and its packet 1 was accepted and is now the cached
  // number.
  EXPECT_EQ(Cached("AVL2"), 1);

  // The keyboard reports firmware 33: packet 3 after 1 is stored, since only a repeat of the
  // database's number is refused there.
  worker_->AtualizarVersaoFW_Key("AVL2", "K1.033");
  // Minute 45 is later than the 30 of the first packet, so the function is not skipped for its
  // time and the packet number is what the check is about.
  worker_->InserirBaixaMacros(Functions({{3, 45, 1, "PK10", {"R2", "S2", "SV2"}}}), "AVL2", "10",
                              "10", false);
  Settle();
  EXPECT_EQ(Text("SELECT COUNT(*) FROM MCR_FUNCOES WHERE CODIGOVEICULO = 2"), "2");
  EXPECT_EQ(worker_->BuscarVeiculo("AVL2")->Versao_FW_KEY, "K1.033");
  // The commands were not taken earlier in this test, so this covers both halves: neither the
  // failing packet nor the gap from 1 to 3 asked for a download.
  EXPECT_TRUE(Take(commands_).empty());
}

}  // namespace
}  // namespace quorvel::devicedb
