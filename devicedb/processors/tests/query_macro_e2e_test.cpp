// The real corvane binary on the real broker and a fresh database: a mobile application asks a
// query macro with "ConsultaMacrosMobile" and gets "ListaMacrosMobile" back on its own topic.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "devicedb/tests/corvane_e2e_support.h"
#include "testing/peers/scripted_peer.h"
#include "testing/program_process.h"
#include "testing/services.h"

namespace quorvel::devicedb {
namespace {

using Json = nlohmann::json;
using QueryMacroE2eTest = test::CorvaneDatabaseTest;

// One process run covers both outcomes: two requests that differ only in GUID and serial go out
// over the broker, and the frames the peer receives show which of them was answered. The rows are
// in place before the process starts, and nothing is sent until its log reports the broker
// connection.
TEST_F(QueryMacroE2eTest, MobileQueryIsAnsweredOnTheAskersTopic) {
  testing::RequireBroker();
  const testing::StompEndpoint broker = testing::BrokerEndpoint();
  // Doubles as the name the requests are addressed to and the Sender expected on the answer, so
  // frames from anything else on a shared broker do not match.
  const std::string name = testing::UniqueName("QueryMacroE2e");
  const std::string app_name = testing::UniqueName("AppMobile");
  testing::ScriptedPeer app(broker.host, broker.port, app_name, app_name);

  testing::TempFolder folder("qv_query_macro_e2e");
  const std::string program = testing::UniqueName("corvane_query_macros");
  testing::ProgramProcess corvane(folder.path(), QV_CORVANE_BINARY, program);
  WriteBrokerSettings(corvane, folder.path(), program, broker, name, "Mobile=T\n");
  // Tree version 7 with CRC 55, function 050 and field 0102 must agree with the request built
  // below. The script hangs on node 21, the field, and its MACRO(CodigoCliente) refers to that
  // node's description "Codigo Cliente" without the space.
  for (const char* sql : {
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
           "INSERT INTO DISPOSITIVOS_INFO_MACROS (CODIGODISPOSITIVO, ULTIMO_PACOTE_TR) VALUES "
           "(1, 10)",
           "INSERT INTO CLIENTES (CODIGO, NOME, CHAVEESTRANGEIRA, CODIGOEMPRESA) VALUES (7, "
           "'ABC', 'SP', 1)",
           "INSERT INTO MACROS (CODIGO, VERSAO, CRC, CODIGO_OPERACAO) VALUES (1, '7', 55, 1)",
           "INSERT INTO MACROS_ARVORE (CODIGO, CODIGO_MACRO, POSICAO, TIPO) VALUES (20, 1, "
           "'050', 'F')",
           "INSERT INTO MACROS_ARVORE (CODIGO, CODIGO_MACRO, POSICAO, TIPO, DESCRICAO) VALUES "
           "(21, 1, '0102', 'C', 'Codigo Cliente')",
           "INSERT INTO MACROS_CONSULTA (CODIGO, CODIGO_MACRO_ARVORE, SCRIPT_SQL) VALUES (1, 21, "
           "'SELECT RETORNO(C.NOME,,Nenhum cliente,12,C.CODIGOEMPRESA, C.CHAVEESTRANGEIRA) FROM "
           "CLIENTES C WHERE C.CODIGO = MACRO(CodigoCliente)')",
       })
    Db().Execute(sql);
  ASSERT_TRUE(corvane.Run("saida.txt"));
  // Reads the log again on each call, so the polling below and the failure messages see its
  // current text.
  const auto log = [&] { return test::MainLog(folder.path()); };
  ASSERT_TRUE(test::WaitFor([&] {
    return log().find("Gerenciamento ActiveMQ Ok") != std::string::npos;
  })) << log();

  // Both arguments are pasted into the JSON unescaped, so they must not contain quotes or
  // backslashes.
  const auto ask = [&](const std::string& guid, const std::string& serial) {
    app.Send({"Tarnwell", "ConsultaMacrosMobile", name,
              R"({"GUID":")" + guid +
                  R"(","Dispositivo":"11","Tecnologia":"10",)"
                  R"("Cabecalho":{"NumeroSerieAVL":")" +
                  serial +
                  R"(","IDPacote":5,)"
                  R"("VersaoArvore":"7","CRC":55,"IDFuncao":"050",)"
                  R"("ListaCampos":[{"IdCampo":"0102","ValorCampo":"7"}]}})"});
  };
  // An unknown vehicle gets no answer at all; the known one gets its client.
  ask("g-unknown", "NOVO");
  // Sent after the unknown vehicle, so a wrong answer to g-unknown would normally be in before
  // this one.
  ask("g-1", "AVL1");
  // The filter leaves the GUID out on purpose: an answer to g-unknown would be picked up here and
  // fail the GUID check.
  const auto answer = app.WaitFor(
      [&](const platform::StompFrame& f) {
        return f.Header("Funcao") == "ConsultaMacrosMobile" && f.Header("Sender") == name;
      },
      30000);
  ASSERT_TRUE(answer.has_value()) << log();
  EXPECT_EQ(answer->Header("Receiver"), app_name);
  const Json body = Json::parse(answer->body);
  EXPECT_EQ(body["GUID"], "g-1") << answer->body;
  // A single object despite its name, so the fields are read by key and not by index.
  const Json& result = body["ListaMacrosMobile"];
  EXPECT_EQ(result["Campo"], "0102") << answer->body;
  EXPECT_EQ(result["Retorno"], "ABC");
  EXPECT_EQ(result["Valido"], "True");  // Booleans travel as the texts True and False
  // The call number is sent as text, not as a JSON number.
  EXPECT_EQ(result["ChamadaFuncaoPND"], "12");
  // Company code 1 and foreign key SP of client 7, in the order the script names them; the numeric
  // column arrives as text as well.
  EXPECT_EQ(result["Parametros"], Json::parse(R"(["1","SP"])"));
  // Goes through all frames received so far, not just the one that matched.
  for (const auto& frame : app.Received())
    EXPECT_NE(testing::BodyGuid(frame.body), "g-unknown") << frame.body;
  corvane.Stop();
}

}  // namespace
}  // namespace quorvel::devicedb
