// The MiFare processor on a fresh database: badge batches per company and the lists sent to a
// reader.
#include <gtest/gtest.h>

#include <mutex>

#include "common/db/funcoes_comuns_db.h"
#include "devicedb/processors/mifare_processor.h"
#include "devicedb/processors/tests/processor_test_support.h"

namespace quorvel::devicedb {
namespace {

using test::RunOnePass;
using test::WaitFor;
using test::WaitForFirstPass;
using TComandoDispositivo = MifareServices::TComandoDispositivo;

// The worker calls the two service callbacks from Start() while the test thread reads their
// results, so commands_ and downloads_ may only be touched under mutex_. Database results are read
// through Text(), which needs no lock.
class MifareDbTest : public test::ProcessorDbTest {
 protected:
  MifareDbTest() : ProcessorDbTest("qv_mifare") {}
  static void SetUpTestSuite() {
    // Vehicle 1 carries two devices: unit U1 (device 1, the type with RASTREADOR 'T', CODIGOAVLS
    // 0) and reader M1 (device 11, type '31', CODIGOAVLS 1). Packets and checks name the serial
    // U1, yet events must be stored under the reader, which is why the event test expects rows
    // starting with 1:11. Companies 5 and 6 use different field numbers, so reading one company's
    // drivers with the other's fields would find nothing.
    SetUpWithRows({
        "INSERT INTO TECNOLOGIAS (CODIGO, IDENTIFICADOR) VALUES (1, '10')",
        "INSERT INTO TIPOS_DISPOSITIVOS (CODIGO, IDENTIFICADOR, CODIGOTECNOLOGIA, RASTREADOR) "
        "VALUES (1, '00', 1, 'T')",
        "INSERT INTO TIPOS_DISPOSITIVOS (CODIGO, IDENTIFICADOR, CODIGOTECNOLOGIA) VALUES (31, "
        "'31', 1)",
        // Companies 5 and 6: badge field 1, deleted field 2, status field 3 (6: 11, 12, 13).
        "INSERT INTO EMPRESAS (CODIGO, LOTE_MIFARE, CODIGO_TABVERTICAL_MOT_CRACHA, "
        "CODIGO_TABVERTICAL_MOT_APAGADO, CODIGO_TABVERTICAL_MOT_STATUS) VALUES (5, 0, 1, 2, "
        "3)",
        "INSERT INTO EMPRESAS (CODIGO, LOTE_MIFARE, CODIGO_TABVERTICAL_MOT_CRACHA, "
        "CODIGO_TABVERTICAL_MOT_APAGADO, CODIGO_TABVERTICAL_MOT_STATUS) VALUES (6, 0, 11, 12, "
        "13)",
        "INSERT INTO VEICULOS (CODIGO, CODIGOEMPRESA) VALUES (1, 5)",
        "INSERT INTO DISPOSITIVOS (CODIGO, NUMERO_SERIE, CODIGOTIPODISPOSITIVO) VALUES (1, "
        "'U1', 1)",
        "INSERT INTO DISPOSITIVOS (CODIGO, NUMERO_SERIE, CODIGOTIPODISPOSITIVO) VALUES (11, "
        "'M1', 31)",
        "INSERT INTO VEICULOS_DISPOSITIVOS (CODIGO, CODIGOVEICULO, CODIGODISPOSITIVO, "
        "CODIGOAVLS) VALUES (1, 1, 1, 0)",
        "INSERT INTO VEICULOS_DISPOSITIVOS (CODIGO, CODIGOVEICULO, CODIGODISPOSITIVO, "
        "CODIGOAVLS) VALUES (2, 1, 11, 1)",
        "INSERT INTO DISPOSITIVOS_INFO_MIFARE (CODIGODISPOSITIVO, ULTIMO_PACOTE_MIFARE) "
        "VALUES (1, 0)",
        "INSERT INTO DISPOSITIVOS_COMANDOS (CODIGO, DESCRICAO, IDENTIFICADOR, "
        "TIMEOUT_RECONEXAO, CODIGOTIPODISPOSITIVO) VALUES (1, 'Lista completa', '257', "
        "'00:10', 31)",
        "INSERT INTO DISPOSITIVOS_COMANDOS (CODIGO, DESCRICAO, IDENTIFICADOR, "
        "CODIGOTIPODISPOSITIVO) VALUES (2, 'Lista parcial', '258', 31)",
        "INSERT INTO DISPOSITIVOS_COMANDOS (CODIGO, DESCRICAO, IDENTIFICADOR, "
        "CODIGOTIPODISPOSITIVO) VALUES (3, 'Checksum', '259', 31)",
        "INSERT INTO DISPOSITIVOS_COMANDOS_PARAM (CODIGO, CODIGODISPOSITIVOCOMANDO, POSICAO, "
        "ESCALA, ARREDONDAMENTO, TAMANHOBYTES, TIPO_CAMPO, VALORFIXO) VALUES (1, 1, 1, "
        "'01:01', 'T', 1, 'W', 'X')",
        "INSERT INTO DISPOSITIVOS_COMANDOS_PARAM (CODIGO, CODIGODISPOSITIVOCOMANDO, POSICAO, "
        "ESCALA, ARREDONDAMENTO, TAMANHOBYTES, TIPO_CAMPO, VALORFIXO) VALUES (2, 2, 1, "
        "'01:01', 'T', 1, 'W', 'X')",
        "INSERT INTO DISPOSITIVOS_COMANDOS_PARAM (CODIGO, CODIGODISPOSITIVOCOMANDO, POSICAO, "
        "ESCALA, ARREDONDAMENTO, TAMANHOBYTES, TIPO_CAMPO, VALORFIXO) VALUES (3, 3, 1, "
        "'01:01', 'T', 1, 'W', 'X')",
        // Drivers of company 5 (group: badge, deleted, status): 1 and 2 live, a badge too
        // wide for a block, 4 deleted. Company 6 has driver 9 with a pending change.
        "INSERT INTO TAB_VERT_REPOSITORIO (CODIGO, CODIGO_GRUPO, CODIGO_CAMPO, VALOR_STRING) "
        "VALUES (11, 1, 1, '2')",
        "INSERT INTO TAB_VERT_REPOSITORIO (CODIGO, CODIGO_GRUPO, CODIGO_CAMPO, VALOR_STRING) "
        "VALUES (12, 1, 2, 'F')",
        "INSERT INTO TAB_VERT_REPOSITORIO (CODIGO, CODIGO_GRUPO, CODIGO_CAMPO, VALOR_STRING) "
        "VALUES (13, 1, 3, 'T')",
        "INSERT INTO TAB_VERT_REPOSITORIO (CODIGO, CODIGO_GRUPO, CODIGO_CAMPO, VALOR_STRING) "
        "VALUES (21, 2, 1, '1')",
        "INSERT INTO TAB_VERT_REPOSITORIO (CODIGO, CODIGO_GRUPO, CODIGO_CAMPO, VALOR_STRING) "
        "VALUES (22, 2, 2, 'F')",
        "INSERT INTO TAB_VERT_REPOSITORIO (CODIGO, CODIGO_GRUPO, CODIGO_CAMPO, VALOR_STRING) "
        "VALUES (23, 2, 3, 'T')",
        "INSERT INTO TAB_VERT_REPOSITORIO (CODIGO, CODIGO_GRUPO, CODIGO_CAMPO, VALOR_STRING) "
        "VALUES (31, 3, 1, '123456789012')",
        "INSERT INTO TAB_VERT_REPOSITORIO (CODIGO, CODIGO_GRUPO, CODIGO_CAMPO, VALOR_STRING) "
        "VALUES (32, 3, 2, 'F')",
        "INSERT INTO TAB_VERT_REPOSITORIO (CODIGO, CODIGO_GRUPO, CODIGO_CAMPO, VALOR_STRING) "
        "VALUES (33, 3, 3, 'T')",
        "INSERT INTO TAB_VERT_REPOSITORIO (CODIGO, CODIGO_GRUPO, CODIGO_CAMPO, VALOR_STRING) "
        "VALUES (41, 4, 1, '4')",
        "INSERT INTO TAB_VERT_REPOSITORIO (CODIGO, CODIGO_GRUPO, CODIGO_CAMPO, VALOR_STRING) "
        "VALUES (42, 4, 2, 'T')",
        "INSERT INTO TAB_VERT_REPOSITORIO (CODIGO, CODIGO_GRUPO, CODIGO_CAMPO, VALOR_STRING) "
        "VALUES (43, 4, 3, 'T')",
        "INSERT INTO TAB_VERT_REPOSITORIO (CODIGO, CODIGO_GRUPO, CODIGO_CAMPO, VALOR_STRING) "
        "VALUES (91, 9, 11, '9')",
        "INSERT INTO TAB_VERT_REPOSITORIO (CODIGO, CODIGO_GRUPO, CODIGO_CAMPO, VALOR_STRING) "
        "VALUES (92, 9, 12, 'F')",
        "INSERT INTO TAB_VERT_REPOSITORIO (CODIGO, CODIGO_GRUPO, CODIGO_CAMPO, VALOR_STRING) "
        "VALUES (93, 9, 13, 'I')",
        // A badge command still pending for another reader's unit does not hold this one.
        "INSERT INTO COMANDOS_DISPOSITIVOS (CODIGO, CODIGODISPOSITIVO, STATUS, "
        "DATAHORA_PEDIDO, IDENTIFICADOR_DISPOSITIVO, IDENTIFICADOR_TECNOLOGIA, "
        "IDENTIFICADOR_COMANDO) VALUES (1, 99, 'P', CURRENT_TIMESTAMP, '31', '10', '258')",
    });
  }

  // The worker's callbacks capture this fixture, and its environment points at log_. worker_ is
  // declared before mutex_ and both vectors, so left to the destructor it would be released after
  // them. Resetting it here lets it go while everything it uses still exists.
  void TearDown() override {
    worker_.reset();
    ProgramDatabaseTest::TearDown();
  }

  // Both callbacks are set before Create, because the first pass starts as soon as the worker
  // exists. A test that wants other rows in that pass has to insert them before calling this.
  void Start() {
    WorkerEnvironment environment = Environment();
    MifareServices services;
    // Records the command and answers true every time. A test sees exactly what the worker would
    // have sent, in sending order.
    services.device_command = [this](const TComandoDispositivo& command) {
      std::lock_guard lock(mutex_);
      commands_.push_back(command);
      return true;
    };
    // Collects the requests that ask a device to send its stored events again. They are kept apart
    // from commands_, so the clearing in Check() does not touch them.
    services.command = [this](const TEnvioComandos& request) {
      std::lock_guard lock(mutex_);
      downloads_.push_back(request);
      return true;
    };
    worker_ = TProcessar::Create<TProcessarMifare>(environment, 0, services);
  }

  // Queues a reader's batch and waits for the pass that checked it.
  std::vector<TComandoDispositivo> Check(int64_t batch) {
    // Start-up work has to be finished before the list is cleared. Otherwise a command sent by the
    // first pass could arrive later and be counted as an answer to this check.
    EXPECT_TRUE(WaitForFirstPass(*worker_));
    {
      // Drops the commands of earlier checks, so the returned list answers this batch alone. The
      // inner block releases the mutex before the waits below; holding it would block the worker
      // inside its callback.
      std::lock_guard lock(mutex_);
      commands_.clear();
    }
    // The count is read before the check is queued. Read afterwards, it could already include the
    // pass that worked the check, and the wait would then need yet another one.
    const int passes = worker_->Passes();
    worker_->VerificarListaMotoristas("U1", batch);
    EXPECT_TRUE(WaitFor([&] { return worker_->Passes() > passes; }));
    // The pass that ended may have begun before the check was queued: one more pass, woken
    // after it, has certainly worked it.
    EXPECT_TRUE(RunOnePass(*worker_));
    // The vector is copied while the lock is held, since the guard is destroyed after the return
    // value has been built. The caller can then inspect its copy freely while the worker goes on.
    std::lock_guard lock(mutex_);
    return commands_;
  }

  std::shared_ptr<TProcessarMifare> worker_;
  std::mutex mutex_;
  std::vector<TComandoDispositivo> commands_;
  std::vector<TEnvioComandos> downloads_;
};

using TEventosRecebidosV2 = contracts::Tarnwell_Intf::TEventosRecebidosV2;

// Builds a packet that names unit U1 by serial and reader type '31' as its source. Numbers are
// used as given, without sorting or filling, so the caller creates gaps by leaving numbers out,
// and an empty vector gives a packet with no event.
TEventosRecebidosV2 ReaderPacket(std::vector<int> numbers, bool download = false,
                                 const std::string& driver = "D1") {
  TEventosRecebidosV2 packet;
  packet.NumeroSerie = "U1";
  packet.Tecnologia = "10";
  packet.IdentificadorDispositivo = "31";
  packet.TipoBaixa = download;
  for (int number : numbers) {
    auto& event = packet.GetAlarmes().Add();
    event.Serial_Sincronizacao = number;
    event.DataHora = platform::TDateTime(46000.5);
    // The GMT time moves one hour per number while the local time stays at noon. Number 2 gives
    // 46000.5 + 2/24, which is 14:00 on 2025-12-09, so a test can tell which event and which of
    // the two times was stored.
    event.DataHoraGMT = platform::TDateTime(46000.5 + number / 24.0);
    event.Motorista = driver;
    // An empty text goes in before the real one. The event test expects the stored list to be
    // "X1,X2", so the empty entry must not turn up there and must not stop the next one from being
    // stored.
    event.GetInformacoes_Dinamicas().Add("");
    event.GetInformacoes_Dinamicas().Add("X" + std::to_string(number));
  }
  return packet;
}

TEST_F(MifareDbTest, BatchesPerCompanyAndTheListsAReaderReceives) {
  Start();
  // The first pass integrates company 6's pending change into its own batch 1.
  ASSERT_TRUE(WaitFor([&] { return Text("SELECT COUNT(*) FROM MIFARE_CONTROLE") == "1"; }));
  // Company 6 alone gets a row because its driver 9 has status 'I', while the four drivers of
  // company 5 all start at 'T' and have nothing to integrate.
  EXPECT_EQ(Text("SELECT CODIGO_EMPRESA || ':' || LOTE FROM MIFARE_CONTROLE"), "6:1");
  // Integration also sets the pending 'I' to 'T'. It is read without a further wait, so the check
  // relies on the status being committed no later than the MIFARE_CONTROLE row.
  EXPECT_EQ(Text("SELECT VALOR_STRING FROM TAB_VERT_REPOSITORIO WHERE CODIGO = 93"), "T");

  // A new reader: the full list of company 5 (badges 1 and 2; the wide and the deleted one
  // left out), then its checksum.
  auto commands = Check(0);
  // The order matters as well as the count: list first, checksum second. The size is asserted
  // before the elements are indexed, since a missing command would otherwise be read past the end
  // of the vector.
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(commands[0].IdentificadorComando, "257");
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // 2 stands for badges '2' and '1' of groups 1 and 2. The twelve digits of group 3 do not fit the
  // four bytes of an entry, and group 4 has 'T' in its deleted field.
  EXPECT_EQ(commands[0].InformacaoAdicional.rfind("Tamanho=2\r", 0), 0u);
  EXPECT_NE(
      commands[0].InformacaoAdicional.find("IDENTIFICACAO=$01\rTIPO_CAMPO=S\rESCALA=01:"
                                           "01\rARREDONDAMENTO=T\rTAMANHOBYTES=4\rVALORFIXO=1\r"),
      std::string::npos);
  // This text is built from the one DISPOSITIVOS_COMANDOS_PARAM row of command 1, hence
  // TotalParametros=1. Its VALORFIXO 'X' arrives under the name VALOR, whereas the badge entries
  // above keep the name VALORFIXO.
  EXPECT_EQ(commands[0].Parametros,
            "TempoTimeout=00:00\rTotalParametros=1\rESCALA=01:01\rARREDONDAMENTO=T\rTAMANHOBYTES="
            "1\rTIPO_CAMPO=W\rVALOR=X\r");
  EXPECT_EQ(commands[0].Descricao, "Lista completa");
  // The command is addressed to device 1, the unit U1 that passes it on, and not to device 11, the
  // reader it is meant for.
  EXPECT_EQ(commands[0].CodigoDispositivo, 1);
  EXPECT_EQ(commands[0].CodigoUsuario, 100);
  EXPECT_EQ(commands[0].RespostaComando, "DIN");
  EXPECT_EQ(commands[0].NumeroSerie, "U1");
  EXPECT_EQ(commands[1].IdentificadorComando, "259");
  // The checksum travels as a decimal number: 0xAA * 256 + 0xBB = 170 * 256 + 187 = 43707.
  EXPECT_NE(commands[1].InformacaoAdicional.find("VALORFIXO=43707\r"),
            std::string::npos);  // 0xAABB

  // Driver 1 is removed, then driver 2 changes too: batches 1 and 2 of company 5.
  Db().Execute("UPDATE TAB_VERT_REPOSITORIO SET VALOR_STRING = 'R' WHERE CODIGO = 23");
  worker_->Sinalizar();
  // The second change must wait until the first has its batch. If both updates were pending in one
  // pass they could share a batch, LOTE_MIFARE might stop at 1, and the partial list below would
  // have nothing to separate.
  ASSERT_TRUE(
      WaitFor([&] { return Text("SELECT LOTE_MIFARE FROM EMPRESAS WHERE CODIGO = 5") == "1"; }));
  // Row 13 is the status field of group 1, whose badge is '2'. That is the badge expected in the
  // partial list.
  Db().Execute("UPDATE TAB_VERT_REPOSITORIO SET VALOR_STRING = 'I' WHERE CODIGO = 13");
  worker_->Sinalizar();
  ASSERT_TRUE(
      WaitFor([&] { return Text("SELECT LOTE_MIFARE FROM EMPRESAS WHERE CODIGO = 5") == "2"; }));

  // A reader at batch 1 receives only the change after it; company 6's batches are not its own.
  commands = Check(1);
  // One command, not two: a partial list is sent without the checksum that follows a full one.
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0].IdentificadorComando, "258");
  const std::string& text = commands[0].InformacaoAdicional;
  EXPECT_EQ(text.rfind("Tamanho=4\r", 0), 0u) << text;
  // Both checked entries hold the value 2, so only the identifier, type and size tell them apart:
  // $03 is a two-byte W, and $04 is the four-byte S that carries the badge.
  EXPECT_NE(text.find("IDENTIFICACAO=$03\rTIPO_CAMPO=W\rESCALA=01:01\rARREDONDAMENTO="
                      "T\rTAMANHOBYTES=2\rVALORFIXO=2\r"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("IDENTIFICACAO=$04\rTIPO_CAMPO=S\rESCALA=01:01\rARREDONDAMENTO="
                      "T\rTAMANHOBYTES=4\rVALORFIXO=2\r"),
            std::string::npos)
      << text;

  // Up to date: nothing. A pending command of this reader's unit holds a new one back.
  EXPECT_TRUE(Check(2).empty());
  // Apart from its key, this row differs from the seeded pending command only in
  // CODIGODISPOSITIVO, 1 instead of 99. The difference in outcome therefore comes from the unit it
  // belongs to.
  Db().Execute(
      "INSERT INTO COMANDOS_DISPOSITIVOS (CODIGO, CODIGODISPOSITIVO, STATUS, DATAHORA_PEDIDO, "
      "IDENTIFICADOR_DISPOSITIVO, IDENTIFICADOR_TECNOLOGIA, IDENTIFICADOR_COMANDO) VALUES (2, 1, "
      "'P', CURRENT_TIMESTAMP, '31', '10', '258')");
  // The same batch produced a partial list a moment ago, so an empty answer now can come only from
  // the pending row.
  EXPECT_TRUE(Check(1).empty());
}

TEST_F(MifareDbTest, FirmwareRowsPerReaderSerial) {
  Start();
  worker_->AtualizarVersaoFirmware(" U1 ", "1.0", "R-A", false);
  worker_->AtualizarVersaoFirmware("U1", "1.1", "R-A", false);
  worker_->AtualizarVersaoFirmware("U1", "2.0", "R-B", false);
  // R-B is reported last, so its row is the sign to wait for. The R-A reports were queued before
  // it.
  ASSERT_TRUE(WaitFor([&] {
    return Text("SELECT COUNT(*) FROM DISPOSITIVOS_MIFARE WHERE SERIAL = 'R-B'") == "1";
  }));
  // Polled again instead of read once, so an update of R-A that lands after the R-B row still
  // counts. The inner ORDER BY fixes the order in which LIST joins the rows.
  EXPECT_TRUE(WaitFor([&] {
    return Text(
               "SELECT LIST(SERIAL || ':' || VERSAO, ',') FROM (SELECT * FROM DISPOSITIVOS_MIFARE "
               "ORDER BY SERIAL)") == "R-A:1.1,R-B:2.0";
  }));
}

// Reader events go to the RFID tables as the reader's (origin 31); a gap asks for "BMF", and a
// packet that fails or holds no event leaves 8000 in the cache.
TEST_F(MifareDbTest, ReaderEventsGapsAndFailedPackets) {
  Start();
  const auto stored = [&] {
    return Text("SELECT ULTIMO_PACOTE_MIFARE FROM DISPOSITIVOS_INFO_MIFARE WHERE "
                "CODIGODISPOSITIVO = 1");
  };
  // Reads the number the worker holds in memory, which can differ from the one in the database. -1
  // stands for an unknown vehicle and cannot be mistaken for the 3 or 8000 awaited below.
  const auto cached = [&] {
    auto vehicle = worker_->BuscarVeiculo("U1");
    return vehicle ? vehicle->IDPacote : -1;
  };
  // The stored number starts at 0, so 1 is the next in sequence and 2 follows within the same
  // packet.
  worker_->InserirEventos(ReaderPacket({1, 2}));
  ASSERT_TRUE(WaitFor([&] { return stored() == "2"; }));
  EXPECT_EQ(Text("SELECT LIST(R, ',') FROM (SELECT CODIGO_AVLS || ':' || CODIGO_DISPOSITIVO || "
                 "':' || ID_PACOTE || ':' || ORIGEM || ':' || MOTORISTA AS R FROM RFID_EVENTOS "
                 "ORDER BY CODIGO)"),
            "1:11:1:31:D1,1:11:2:31:D1");
  EXPECT_EQ(Text("SELECT LIST(I.INFORMACAO, ',') FROM (SELECT INFORMACAO FROM RFID_EVENTOS_INF_DIN "
                 "ORDER BY INFORMACAO) I"),
            "X1,X2");
  // 14:00 is the GMT time of event 2, the last one in the packet. Its local time would have read
  // 12:00.
  EXPECT_EQ(Text("SELECT CAST(DATAHORA_ULTIMO_PACOTE_MIFARE AS VARCHAR(30)) FROM "
                 "DISPOSITIVOS_INFO_MIFARE WHERE CODIGODISPOSITIVO = 1"),
            "2025-12-09 14:00:00.0000");

  // After 2 the next number is 3, so 5 leaves a gap: the packet is refused and a download is
  // requested in its place.
  worker_->InserirEventos(ReaderPacket({5}));
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard lock(mutex_);
    return !downloads_.empty();
  }));
  {
    std::lock_guard lock(mutex_);
    // Exactly one request also shows that the packet with 1 and 2 asked for none.
    ASSERT_EQ(downloads_.size(), 1u);
    EXPECT_EQ(downloads_[0].TipoComando, "BMF");
    EXPECT_EQ(downloads_[0].Descricao, "Baixa Mifare - Falta de Pacote");
    // The request carries the last number that was stored, 2, not the first missing one.
    EXPECT_EQ(downloads_[0].UltimoSerial, 2);
  }

  // Number 3 is in sequence, so the 80-character driver name is what makes this packet fail. The
  // failure shows in the cached number alone; the stored one stays at 2.
  worker_->InserirEventos(ReaderPacket({3}, false, std::string(80, 'M')));
  ASSERT_TRUE(WaitFor([&] { return cached() == 8000; }));
  // Number 3 does not follow the cached 8000. It is accepted because the packet is marked as a
  // download answer, which is exempt from the sequence check.
  worker_->InserirEventos(ReaderPacket({3}, true));
  ASSERT_TRUE(WaitFor([&] { return cached() == 3; }));
  worker_->InserirEventos(ReaderPacket({}));
  ASSERT_TRUE(WaitFor([&] { return cached() == 8000; }));
  // The rows are events 1, 2 and the resent 3. Neither the refused 5 nor the failed 3 left
  // anything behind, and the empty packet changed the cache to 8000 without touching the stored
  // number.
  EXPECT_EQ(Text("SELECT COUNT(*) FROM RFID_EVENTOS"), "3");
  EXPECT_EQ(stored(), "3");
}

}  // namespace
}  // namespace quorvel::devicedb
