// Function scripts run by the macro data worker on a fresh database: statements without markers
// are not run, INICIA_SETOR makes the macro a sector start, COMANDO runs only when its option
// was chosen, and a terminal's values stay data.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "devicedb/processors/macro_processor.h"
#include "devicedb/processors/tests/processor_test_support.h"

namespace quorvel::devicedb {
namespace {

using platform::TDateTime;
using test::RunOnePass;
using test::WaitForFirstPass;
using TDadosMacros = TProcessarMacrosInformarDados::TDadosMacros;
using TMobile = TProcessarMacrosInformarDados::TMobile;

struct FieldValue {
  const char* id;
  const char* value;
  const char* valid = "";
};

// Downloaded macros (accepted whatever their number) of function 001 of tree 7/55.
TDadosMacros Macro(int minute, const char* session, std::vector<FieldValue> fields) {
  TDadosMacros macro;
  TMobile& mobile = macro.GetListaDados();
  mobile.NumeroSerieAVL = "AVL1";
  mobile.NumeroSerieMobile = "C0000001";
  mobile.IDPacote = minute;
  mobile.IDBaixa = minute;
  mobile.DataHora = mobile.DataHoraGMT = TDateTime::FromParts({2026, 3, 2, 9, minute, 0, 0});
  mobile.VersaoArvore = "7";
  mobile.CRC = 55;
  mobile.IDFuncao = "001";
  mobile.Sessao = session;
  mobile.CodigoCliente = "CLI";
  for (const FieldValue& field : fields) {
    auto& campo = mobile.GetListaCampos().Add();
    campo.IdCampo = field.id;
    campo.ValorCampo = field.value;
    campo.IdValorValido = field.valid;
  }
  macro.Dispositivo = "10";
  macro.Tecnologia = "10";
  macro.TunelOrigem = "00";
  macro.TipoBaixa = true;
  return macro;
}

class MacroScriptDbTest : public test::ProcessorDbTest {
 protected:
  MacroScriptDbTest() : ProcessorDbTest("qv_macro_scripts") {}
  static void SetUpTestSuite() {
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
        "DATAHORA_ULTIMO_PACOTE_TR) VALUES (1, 0, '2026-03-02 08:00:00')",
        "INSERT INTO MACROS (CODIGO, VERSAO, CRC, CODIGO_OPERACAO) VALUES (1, '7', 55, 1)",
        "INSERT INTO OPERACOES_STATUS_SETORES (CODIGO, NOTIFICAR_STATUS) VALUES (3, 'T')",
        "INSERT INTO TAB_VERT_CAMPOS_TIPOS (CODIGO, DESCRICAO) VALUES (1, 'STRING')",
        "INSERT INTO TAB_VERT_CAMPOS (CODIGO, CODIGO_CAMPO_TIPO) VALUES (1, 1)",
        "INSERT INTO MACROS_ARVORE (CODIGO, CODIGO_MACRO, POSICAO, TIPO, STATUS, DESCRICAO) "
        "VALUES (10, 1, '001', 'F', 3, 'ENTREGA')",
        "INSERT INTO MACROS_ARVORE (CODIGO, CODIGO_MACRO, POSICAO, TIPO, CAMPO_TABELA, "
        "DESCRICAO) VALUES (11, 1, '01', 'C', 1, 'NOTA FISCAL')",
        "INSERT INTO MACROS_ARVORE (CODIGO, CODIGO_MACRO, POSICAO, TIPO, CAMPO_TABELA, "
        "DESCRICAO) VALUES (12, 1, '02', 'C', 1, 'SERIE')",
        "INSERT INTO MACROS_ARVORE (CODIGO, CODIGO_MACRO, POSICAO, TIPO, VALOR, DESCRICAO) "
        "VALUES (14, 1, '0201', 'V', 'S', 'CON FIRMA')",
        // A statement without markers, a sector start whose two references name the same
        // column, and a command of the valid value "CONFIRMA".
        "INSERT INTO MACROS_CONSULTA (CODIGO, CODIGO_MACRO_ARVORE, SCRIPT_SQL) VALUES (1, 10, "
        "'UPDATE VEICULOS SET IDENTIFICADOR = ''nunca'';"
        " SELECT INICIA_SETOR(V.IDENTIFICADOR, V.IDENTIFICADOR) FROM VEICULOS V"
        "  WHERE V.IDENTIFICADOR = MACRO(NOTA FISCAL + SERIE);"
        " COMANDO(CONFIRMA, INSERT INTO SETORES_BUFFER (CODIGO_VEICULO, CODIGO_STATUS,"
        "  CONTROLE, SETOR, TIPO) VALUES (CAMPO_FIXO(CODIGO_VEICULO), CAMPO_FIXO(CODIGO_MACRO),"
        "  CAMPO_FIXO(SESSAO), MACRO(NOTAFISCAL), CAMPO_FIXO(CODIGO_CLIENTE)))')",
    });
  }

  void TearDown() override {
    worker_.reset();
    ProgramDatabaseTest::TearDown();
  }

  void Start() {
    MacroServices services;
    services.command = [](const TEnvioComandos&) { return true; };
    services.sector = [this](const TSetor& sector) {
      std::lock_guard lock(mutex_);
      sectors_.push_back(std::to_string(sector.Status->Codigo) + ":" + sector.Descricao + ":" +
                         sector.Tipo);
      return true;
    };
    worker_ = TProcessar::Create<TProcessarMacrosInformarDados>(Environment(), 0, services);
    ASSERT_TRUE(WaitForFirstPass(*worker_));
  }
  void Settle() {
    for (int round = 0; round < 2; ++round) ASSERT_TRUE(RunOnePass(*worker_));
  }
  std::vector<std::string> TakeSectors() {
    std::lock_guard lock(mutex_);
    return std::exchange(sectors_, {});
  }
  std::string Rows() {
    return Text(
        "SELECT LIST(R, ' | ') FROM (SELECT COALESCE(CODIGO_STATUS, 0) || ':' ||"
        " COALESCE(CONTROLE, '-') || ':' || COALESCE(SETOR, '-') || ':' ||"
        " COALESCE(TIPO, '-') AS R FROM SETORES_BUFFER ORDER BY CODIGO)",
        "");
  }

  std::shared_ptr<TProcessarMacrosInformarDados> worker_;
  std::mutex mutex_;
  std::vector<std::string> sectors_;
};

TEST_F(MacroScriptDbTest, SectorStartsAndCommandsFollowTheMacro) {
  Start();
  // "V-" + "1" finds the vehicle: a sector start with key and type from the same column; the
  // valid value was chosen, so the command writes its row with the stored macro's key.
  worker_->InformarDadosMacro(Macro(1, " S1 ", {{"01", "V-"}, {"02", "1", "0201"}}));
  Settle();
  const std::string key = Text("SELECT MAX(CODIGO) FROM TABELAS_REPOSITORIO");
  EXPECT_EQ(Rows(), key + ":S1:V-:CLI | 3: S1 :V-1:V-1");
  EXPECT_EQ(TakeSectors(), (std::vector<std::string>{"3:V-1:V-1"}));
  EXPECT_EQ(Text("SELECT IDENTIFICADOR FROM VEICULOS WHERE CODIGO = 1"), "V-1");

  // Nothing found and no option chosen: no sector start, the function's status is reported,
  // and values that look like SQL or markers stay data.
  const std::string rows = Rows();
  worker_->InformarDadosMacro(Macro(2, "S2", {{"01", "x' OR '1'='1"}, {"02", "MACRO(SERIE)"}}));
  worker_->InformarDadosMacro(Macro(3, "S3", {{"01", "'; DELETE FROM VEICULOS; --"}}));
  Settle();
  EXPECT_EQ(Rows(), rows);
  EXPECT_EQ(Text("SELECT COUNT(*) FROM TABELAS_REPOSITORIO"), "3");
  EXPECT_EQ(Text("SELECT COUNT(*) FROM VEICULOS"), "1");
  auto sectors = TakeSectors();
  EXPECT_EQ(sectors, (std::vector<std::string>{"3::", "3::"}));
}

}  // namespace
}  // namespace quorvel::devicedb
