// The request dispatcher over every request name, each with a sample body: which worker or
// handler receives what, with fake workers and a recording broker.
#include "devicedb/requests/dispatcher.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "common/log/log_writer.h"
#include "contracts/json/translator.h"
#include "contracts/runtime/registration.h"
#include "devicedb/commands/processar_envio_comandos.h"
#include "devicedb/requests/cmd_dbc_sender.h"
#include "devicedb/tests/command_test_support.h"
#include "devicedb/tests/dispatcher_test_support.h"
#include "devicedb/workers/tests/worker_test_support.h"
#include "platform/process/program_path.h"
#include "testing/broker/recording_broker.h"
#include "testing/fake_clock.h"
#include "testing/services.h"

namespace quorvel::devicedb {
namespace {

using Json = nlohmann::ordered_json;

// A body whose GUID comes with a record: the record as {...} (its fields are checked apart).
std::string Shortened(const std::string& body) {
  // Parsing throws on text that is not JSON, so an answer with a malformed body fails the test
  // here.
  Json parsed = Json::parse(body);
  // A body without a GUID is returned untouched, so the expected outcome pins its exact text,
  // spacing included.
  if (!parsed.is_object() || !parsed.contains("GUID")) return body;
  std::string text = "{";
  // Members keep their order because the type is ordered_json. For example
  // {"GUID":"G-4","Result":{"a":1}} becomes {"GUID":"G-4","Result":{...}}. Only object values
  // directly under the root are shortened; arrays and scalars are written in full.
  for (const auto& [key, value] : parsed.items())
    text += (text.size() > 1 ? "," : "") + Json(key).dump() + ":" +
            (value.is_object() ? std::string("{...}") : value.dump());
  return text + "}";
}

// Every member given in `sent` is in `got` with the same value.
bool Covers(const Json& sent, const Json& got) {
  // The check runs one way only: members that `got` has beyond those in `sent` are accepted, at
  // each depth. A record may therefore write out fields that the sample body never mentioned.
  if (sent.is_object()) {
    if (!got.is_object()) return false;
    for (const auto& [key, value] : sent.items())
      if (!got.contains(key) || !Covers(value, got.at(key))) return false;
    return true;
  }
  if (sent.is_array()) {
    // Arrays are stricter than objects: the lengths must match, and elements are compared position
    // by position.
    if (!got.is_array() || got.size() != sent.size()) return false;
    for (std::size_t i = 0; i < sent.size(); ++i)
      if (!Covers(sent[i], got[i])) return false;
    return true;
  }
  // Both numbers are compared as double, so 46000 sent as an integer matches 46000.0 written back
  // from a floating-point field.
  if (sent.is_number() && got.is_number()) return sent.get<double>() == got.get<double>();
  // Strings, booleans and nulls end up here, as do mismatched types: the text "1" and the number 1
  // are not equal.
  return sent == got;
}

using test::FakeServices;
using test::FakeWorker;
using test::Render;

// Surrounds the dispatcher with fakes, except for two real workers: the batching sender and the
// command builder. A test calls Run to push one request through, then Outcome to collect and clear
// what it caused. What the two real workers did is read elsewhere, through SenderOutput and
// built_.
class DispatcherTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static std::once_flag registered;
    // SetUpTestSuite can run again in one process when tests are repeated; the flag keeps the
    // registration to one call.
    std::call_once(registered, [] { contracts::RegisterProgramContracts("devicedb"); });
  }
  void SetUp() override {
    // LogLines searches this folder, so the program path is set before the loggers get their
    // relative "Logs" directory.
    platform::SetProgramFileForTests(folder_.path() / "corvane");
    log_->SetDiretorio("Logs");
    services_->main_log.SetDiretorio("Logs");
    for (const WorkerEntry& entry : WorkerTable()) {
      // This id gets a real worker from StartSender, so no fake is made for it and none shows up
      // in Outcome.
      if (entry.id == WorkerId::ProcessarCMD_DBC) continue;
      // The same object goes into both maps. Tests remove it from the services to simulate
      // absence, while fakes_ keeps it reachable for inspection and for putting it back.
      auto worker = std::make_shared<FakeWorker>(entry.reference);
      fakes_[entry.id] = worker;
      services_->workers[entry.id] = worker;
    }
    StartSender();
    // The sample data is keyed by "S1", the serial that the InserirPendencia and
    // InserirComandoCalibracao cases send. A case with another serial would find no entry here.
    auto data = std::make_unique<test::FakeCommandData>();
    data->calibration = CommandDefinition{2, "Calibrar", "105", std::nullopt, {}};
    data->calibration_devices["S1"] = CalibrationDevice{7, 70, std::string("512"), 10, 200};
    data->pending_targets["S1"] = PendingTarget{7, 33};
    WorkerEnvironment environment;
    environment.clock = &clock_;
    // The sink copies each finished command into built_ under the lock, because the worker may
    // call it on another thread than the one that runs the test.
    commands_ = TProcessar::Create<TProcessarEnvioComandos>(
        environment, 0,
        TProcessarEnvioComandos::CommandSink([this](const CommandBuilder::TComandoDispositivo& c) {
          std::lock_guard lock(built_mutex_);
          built_.push_back(c);
        }),
        std::move(data));
    // Takes the place of any fake the loop registered under this id. That fake stays in fakes_ but
    // is no longer reachable through the services, so requests for the command worker leave no
    // line in Outcome.
    services_->workers[WorkerId::ProcessarEnvioComandos] = commands_;
  }
  void TearDown() override {
    commands_.reset();
    sender_.reset();
    // Clears the process-wide path so that a later test does not inherit one inside this test's
    // folder.
    platform::SetProgramFileForTests({});
  }

  // Creates the real batching sender and registers it. SetUp calls this once, and SenderOutput
  // calls it again after it has ended the previous sender.
  void StartSender() {
    WorkerEnvironment environment;
    environment.clock = &clock_;
    // The mark is taken before the sender exists, so whatever it writes lies at or after this
    // index. Messages of an earlier sender lie before it.
    sender_started_at_ = dbclient_.Messages().size();
    sender_ = TProcessar::Create<TProcessarCMD_DBC>(environment, 1000, dbclient_);
    services_->workers[WorkerId::ProcessarCMD_DBC] = sender_;
  }
  // What the batching sender was given: what a pass already sent and what it hands over when it
  // ends.
  std::vector<std::string> SenderOutput() {
    // Copied first, because StartSender at the end of this method overwrites the mark.
    const std::size_t before = sender_started_at_;
    // The map and sender_ both share ownership. Both references have to go before the sender is
    // destroyed and hands over what it still holds; dropping only one would leave it running.
    services_->workers.erase(WorkerId::ProcessarCMD_DBC);
    sender_.reset();
    std::vector<std::string> out;
    const auto messages = dbclient_.Messages();
    // Each entry reads "topic function body", separated by single spaces, which is the form the
    // checks on the output cut apart.
    for (std::size_t i = before; i < messages.size(); ++i)
      out.push_back(messages[i].topic + " " + messages[i].function + " " + messages[i].body);
    // A new sender is put in place so that the fixture stays usable and the next request still
    // finds this worker.
    StartSender();
    return out;
  }

  // Fills in a request as a requester would have sent it and runs the dispatcher task on the
  // calling thread. Fakes and direct answers are therefore complete when this returns, whereas the
  // command worker may still be busy, so its result has to be waited for.
  void Run(const std::string& function, const std::string& body, const std::string& sender = "Peer",
           const std::string& topic = "PeerTopic") {
    common::TDadosSolicitacao dados;
    dados.Sender = sender;
    dados.Identificador = "0001";
    dados.TopicoOrigem = topic;
    dados.Funcao = function;
    dados.Mensagem = body;
    dados.Log = log_;
    dados.Clock = &clock_;
    // DispatcherClass returns a factory bound to the services, and the factory makes a task for
    // this one request. The request is moved in, so `dados` must not be used afterwards.
    auto task = DispatcherClass(services_)(std::move(dados));
    task->Rodar();
  }

  // Everything the request reached: workers, the main data module, answers and log lines.
  std::vector<std::string> Outcome() {
    // Lines are grouped by source, not by time: workers in WorkerId order, then the main data
    // module, then answers. So DesconectarTodosVeiculos lists the ignition worker's line before
    // "main: ListaNumeroSerieAVL(00)", although the worker's list holds the serials of that
    // look-up. Reading also clears, so a second call returns only what came in between.
    std::vector<std::string> out;
    for (auto& [id, fake] : fakes_)
      for (auto& line : fake->TakeReceived()) out.push_back(std::move(line));
    for (auto& note : services_->TakeNotes()) out.push_back("main: " + note);
    const auto answers = services_->broker.Messages();
    // The recording broker keeps all its messages, so the index answers_seen_ separates new ones
    // from those already reported. Tests can still look up old answers in the broker afterwards.
    for (std::size_t i = answers_seen_; i < answers.size(); ++i)
      out.push_back(fmt::format("answer {} to [{}] on {}: {}", answers[i].function,
                                answers[i].receiver, answers[i].topic, Shortened(answers[i].body)));
    // Moved on by the size of the snapshot that was read, not by a fresh count, so a message
    // arriving meanwhile is reported next time instead of being lost.
    answers_seen_ = answers.size();
    return out;
  }

  std::vector<std::string> LogLines() {
    // Lines may still be waiting in the shared writer; without the flush a check could read the
    // files too early.
    common::LogWriter::Shared().Flush();
    std::vector<std::string> lines;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder_.path())) {
      // The recursive walk also yields directories, which cannot be read as text.
      if (!entry.is_regular_file()) continue;
      // Binary mode keeps "\r\n" as two characters on Windows; text mode would turn it into "\n"
      // and the split below would find no line ends.
      std::ifstream in(entry.path(), std::ios::binary);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      std::size_t start = 0;
      while (start < text.size()) {
        std::size_t end = text.find("\r\n", start);
        // The last line may lack its line end. With "a\r\nb" the first pass takes "a" and sets
        // start to 3; the second finds no separator, takes "b" up to position 4 and sets start to
        // 6, which ends the loop.
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 2;
      }
    }
    return lines;
  }
  // Matches a part of any line in this test's folder, so it covers all requests run so far and not
  // just the latest. The files are read anew on each call.
  bool Logged(const std::string& text) {
    for (const auto& line : LogLines())
      if (line.find(text) != std::string::npos) return true;
    return false;
  }

  // Declared first and so destroyed last, after the loggers and workers that write below it.
  testing::TempFolder folder_{"qv_dispatcher"};
  // The workers and each request hold its address, so it is declared before them and outlives
  // them.
  testing::FakeClock clock_;
  // Receives what the batching sender writes. Answers to requesters go to a different recorder,
  // services_->broker, and only that one is read by Outcome.
  testing::RecordingBroker dbclient_;
  std::shared_ptr<common::TQuorvelLogger> log_ = std::make_shared<common::TQuorvelLogger>(clock_);
  std::shared_ptr<FakeServices> services_ = std::make_shared<FakeServices>();
  std::map<WorkerId, std::shared_ptr<FakeWorker>> fakes_;
  std::shared_ptr<TProcessarCMD_DBC> sender_;
  std::shared_ptr<TProcessarEnvioComandos> commands_;
  // Index in dbclient_ where the output of the current sender begins.
  std::size_t sender_started_at_ = 0;
  // Guards built_; take it for reads as well as writes while the command worker is alive.
  std::mutex built_mutex_;
  std::vector<CommandBuilder::TComandoDispositivo> built_;  // by the command worker
  // Number of messages in services_->broker that Outcome has already reported.
  std::size_t answers_seen_ = 0;
};

// Raw JSON fragments, made to be placed as a member's value without quotes around them.
constexpr const char* kPosition = R"({"Latitude":-23550000,"Velocidade":61})";
constexpr const char* kAlarms = R"([{"DataHora":46000.5,"Hodometro":"1234"}])";

// Values are inserted as raw JSON, so numbers and nested records go in as they are, while text has
// to pass through Q first. Body({{"NumeroSerie", Q("S1")}, {"KM", "9"}}) gives
// {"NumeroSerie":"S1","KM":9}. The length check leaves out the comma before the first member, when
// the text is still just "{".
std::string Body(std::initializer_list<std::pair<const char*, std::string>> members) {
  std::string text = "{";
  for (const auto& [key, value] : members)
    text += fmt::format("{}\"{}\":{}", text.size() > 1 ? "," : "", key, value);
  return text + "}";
}
// Adds quotes but escapes nothing, so the text must not contain quotes, backslashes or control
// characters.
std::string Q(const std::string& text) { return "\"" + text + "\""; }

// Sends each request name once and compares everything it caused with an exact list. The later
// sections check what those lists cannot show: the contents of records, the completeness of the
// table, and the work of the two real workers.
TEST_F(DispatcherTest, EveryRequestNameReachesItsWorkerOrHandlerWithTheExactValues) {
  // One body serves three requests that differ only in the worker and method they reach: the
  // alarm, Mifare and RFID cases.
  const std::string event_packet =
      Body({{"NumeroSerie", Q("S1")}, {"Tecnologia", Q("10")}, {"IdentificadorDispositivo", Q("00")},
            {"InformacaoAdicional", Q("Serial=5")}, {"TipoBaixa", "true"}, {"ListaAlarmes", kAlarms}});
  // Used both as a record and, wrapped in brackets, as the single element of a list.
  const std::string mobile = R"({"CabecalhoPacote":3,"CodigoCliente":"C9"})";
  // Carries Dispositivo instead of NumeroSerie, and the expected lines show that the item's serial
  // is then taken from it: "serial M1".
  const std::string mobile_packet =
      Body({{"Dispositivo", Q("M1")}, {"Tecnologia", Q("20")}, {"TunelOrigem", Q("01")},
            {"TipoBaixa", "false"}, {"ListaDados", mobile}});

  // The outcome has to match in full, in the order Outcome produces; an empty one means that no
  // fake, no main data call and no answer was involved.
  struct Case {
    std::string function;  // as sent (letter case varies)
    std::string body;
    std::vector<std::string> outcome;
  };
  // Worker lines show scalars by value and records only as <type>. The AtualizarStatusIgnicao case
  // pins two conversions: 1.6 arrives as 2, and the sensors 2 to 5 missing from the body arrive
  // empty. EnviarListaCGTeclado needs no body and passes fixed values, with CodigoCRC=-1. An
  // answer repeats the name as sent, so keep the letter case of both in step when editing an
  // entry.
  const std::vector<Case> cases = {
      {"AdicionarMensagemHistorico",
       Body({{"CodigoUsuario", "12"}, {"NumeroSerie", Q("S1")}, {"Tecnologia", Q("10")},
             {"Origem", Q("O")}, {"Mensagem", Q("texto")}, {"ResultadoComando", Q("ok")}}),
       {"thrProcessarMensagens: AdicionarMensagemHistorico(NumeroSerie=S1, Tecnologia=10, "
        "CodigoUsuario=12, Origem=O, Mensagem=texto, ResultadoComando=ok) from Peer serial S1"}},
      {"atualizarfatorcalibragem", Body({{"Mensagem", Q("S2")}}),
       {"thrProcessarIgnicao: AtualizarFatorCalibragem(Mensagem=S2) from Peer serial S2"}},
      {"AtualizarStatusIgnicao",
       Body({{"NumeroSerie", Q("S1")}, {"IdentificadorTecnologia", Q("10")}, {"DataHora", "46000.25"},
             {"DataHoraGMT", "46000.375"}, {"StatusSensor1", Q("1")}, {"StatusSensor6", Q("6")},
             {"StatusIgnicao", "1.6"}}),
       {"thrProcessarIgnicao: AtualizarStatusIgnicao(NumeroSerie=S1, IdentificadorTecnologia=10, "
        "DataHora=46000.25, DataHoraGMT=46000.375, StatusIgnicao=2, StatusSensor1=1, "
        "StatusSensor2=, StatusSensor3=, StatusSensor4=, StatusSensor5=, StatusSensor6=6) from Peer "
        "serial S1"}},
      {"CadastrarLocalizacao",
       Body({{"NumeroSerie", Q("S1")}, {"Tecnologia", Q("10")}, {"CodigoCliente", Q("7")},
             {"Descricao", Q("Base")}, {"PontoAVL", kPosition}}),
       {"thrProcessarLocalizacao: CadastrarLocalizacao(NumeroSerie=S1, Tecnologia=10, "
        "CodigoCliente=7, Descricao=Base, PontoAVL=<TLocalizacaoAVLS>) from Peer serial S1"}},
      {"CalibrarHodometro",
       Body({{"NumeroSerie", Q("S1")}, {"IdentificadorDispositivo", Q("00")}, {"Tecnologia", Q("10")},
             {"DataHora", "46001"}, {"Latitude", "-235"}, {"Longitude", "-466"},
             {"HodometroAcumulado", "900"}, {"KM", "9"}}),
       {"thrProcessarCalibrarHodometro: CalibrarHodometro(NumeroSerie=S1, DataHora=46001, "
        "Latitude=-235, Longitude=-466, HodometroAcumulado=900, KM=9, IdentificadorDispositivo=00, "
        "Tecnologia=10) from Peer serial S1"}},
      {"CalibracaoHodometro",
       Body({{"NumeroSerie", Q("S1")}, {"Equipamento", Q("E")}, {"Horimetro", "5"}, {"Hodometro", "6"}}),
       {"thrProcessarCalibrarHodometro: CalibracaoHodometro(NumeroSerie=S1, Equipamento=E, "
        "Horimetro=5, Hodometro=6) from Peer serial S1"}},
      {"InformarDadosTempoReal",
       Body({{"NumeroSerie", Q("S1")}, {"Tecnologia", Q("10")}, {"IdentificadorComandos", Q("IC")},
             {"Posicao", kPosition}}),
       {"thrProcessarDadosTempoReal: InformarDadosTempoReal(NumeroSerie=S1, Tecnologia=10, "
        "IdentificadorComandos=IC, Posicao=<TLocalizacaoAVLS>) from Peer serial S1"}},
      {"InformarDadosPeriodico",
       Body({{"NumeroSerie", Q("S1")}, {"Tecnologia", Q("10")}, {"Parado", "true"},
             {"Status", "false"}, {"PossuiHistorico", "true"}, {"Posicao", kPosition}}),
       {"thrProcessarPeriodico: InformarDadosPeriodico(NumeroSerie=S1, Tecnologia=10, "
        "Posicao=<TLocalizacaoAVLS>, Parado=true, Status=false, PossuiHistorico=true) from Peer "
        "serial S1"}},
      {"InformarDadosEstatisticos",
       Body({{"NumeroSerie", Q("S1")}, {"IdentificadorDispositivo", Q("00")}, {"Tecnologia", Q("10")},
             {"TipoBaixa", "true"}, {"Estatistico", R"([{"ConsumoAbsoluto":15}])"}}),
       {"thrProcessarEstatistico: InformarDadosEstatisticos(Estatistico=<ListaEstatisticosAVLS>, "
        "NumeroSerie=S1, IdentificadorDispositivo=00, Tecnologia=10, TipoBaixa=true) from Peer "
        "serial S1"}},
      {"inserirbaixaalarmes", event_packet,
       {"thrProcessarAlarmes_V2: InserirComandoAlarmeV2(NumeroSerie=S1, Tecnologia=10, "
        "IdentificadorDispositivo=00, ListaAlarmes=<Lista_AlarmesV2>, "
        "InformacaoAdicional=Serial=5, TipoBaixa=true) from Peer serial S1"}},
      {"MifareInserirAlarme", event_packet,
       {"thrProcessarMifare: InserirAlarme(NumeroSerie=S1, Tecnologia=10, "
        "IdentificadorDispositivo=00, ListaAlarmes=<Lista_AlarmesV2>, "
        "InformacaoAdicional=Serial=5, TipoBaixa=true) from Peer serial S1"}},
      {"InserirEventoRFID", event_packet,
       {"thrProcessarRFID: InserirEventos(NumeroSerie=S1, Tecnologia=10, "
        "IdentificadorDispositivo=00, ListaAlarmes=<Lista_AlarmesV2>, "
        "InformacaoAdicional=Serial=5, TipoBaixa=true) from Peer serial S1"}},
      {"APCInserirEventos",
       Body({{"NumeroSerie", Q("S1")}, {"Tecnologia", Q("10")}, {"IdentificadorDispositivo", Q("00")},
             {"InformacaoAdicional", Q("I")}, {"TipoBaixa", "false"},
             {"ListaEventos", R"([{"DataHora":46000}])"}}),
       {"thrProcessarAPC: InserirEventos(NumeroSerie=S1, Tecnologia=10, "
        "IdentificadorDispositivo=00, ListaEventos=<ListaAPCEventos>, InformacaoAdicional=I, "
        "TipoBaixa=false) from Peer serial S1"}},
      {"InserirEvento",
       Body({{"NumeroSerie", Q("S1")}, {"Tecnologia", Q("10")}, {"IdentificadorDispositivo", Q("00")},
             {"IdentificadorEvento", Q("E7")}, {"InformacaoAdicional", Q("I")}, {"Posicao", kPosition}}),
       {"thrProcessarAlarme: InserirEvento(NumeroSerie=S1, Tecnologia=10, "
        "IdentificadorDispositivo=00, IdentificadorEvento=E7, Posicao=<TLocalizacaoAVLS>, "
        "InformacaoAdicional=I) from Peer serial S1"}},
      // The command worker builds these two; the commands are checked below.
      {"InserirPendencia",
       Body({{"NumeroSerie", Q("S1")}, {"IdentificadorDispositivo", Q("00")}, {"Tecnologia", Q("10")},
             {"Comando", Q("CMD")}, {"Parametros", Q("AB")}}),
       {}},
      {"InserirComandoCalibracao",
       Body({{"NumeroSerie", Q("S1")}, {"IdentificadorDispositivo", Q("00")},
             {"IdentificadorTecnologia", Q("10")}, {"Descricao", Q("Cal")}, {"Hodometro", "1000"}}),
       {}},
      {"SetarVeiculoLogado",
       Body({{"NumeroSerie", Q("S1")}, {"Versao_FW", Q("F")}, {"Versao_HW", Q("H")},
             {"Serial_Chip_GSM", Q("G")}, {"Tecnologia", Q("10")}, {"Imei", Q("I")}, {"Logado", "true"}}),
       {"thrProcessarIgnicao: SetarVeiculoLogado(NumeroSerie=S1, Versao_FW=F, Versao_HW=H, "
        "Serial_Chip_GSM=G, Tecnologia=10, Imei=I, Logado=true) from Peer serial S1"}},
      {"LoginTeclado",
       Body({{"NumeroSerie", Q("S1")}, {"Tecnologia", Q("10")}, {"Info_Login", R"({"Versao_FW":"2.1"})"}}),
       {"thrProcessarIgnicao: LoginTeclado(NumeroSerie=S1, Tecnologia=10, "
        "Info_Login=<TLoginTeclado>) from Peer serial S1"}},
      {"LoginUBT",
       Body({{"NumeroSerie", Q("S1")}, {"Tecnologia", Q("10")}, {"Info_Login", R"({"Versao_FW":"2.2"})"}}),
       {"thrProcessarIgnicao: LoginUBT(NumeroSerie=S1, Tecnologia=10, "
        "Info_Login=<TLoginTeclado>) from Peer serial S1"}},
      {"DesconectarTodosVeiculos", Body({{"Mensagem", Q("00")}}),
       {"thrProcessarIgnicao: DesconectarTodosVeiculos(Lista=<ListaAVLBD>, Mensagem=00) from Peer "
        "serial 00",
        "main: ListaNumeroSerieAVL(00)"}},
      {"CanVerificarCRCCG", Body({{"NumeroSerie", Q("S1")}, {"Tecnologia", Q("10")}, {"CRC_Can", "11"}}),
       {"thrProcessarCan: VerificarCRCCG(NumeroSerie=S1, Tecnologia=10, CRC_Can=11) from Peer serial S1"}},
      {"MifareVerificarCRCCG",
       Body({{"NumeroSerie", Q("S1")}, {"Tecnologia", Q("10")}, {"CRC_Mifare", "12"}}),
       {"thrProcessarMifare: VerificarCRCCG(NumeroSerie=S1, Tecnologia=10, CRC_Mifare=12) from Peer "
        "serial S1"}},
      {"APCVerificarCRCCG", Body({{"NumeroSerie", Q("S1")}, {"Tecnologia", Q("10")}, {"CRC_APC", "13"}}),
       {"thrProcessarAPC: VerificarCRCCG(NumeroSerie=S1, Tecnologia=10, CRC_APC=13) from Peer serial S1"}},
      {"RFIDVerificarCRCCG", Body({{"NumeroSerie", Q("S1")}, {"Tecnologia", Q("10")}, {"CRC_RFID", "14"}}),
       {"thrProcessarRFID: VerificarCRCCG(NumeroSerie=S1, Tecnologia=10, CRC_RFID=14) from Peer "
        "serial S1"}},
      {"SerialVerificarCRCCG",
       Body({{"NumeroSerie", Q("S1")}, {"Tecnologia", Q("10")}, {"CRC_Serial", "15"}}),
       {"thrProcessarSerial: VerificarCRCCG(NumeroSerie=S1, Tecnologia=10, CRC_Serial=15) from Peer "
        "serial S1"}},
      {"CanAtualizarVersaoFirmware",
       Body({{"NumeroSerie", Q("S1")}, {"Versao", Q("V")}, {"Serial", Q("X")}}),
       {"thrProcessarCan: AtualizarVersaoFirmware(NumeroSerie=S1, Versao=V, Serial=X) from Peer "
        "serial S1"}},
      {"MifareAtualizarVersaoFirmware",
       Body({{"NumeroSerie", Q("S1")}, {"Versao", Q("V")}, {"Serial", Q("X")}}),
       {"thrProcessarMifare: AtualizarVersaoFirmware(NumeroSerie=S1, Versao=V, Serial=X) from Peer "
        "serial S1"}},
      {"APCAtualizarVersaoFirmware",
       Body({{"NumeroSerie", Q("S1")}, {"Versao", Q("V")}, {"Serial", Q("X")}}),
       {"thrProcessarAPC: AtualizarVersaoFirmware(NumeroSerie=S1, Versao=V, Serial=X) from Peer "
        "serial S1"}},
      {"SerialAtualizarVersaoFirmware",
       Body({{"NumeroSerie", Q("S1")}, {"Versao", Q("V")}, {"Serial", Q("X")}}),
       {"thrProcessarSerial: AtualizarVersaoFirmware(NumeroSerie=S1, Versao=V, Serial=X) from Peer "
        "serial S1"}},
      {"RFIDAtualizarVersaoFirmware",
       Body({{"NumeroSerie", Q("S1")}, {"Versao", Q("V")}, {"Serial", Q("X")}, {"OrigemRFID", "true"}}),
       {"thrProcessarRFID: AtualizarVersaoFirmware(NumeroSerie=S1, Versao=V, Serial=X, "
        "OrigemRFID=true) from Peer serial S1"}},
      {"MifareVerificarListaMotoristas", Body({{"NumeroSerie", Q("S1")}, {"Lote", "4"}}),
       {"thrProcessarMifare: VerificarListaMotoristas(NumeroSerie=S1, Lote=4) from Peer serial S1"}},
      {"ConsultaMacros",
       Body({{"Dispositivo", Q("M1")}, {"Tecnologia", Q("20")}, {"ListaDados", mobile}}),
       {"thrProcessarMacrosConsulta: ConsultaMacros(ListaDados=<TMobile>, Dispositivo=M1, "
        "Tecnologia=20) from Peer serial M1"}},
      {"ConsultaMacrosMobile",
       Body({{"Dispositivo", Q("M1")}, {"Tecnologia", Q("20")}, {"GUID", Q("G-1")}, {"Cabecalho", mobile}}),
       {"thrProcessarMacrosConsulta: ConsultaMacros(Cabecalho=<TMobile>, Dispositivo=M1, "
        "Tecnologia=20, Solicitante=<TConsultaMacrosMobile>) from Peer serial M1"}},
      {"ZerarPacoteMobile", Body({{"NumeroSerie", Q("S1")}, {"Tecnologia", Q("20")}}),
       {"thrProcessarMacrosConsulta: ZerarPacoteMobile(NumeroSerie=S1, Tecnologia=20) from Peer "
        "serial S1"}},
      {"InformarDadosMacro", mobile_packet,
       {"thrProcessarMacros2: InformarDadosMacro(ListaDados=<TMobile>, Dispositivo=M1, "
        "Tecnologia=20, TipoBaixa=false, TunelOrigem=01) from Peer serial M1"}},
      {"InformarListaDadosMacro",
       Body({{"Dispositivo", Q("M1")}, {"Tecnologia", Q("20")}, {"TunelOrigem", Q("01")},
             {"TipoBaixa", "true"}, {"ListaDados", "[" + mobile + "]"}}),
       {"thrProcessarMacros2: InformarListaDadosMacro(ListaDados=<ListaMobile>, Dispositivo=M1, "
        "Tecnologia=20, TipoBaixa=true, TunelOrigem=01) from Peer serial M1"}},
      {"InformarBaixaZerada", Body({{"NumeroSerie", Q("S1")}}),
       {"thrProcessarMacros2: InformarBaixaZerada(NumeroSerie=S1) from Peer serial S1"}},
      {"InserirComandoMacros2",
       Body({{"NumeroSerie", Q("S1")}, {"NumeroSerieMobile", Q("M1")}, {"IdentificadorDispositivo", Q("00")},
             {"IdentificadorTecnologia", Q("10")}, {"Descricao", Q("D")}, {"TunelOrigem", Q("01")},
             {"IDPacote", "8"}}),
       {"thrProcessarMacros2: InserirComandoMacros2(NumeroSerie=S1, NumeroSerieMobile=M1, "
        "IdentificadorDispositivo=00, IdentificadorTecnologia=10, Descricao=D, TunelOrigem=01, "
        "IDPacote=8) from Peer serial S1"}},
      {"MacrosVerificarCRCCG",
       Body({{"NumeroSerie", Q("S1")}, {"IdentificadorDispositivo", Q("00")}, {"Tecnologia", Q("10")},
             {"CodigoCRC", "99"}, {"DataHoraGMT", "46002.5"}}),
       {"thrProcessarMacros2: MacrosVerificarCRCCG(NumeroSerie=S1, IdentificadorDispositivo=00, "
        "Tecnologia=10, CodigoCRC=99, DataHoraGMT=46002.5) from Peer serial S1"}},
      {"EnviarListaCGTeclado", "",
       {"thrProcessarMacros2: MacrosVerificarCRCCG(NumeroSerie=, IdentificadorDispositivo=10, "
        "Tecnologia=10, CodigoCRC=-1, DataHoraGMT=0) from Peer serial "}},
      {"InserirBaixaMacros",
       Body({{"NumeroSerie", Q("S1")}, {"IdentificadorDispositivo", Q("00")}, {"Tecnologia", Q("10")},
             {"TipoBaixa", "true"}, {"Macros", R"([{"Pacote_Inf":5}])"}}),
       {"thrProcessarMacros1: InserirBaixaMacros(Macros=<ListaFuncoes>, NumeroSerie=S1, "
        "IdentificadorDispositivo=00, Tecnologia=10, TipoBaixa=true) from Peer serial S1"}},
      {"InserirComandoMacros",
       Body({{"NumeroSerie", Q("S1")}, {"IdentificadorDispositivo", Q("00")},
             {"IdentificadorTecnologia", Q("10")}, {"Descricao", Q("D")}, {"TunelOrigem", Q("01")}}),
       {"thrProcessarMacros1: InserirComandoMacros(NumeroSerie=S1, IdentificadorDispositivo=00, "
        "IdentificadorTecnologia=10, Descricao=D, TunelOrigem=01) from Peer serial S1"}},
      {"AtualizarTecnologia", "não é JSON: não é lido",
       {"thrProcessarAlarmes_V2: AtualizarTecnologia() from Peer serial "}},
      {"AtualizarVeiculosCG", Body({{"Mensagem", R"([{"CodigoVeiculo":3}])"}}),
       {"thrProcessarPeriodico: AtualizarVeiculosCG(Mensagem=<ListaVeiculosAtualizarCG>) from Peer "
        "serial ",
        "main: RecarregarListas"}},
      // Answered at once: the answer goes to the sender on its topic, under the name as sent.
      {"getlistahorariogmt", "",
       {"main: getListaHorarioGMT",
        R"(answer getlistahorariogmt to [Peer] on PeerTopic: {"Mensagem":{"ListaVeiculos":[],"ListaEmpresas":[]}})"}},
      {"ListaNumeroSerieAVL", Body({{"Mensagem", Q("00")}}),
       {"main: ListaNumeroSerieAVL(00)",
        R"(answer ListaNumeroSerieAVL to [Peer] on PeerTopic: {"Mensagem":["A001","A002"]})"}},
      {"StatusBaixaEnvioFirmware",
       Body({{"CodigoBaixaRastreamento", "31"}, {"AVL", "32"}, {"TipoComando", Q("FW")}}),
       {"main: StatusComandoBaixa(31, 32, FW)",
        R"(answer StatusBaixaEnvioFirmware to [Peer] on PeerTopic: {"CodigoAVL":32,"Status":2})"}},
      {"getDadosMensagem", Body({{"CodigoComandoDispositivo", "41"}}),
       {R"(thrProcessarRequisicaoServidores: [0001] getDadosMensagem from Peer on PeerTopic GUID  body {"CodigoComandoDispositivo":41})"}},
      {"ChecarCRCMacro", Body({{"GUID", Q("G-2")}, {"Versao", Q("3")}}),
       {R"(thrProcessarRequisicaoServidores: [0001] ChecarCRCMacro from Peer on PeerTopic GUID G-2 body {"GUID":"G-2","Versao":"3"})"}},
      {"IdentificaVeiculoMobile", Body({{"GUID", Q("G-3")}, {"NumeroSerieMobile", Q("M1")}}),
       {R"(thrProcessarRequisicaoServidores: [0001] IdentificaVeiculoMobile from Peer on PeerTopic GUID G-3 body {"GUID":"G-3","NumeroSerieMobile":"M1"})"}},
      {"BuscaVeiculoMacro", Body({{"GUID", Q("G-4")}, {"NumeroSerie", Q("S1")}}),
       {"main: BuscaVeiculoMacro(S1)",
        "answer BuscaVeiculoMacro to [Peer] on PeerTopic: {\"GUID\":\"G-4\",\"Result\":{...}}"}},
      {"GerarQrysEnvioMacros",
       Body({{"GUID", Q("G-5")}, {"Parametros", R"([{"NomeTabela":"T"}])"}}),
       {R"(thrProcessarRequisicaoServidores: [0001] GerarQrysEnvioMacros from Peer on PeerTopic GUID G-5 body {"GUID":"G-5","Parametros":[{"NomeTabela":"T"}]})"}},
      {"IdentificarDispositivoMacro", Body({{"GUID", Q("G-6")}, {"NumeroSerie", Q("KNOWN")}}),
       {"answer IdentificarDispositivoMacro to [Peer] on PeerTopic: {\"GUID\":\"G-6\",\"Veiculo\":{...}}"}},
      {"InserirComandoEstatistico",
       Body({{"NumeroSerie", Q("S1")}, {"IdentificadorDispositivo", Q("00")},
             {"IdentificadorTecnologia", Q("10")}, {"Descricao", Q("Baixa firmware")}}),
       {"thrProcessarEstatistico: InserirBaixaEstatistico(S1, 00, 10, Baixa firmware)",
        R"(answer InserirComandoEstatistico to [Peer] on PeerTopic: {"NumeroSerie":"S1","Resultado":4321})"}},
      {"InformarDadosMobile", mobile_packet,
       {"thrProcessarRequisicaoServidores: [0001] InformarDadosMobile from Peer on PeerTopic GUID  body " +
        mobile_packet}},
      // Control requests.
      {"SolicitarListaIgnorados", "", {"main: SolicitarListaIgnorados"}},
      {"AtualizarVeiculo", "", {"main: RecarregarListas"}},
      {"AtualizarListaCRC", "", {"main: RecarregarListas"}},
      {"TestarConexao", "", {"main: RecordConnectionTest(1)"}},
      {"TestarConexaoDB", "", {"main: RecordConnectionTest(2)"}},
      {"PingDBClient", "", {}},
      {"InserirComandoCD", "", {}},
      // The two the batching sender gets; what it received is checked below.
      {"EnviarComandoAtualizarArvoreMacro",
       Body({{"Mensagem", R"({"Codigo":51,"NumeroSerie":"S1","Status":"P"})"}}), {}},
      {"InformarNovoStatusMobile",
       Body({{"CodigoVeiculo", "61"}, {"CodigoDispositivo", "62"}, {"Conectado", Q("T")},
             {"NumeroSerieMobile", Q("M1")}, {"Tecnologia", Q("20")}, {"Ignicao", Q("T")}}),
       {}},
  };

  std::set<std::string> covered;
  // All cases share one fixture, so each must leave nothing behind in Outcome for the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.function);
    Run(c.function, c.body);
    // This comparison also drains the fakes' text lines; their items are kept apart and are taken
    // further down.
    EXPECT_EQ(Outcome(), c.outcome);
    EXPECT_EQ(Outcome(), std::vector<std::string>());  // and nothing later
    // Records reach the worker with every value the body gave.
    for (auto& [id, fake] : fakes_)
      for (const RequestItem& item : fake->TakeItems())
        for (const auto& [name, value] : item.values) {
          // Only record values are looked at here, because scalars were already compared as text
          // in the outcome.
          const auto* record = std::get_if<std::shared_ptr<const contracts::ComplexBase>>(&value);
          // An empty body becomes a null value, for which contains() is false. The
          // AtualizarTecnologia body is no JSON and would throw here, but its item carries no
          // values, so this line is not reached for it.
          const Json sent = c.body.empty() ? Json() : Json::parse(c.body);
          // Skips scalars, null records, and records the dispatcher added itself, such as Lista
          // for DesconectarTodosVeiculos or Solicitante for ConsultaMacrosMobile, which have no
          // counterpart in the body.
          if (!record || !*record || !sent.contains(name)) continue;
          Json got;
          // Turns the received record back into JSON under the same member name, so both sides can
          // be compared in one form.
          contracts::ObjetoToJSon(name, **record, got, false);
          EXPECT_TRUE(Covers(sent.at(name), got.at(name))) << name << ": " << got.dump();
        }
    // The cases vary the letter case on purpose, so names are compared in lower case. The cast to
    // unsigned char is needed because tolower is undefined for negative char values.
    std::string lower = c.function;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    covered.insert(lower);
  }
  std::set<std::string> names;
  // The dispatcher's own list of names gets the same lowering, which makes the two sets
  // comparable.
  for (std::string name : TProcessarSolicitacoesTWL::Names()) {
    for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    names.insert(name);
  }
  // Equality works in both directions: a name the dispatcher gains without a case here fails, and
  // so does a case for a name it does not list.
  EXPECT_EQ(covered, names);
  // Counts distinct names after lowering. Adding or removing a request means changing this number
  // along with the table.
  EXPECT_EQ(names.size(), 64u);

  // Mixed-form answers carry the GUID and the record.
  const auto answers = services_->broker.Messages();
  // Returns the first answer whose function matches exactly, letter case included. Without a match
  // it returns null, and at() on that throws, which fails the test.
  auto answer_of = [&](const std::string& function) {
    for (const auto& m : answers)
      if (m.function == function) return Json::parse(m.body);
    return Json();
  };
  // Outcome showed these records only as {...}, so their contents are checked here.
  EXPECT_EQ(answer_of("BuscaVeiculoMacro").at("GUID"), "G-4");
  EXPECT_TRUE(answer_of("BuscaVeiculoMacro").at("Result").is_object());
  EXPECT_EQ(answer_of("IdentificarDispositivoMacro").at("GUID"), "G-6");
  // This case sent the serial KNOWN; a vehicle that is not identified comes back with 0 in this
  // field.
  EXPECT_EQ(answer_of("IdentificarDispositivoMacro").at("Veiculo").at("Calibracao_Hodometro"), 77);
  // The request had an empty outcome above; this line is the only trace it leaves.
  EXPECT_TRUE(Logged("* * * * Função \"InserirComandoCD\" foi chamada mas não está implementada. "
                     "Deve-se basear na versão 6.0.3.0 do nicho Coleta"));

  // The command worker built the pending command and the calibration, whose odometer value
  // travels in UltimoSerial.
  ASSERT_TRUE(test::WaitFor([&] {
    std::lock_guard lock(built_mutex_);
    return built_.size() == 2;
  }));
  {
    std::lock_guard lock(built_mutex_);
    // Sorting by RespostaComando makes the checks independent of which command was finished first.
    std::map<std::string, std::string> by_kind;
    for (const auto& command : built_) by_kind[command.RespostaComando] = test::Describe(command);
    // Two commands of the same kind would overwrite each other and leave one entry. The message
    // may use begin() because built_ is known to hold two commands by now.
    ASSERT_EQ(by_kind.size(), 2u) << by_kind.begin()->second;
    // operator[] inserts an empty text for a missing kind, so an absent "CAL" fails in the search
    // instead of crashing.
    EXPECT_NE(by_kind["CAL"].find("NumeroSerie=S1"), std::string::npos) << by_kind["CAL"];
    // 1000 km with this device's factor.
    EXPECT_NE(by_kind["CAL"].find("VALORFIXO=410000\\r"), std::string::npos) << by_kind["CAL"];
    EXPECT_NE(by_kind["DIN"].find("NumeroSerie=S1"), std::string::npos) << by_kind["DIN"];
  }

  // The batching sender got the command as sent and a status whose Ignicao is always "F".
  const auto sent = SenderOutput();
  // Calling SenderOutput ended the sender, which forced out whatever it still held. Both entries
  // are indexed below, so the count must be right before going on; the command is expected first
  // and the status second.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_NE(sent[0].find("DBClient EnviarComandosDispositivo"), std::string::npos);
  // Cutting from the first '{' drops the topic and function in front of the body. The record was
  // sent nested under Mensagem and arrives as the first element of Lista.
  EXPECT_EQ(Json::parse(sent[0].substr(sent[0].find('{'))).at("Lista").at(0).at("Codigo"), 51);
  const Json status = Json::parse(sent[1].substr(sent[1].find('{'))).at("Lista").at(0);
  // Two members change their name on the way: CodigoDispositivo 62 arrives as CodigoAVL, and
  // NumeroSerieMobile "M1" as NumeroSerie.
  EXPECT_EQ(status.at("CodigoVeiculo"), 61);
  EXPECT_EQ(status.at("CodigoAVL"), 62);
  EXPECT_EQ(status.at("NumeroSerie"), "M1");
  EXPECT_EQ(status.at("Ignicao"), "F");
}

// Covers requests that must stop inside the dispatcher: no worker, no main data call and no
// answer, only a log line.
TEST_F(DispatcherTest, UnknownNamesAndBodiesOfTheWrongTypeGiveTheirLogLines) {
  Run("Xyz", "{}");
  EXPECT_TRUE(Outcome().empty());
  // The name is quoted between brackets exactly as it was sent.
  EXPECT_TRUE(Logged("WARNING Função não identificada: [Xyz]"));

  // Most entries break a single member, such as a number where text belongs or a list where a
  // record belongs. An empty body is an error for InserirBaixaAlarmes, although other requests,
  // such as AtualizarVeiculo, take one.
  struct Case {
    std::string function, body;
  } cases[] = {
      {"InserirBaixaAlarmes", R"({"NumeroSerie":12})"},
      {"AtualizarStatusIgnicao", R"({"DataHora":"ontem"})"},
      {"SetarVeiculoLogado", R"({"Logado":"T"})"},
      {"InformarDadosPeriodico", R"({"Posicao":[1]})"},
      {"getDadosMensagem", R"({"CodigoComandoDispositivo":"41"})"},
      {"StatusBaixaEnvioFirmware", R"([1,2])"},
      // A body that is not JSON fails: no handler runs on empty values.
      {"AtualizarVeiculosCG", "lixo"},
      {"InserirBaixaAlarmes", ""},
      {"ChecarCRCMacro", "<xml/>"},
      // A device command to send needs its record.
      {"EnviarComandoAtualizarArvoreMacro", "{}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.function);
    // Sender and topic differ from Run's defaults, so the log line can only match if it quotes
    // this request's own values.
    Run(c.function, c.body, "Outro", "OutroTopico");
    // A failed body must not leave a half-filled item with a worker, nor an answer with the
    // requester.
    EXPECT_TRUE(Outcome().empty());
    EXPECT_TRUE(Logged(fmt::format("Processando Função[{}] Sender[Outro] TopicoOrigem[OutroTopico]",
                                   c.function)));
  }
  // This one logs its own failure: nothing is queued, nothing answered.
  Run("InserirComandoEstatistico", "{\"NumeroSerie\":");
  // The body breaks off after the colon, so parsing fails before the statistics worker is called.
  EXPECT_TRUE(Outcome().empty());
}

// Removes workers one after another and checks what remains of each request. Workers are not put
// back, so the later steps run without the earlier ones too.
TEST_F(DispatcherTest, ARequestForAnAbsentWorkerIsDroppedWithoutALine) {
  const std::string body = R"({"NumeroSerie":"S9","Tecnologia":"10"})";
  // Switched off, or switched on and being made anew: the same to the dispatcher.
  services_->workers.erase(WorkerId::ProcessarAlarmes_V2);
  Run("InserirBaixaAlarmes", body);
  services_->workers.erase(WorkerId::ProcessarIgnicao);
  Run("AtualizarStatusIgnicao", body, "AvlVelmira");
  EXPECT_TRUE(Outcome().empty());
  // Searches for the word used when a lost request is reported, as happens for
  // InformarDadosMobile.
  EXPECT_FALSE(Logged("descartada"));

  // Without the periodic writer the lists are still reloaded.
  services_->workers.erase(WorkerId::ProcessarPeriodico);
  Run("AtualizarVeiculosCG", "{}");
  // With the worker present there are two effects, its own line and the reload; only the second
  // remains here.
  EXPECT_EQ(Outcome(), std::vector<std::string>{"main: RecarregarListas"});

  // Without the macro data worker: the warning line and an empty vehicle.
  services_->workers.erase(WorkerId::ProcessarMacros2);
  Run("IdentificarDispositivoMacro",
      R"({"GUID":"G","NumeroSerie":"S9","IdentificadorDispositivo":"10","IdentificadorTecnologia":"20"})");
  // One entry means the requester still gets an answer. The call also drains it, so the next
  // comparison starts from nothing.
  EXPECT_EQ(Outcome().size(), 1u);
  const Json vehicle = Json::parse(services_->broker.Messages().back().body).at("Veiculo");
  // 0 is the value for a vehicle that was not identified, where the serial KNOWN gave 77.
  EXPECT_EQ(vehicle.at("Calibracao_Hodometro"), 0);
  EXPECT_TRUE(Logged("[WARNING] VEÍCULO NÃO IDENTIFICADO S9, Tipo 10, Tecno 20"));

  // Statistics: queued but unanswered without "FIRMWARE"; answered with 0 without the worker.
  Run("InserirComandoEstatistico", R"({"NumeroSerie":"S1","Descricao":"BEST"})");
  // "BEST" does not contain the word, so the worker gets the item and nobody is answered. The two
  // members missing from the body show up as empty arguments.
  EXPECT_EQ(Outcome(), std::vector<std::string>{"thrProcessarEstatistico: InserirBaixaEstatistico(S1, , , BEST)"});
  services_->workers.erase(WorkerId::ProcessarEstatistico);
  Run("InserirComandoEstatistico", R"({"NumeroSerie":"S1","Descricao":"firmware"})");
  // Lower-case "firmware" counts too, so the word is matched regardless of letter case. With the
  // worker in place the same kind of request was answered with 4321.
  EXPECT_EQ(Outcome(), std::vector<std::string>{
                           R"(answer InserirComandoEstatistico to [Peer] on PeerTopic: {"NumeroSerie":"S1","Resultado":0})"});

  // No query list: no answer at all.
  Run("GerarQrysEnvioMacros", R"({"GUID":"G"})");
  // Parametros is missing, and although the worker for server requests is still registered, it
  // receives nothing either.
  EXPECT_TRUE(Outcome().empty());
}

// The requester waits for these: when the answering worker is absent, ending or full it gets at
// once what a look-up that finds nothing answers.
TEST_F(DispatcherTest, AServerRequestNoWorkerTakesIsAnsweredAsFoundNothing) {
  // `parts` are pieces of text that must occur in the answer's body, so other members may surround
  // them. `receiver` is the expected addressee.
  struct Case {
    std::string function, body, receiver;
    std::vector<std::string> parts;
  };
  // GerarQrysEnvioMacros expects an empty receiver: its fallback answer goes to the requester's
  // topic without naming an addressee, while the others are addressed to "Peer". GUIDs given in
  // the request must come back, so that the requester can match the answer.
  const std::vector<Case> cases = {
      {"ChecarCRCMacro", R"({"GUID":"G1","Versao":"3"})", "Peer", {R"("Nome":"ChecarCRCMacro","Valor":"0","GUID":"G1")"}},
      {"getDadosMensagem", R"({"CodigoComandoDispositivo":41})", "Peer",
       {R"("CodigoComandoDispositivo":41)", R"("OffSet":0)"}},
      {"IdentificaVeiculoMobile", R"({"GUID":"G3","NumeroSerie":"S1"})", "Peer",
       {R"("GUID":"G3")", R"("DadosVeiculoVelmira":{)", R"("Placa":"")"}},
      {"GerarQrysEnvioMacros", R"({"GUID":"G5","Parametros":[{"NomeTabela":"T"}]})", "",
       {R"({"GUID":"G5","Result":[]})"}},
  };
  // The reference stays valid after the worker is erased from the services, because fakes_ still
  // owns it.
  auto& worker = *fakes_[WorkerId::ProcessarRequisicaoServidores];
  // The first pass takes the worker out of the map; the second leaves it in place but makes it
  // turn requests down. Both must look the same to the requester.
  for (const bool absent : {true, false}) {
    SCOPED_TRACE(absent ? "absent" : "refusing");
    if (absent) services_->workers.erase(WorkerId::ProcessarRequisicaoServidores);
    // Set on both passes, so the flag is off while the worker is absent and on once it is back.
    worker.refuse_server_requests = !absent;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.function);
      Run(c.function, c.body);
      const auto messages = services_->broker.Messages();
      // back() needs at least one message, so an empty recorder has to stop the test first.
      ASSERT_FALSE(messages.empty());
      EXPECT_EQ(messages.back().function, c.function);
      EXPECT_EQ(messages.back().receiver, c.receiver);
      EXPECT_EQ(messages.back().topic, "PeerTopic");
      for (const auto& part : c.parts) EXPECT_NE(messages.back().body.find(part), std::string::npos) << messages.back().body;
      // Exactly one entry means one answer and no worker line, so a refused request is not also
      // recorded as taken. The call drains the answer before the next case.
      EXPECT_EQ(Outcome().size(), 1u);
    }
    // A mobile packet has no answer: its loss is logged.
    Run("InformarDadosMobile", R"({"Dispositivo":"M1"})");
    EXPECT_TRUE(Outcome().empty());
    // Puts the worker back so that the second pass finds it registered and can test the refusal.
    services_->workers[WorkerId::ProcessarRequisicaoServidores] = fakes_[WorkerId::ProcessarRequisicaoServidores];
  }
  // Looked up once, after both passes. The serial M1 in the line comes from the packet's
  // Dispositivo member.
  EXPECT_TRUE(Logged("WARNING Função [InformarDadosMobile] vinda de [Peer] descartada, NumeroSerie [M1]: "
                     "thrProcessarRequisicaoServidores não está em execução"));
}

// Looks inside the list handed to the worker, which the rendered lines of the other tests show
// only as <ListaAVLBD>.
TEST_F(DispatcherTest, DisconnectingADeviceTypeHandsTheIgnitionWorkerItsSerialsEvenNone) {
  // Type "00" has two serials and type "99" has none. The second pair pins that the worker is
  // still called when there is nothing to disconnect.
  for (const auto& [type, serials] :
       std::vector<std::pair<std::string, std::vector<std::string>>>{{"00", {"A001", "A002"}},
                                                                     {"99", {}}}) {
    SCOPED_TRACE(type);
    Run("DesconectarTodosVeiculos", R"({"Mensagem":")" + type + R"("})");
    // Taking the items also clears them, so the second type is not mixed with the first.
    const auto items = fakes_[WorkerId::ProcessarIgnicao]->TakeItems();
    ASSERT_EQ(items.size(), 1u);
    // The cast gives null if the record is missing or of another type. The pointer refers to a
    // record held by items[0], so `items` has to stay in scope while it is used.
    const auto* list = dynamic_cast<const contracts::Tarnwell_Intf::ListaAVLBD*>(items[0].Record("Lista"));
    // Holds for "99" as well: no serials must mean an empty list, not an absent one.
    ASSERT_NE(list, nullptr);
    std::vector<std::string> got;
    for (int i = 0; i < list->Count(); ++i) got.push_back((*list)[i]);
    // Compares the order too: the serials must reach the worker in the order in which they were
    // looked up.
    EXPECT_EQ(got, serials);
    EXPECT_EQ(items[0].Text("Mensagem"), type);
  }
}

}  // namespace
}  // namespace quorvel::devicedb
