// The bus-fleet sender: the SOAP envelope a web-service stub receives, the bridge topics of the
// broker form, and the end after four failed sends in a row.
#include <gtest/gtest.h>
#include <httplib.h>

#include <fstream>
#include <mutex>
#include <thread>

#include "history/bus/thread_bus.h"
#include "history/frame/dm_historico.h"
#include "platform/loop/main_loop.h"
#include "platform/process/program_path.h"
#include "history/tests/history_test_support.h"
#include "testing/broker/recording_broker.h"
#include "testing/fake_clock.h"
#include "testing/log_files.h"
#include "testing/services.h"

namespace quorvel::history {
namespace {

namespace tw = contracts::Tarnwell_Intf;

// A local web service that records each request and answers with `status`.
class SoapStub {
 public:
  // The handler runs on the server's threads while the test reads the records, so both sides take
  // the lock. Status and answer are read at each request, so a change applies from the next one.
  SoapStub() {
    server_.Post("/servicoTnw", [this](const httplib::Request& request, httplib::Response& response) {
      std::lock_guard lock(mutex_);
      bodies_.push_back(request.body);
      actions_.push_back(request.get_header_value("SOAPAction"));
      response.status = status_;
      response.set_content(answer_, "text/xml");
    });
    // The system picks a free port, and it is known before the thread starts, so Url() is valid
    // once the constructor returns.
    port_ = server_.bind_to_any_port("127.0.0.1");
    // Listening blocks, hence the thread. The loop below waits until the server runs, so that
    // neither a first request nor an early stop() comes before it.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::yield();
  }
  ~SoapStub() {
    // stop() makes the listening call return; without it join() would wait forever.
    server_.stop();
    thread_.join();
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/servicoTnw"; }
  void SetStatus(int status) {
    std::lock_guard lock(mutex_);
    status_ = status;
  }
  void SetAnswer(std::string answer) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(answer);
  }
  // Returns a copy, so the caller can keep it while further requests arrive.
  std::vector<std::string> Bodies() {
    std::lock_guard lock(mutex_);
    return bodies_;
  }
  std::vector<std::string> Actions() {
    std::lock_guard lock(mutex_);
    return actions_;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  int status_ = 200;
  // The default answer is an envelope with an empty body and no fault, which counts as a
  // successful send.
  std::string answer_ =
      "<?xml version=\"1.0\"?><soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\">"
      "<soap:Body/></soap:Envelope>";
  std::vector<std::string> bodies_, actions_;
};

// Two points, at 10:00 and 10:01, with codes 101 and 102. Only the first has RFID cards, so a test
// can check both the filled list and its order.
tw::ListaPontosBaixaHistorico TwoPoints() {
  tw::ListaPontosBaixaHistorico points;
  for (int i = 0; i < 2; ++i) {
    auto& p = points.Add() = test::Point(i, -23500000, -46600000);
    p.Codigo = 101 + i;
    p.EmColeta = tw::TInfoStatusColeta::EmColeta;
  }
  for (const char* card : {"C1", "C2", "C3"}) points[0].GetRFIDs().Add(card);
  return points;
}

// The vehicle's last position, five minutes before the first point and at other coordinates than
// the points, so the two cannot be confused in the output.
tw::TLocalizacaoAVLS Position() {
  tw::TLocalizacaoAVLS p;
  p.DataHora = test::At(-5);
  p.DataHoraGMT = test::At(-5);
  p.Latitude = -23000000;
  p.Longitude = -46000000;
  p.Tipo = "T";
  return p;
}

// Tests call Pass() themselves instead of waiting for a thread, so each send happens at a known
// line.
class ThreadBusTest : public ::testing::Test {
 protected:
  ThreadBusTest() {
    // Done before the log folder is set, so that the relative "Logs" ends up in the temporary
    // folder where Logged() reads it.
    platform::SetProgramFileForTests(folder_.path() / "pellith");
    log_.SetDiretorio("Logs");
  }
  std::string Logged() { return testing::ReadLogs(folder_.path() / "Logs", "", testing::LogDepth::kWholeSubtree); }
  testing::TempFolder folder_{"qv_thread_bus"};
  testing::FakeClock clock_;
  common::TQuorvelLogger log_;
  testing::RecordingBroker broker_;
};

TEST_F(ThreadBusTest, SoapStubReceivesOneEnvelopeWithEveryVehicleOfTheHalfSecond) {
  SoapStub stub;
  // The settings in braces are, in order: SOAP instead of the broker, the service's url, and the
  // switch that chooses the broker topic, which has no part here.
  ThreadBus bus(clock_, &broker_, {true, stub.Url(), false}, [] { return true; }, log_);
  ASSERT_TRUE(bus.RecebeHistorico(7, TwoPoints(), Position()));
  // The same vehicle without points. It is still accepted, and the envelope carries it as
  // PeriodicoSemHistoricoNet with a single entry of code 0.
  ASSERT_TRUE(bus.RecebeHistorico(7, tw::ListaPontosBaixaHistorico(), Position()));
  bus.Pass();
  const auto bodies = stub.Bodies();
  // Two entries were collected before the pass, but they travel in one request.
  ASSERT_EQ(bodies.size(), 1u);
  const std::string& xml = bodies[0];
  // The inner quotes belong to the header's value, as SOAP 1.1 writes it.
  EXPECT_EQ(stub.Actions()[0], "\"http://tempuri.org/IServicoBus_tnw/recebeHistoricos\"");
  // Compared as plain text, so element order matters as much as the values, and fields without a
  // value must still appear as empty elements. In this form the date has a T between day and time.
  const std::string expected_first_point =
      "<HistoricoDobrel_tnw><AberturaPorta></AberturaPorta><Chuva></Chuva><Codigo>101</Codigo>"
      "<Consumo></Consumo><DataHora>2026-12-17T10:00:00</DataHora><DataHoraGMT>2026-12-17T10:00:"
      "00</DataHoraGMT><FechamentoPorta></FechamentoPorta><Hodometro>0</Hodometro>"
      "<HodometroSobra>0</HodometroSobra><Horimetro>0</Horimetro><Ignicao>T</Ignicao><Latitude>"
      "-23500000</Latitude><ListaRFID><string>C1</string><string>C2</string><string>C3</string>"
      "</ListaRFID><Longitude>-46600000</Longitude><Parado>F</Parado>";
  for (const std::string& part :
       {std::string("<soap:Body><recebeHistoricos xmlns=\"http://tempuri.org/\"><ListaVeiculosDobrel>"
                    "<VeiculoDobrel_tnw><Codigo>7</Codigo>"),
        std::string("<HistoricoPeriodico>HistoricoNet</HistoricoPeriodico><ListaHistoricosBus>"),
        expected_first_point, std::string("<EmColeta>T</EmColeta>"),
        std::string("<HistoricoPeriodico>PeriodicoSemHistoricoNet</HistoricoPeriodico><ListaHistor"
                    "icosBus><HistoricoDobrel_tnw><AberturaPorta></AberturaPorta><Chuva></Chuva>"
                    "<Codigo>0</Codigo>")})
    EXPECT_NE(xml.find(part), std::string::npos) << part << "\n" << xml;
  // A successful send leaves the failure count at zero.
  EXPECT_EQ(bus.Falhas(), 0);
  bus.Pass();  // nothing collected: nothing sent
  EXPECT_EQ(stub.Bodies().size(), 1u);
}

TEST_F(ThreadBusTest, AFaultInsideAnOkAnswerIsAFailedSend) {
  SoapStub stub;
  // The stub keeps its HTTP status 200, so only the body tells that the list was refused. A sender
  // that looked at the status alone would report it as sent.
  stub.SetAnswer(
      "<?xml version=\"1.0\"?><soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\">"
      "<soap:Body><soap:Fault><faultcode>soap:Server</faultcode><faultstring>Lista recusada</faultstring>"
      "</soap:Fault></soap:Body></soap:Envelope>");
  // The fourth setting is the XML namespace. It appears in both the SOAPAction header and the
  // envelope, and both are checked below.
  ThreadBus bus(clock_, &broker_, {true, stub.Url(), false, "http://frota.test/"}, [] { return true; }, log_);
  ASSERT_TRUE(bus.RecebeHistorico(7, TwoPoints(), Position()));
  bus.Pass();
  ASSERT_EQ(stub.Bodies().size(), 1u);
  // The namespace is the setting's.
  EXPECT_EQ(stub.Actions()[0], "\"http://frota.test/IServicoBus_tnw/recebeHistoricos\"");
  EXPECT_NE(stub.Bodies()[0].find("<recebeHistoricos xmlns=\"http://frota.test/\">"), std::string::npos);
  EXPECT_NE(Logged().find("Lista recusada"), std::string::npos) << Logged();
  EXPECT_EQ(Logged().find("Enviado"), std::string::npos) << "a refused list is never reported sent";
}

TEST_F(ThreadBusTest, FailedSendsLoseTheirListButNotTheSender) {
  SoapStub stub;
  stub.SetStatus(500);
  ThreadBus bus(clock_, &broker_, {true, stub.Url(), false}, [] { return true; }, log_);
  // Every pass clears the count, so an outage does not end the sender and refuse entries.
  for (int i = 1; i <= ThreadBus::kFailuresToEnd + 1; ++i) {
    ASSERT_TRUE(bus.RecebeHistorico(7, TwoPoints(), Position()));
    bus.Pass();
    EXPECT_EQ(bus.Falhas(), 0);
  }
  EXPECT_FALSE(bus.Ended());
  // Five rounds gave five requests: each pass sent its own list once and did not repeat it.
  EXPECT_EQ(stub.Bodies().size(), 5u);
  stub.SetStatus(200);
  // The service answers again, but nothing has been collected since, so this pass has nothing to
  // send.
  bus.Pass();
  EXPECT_EQ(stub.Bodies().size(), 5u) << "a failed list is not sent again";
}

TEST_F(ThreadBusTest, BrokerFormGoesToTheBridgeTopicOfTheSwitches) {
  broker_.started = true;
  struct Case {
    bool envio_historicos;
    const char* topic;
  };
  for (const Case& c : {Case{true, kBusTopicHistory}, Case{false, kBusTopicRealTime}}) {
    // A new broker for each case, so one message is expected each time and the first case's
    // message cannot satisfy the second.
    testing::RecordingBroker broker;
    broker.started = true;
    ThreadBus bus(clock_, &broker, {false, "", c.envio_historicos}, [] { return true; }, log_);
    bus.RecebeHistorico(7, TwoPoints(), Position());
    bus.Pass();
    const auto sent = broker.MessagesOf("recebeHistoricos");
    ASSERT_EQ(sent.size(), 1u);
    // With envio_historicos on, the list goes to the history topic; with it off, to the real-time
    // topic. The content checks are the same for both.
    EXPECT_EQ(sent[0].topic, c.topic);
    EXPECT_EQ(sent[0].receiver, "");
    EXPECT_NE(sent[0].body.find("\"ListaRFID\":[\"C1\",\"C2\",\"C3\"]"), std::string::npos)
        << sent[0].body;
    // The broker form writes the date with a space, unlike the T of the SOAP form.
    EXPECT_NE(sent[0].body.find("\"DataHora\":\"2026-12-17 10:00:00\""), std::string::npos)
        << sent[0].body;
  }
  // Sending switched off: nothing is collected.
  ThreadBus off(clock_, &broker_, {false, "", true}, [] { return false; }, log_);
  // The callback that answers false stands for the switch. The refusal comes at the entry, before
  // any pass.
  EXPECT_FALSE(off.RecebeHistorico(7, TwoPoints(), Position()));
}

TEST_F(ThreadBusTest, DataModuleReplacesASenderThatEndedAndNeverHandsItOut) {
  // The stream is a temporary, so the file is written and closed at the end of the statement,
  // before the data module reads it. TipoConexao=RO selects SOAP, as the check of Settings().soap
  // shows.
  std::ofstream(folder_.path() / "pellith.dat")
      << "[ServidorProcessosDobrel]\nligado=1\nTipoConexao=RO\nurl=http://127.0.0.1:9/servicoTnw\n";
  std::ofstream(folder_.path() / "ConfigQuorvelServers.dat") << "[HABILITADO]\nBUS=T\n";
  platform::MainLoop loop(clock_);
  HistoryDependencies deps;
  deps.clock = &clock_;
  deps.broker = &broker_;
  deps.broker_starter = &broker_;
  deps.loop = &loop;
  deps.program_folder = folder_.path();
  deps.program_name = "pellith";
  int sends = 0;
  // Takes the place of the web call, so the url in the file is not contacted. It counts the
  // attempts and fails each of them.
  deps.bus_soap = [&sends](bus::ArrayOfVeiculoDobrel_tnw&) {
    ++sends;
    throw std::runtime_error("bus-fleet server down");
  };
  TdmPrincipal dm(std::move(deps));
  dm.DataModuleCreate();
  ASSERT_TRUE(dm.ServidorDobrelLigado());
  // DataModuleCreate() reads the switch; the sender that Bus() returns is there after the startup
  // pass.
  dm.StartupPass();
  const auto first = dm.Bus();
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->Settings().soap);
  // Its own thread waits on the fake clock: the test runs its passes. A failed send does not
  // end it; a sender that ended for any reason is replaced.
  first->RecebeHistorico(7, TwoPoints(), Position());
  first->Pass();
  EXPECT_FALSE(first->Ended());
  first->Terminate();
  // Between the end of a sender and the next startup pass there is none, so callers of Bus() must
  // expect null.
  EXPECT_EQ(dm.Bus(), nullptr);
  dm.StartupPass();
  const auto second = dm.Bus();
  ASSERT_TRUE(second);
  EXPECT_NE(second, first);
  EXPECT_FALSE(second->Ended());
  // The list that failed in the first sender is not carried over: the replacement has made no
  // attempt of its own.
  EXPECT_EQ(sends, 1);
  dm.DataModuleDestroy(platform::Milliseconds(0));
}

TEST_F(ThreadBusTest, ReiniciarBusReplacesTheSenderWithTheSettingsOfTheFile) {
  const auto dat = folder_.path() / "pellith.dat";
  std::ofstream(dat) << "[ServidorProcessosDobrel]\nligado=1\nTipoConexao=RO\nurl=http://a/x\n";
  std::ofstream(folder_.path() / "ConfigQuorvelServers.dat") << "[HABILITADO]\nBUS=T\n";
  // Declared before the data module that gets its address, so it is destroyed after it.
  platform::MainLoop loop(clock_);
  HistoryDependencies deps;
  deps.clock = &clock_;
  deps.broker = &broker_;
  deps.loop = &loop;
  deps.program_folder = folder_.path();
  TdmPrincipal dm(std::move(deps));
  dm.DataModuleCreate();
  dm.StartupPass();
  const auto first = dm.Bus();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Settings().url, "http://a/x");

  // SOAP without a url is refused and changes nothing.
  std::ofstream(dat) << "[ServidorProcessosDobrel]\nligado=1\nTipoConexao=RO\nurl=  \n";
  // The url consists of blanks only and counts as missing. False reports the refusal, and the
  // running sender keeps its old settings even after another pass.
  EXPECT_FALSE(dm.ReiniciarBus());
  dm.StartupPass();
  EXPECT_EQ(dm.Bus(), first);

  // The broker form needs no url, so the same empty value is accepted here.
  std::ofstream(dat) << "[ServidorProcessosDobrel]\nligado=1\nTipoConexao=AMQ\nurl=\n";
  EXPECT_TRUE(dm.ReiniciarBus());
  EXPECT_EQ(dm.Bus(), first);  // replaced by the next pass, not by the command
  dm.StartupPass();
  const auto second = dm.Bus();
  ASSERT_TRUE(second);
  EXPECT_NE(second, first);
  EXPECT_FALSE(second->Settings().soap);
  // The old sender was ended by the change, so code that still holds it can see that it must fetch
  // the new one.
  EXPECT_TRUE(first->Ended());
  dm.StartupPass();
  // The restart is used up by one pass; a further pass keeps the new sender.
  EXPECT_EQ(dm.Bus(), second);

  // Switched off: the sender ends and none takes its place.
  std::ofstream(dat) << "[ServidorProcessosDobrel]\nligado=0\n";
  // Switching off is a valid setting, so the command succeeds here, unlike the SOAP form without a
  // url.
  EXPECT_TRUE(dm.ReiniciarBus());
  dm.StartupPass();
  EXPECT_EQ(dm.Bus(), nullptr);
  EXPECT_FALSE(dm.ServidorDobrelLigado());
  dm.DataModuleDestroy(platform::Milliseconds(0));
}

}  // namespace
}  // namespace quorvel::history
