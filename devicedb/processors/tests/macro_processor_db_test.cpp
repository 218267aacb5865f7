// The macro data worker on a fresh database: stored macros with their typed fields, identifier,
// counters, sector statuses and collector notifications; downloads asked for; the keyboard
// configuration checks, empty downloads and keyboard swaps.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <utility>

#include "common/db/funcoes_comuns_db.h"
#include "devicedb/processors/macro_processor.h"
#include "devicedb/processors/tests/processor_test_support.h"

namespace quorvel::devicedb {
namespace {

using platform::TDateTime;
using test::RunOnePass;
using test::WaitFor;
using test::WaitForFirstPass;
using TDadosMacros = TProcessarMacrosInformarDados::TDadosMacros;
using TMobile = TProcessarMacrosInformarDados::TMobile;

TDateTime At(int hour, int minute) {
  return TDateTime::FromParts({2026, 3, 2, hour, minute, 0, 0});
}

struct FieldValue {
  const char* id;
  const char* value;
  const char* valid = "";
};

TDadosMacros Macro(const char* serial, int32_t packet, TDateTime gmt, const char* session,
                   std::vector<FieldValue> fields, bool tipo_baixa = false,
                   const char* keyboard = "C0000001") {
  TDadosMacros macro;
  TMobile& mobile = macro.GetListaDados();
  mobile.NumeroSerieAVL = serial;
  mobile.NumeroSerieMobile = keyboard;
  mobile.IDPacote = packet;
  mobile.IDBaixa = packet;
  mobile.DataHora = gmt;
  mobile.DataHoraGMT = gmt;
  mobile.VersaoArvore = "7";
  mobile.CRC = 55;
  mobile.IDFuncao = " 001 ";
  mobile.Sessao = session;
  mobile.Latitude = -23550000;
  mobile.Longitude = -46630000;
  mobile.Hodometro = 123456;
  for (const FieldValue& field : fields) {
    auto& campo = mobile.GetListaCampos().Add();
    campo.IdCampo = field.id;
    campo.ValorCampo = field.value;
    campo.IdValorValido = field.valid;
  }
  macro.Dispositivo = "10";
  macro.Tecnologia = "10";
  macro.TunelOrigem = "00";
  macro.TipoBaixa = tipo_baixa;
  return macro;
}

class MacroDbTest : public test::ProcessorDbTest {
 protected:
  MacroDbTest() : ProcessorDbTest("qv_macros") {}
  static void SetUpTestSuite() {
    SetUpWithRows({
        "INSERT INTO TECNOLOGIAS (CODIGO, IDENTIFICADOR) VALUES (1, '10')",
        "INSERT INTO TIPOS_DISPOSITIVOS (CODIGO, IDENTIFICADOR, CODIGOTECNOLOGIA, RASTREADOR) "
        "VALUES (1, '00', 1, 'T')",
        "INSERT INTO TIPOS_DISPOSITIVOS (CODIGO, IDENTIFICADOR, CODIGOTECNOLOGIA) VALUES (2, "
        "'10', 1)",
        "INSERT INTO CG_GERAL (CODIGO) VALUES (1)",
        "INSERT INTO TIPOS_DISPOSITIVOS_CG (CODIGO, CODIGOTIPO_DISPOSITIVO, IDENTIFICAO) "
        "VALUES (1, 1, '$51')",
        "INSERT INTO VEICULOS (CODIGO, CODIGO_GRUPO_CG, IDENTIFICADOR) VALUES (1, 1, 'V-1')",
        "INSERT INTO VEICULOS (CODIGO, CODIGO_GRUPO_CG, IDENTIFICADOR) VALUES (2, 1, 'V-2')",
        "INSERT INTO DISPOSITIVOS (CODIGO, NUMERO_SERIE, CODIGOTIPODISPOSITIVO, "
        "HODOMETROCALIBRADO) VALUES (1, 'AVL1', 1, 'T')",
        "INSERT INTO DISPOSITIVOS (CODIGO, NUMERO_SERIE, CODIGOTIPODISPOSITIVO, "
        "HODOMETROCALIBRADO) VALUES (2, 'AVL2', 1, 'T')",
        // Keyboards: AVL1's, AVL2's, and a spare one; a tracking unit that happens to carry
        // the spare keyboard's serial.
        "INSERT INTO DISPOSITIVOS (CODIGO, NUMERO_SERIE, CODIGOTIPODISPOSITIVO) VALUES (11, "
        "'C0000001', 2)",
        "INSERT INTO DISPOSITIVOS (CODIGO, NUMERO_SERIE, CODIGOTIPODISPOSITIVO) VALUES (12, "
        "'C0000002', 2)",
        "INSERT INTO DISPOSITIVOS (CODIGO, NUMERO_SERIE, CODIGOTIPODISPOSITIVO) VALUES (14, "
        "'C0000077', 2)",
        "INSERT INTO DISPOSITIVOS (CODIGO, NUMERO_SERIE, CODIGOTIPODISPOSITIVO) VALUES (13, "
        "'C0000077', 1)",
        "INSERT INTO VEICULOS_DISPOSITIVOS (CODIGO, CODIGOVEICULO, CODIGODISPOSITIVO, "
        "CODIGOAVLS) VALUES (1, 1, 1, 0)",
        "INSERT INTO VEICULOS_DISPOSITIVOS (CODIGO, CODIGOVEICULO, CODIGODISPOSITIVO, "
        "CODIGOAVLS) VALUES (2, 1, 11, 1)",
        "INSERT INTO VEICULOS_DISPOSITIVOS (CODIGO, CODIGOVEICULO, CODIGODISPOSITIVO, "
        "CODIGOAVLS) VALUES (3, 2, 2, 0)",
        "INSERT INTO VEICULOS_DISPOSITIVOS (CODIGO, CODIGOVEICULO, CODIGODISPOSITIVO, "
        "CODIGOAVLS) VALUES (4, 2, 12, 2)",
        "INSERT INTO DISPOSITIVOS_INFO_MACROS (CODIGODISPOSITIVO, ULTIMO_PACOTE_TR, "
        "DATAHORA_ULTIMO_PACOTE_TR, SEQUENCIAL_MACRO, SESSAO_MACRO) VALUES (1, 255, "
        "'2026-03-02 08:00:00', 90, 'S0')",
        "INSERT INTO DISPOSITIVOS_INFO_MACROS (CODIGODISPOSITIVO, ULTIMO_PACOTE_TR, "
        "DATAHORA_ULTIMO_PACOTE_TR) VALUES (2, 10, '2026-03-02 08:00:00')",
        "INSERT INTO VEICULOS_CG_CRC (CODIGO_VEICULO, DISPOSITIVO_IDENTIFICADOR, CRC) VALUES "
        "(1, '10', 1234)",
        // Tree version 7 / CRC 55: function 001 (status 3, INI), a text, an integer and a
        // decimal field; the integer's valid value 5 has status 4 (FIM).
        "INSERT INTO MACROS (CODIGO, VERSAO, CRC, CODIGO_OPERACAO) VALUES (1, '7', 55, 1)",
        "INSERT INTO OPERACOES_STATUS_SETORES (CODIGO, NOTIFICAR_STATUS) VALUES (3, 'T')",
        "INSERT INTO OPERACOES_STATUS_SETORES (CODIGO, NOTIFICAR_STATUS) VALUES (4, 'T')",
        "INSERT INTO FLAGS_TIPOS (CODIGO, IDENTIFICADOR) VALUES (1, 'INI')",
        "INSERT INTO FLAGS_TIPOS (CODIGO, IDENTIFICADOR) VALUES (2, 'FIM')",
        "INSERT INTO FLAGS_TECNOLOGIA (CODIGO, TIPO) VALUES (1, 1)",
        "INSERT INTO FLAGS_TECNOLOGIA (CODIGO, TIPO) VALUES (2, 2)",
        "INSERT INTO FLAGS_STATUS (CODIGO, CODIGO_STATUS, CODIGO_FLAG) VALUES (1, 3, 1)",
        "INSERT INTO FLAGS_STATUS (CODIGO, CODIGO_STATUS, CODIGO_FLAG) VALUES (2, 4, 2)",
        "INSERT INTO TAB_VERT_CAMPOS_TIPOS (CODIGO, DESCRICAO) VALUES (1, 'STRING')",
        "INSERT INTO TAB_VERT_CAMPOS_TIPOS (CODIGO, DESCRICAO) VALUES (2, 'INTEGER')",
        "INSERT INTO TAB_VERT_CAMPOS_TIPOS (CODIGO, DESCRICAO) VALUES (3, 'DECIMAL')",
        "INSERT INTO TAB_VERT_CAMPOS (CODIGO, CODIGO_CAMPO_TIPO) VALUES (1, 1)",
        "INSERT INTO TAB_VERT_CAMPOS (CODIGO, CODIGO_CAMPO_TIPO) VALUES (2, 2)",
        "INSERT INTO TAB_VERT_CAMPOS (CODIGO, CODIGO_CAMPO_TIPO) VALUES (3, 3)",
        "INSERT INTO MACROS_ARVORE (CODIGO, CODIGO_MACRO, POSICAO, TIPO, STATUS) VALUES (10, "
        "1, '001', 'F', 3)",
        "INSERT INTO MACROS_ARVORE (CODIGO, CODIGO_MACRO, POSICAO, TIPO, CAMPO_TABELA) VALUES "
        "(11, 1, '01', 'C', 1)",
        "INSERT INTO MACROS_ARVORE (CODIGO, CODIGO_MACRO, POSICAO, TIPO, CAMPO_TABELA) VALUES "
        "(12, 1, '02', 'C', 2)",
        "INSERT INTO MACROS_ARVORE (CODIGO, CODIGO_MACRO, POSICAO, TIPO, CAMPO_TABELA) VALUES "
        "(13, 1, '03', 'C', 3)",
        "INSERT INTO MACROS_ARVORE (CODIGO, CODIGO_MACRO, POSICAO, TIPO, VALOR, STATUS) "
        "VALUES (14, 1, '0201', 'V', '5', 4)",
        // Field 04 is picked from a dynamic table: entry 4711 returns the client code, 4712
        // returns nothing.
        "INSERT INTO MACROS_ARVORE (CODIGO, CODIGO_MACRO, POSICAO, TIPO, CAMPO_TABELA) VALUES "
        "(15, 1, '04', 'C', 1)",
        "INSERT INTO MACROS_TABELA_DINAMICA (CODIGO, CODIGO_MACRO_ARVORE) VALUES (1, 15)",
        "INSERT INTO TABELAS_DINAMICAS_REGISTROS (CODIGO, VALOR_RETORNO) VALUES (4711, 'CLI-9')",
        "INSERT INTO TABELAS_DINAMICAS_REGISTROS (CODIGO) VALUES (4712)",
    });
  }

  void TearDown() override {
    worker_.reset();
    ProgramDatabaseTest::TearDown();
  }

  void Start() {
    WorkerEnvironment environment = Environment();
    MacroServices services;
    services.command = [this](const TEnvioComandos& command) {
      std::lock_guard lock(mutex_);
      commands_.push_back(command);
      return true;
    };
    services.sector = [this](const TSetor& sector) {
      std::lock_guard lock(mutex_);
      statuses_.push_back(sector.Status->Codigo);
      return true;
    };
    services.collector = [this](MacroServices::ListaNotificacaoColetor& list) {
      std::lock_guard lock(mutex_);
      for (int i = 0; i < list.Count(); ++i) notifications_.push_back(list[i].CodigoCampo);
    };
    worker_ = TProcessar::Create<TProcessarMacrosInformarDados>(environment, 0, services);
    ASSERT_TRUE(WaitForFirstPass(*worker_));
  }

  // Waits until the worker has certainly worked everything queued before the call.
  void Settle() {
    for (int round = 0; round < 2; ++round) {
      ASSERT_TRUE(RunOnePass(*worker_));
    }
  }

  std::string Text(const std::string& sql) { return ProcessorDbTest::Text(sql, "<null>"); }

  std::vector<TEnvioComandos> TakeCommands() {
    std::lock_guard lock(mutex_);
    return std::exchange(commands_, {});
  }

  std::shared_ptr<TProcessarMacrosInformarDados> worker_;
  std::mutex mutex_;
  std::vector<TEnvioComandos> commands_;
  std::vector<int32_t> statuses_;
  std::vector<int32_t> notifications_;
};

TEST_F(MacroDbTest, StoresMacrosWithTypedFieldsAndAsksForMissingOnes) {
  Start();
  // Right after reading the cache a live macro is refused and asks for a download.
  worker_->InformarDadosMacro(Macro("AVL1", 1, At(9, 0), "S1", {}));
  Settle();
  auto commands = TakeCommands();
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0].TipoComando, "MC2");
  EXPECT_EQ(commands[0].NumeroSerie, "AVL1");
  EXPECT_EQ(commands[0].VersaoFW, "C0000001");
  EXPECT_EQ(Text("SELECT COUNT(*) FROM TABELAS_REPOSITORIO"), "0");

  // The download's answer is stored: text, integer with its valid value, decimal; the unknown
  // and the empty field are not.
  worker_->InformarDadosMacro(Macro(
      "AVL1", 1, At(9, 0), " S1 ",
      {{"01", "texto"}, {"02", " 5 ", "0201"}, {"03", "2,5"}, {"09", "x"}, {"01", ""}}, true));
  Settle();
  EXPECT_EQ(Text("SELECT COUNT(*) FROM TABELAS_REPOSITORIO"), "1");
  EXPECT_EQ(Text("SELECT SEQUENCIAL || ':' || SESSAO || ':' || IDENTIFICADOR_APONTAMENTO || ':' "
                 "|| ORIGEM || ':' || ID_PACOTE || ':' || CODIGO_MACROS_ARVORE FROM "
                 "TABELAS_REPOSITORIO"),
            "1:S1:F:E:1:10");
  EXPECT_EQ(Text("SELECT HODOMETRO_BK FROM TABELAS_REPOSITORIO"), "<null>");
  EXPECT_EQ(Text("SELECT LIST(C, ',') FROM (SELECT CODIGO_MACROS_ARVORE || '=' || "
                 "COALESCE(VALOR_STRING, CAST(VALOR_INTEIRO AS VARCHAR(20)), "
                 "CAST(CAST(VALOR_FLOAT * 10 AS INTEGER) AS VARCHAR(20)) || 'd') || '/' || "
                 "COALESCE(CODIGO_MACROS_VALORVALIDO, 0) AS C FROM TABELAS_REPOSITORIO_CAMPOS "
                 "ORDER BY CODIGO_MACROS_ARVORE)"),
            "11=texto/0,12=5/14,13=25d/0");
  EXPECT_EQ(Text("SELECT ULTIMO_PACOTE_TR || ':' || SEQUENCIAL_MACRO || ':' || SESSAO_MACRO || "
                 "':' || VERSAO_ARVORE || ':' || CRC FROM DISPOSITIVOS_INFO_MACROS WHERE "
                 "CODIGODISPOSITIVO = 1"),
            "1:1:S1:7:55");
  {
    std::lock_guard lock(mutex_);
    EXPECT_EQ(statuses_, (std::vector<int32_t>{3, 4}));
    EXPECT_EQ(notifications_, (std::vector<int32_t>{11, 12, 13}));
  }

  // Live again: the next number is stored in the same session; the same time and number
  // again is skipped; a gap asks for a download.
  worker_->InformarDadosMacro(Macro("AVL1", 2, At(9, 5), "S1", {{"01", "b"}}));
  worker_->InformarDadosMacro(Macro("AVL1", 2, At(9, 5), "S1", {{"01", "b"}}));
  worker_->InformarDadosMacro(Macro("AVL1", 7, At(9, 9), "S1", {}));
  Settle();
  EXPECT_EQ(Text("SELECT COUNT(*) FROM TABELAS_REPOSITORIO"), "2");
  EXPECT_EQ(Text("SELECT MAX(SEQUENCIAL) FROM TABELAS_REPOSITORIO"), "1");
  commands = TakeCommands();
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0].TipoComando, "MC2");
  EXPECT_EQ(worker_->BuscarVeiculo("AVL1")->IDPacote, 2);

  // A bad integer fails only its own macro, which tells no peer anything; the vehicle then
  // owes a download.
  {
    std::lock_guard lock(mutex_);
    statuses_.clear();
    notifications_.clear();
  }
  worker_->InformarDadosMacro(Macro("AVL1", 1, At(9, 20), "S2", {{"02", "5x"}}, true));
  worker_->InformarDadosMacro(Macro("AVL1", 2, At(9, 21), "S2", {{"01", "c"}}, true));
  Settle();
  EXPECT_EQ(Text("SELECT COUNT(*) FROM TABELAS_REPOSITORIO"), "3");
  EXPECT_EQ(Text("SELECT MAX(SEQUENCIAL) FROM TABELAS_REPOSITORIO"), "2");
  {
    std::lock_guard lock(mutex_);
    EXPECT_EQ(statuses_, (std::vector<int32_t>{3}));
    EXPECT_EQ(notifications_, (std::vector<int32_t>{11}));
  }
}

// Broker threads look vehicles up while the worker reads its cache again and stores macros:
// each answer is a whole copy of the vehicle.
TEST_F(MacroDbTest, LookUpsDuringReloadsGetWholeCopies) {
  Start();
  std::atomic<bool> stop{false};
  std::atomic<int> found{0};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t)
    readers.emplace_back([&] {
      for (int i = 0; i < 20000 && !stop.load(); ++i) {
        auto vehicle = worker_->BuscarVeiculo(i % 2 ? "AVL1" : "AVL2");
        if (!vehicle) continue;
        ++found;
        if (vehicle->NumeroSerie != (i % 2 ? "AVL1" : "AVL2") || vehicle->CodigoVeiculo < 1) ++torn;
      }
    });
  for (int i = 0; i < 30; ++i) {
    worker_->AtualizarVeiculos();
    worker_->MacrosVerificarCRCCG("", "10", "10", -1, TDateTime());
    worker_->Sinalizar();
  }
  Settle();
  stop = true;
  for (std::thread& reader : readers) reader.join();
  EXPECT_GT(found.load(), 0);
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(worker_->CachedVehicles(), 2u);
}

TEST_F(MacroDbTest, KeyboardChecksEmptyDownloadsAndSwaps) {
  Start();
  // Every vehicle with a keyboard is checked: AVL1 has CRC 1234, AVL2 none (-1 on both sides).
  worker_->MacrosVerificarCRCCG("", "10", "10", -1, TDateTime());
  Settle();
  auto commands = TakeCommands();
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0].TipoComando, "ECG");
  EXPECT_EQ(commands[0].CRC, 1234);
  EXPECT_EQ(commands[0].NumeroSerie, "AVL1");
  EXPECT_EQ(Text("SELECT DATAHORA_STATUSTECLADO FROM DISPOSITIVOS_INFO_MACROS WHERE "
                 "CODIGODISPOSITIVO = 1"),
            "<null>");

  // A keyboard holding the right CRC: its status time is kept, no command.
  worker_->MacrosVerificarCRCCG("AVL1", "10", "10", 1234, At(9, 30));
  // Download requests: the cached number queues nothing, another one "MC2".
  worker_->InserirComandoMacros2("AVL2", "", "10", "10", "Baixa", "11", 10);
  worker_->InserirComandoMacros2("AVL2", "", "10", "10", "Baixa", "11", 12);
  Settle();
  commands = TakeCommands();
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0].TipoComando, "MC2");
  EXPECT_EQ(commands[0].TunelOrigem, "11");
  EXPECT_NE(Text("SELECT DATAHORA_STATUSTECLADO FROM DISPOSITIVOS_INFO_MACROS WHERE "
                 "CODIGODISPOSITIVO = 1"),
            "<null>");

  // An empty download zeroes the counter, so packet 1 is in sequence.
  worker_->InformarBaixaZerada("AVL2");
  Settle();
  EXPECT_EQ(Text("SELECT ULTIMO_PACOTE_TR || ':' || VERSAO_ARVORE || ':' || CRC FROM "
                 "DISPOSITIVOS_INFO_MACROS WHERE CODIGODISPOSITIVO = 2"),
            "0::0");
  EXPECT_EQ(worker_->BuscarVeiculo("AVL2")->IDPacote, 0);

  // Another keyboard reports from AVL2 out of sequence: the swap renames only the keyboard
  // that held the serial, the vehicle's keyboard takes it, and the macro is stored.
  worker_->InformarDadosMacro(Macro("AVL2", 9, At(10, 0), "K", {{"01", "t"}}, false, "C0000077"));
  Settle();
  EXPECT_EQ(Text("SELECT NUMERO_SERIE FROM DISPOSITIVOS WHERE CODIGO = 14"), "99999999");
  EXPECT_EQ(Text("SELECT NUMERO_SERIE FROM DISPOSITIVOS WHERE CODIGO = 13"), "C0000077");
  EXPECT_EQ(Text("SELECT NUMERO_SERIE FROM DISPOSITIVOS WHERE CODIGO = 12"), "C0000077");
  EXPECT_EQ(Text("SELECT NUMEROSERIE_KEYB FROM DISPOSITIVOS_INFO_MACROS WHERE "
                 "CODIGODISPOSITIVO = 2"),
            "C0000077");
  EXPECT_EQ(Text("SELECT COUNT(*) FROM TABELAS_REPOSITORIO WHERE CODIGODISPOSITIVO = 2"), "1");
  EXPECT_TRUE(TakeCommands().empty());
}

// A field picked from a dynamic table stores the entry's return value and links the macro to
// the entry; a value that is no entry key fails the macro.
TEST_F(MacroDbTest, DynamicTableFieldsStoreTheEntrysReturnAndLinkTheMacro) {
  Start();
  worker_->InformarDadosMacro(Macro("AVL1", 1, At(9, 0), "S1", {{"04", "4711"}}, true));
  worker_->InformarDadosMacro(
      Macro("AVL1", 2, At(9, 1), "S1", {{"04", " 4712 "}, {"04", "0"}}, true));
  worker_->InformarDadosMacro(Macro("AVL1", 3, At(9, 2), "S1", {{"04", "47x"}}, true));
  Settle();
  EXPECT_EQ(Text("SELECT COUNT(*) FROM TABELAS_REPOSITORIO"), "2");
  EXPECT_EQ(Text("SELECT LIST(VALOR_STRING, '|') FROM (SELECT VALOR_STRING FROM "
                 "TABELAS_REPOSITORIO_CAMPOS WHERE CODIGO_MACROS_ARVORE = 15 ORDER BY "
                 "CODIGO_TABELAS_REPOSITORIO, VALOR_STRING)"),
            "CLI-9| 4712 |0");
  EXPECT_EQ(Text("SELECT LIST(L, ',') FROM (SELECT L.CODIGO_REGISTRO || ':' || TR.ID_PACOTE AS L"
                 " FROM TABELAS_DINAMICAS_MACROS L JOIN TABELAS_REPOSITORIO TR ON TR.CODIGO = "
                 "L.CODIGO_MACRO ORDER BY L.CODIGO_REGISTRO)"),
            "4711:1,4712:2");
}

// The keyboard check looks only at macros out of sequence: another keyboard's serial on a macro
// in sequence renames nothing and links nothing.
TEST_F(MacroDbTest, MacroInSequenceFromAnotherKeyboardIsStoredWithoutSwap) {
  Start();
  worker_->InformarDadosMacro(Macro("AVL1", 1, At(9, 0), "S1", {}, true));
  worker_->InformarDadosMacro(Macro("AVL1", 2, At(9, 1), "S1", {}, false, "C0000077"));
  Settle();
  EXPECT_EQ(Text("SELECT COUNT(*) FROM TABELAS_REPOSITORIO"), "2");
  EXPECT_EQ(Text("SELECT LIST(NUMERO_SERIE, ',') FROM (SELECT NUMERO_SERIE FROM DISPOSITIVOS "
                 "WHERE CODIGO IN (11, 13, 14) ORDER BY CODIGO)"),
            "C0000001,C0000077,C0000077");
  EXPECT_EQ(Text("SELECT NUMEROSERIE_KEYB FROM DISPOSITIVOS_INFO_MACROS WHERE "
                 "CODIGODISPOSITIVO = 1"),
            "<null>");
  EXPECT_EQ(worker_->BuscarVeiculo("AVL1")->NumeroSerieKEYB, "C0000001");
}

}  // namespace
}  // namespace quorvel::devicedb
