// The query macro worker on a fresh database: terminal queries answered with the binary "MCS"
// command, mobile queries over the asker's answer, and the queries that get no answer.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <mutex>
#include <utility>

#include "common/broker/latin1.h"
#include "devicedb/processors/query_macro_processor.h"
#include "devicedb/processors/tests/processor_test_support.h"

namespace quorvel::devicedb {
namespace {

using test::RunOnePass;
using test::WaitFor;
using test::WaitForFirstPass;
using TDadosMacros = TProcessarMacrosConsulta::TDadosMacros;
using TConsultaMacrosMobile = QueryMacroServices::TConsultaMacrosMobile;

// The answer's bytes, read back from the command's text (one code point per byte).
std::string Hex(const std::string& text) {
  std::string bytes;
  // Text that holds something other than bytes comes back as a message, so the failing comparison
  // shows the offending text.
  if (!common::TextToBytes(text, bytes)) return "not a byte string: " + text;
  std::string out;
  for (unsigned char c : bytes) out += fmt::format("{}{:02X}", out.empty() ? "" : " ", c);
  return out;
}

// The defaults fit the fixture's rows: technology 10 and tree 7 with CRC 55. Without a guid the
// result is a terminal query; with one it is a mobile query.
TDadosMacros Query(const char* serial, int32_t packet, const char* function,
                   std::vector<std::pair<const char*, const char*>> fields, const char* guid = "") {
  TDadosMacros query;
  auto& mobile = query.GetListaDados();
  mobile.NumeroSerieAVL = serial;
  mobile.IDPacote = packet;
  mobile.VersaoArvore = "7";
  mobile.CRC = 55;
  mobile.IDFuncao = function;
  for (const auto& [id, value] : fields) {
    auto& campo = mobile.GetListaCampos().Add();
    campo.IdCampo = id;
    campo.ValorCampo = value;
  }
  query.Dispositivo = "10";
  query.Tecnologia = "10";
  query.TunelOrigem = "00";
  // The asker's block is touched only for mobile queries. Its presence is what sends the reply to
  // the answer callback instead of the command callback, so a terminal query must leave it alone.
  if (*guid) {
    auto& asker = query.GetConsultaMobile();
    asker.GUID = guid;
    asker.Solicitante = "App";
    asker.TopicoOrigem = "App.Respostas";
    asker.Funcao = "ConsultaMacrosMobile";
  }
  return query;
}

// Runs a real worker against the suite's database and replaces its two outlets, commands and
// answers, with callbacks that collect into lists. A test calls Start, then Ask, then takes the
// lists; the mutex guards them because the callbacks may run on the worker's thread.
class QueryMacroDbTest : public test::ProcessorDbTest {
 protected:
  QueryMacroDbTest() : ProcessorDbTest("qv_query_macros") {}
  static void SetUpTestSuite() {
    // The rows go in once for the suite and are shared by its tests, so a row changed for one test
    // affects the others.
    SetUpWithRows({
        "INSERT INTO TECNOLOGIAS (CODIGO, IDENTIFICADOR) VALUES (1, '10')",
        "INSERT INTO TIPOS_DISPOSITIVOS (CODIGO, IDENTIFICADOR, CODIGOTECNOLOGIA, RASTREADOR) "
        "VALUES (1, '00', 1, 'T')",
        "INSERT INTO CG_GERAL (CODIGO) VALUES (1)",
        "INSERT INTO TIPOS_DISPOSITIVOS_CG (CODIGO, CODIGOTIPO_DISPOSITIVO, IDENTIFICAO) "
        "VALUES (1, 1, '$51')",
        "INSERT INTO VEICULOS (CODIGO, CODIGO_GRUPO_CG, IDENTIFICADOR) VALUES (1, 1, 'V-1')",
        "INSERT INTO DISPOSITIVOS (CODIGO, NUMERO_SERIE, CODIGOTIPODISPOSITIVO) VALUES (1, "
        "'AVL1', 1)",
        "INSERT INTO VEICULOS_DISPOSITIVOS (CODIGO, CODIGOVEICULO, CODIGODISPOSITIVO, "
        "CODIGOAVLS) VALUES (1, 1, 1, 0)",
        "INSERT INTO DISPOSITIVOS_INFO_MACROS (CODIGODISPOSITIVO, ULTIMO_PACOTE_TR, "
        "DATAHORA_ULTIMO_PACOTE_TR) VALUES (1, 10, '2026-03-02 08:00:00')",
        "INSERT INTO VEICULOS_CG_CRC (CODIGO_VEICULO, DISPOSITIVO_IDENTIFICADOR, CRC) VALUES "
        "(1, '10', 1234)",
        "INSERT INTO CLIENTES (CODIGO, NOME, CHAVEESTRANGEIRA, CODIGOEMPRESA) VALUES (7, 'ABC', "
        "'SP', 1)",
        "INSERT INTO CLIENTES (CODIGO, NOME, CHAVEESTRANGEIRA, CODIGOEMPRESA) VALUES (8, "
        "'DEF', 'RJ', 900)",
        "INSERT INTO CLIENTES (CODIGO, NOME, CHAVEESTRANGEIRA, CODIGOEMPRESA) VALUES (9, "
        "LPAD('', 200, 'x'), 'MG', 900)",
        "INSERT INTO CLIENTES (CODIGO, NOME, CHAVEESTRANGEIRA, CODIGOEMPRESA) VALUES (10, "
        "LPAD('', 200, 'y'), 'PR', 900)",
        // Tree 7 / CRC 55. Function 050: field 0102 "Codigo Cliente" asks for a client by
        // code, field 0103 for the vehicle's own identifier. Function 060: field 0201 lists a
        // company's clients, whose names do not fit one answer. Function 070: a script the
        // database refuses.
        "INSERT INTO MACROS (CODIGO, VERSAO, CRC, CODIGO_OPERACAO) VALUES (1, '7', 55, 1)",
        "INSERT INTO MACROS_ARVORE (CODIGO, CODIGO_MACRO, POSICAO, TIPO) VALUES (20, 1, '050', "
        "'F')",
        "INSERT INTO MACROS_ARVORE (CODIGO, CODIGO_MACRO, POSICAO, TIPO, DESCRICAO) VALUES (21, "
        "1, '0102', 'C', 'Codigo Cliente')",
        "INSERT INTO MACROS_ARVORE (CODIGO, CODIGO_MACRO, POSICAO, TIPO, DESCRICAO) VALUES (22, "
        "1, '0103', 'C', 'Veiculo')",
        "INSERT INTO MACROS_ARVORE (CODIGO, CODIGO_MACRO, POSICAO, TIPO) VALUES (30, 1, '060', "
        "'F')",
        "INSERT INTO MACROS_ARVORE (CODIGO, CODIGO_MACRO, POSICAO, TIPO) VALUES (31, 1, '0201', "
        "'C')",
        "INSERT INTO MACROS_ARVORE (CODIGO, CODIGO_MACRO, POSICAO, TIPO) VALUES (40, 1, '070', "
        "'F')",
        "INSERT INTO MACROS_ARVORE (CODIGO, CODIGO_MACRO, POSICAO, TIPO) VALUES (41, 1, '0301', "
        "'C')",
        "INSERT INTO MACROS_CONSULTA (CODIGO, CODIGO_MACRO_ARVORE, SCRIPT_SQL) VALUES (1, 21, "
        "'SELECT RETORNO(C.NOME,,Nenhum cliente,12,C.CODIGOEMPRESA, C.CHAVEESTRANGEIRA) FROM "
        "CLIENTES C WHERE C.CODIGO = MACRO(CodigoCliente)')",
        "INSERT INTO MACROS_CONSULTA (CODIGO, CODIGO_MACRO_ARVORE, SCRIPT_SQL) VALUES (2, 22, "
        "'SELECT RETORNO(V.IDENTIFICADOR,Placa ,Sem placa,,V.CODIGO) FROM VEICULOS V WHERE "
        "V.IDENTIFICADOR = ''CAMPO_FIXO(IDENTIFICADOR_VEICULO)''')",
        "INSERT INTO MACROS_CONSULTA (CODIGO, CODIGO_MACRO_ARVORE, SCRIPT_SQL) VALUES (3, 31, "
        "'SELECT RETORNO(C.CHAVEESTRANGEIRA,,Nenhum,,C.NOME) FROM CLIENTES C WHERE "
        "C.CODIGOEMPRESA = 900 ORDER BY C.CODIGO')",
        "INSERT INTO MACROS_CONSULTA (CODIGO, CODIGO_MACRO_ARVORE, SCRIPT_SQL) VALUES (4, 41, "
        "'SELECT RETORNO(X.NADA,,,,) FROM TABELA_QUE_NAO_EXISTE X')",
    });
  }

  void TearDown() override {
    // The worker goes first, while the lists, the mutex and the database its callbacks and passes
    // use still exist.
    worker_.reset();
    ProgramDatabaseTest::TearDown();
  }

  // The services must be filled before the worker is created, since they are moved into it.
  // Waiting for the first pass gives it time to load its vehicles.
  void Start() {
    QueryMacroServices services;
    services.command = [this](const TEnvioComandos& command) {
      std::lock_guard lock(mutex_);
      commands_.push_back(command);
      return true;
    };
    services.answer = [this](const TConsultaMacrosMobile& asker, const TRetornoConsulta& answer) {
      std::lock_guard lock(mutex_);
      answers_.emplace_back(asker, answer);
    };
    worker_ = TProcessar::Create<TProcessarMacrosConsulta>(Environment(), 0, std::move(services));
    ASSERT_TRUE(WaitForFirstPass(*worker_));
    // Only V-1 with device AVL1 is in the rows. With an empty cache each query would look like one
    // for an unknown vehicle, and the tests for missing answers would pass for the wrong reason.
    ASSERT_EQ(worker_->CachedVehicles(), 1u);
  }

  // Queues the whole batch before waiting for two passes, so the lists can be read as soon as this
  // returns. ASSERT in a helper ends only the helper, not the calling test.
  void Ask(std::vector<TDadosMacros> queries) {
    for (auto& query : queries) worker_->ConsultaMacros(std::move(query));
    ASSERT_TRUE(RunOnePass(*worker_));
    ASSERT_TRUE(RunOnePass(*worker_));
  }

  // Hands over what was collected and leaves the list empty, so a second call returns only newer
  // commands.
  std::vector<TEnvioComandos> TakeCommands() {
    std::lock_guard lock(mutex_);
    return std::exchange(commands_, {});
  }
  std::vector<std::pair<TConsultaMacrosMobile, TRetornoConsulta>> TakeAnswers() {
    std::lock_guard lock(mutex_);
    return std::exchange(answers_, {});
  }
  std::string WorkerLog() {
    return test::ReadLogs(ProgramPath() / "Logs" / "Tarnwell", "TProcessarMacrosConsulta_");
  }

  // Members are destroyed in reverse order, so the worker would outlive the mutex and the lists if
  // TearDown did not reset it first.
  std::shared_ptr<TProcessarMacrosConsulta> worker_;
  std::mutex mutex_;
  std::vector<TEnvioComandos> commands_;
  std::vector<std::pair<TConsultaMacrosMobile, TRetornoConsulta>> answers_;
};

// Of the five queries, packets 5, 6 and 7 produce commands in the order asked, while 8 and 9 leave
// only a log line. An unknown function is still answered; an unknown vehicle or a refused script
// is not.
TEST_F(QueryMacroDbTest, TerminalQueriesGetTheBinaryAnswer) {
  Start();
  Ask({Query("AVL1", 5, "050", {{"0102", "7"}}),
       Query("AVL1", 6, "050", {{"0102", "99"}}),  // no such client
       Query("AVL1", 7, "099", {{"0102", "7"}}),   // no such function
       Query("NOVO", 8, "050", {{"0102", "7"}}),   // no such vehicle
       // A value is data: the database compares it whole with the code and refuses it.
       Query("AVL1", 9, "050", {{"0102", "7' OR '1'='1"}})});
  const auto commands = TakeCommands();
  ASSERT_EQ(commands.size(), 3u);
  const TEnvioComandos& first = commands[0];
  EXPECT_EQ(first.TipoComando, "MCS");
  EXPECT_EQ(first.Descricao, "Envio Macros Consulta");
  EXPECT_EQ(first.NumeroSerie, "AVL1");
  EXPECT_EQ(first.CodigoDispositivo, 1);
  EXPECT_EQ(first.CodigoVeiculo, 1);
  EXPECT_EQ(first.CodigoTipoDispositivo, 0);
  // This is the vehicle's CRC from VEICULOS_CG_CRC, not the macro tree's 55 that the query
  // carries.
  EXPECT_EQ(first.CRC, 1234);
  EXPECT_EQ(first.IdentificadorDispositivo, "10");
  EXPECT_EQ(first.IdentificadorTecnologia, "10");
  // After the first three bytes come 20 more, hex 14: packet 00 05, four bytes 00 01 00 01,
  // position 0102 as 02 01 02, valid 01, length 03 with "ABC", call 12 as 0C, and length 04 with
  // the parameters "1|SP".
  EXPECT_EQ(Hex(first.VersaoFW),
            "A3 00 14 00 05 00 01 00 01 02 01 02 01 03 41 42 43 0C 04 31 7C 53 50");
  // "Nenhum cliente" is 14 bytes.
  EXPECT_EQ(Hex(commands[1].VersaoFW).substr(0, 47),
            "A3 00 1B 00 06 00 01 00 01 02 01 02 00 0E 4E 65");
  // The function is not in the tree, so the answer shrinks to the packet number, 7, in two bytes.
  EXPECT_EQ(Hex(commands[2].VersaoFW), "00 07");
  // Polled instead of read once, because the log text may reach the file after the pass has ended.
  for (const char* line : {"Processar[NOVO].Veiculo não identificado",
                           "[AVL1] Consulta de macro não respondida: função 050, pacote 9"})
    EXPECT_TRUE(WaitFor([&] { return WorkerLog().find(line) != std::string::npos; }))
        << line << "\n"
        << WorkerLog();
}

TEST_F(QueryMacroDbTest, MobileQueriesAreAnsweredToTheAsker) {
  Start();
  // G-1 asks two fields of one function, G-2 a function the tree lacks, and G-3 comes from a
  // serial no vehicle has.
  Ask({Query("AVL1", 5, "050", {{"0102", "7"}, {"0103", "x"}}, "G-1"),
       Query("AVL1", 6, "099", {}, "G-2"), Query("NOVO", 7, "050", {{"0102", "7"}}, "G-3")});
  // A query with an asker must not reach the terminal as a command too.
  EXPECT_TRUE(TakeCommands().empty());
  const auto answers = TakeAnswers();
  // G-3 is the one left out: an unknown vehicle gets no reply, while an unknown function gets an
  // empty one.
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0].first.GUID, "G-1");
  EXPECT_EQ(answers[0].first.TopicoOrigem, "App.Respostas");
  const TRetornoConsulta& both = answers[0].second;
  // The second field's answer, the parameters of both.
  EXPECT_EQ(both.Campo, "0103");
  // The script's prefix "Placa ", trailing space included, followed by the vehicle's identifier.
  // The value "x" sent for field 0103 plays no part, since that script uses only CAMPO_FIXO.
  EXPECT_EQ(both.Retorno, "Placa V-1");
  EXPECT_TRUE(both.Valido);
  const auto& parameters = both.Parametros.Get();
  // Parameters add up across the fields: 1 and SP from client 7, then the vehicle's code 1 from
  // the second script.
  ASSERT_EQ(parameters.Count(), 3);
  EXPECT_EQ(parameters[0] + "|" + parameters[1] + "|" + parameters[2], "1|SP|1");
  EXPECT_EQ(answers[1].first.GUID, "G-2");
  EXPECT_EQ(answers[1].second.Campo, "");
  EXPECT_FALSE(answers[1].second.Valido);
}

// Three queries go in one batch, the two failing ones first, so the good query also proves that
// the worker carries on after them.
TEST_F(QueryMacroDbTest, AnswersThatDoNotFitAndFailingScriptsLoseOnlyTheirQuery) {
  Start();
  // Function 060 selects the three clients of company 900. Their names have 3, 200 and 200
  // characters, and two separators make 405 bytes, more than the 255 that one length byte can
  // hold.
  Ask({Query("AVL1", 5, "060", {{"0201", ""}}), Query("AVL1", 6, "070", {{"0301", ""}}),
       Query("AVL1", 7, "050", {{"0102", "7"}})});
  const auto commands = TakeCommands();
  ASSERT_EQ(commands.size(), 1u);
  // Five bytes take 14 characters in this form, enough to reach the packet number 7 and show which
  // query was answered.
  EXPECT_EQ(Hex(commands[0].VersaoFW).substr(0, 14), "A3 00 14 00 07");
  for (const char* line : {"[AVL1] Resposta de consulta não enviada: parâmetros de 405 bytes",
                           "[AVL1] Consulta de macro não respondida: função 070, pacote 6"})
    EXPECT_TRUE(WaitFor([&] { return WorkerLog().find(line) != std::string::npos; }))
        << line << "\n"
        << WorkerLog();
}

}  // namespace
}  // namespace quorvel::devicedb
