// The real pellith binary in a folder of its own, on the real broker and a fresh database:
// batches of two devices arrive as "InserirBaixaRastreamento", their new points are stored and
// the duplicates dropped, the process server is told, and SIGTERM stores what was still queued
// before the program ends.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>

#include "devicedb/workers/tests/worker_test_support.h"
#include "platform/clock/date_time.h"
#include "platform/firebird/database.h"
#include "platform/firebird/query.h"
#include "platform/firebird/transaction.h"
#include "testing/db/test_database.h"
#include "testing/peers/scripted_peer.h"
#include "history/tests/batch_body.h"
#include "testing/program_process.h"
#include "testing/services.h"
#include "testing/wait.h"

namespace quorvel::history {
namespace {

namespace fs = std::filesystem;

// Its configuration files are named after the process, and its logs are read from the folder's
// Logs/TarnwellHistorico.
class Pellith : public testing::ProgramProcess {
 public:
  Pellith(const fs::path& folder, const std::string& name)
      : ProgramProcess(folder, QV_PELLITH_BINARY, name) {}
  void WriteFile(const std::string& extension, const std::string& text) const {
    ProgramProcess::WriteFile(name() + extension, text);
  }
  // The prefix picks one family of log files; the default is the main log.
  std::string Log(const std::string& prefix = "LogServidorDB_") const {
    return devicedb::test::ReadLogs(folder() / "Logs" / "TarnwellHistorico", prefix);
  }
  bool WaitFor(const std::function<bool()>& condition, int seconds) const {
    return testing::WaitUntil(condition, std::chrono::seconds(seconds),
                              std::chrono::milliseconds(50));
  }
};

class PellithE2eTest : public testing::DatabaseTest {
 protected:
  // Each call opens its own connection and transaction, so a polling caller sees what pellith has
  // committed since the last call. It returns the first column of the first row, which also serves
  // to read a single stored value such as the last packet number.
  static int64_t Count(const std::string& sql) {
    platform::firebird::Database database(Db().Settings());
    auto transaction = testing::ReadCommittedTransaction(database);
    transaction->Start();
    int64_t n = 0;
    {
      // The inner block destroys the query before its transaction is committed.
      platform::firebird::DataSet query(&database, transaction.get(), sql);
      query.Open();
      n = query.Fields(0).AsInt64();
    }
    transaction->Commit();
    return n;
  }
};

TEST_F(PellithE2eTest, StoresBatchesOfTwoDevicesTellsTheProcessServerAndStopsWithNothingLost) {
  testing::RequireBroker();
  const testing::StompEndpoint broker = testing::BrokerEndpoint();
  // This one name links the parts: pellith gets it as Identificador, batches are addressed to it,
  // and notices are recognised by it as their Sender. Being unique, it keeps runs on a shared
  // broker apart.
  const std::string name = testing::UniqueName("PellithE2e");
  // Created before pellith runs, so the peer is there before the first notice can be sent.
  testing::ScriptedPeer processes(broker.host, broker.port, "ServidorProcessos", "ServidorProcessos");

  // Two tracking devices whose last stored point was two hours ago, packet 10.
  const platform::TDateTime now = platform::TDateTime::FromLocal(std::chrono::system_clock::now());
  // A TDateTime counts days, so 2.0 / 24 is two hours.
  const platform::TDateTime stored(now.Value() - 2.0 / 24);
  const auto p = stored.ToParts();
  const std::string stored_text = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", p.year, p.month,
                                              p.day, p.hour, p.minute, p.second);
  Db().Execute("INSERT INTO TECNOLOGIAS (CODIGO, IDENTIFICADOR) VALUES (1, '10')");
  Db().Execute("INSERT INTO TIPOS_DISPOSITIVOS (CODIGO, IDENTIFICADOR, CODIGOTECNOLOGIA, RASTREADOR) "
               "VALUES (5, '00', 1, 'T')");
  // Code 1 gives device 101 with serial E2E1, code 2 gives device 102 with serial E2E2; the later
  // queries rely on these numbers.
  for (int code : {1, 2}) {
    Db().Execute(fmt::format("INSERT INTO VEICULOS (CODIGO, PLACA) VALUES ({0}, 'P{0}')", code));
    Db().Execute(fmt::format("INSERT INTO DISPOSITIVOS (CODIGO, NUMERO_SERIE, CODIGOTIPODISPOSITIVO) "
                             "VALUES ({}, 'E2E{}', 5)", 100 + code, code));
    Db().Execute(fmt::format("INSERT INTO VEICULOS_DISPOSITIVOS (CODIGO, CODIGOVEICULO, "
                             "CODIGODISPOSITIVO) VALUES ({0}, {0}, {1})", code, 100 + code));
    // Packet 10 makes 11 the next number that is accepted, and the stored time makes a point at
    // offset 0 a duplicate.
    Db().Execute(fmt::format("INSERT INTO DISPOSITIVOS_INFO_HISTORICOS (CODIGODISPOSITIVO, "
                             "ULTIMO_PACOTE_PERIODICO, DATAHORA_ULTIMO_HISTORICO) VALUES ({}, 10, "
                             "'{}')", 100 + code, stored_text));
  }

  testing::TempFolder folder("qv_pellith");
  Pellith pellith(folder.path(), testing::UniqueName("pellith_e2e"));
  // The broker's address goes into the .dat file and the database connection into the .con file,
  // so both must be written before the program starts.
  pellith.WriteFile(".dat", fmt::format("[Interface]\nPortaConsole=0\n[Log]\nLevel=stDebug\n"
                                        "[Configuracoes]\nMaximoThreadsHistoricoSimultaneas=4\n"
                                        "[ActiveMQ]\nIP={}\nPorta={}\nIdentificador={}\n",
                                        broker.host, broker.port, name));
  pellith.WriteFile(".con", Db().ConnectionText());
  ASSERT_TRUE(pellith.Run("saida.txt"));
  // Nothing is sent until pellith logs that its broker link is up, so the test does not depend on
  // how the broker treats messages sent earlier.
  ASSERT_TRUE(pellith.WaitFor(
      [&] { return pellith.Log().find("Gerenciamento ActiveMQ Ok") != std::string::npos; }, 30))
      << pellith.Log();
  // The database password must not appear in the main log, even at debug level.
  EXPECT_EQ(pellith.Log().find(Db().Endpoint().password), std::string::npos);

  // E2E1: its first point is the one already stored; E2E2: two new points.
  processes.Send({"TarnwellHistorico", "InserirBaixaRastreamento", name,
                  BatchBody("E2E1", 11, stored, {0, 5, 10, 15})});
  processes.Send({"TarnwellHistorico", "InserirBaixaRastreamento", name,
                  BatchBody("E2E2", 11, stored, {1, 2})});
  // Four points less the duplicate, plus two, make 5.
  ASSERT_TRUE(pellith.WaitFor(
      [&] { return Count("SELECT COUNT(*) FROM RASTREAMENTO_HISTORICO") == 5; }, 30))
      << pellith.Log();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM RASTREAMENTO_HISTORICO WHERE CODIGODISPOSITIVO = 101"), 3);
  // The device's last packet moves from 10 to 11 with the batch.
  EXPECT_EQ(Count("SELECT ULTIMO_PACOTE_PERIODICO FROM DISPOSITIVOS_INFO_HISTORICOS WHERE "
                  "CODIGODISPOSITIVO = 102"),
            11);
  int notices = 0;
  ASSERT_TRUE(pellith.WaitFor(
      [&] {
        // Each poll walks all received frames again, so the count starts over; otherwise one
        // notice would be counted on several polls. One notice is expected for each batch.
        notices = 0;
        for (const auto& f : processes.Received())
          if (f.Header("Funcao") == "NotificarTerminoComandoBaixaHistorico" && f.Header("Sender") == name)
            ++notices;
        return notices == 2;
      },
      20));

  // A batch still queued when SIGTERM arrives is stored before the program ends.
  processes.Send({"TarnwellHistorico", "InserirBaixaRastreamento", name,
                  BatchBody("E2E2", 12, stored, {30, 31, 32})});
  ASSERT_TRUE(pellith.WaitFor(
      [&] {
        // The first and last occurrence differ only when the text is there at least twice; with
        // none, both are npos and equal. The second occurrence belongs to packet 12, so SIGTERM is
        // not sent before pellith has taken that batch.
        const auto log = pellith.Log("logDistribuidor_");
        return log.find("[E2E2] THistoricoRastreamento") != log.rfind("[E2E2] THistoricoRastreamento");
      },
      20))
      << pellith.Log("logDistribuidor_");
  EXPECT_EQ(pellith.Stop(), 0);
  // The 5 earlier points and the 3 of the last batch. No polling is needed, because the program
  // has ended and can store nothing more.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM RASTREAMENTO_HISTORICO"), 8)
      << pellith.Log() << pellith.Log("TProcessarHistorico") << pellith.Tail();
  EXPECT_EQ(Count("SELECT ULTIMO_PACOTE_PERIODICO FROM DISPOSITIVOS_INFO_HISTORICOS WHERE "
                  "CODIGODISPOSITIVO = 102"),
            12);
}

}  // namespace
}  // namespace quorvel::history
