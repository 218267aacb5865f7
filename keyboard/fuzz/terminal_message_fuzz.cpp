// Any bytes from a terminal, as "Processar" or as an "Acumular" packet: the handlers log what
// does not read and never let an exception out, and every body they pass on is JSON. The first
// byte picks the way in: odd "Acumular"; even, by its bits 1-2, "Processar" or the joined data of
// a "280", "359" or "291" answer, whose readers may only refuse with TerminalReadError. Packets
// go into a command thread's buffer, which is then joined.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "common/log/log_writer.h"
#include "common/log/quorvel_logger.h"
#include "common/manager/message_body.h"
#include "keyboard/control/command_thread.h"
#include "keyboard/terminal/terminal_reader.h"
#include "keyboard/terminal/tunel_mq.h"
#include "testing/broker/recording_broker.h"
#include "testing/fake_clock.h"

namespace {

using namespace quorvel;

// The handlers' lines go to a writer that never writes: a long run would otherwise fill the
// disk with them. Past its bound they are dropped and counted, so memory stays bounded too.
common::LogWriter::Options Unwritten() {
  common::LogWriter::Options options;
  options.max_queued_bytes = std::size_t{1} << 20;
  options.start_thread = false;
  return options;
}

struct Shared {
  Shared() { log.SetLogLevel(common::TLogLevel::stWarning); }
  testing::FakeClock clock;
  common::LogWriter writer{Unwritten()};
  common::TQuorvelLogger log{clock, writer};
};

void Configure(keyboard::TerminalServices& services,
               const std::shared_ptr<keyboard::TThreadProcessador>& thread) {
  services.fuso = [](const std::string&, int64_t, int64_t, platform::TDateTime, int) {
    return -3;
  };
  services.envio_automatico = true;
  services.calibracao_manual = true;
  services.identificar_veiculo = [](const std::string&) {
    contracts::Tarnwell_Intf::TVeiculoBaixaHistorico v;
    v.CodigoVeiculo = 1;
    v.CodigoDispositivo = 1;
    v.Versao_FW_KEY = "KEYG02K";
    return std::optional(v);
  };
  services.existe_comando = [thread](int, const std::string&) { return thread; };
  services.comando_baixa = [thread](const std::string&) { return thread; };
  // The packets go into the thread's buffer as the device control module puts them there.
  services.acumular = [](int, const std::shared_ptr<keyboard::TThreadProcessador>& t, int atual,
                         int total, const std::string& dados, const std::string&) {
    if (atual == 1 && !t->DefinirTotalPacotes(total)) return;
    t->AdicionarPacote(atual, {dados, atual, total, 0});
  };
  services.acumular_macros = [](const std::shared_ptr<keyboard::TThreadProcessador>& t, int sq,
                                const std::string& dados, const std::string&, int total,
                                int atual) {
    if (sq == 0) t->DefinirTotalPacotes(std::max((total + 199) / 200, 1));
    t->AdicionarPacote(sq + 1, {dados, atual, total, sq});
  };
}

// Whatever the packets held, joining them never fails.
void Join(const keyboard::TThreadProcessador& thread) {
  std::string joined;
  int tamanho = 0;
  thread.MontarBufferHistorico(joined);
  thread.ProcessarPacoteBaixaMacros(joined, tamanho);
}

void CheckJson(const contracts::ComplexBase& list) {
  if (!nlohmann::json::accept(common::ArraysToString({}, {}, {"L"}, {&list}, false))) std::abort();
}

// The readers of a download answer's joined data.
void ReadAnswer(int kind, const std::string& joined) {
  keyboard::ReaderContext context;
  context.serial = "KB1";
  context.now = platform::TDateTime::FromParts({2026, 12, 17, 12, 0, 0, 0});
  context.fuso = [](const std::string&, int64_t, int64_t, platform::TDateTime, int) { return -3; };
  context.log = [](const std::string&) {};
  contracts::Tarnwell_Intf::ListaFuncoes funcoes;
  contracts::Mobile_Intf::ListaMobile lista;
  try {
    if (kind == 1)
      keyboard::LerBlocosBaixaMacros(context, joined, funcoes);
    else if (kind == 2)
      keyboard::LerRegistrosBaixaMacros(context, joined, lista);
    else
      keyboard::LerRegistrosCB(context, joined, lista);
  } catch (const keyboard::TerminalReadError&) {
  }
  // What was read before a refusal is passed on too.
  CheckJson(funcoes);
  CheckJson(lista);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Shared* shared = new Shared();
  if (size == 0) return 0;
  std::string message(reinterpret_cast<const char*>(data) + 1, size - 1);
  const int answer = (data[0] >> 1) & 3;
  if (!(data[0] & 1) && answer != 0) {
    ReadAnswer(answer, message);
    return 0;
  }
  // The passenger line goes to a TCP endpoint; it has no reader to exercise.
  if (message.size() >= 2 && (message[1] == 49 || message[1] == 50)) message[1] = 1;
  testing::RecordingBroker broker;
  auto thread = std::make_shared<keyboard::TThreadProcessador>(
      keyboard::CommandThreadServices{shared->clock, broker, shared->log, {}, {}});
  keyboard::TerminalServices services(shared->clock, broker, shared->log);
  Configure(services, thread);
  keyboard::TdmTunelMQ handler(services);
  if (data[0] & 1) {
    handler.Acumular("KB1", 10, data[0] >> 1, message, message, "T1");
  } else {
    handler.Processar("1", "KB1", message, "T1");
  }
  Join(*thread);
  for (const auto& sent : broker.Messages())
    if (!nlohmann::json::accept(sent.body)) std::abort();
  return 0;
}
