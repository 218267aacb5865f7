// "IdentificarDispositivoMacro" under load: broker threads look vehicles up in the macro data
// worker's cache while the worker reads it again and stores macros that change its records.
// Meant to be run under ThreadSanitizer as well.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "devicedb/processors/macro_processor.h"
#include "devicedb/processors/tests/processor_test_support.h"

namespace quorvel::devicedb {
namespace {

using test::RunOnePass;
using test::WaitForFirstPass;
using TDadosMacros = TProcessarMacrosInformarDados::TDadosMacros;

class MacroIdentificationLoadTest : public test::ProcessorDbTest {
 protected:
  MacroIdentificationLoadTest() : ProcessorDbTest("qv_macro_identification") {}
  static void SetUpTestSuite() {
    // Each serial leads to exactly one vehicle: AVL1 to vehicle 1 with identifier V-1, AVL2 to
    // vehicle 2 with V-2. The lookups rely on this pairing to recognize a mixed record. Both
    // terminals start at packet 1.
    SetUpWithRows({
        "INSERT INTO TECNOLOGIAS (CODIGO, IDENTIFICADOR) VALUES (1, '10')",
        "INSERT INTO TIPOS_DISPOSITIVOS (CODIGO, IDENTIFICADOR, CODIGOTECNOLOGIA, RASTREADOR) "
        "VALUES (1, '00', 1, 'T')",
        "INSERT INTO CG_GERAL (CODIGO) VALUES (1)",
        "INSERT INTO TIPOS_DISPOSITIVOS_CG (CODIGO, CODIGOTIPO_DISPOSITIVO, IDENTIFICAO) "
        "VALUES (1, 1, '$51')",
        "INSERT INTO VEICULOS (CODIGO, CODIGO_GRUPO_CG, IDENTIFICADOR) VALUES (1, 1, 'V-1')",
        "INSERT INTO VEICULOS (CODIGO, CODIGO_GRUPO_CG, IDENTIFICADOR) VALUES (2, 1, 'V-2')",
        "INSERT INTO DISPOSITIVOS (CODIGO, NUMERO_SERIE, CODIGOTIPODISPOSITIVO) VALUES (1, "
        "'AVL1', 1)",
        "INSERT INTO DISPOSITIVOS (CODIGO, NUMERO_SERIE, CODIGOTIPODISPOSITIVO) VALUES (2, "
        "'AVL2', 1)",
        "INSERT INTO VEICULOS_DISPOSITIVOS (CODIGO, CODIGOVEICULO, CODIGODISPOSITIVO, "
        "CODIGOAVLS) VALUES (1, 1, 1, 0)",
        "INSERT INTO VEICULOS_DISPOSITIVOS (CODIGO, CODIGOVEICULO, CODIGODISPOSITIVO, "
        "CODIGOAVLS) VALUES (2, 2, 2, 0)",
        "INSERT INTO DISPOSITIVOS_INFO_MACROS (CODIGODISPOSITIVO, ULTIMO_PACOTE_TR) VALUES (1, 1)",
        "INSERT INTO DISPOSITIVOS_INFO_MACROS (CODIGODISPOSITIVO, ULTIMO_PACOTE_TR) VALUES (2, 1)",
    });
  }
};

TEST_F(MacroIdentificationLoadTest, LookupsDuringReloadsAlwaysGetWholeCopies) {
  auto worker =
      TProcessar::Create<TProcessarMacrosInformarDados>(Environment(), 0, MacroServices{});
  // The cache has been read once before any thread asks.
  ASSERT_TRUE(WaitForFirstPass(*worker));
  MacroVehicleFinder& finder = *worker;

  std::atomic<bool> stop{false};
  std::atomic<int> found{0}, wrong{0};
  std::vector<std::thread> askers;
  // The thread number is captured by copy because the loop changes it; the rest is shared by
  // reference, so the threads must be joined before these locals go away.
  for (int t = 0; t < 4; ++t)
    askers.emplace_back([&, t] {
      const std::string serial = t % 2 == 0 ? "AVL1" : "AVL2";
      const int32_t vehicle = t % 2 == 0 ? 1 : 2;
      while (!stop.load()) {
        auto copy = finder.BuscarVeiculo(serial);
        // An empty answer is not counted as wrong; only the contents of returned copies are
        // judged.
        if (!copy) continue;
        ++found;
        // The three fields must belong together: AVL1 with vehicle 2 or V-2 would mean a copy
        // mixed from two records.
        if (copy->NumeroSerie != serial || copy->CodigoVeiculo != vehicle ||
            copy->Identificador_Veiculo != "V-" + std::to_string(vehicle))
          ++wrong;
      }
    });
  // Each round reloads the cache and stores a macro that changes the vehicle's record (it is
  // refused right after the reload and marks the terminal as owing a download).
  for (int round = 0; round < 40; ++round) {
    worker->AtualizarVeiculos();
    TDadosMacros macro;
    auto& mobile = macro.GetListaDados();
    mobile.NumeroSerieAVL = round % 2 == 0 ? "AVL1" : "AVL2";
    // Packet numbers run from 2 to 41, so AVL1 gets the even ones and AVL2 the odd ones.
    mobile.IDPacote = round + 2;
    mobile.VersaoArvore = "7";
    macro.Dispositivo = "10";
    macro.Tecnologia = "10";
    worker->InformarDadosMacro(std::move(macro));
    worker->MacrosVerificarCRCCG("", "10", "10", -1, platform::TDateTime());
    // A failed pass is recorded and leaves the loop instead of returning from the test: a return
    // here would destroy threads that are still joinable, which ends the whole program.
    if (!RunOnePass(*worker)) {
      ADD_FAILURE() << "no pass after round " << round;
      break;
    }
  }
  // The askers loop until they see this flag, so it must be set before the joins or they would
  // wait forever.
  stop = true;
  for (auto& asker : askers) asker.join();
  // Without this check the test would pass even if every lookup came back empty.
  EXPECT_GT(found.load(), 0);
  EXPECT_EQ(wrong.load(), 0);
  // Forty reloads must leave two records, neither lost nor duplicated.
  EXPECT_EQ(worker->CachedVehicles(), 2u);
  // The finder is a plain reference to the worker, so the worker goes only after every asker has
  // been joined.
  worker.reset();
}

}  // namespace
}  // namespace quorvel::devicedb
