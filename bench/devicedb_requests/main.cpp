// Answered "IdentificaVeiculoMobile" requests per second and their p99 latency, from the
// requester's send to the answer it reads, one request waiting at a time. Ours: the corvane
// binary, run from a folder of its own against a database and a broker of the bench's own, takes
// the request through its broker reader, dispatcher and answering worker and sends the answer
// through its writer. The baseline takes the request over a raw STOMP connection, reads the same
// members of the same body, runs the same look-up on one database connection (with the same log),
// and sends the same answer back to the same requester, with a receipt as corvane's writer asks.
// Two settings, alternating round by round and, within a round, which side goes first: the one a
// fresh install writes (every log at stDebug, written to files in the program's folder), and
// logging off (stError: only errors are written); one corvane runs at each, told apart by the
// requests' "Receiver". Each setting prints its own lines.
//   bench_devicedb_requests [--requests N] [--rounds R]
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/broker/message_id.h"
#include "common/broker/stomp_envelope.h"
#include "common/db/funcoes_comuns_db.h"
#include "common/manager/request_forms.h"
#include "devicedb/requests/server_requests.h"
#include "platform/stomp/stomp_client.h"
#include "testing/db/program_fixture.h"
#include "testing/peers/scripted_peer.h"
#include "testing/program_process.h"
#include "testing/services.h"
#include "testing/stomp/private_broker.h"

namespace {

using namespace quorvel;
namespace fb = platform::firebird;
namespace qt = quorvel::testing;
using SteadyClock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kFunction = "IdentificaVeiculoMobile";
constexpr platform::Milliseconds kReceiptWait{10000};

struct Options {
  int requests = 300;
  int rounds = 3;
};

Options Parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    const int value = std::atoi(argv[i + 1]);
    if (key == "--requests") o.requests = std::max(1, value);
    else if (key == "--rounds") o.rounds = std::max(1, value);
  }
  return o;
}

struct Figures {
  double per_second = 0;
  double p99_ms = 0;
};

Figures Summarise(std::vector<double> latencies_ms, double seconds) {
  std::sort(latencies_ms.begin(), latencies_ms.end());
  Figures f;
  f.per_second = static_cast<double>(latencies_ms.size()) / std::max(seconds, 1e-9);
  f.p99_ms = latencies_ms[std::min(latencies_ms.size() - 1, latencies_ms.size() * 99 / 100)];
  return f;
}

double Ms(SteadyClock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::string SendTime() {
  return common::FormatarDataHoraEnvio(platform::LocalParts(platform::RealClock().Now()));
}

platform::StompConnectOptions Endpoint(const qt::PrivateBroker& broker) {
  platform::StompConnectOptions options;
  options.host = broker.host();
  options.port = broker.port();
  return options;
}

std::unique_ptr<platform::StompClient> Subscribed(const qt::PrivateBroker& broker,
                                                  const std::string& topic) {
  auto client = std::make_unique<platform::StompClient>(Endpoint(broker), platform::RealClock());
  client->SendWithReceipt("SUBSCRIBE",
                          {{"destination", common::TopicoCompleto(topic)}, {"ack", "auto"}}, {},
                          kReceiptWait);
  return client;
}

// The requester: sends a request as a program does and reads the answer on its own topic.
class Requester {
 public:
  explicit Requester(const qt::PrivateBroker& broker)
      : name_(qt::UniqueName("Teclado")),
        topic_(qt::UniqueName("TecladoVelmira")),
        reader_(Subscribed(broker, topic_)),
        writer_(std::make_unique<platform::StompClient>(Endpoint(broker), platform::RealClock())) {}

  // Milliseconds from the send to the answer that carries `guid`.
  double Ask(const std::string& topic, const std::string& receiver, const std::string& guid) {
    const std::string body =
        fmt::format(R"({{"GUID":"{}","NumeroSerie":"AVL1","NumeroSerieMobile":"",)"
                    R"("IdentificadorDispositivo":"00","IdentificadorTecnologia":"10"}})",
                    guid);
    const auto t0 = SteadyClock::now();
    writer_->Send(common::TopicoCompleto(topic), body,
                  {{"Sender", name_},
                   {"Funcao", kFunction},
                   {"Receiver", receiver},
                   {"TopicoResposta", topic_},
                   {"DataHoraEnvio", SendTime()}});
    const auto deadline = t0 + 10s;
    while (SteadyClock::now() < deadline) {
      if (!reader_->Receive(frame_, platform::Milliseconds{200})) continue;
      if (frame_.command == "MESSAGE" && qt::BodyGuid(frame_.body) == guid)
        return Ms(SteadyClock::now() - t0);
    }
    throw std::runtime_error(fmt::format("no answer for {}", guid));
  }

 private:
  std::string name_;
  std::string topic_;
  std::unique_ptr<platform::StompClient> reader_;
  std::unique_ptr<platform::StompClient> writer_;
  platform::StompFrame frame_;
};

// Keeps the one message a request form hands over.
class CapturedMessage final : public common::BrokerLink {
 public:
  void EnviarMensagemServidores(const std::string& Destinatario, const std::string& Topico,
                                const std::string& Funcao, const std::string& Mensagem) override {
    receiver = Destinatario;
    topic = Topico;
    function = Funcao;
    body = Mensagem;
  }
  bool GerenciamentoIniciado() override { return true; }
  bool HasWriter() const override { return true; }
  std::optional<common::ReaderStatistics> Statistics() const override { return std::nullopt; }

  std::string receiver, topic, function, body;
};

// The baseline: raw STOMP connections (one reads, one writes) and one database connection, one
// request at a time.
class RawAnswerer {
 public:
  RawAnswerer(const qt::PrivateBroker& broker, const qt::TestDatabase& database,
              common::TQuorvelLogger& log)
      : name_(qt::UniqueName("BenchAnswerer")),
        log_(log),
        reader_(Subscribed(broker, name_)),
        writer_(std::make_unique<platform::StompClient>(Endpoint(broker), platform::RealClock())) {
    connection_.database = std::make_unique<fb::Database>(database.Settings());
    connection_.database->Connect();
    connection_.transaction = common::CriarConexao("ServidorMobile", connection_.database.get());
    thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
  }
  ~RawAnswerer() {
    thread_.request_stop();
    thread_.join();
    connection_.transaction.reset();
    connection_.database->Disconnect();
  }
  const std::string& name() const { return name_; }

 private:
  void Run(std::stop_token stop) {
    platform::StompFrame frame;
    CapturedMessage answer;
    while (!stop.stop_requested()) {
      if (!reader_->Receive(frame, platform::Milliseconds{200}, stop)) continue;
      if (frame.command != "MESSAGE" ||
          !common::MensagemParaMim(frame.HeaderView(common::kHeaderReceiver), name_))
        continue;
      const auto body = nlohmann::ordered_json::parse(frame.body, nullptr, false);
      auto text = [&](const char* key) {
        const auto it = body.find(key);
        return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
      };
      devicedb::ServerRequestSession session(connection_, {&log_, nullptr, nullptr});
      const auto vehicle =
          session.IdentificaVeiculoMobile(text("NumeroSerieMobile"), text("NumeroSerie"),
                                          text("IdentificadorDispositivo"),
                                          text("IdentificadorTecnologia"));
      common::SolicitarInformacao(answer, frame.Header(common::kHeaderSender),
                                  frame.Header(common::kHeaderTopicoResposta),
                                  frame.Header(common::kHeaderFuncao), {"GUID"},
                                  {common::MessageValue(text("GUID"))}, {"DadosVeiculoVelmira"},
                                  {vehicle.get()});
      writer_->SendWithReceipt("SEND",
                               {{"destination", common::TopicoCompleto(answer.topic)},
                                {"Sender", name_},
                                {"Funcao", answer.function},
                                {"Receiver", answer.receiver},
                                {"TopicoResposta", name_},
                                {"DataHoraEnvio", SendTime()},
                                {"quorvel-id", common::NextMessageId()}},
                               answer.body, kReceiptWait);
    }
  }

  std::string name_;
  common::TQuorvelLogger& log_;
  // Reading and writing on connections of their own, as corvane does: on one connection the
  // broker holds a message back behind the receipt it sent last until that is acknowledged.
  std::unique_ptr<platform::StompClient> reader_;
  std::unique_ptr<platform::StompClient> writer_;
  devicedb::ServerConnection connection_;
  std::jthread thread_;
};

// The corvane binary at one log level, in a folder of its own.
class Corvane {
 public:
  Corvane(const qt::PrivateBroker& broker, const qt::TestDatabase& database,
          const std::string& level)
      : folder_("qv_bench_requests"),
        process_(folder_.path(), QV_CORVANE_BINARY, qt::UniqueName("corvane_bench")),
        name_(qt::UniqueName("BenchRequests")) {
    process_.WriteFile(process_.name() + ".dat",
                       fmt::format("[Interface]\nPortaConsole=0\n[Log]\nLevel={}\n"
                                   "[ActiveMQ]\nIP={}\nPorta={}\nIdentificador={}\n",
                                   level, broker.host(), broker.port(), name_));
    process_.WriteFile(process_.name() + ".con", database.ConnectionText() + "\n");
    if (!process_.Run()) throw std::runtime_error("corvane did not start");
    fmt::print(stderr, "note corvane ({}) pid {} in {}\n", level, process_.pid(),
               folder_.path().string());
    for (int i = 0; i < 600 && process_.Count("Gerenciamento ActiveMQ Ok") == 0; ++i)
      std::this_thread::sleep_for(50ms);
    if (process_.Count("Gerenciamento ActiveMQ Ok") == 0)
      throw std::runtime_error("corvane did not start its broker manager");
  }
  ~Corvane() { process_.Stop(); }
  const std::string& name() const { return name_; }

 private:
  qt::TempFolder folder_;
  qt::ProgramProcess process_;
  std::string name_;
};

}  // namespace

int main(int argc, char** argv) {
  const Options options = Parse(argc, argv);
  try {
    qt::ProgramFolder folder("qv_bench_requests", "corvane");
    qt::PrivateBroker broker;
    broker.Start();
    qt::TestDatabase database("qv_bench_requests");
    for (const char* sql : {
             "INSERT INTO TECNOLOGIAS (CODIGO, IDENTIFICADOR) VALUES (1, '10')",
             "INSERT INTO TIPOS_DISPOSITIVOS (CODIGO, IDENTIFICADOR, CODIGOTECNOLOGIA) VALUES (1, "
             "'00', 1)",
             "INSERT INTO DISPOSITIVOS (CODIGO, NUMERO_SERIE, CODIGOTIPODISPOSITIVO) VALUES (10, "
             "'AVL1', 1)",
             "INSERT INTO VEICULOS (CODIGO, PLACA, MARCA, MODELO, COR, ANO_FABRICACAO) "
             "VALUES (500, 'ABC1234', 'Volvo', 'FH', 'Azul', 2020)",
             "INSERT INTO VEICULOS_DISPOSITIVOS (CODIGO, CODIGOVEICULO, CODIGODISPOSITIVO) VALUES "
             "(1, 500, 10)",
         })
      database.Execute(sql);

    // The baseline's log as corvane's main log is set up; its level is set per round below.
    common::TQuorvelLogger log;
    log.SetPrefixo("LogServidorDB_");
    log.SetDiretorio("Logs/Tarnwell/");
    log.SetMultiThread(true);
    fb::Database main_connection(database.Settings());
    common::SetarDataBaseDefault(&main_connection, 10, &log);
    struct DefaultDatabase {
      fb::Database& database;
      ~DefaultDatabase() {
        common::ResetDatabaseUnitForTests();
        database.Disconnect();
      }
    } default_database{main_connection};
    RawAnswerer raw(broker, database, log);
    Requester requester(broker);

    struct Setting {
      const char* suffix;  // of the figures' names
      common::TLogLevel level;
      std::unique_ptr<Corvane> corvane;
      std::vector<double> ours_latencies{}, raw_latencies{};
      double ours_seconds = 0, raw_seconds = 0;
    };
    Setting settings[] = {{"", common::TLogLevel::stDebug, nullptr},
                          {"_logging_off", common::TLogLevel::stError, nullptr}};
    settings[0].corvane = std::make_unique<Corvane>(broker, database, "stDebug");
    settings[1].corvane = std::make_unique<Corvane>(broker, database, "stError");

    int guid = 0;
    // Warm-up: each side answers a few requests first.
    for (const Setting& setting : settings)
      for (int i = 0; i < 20; ++i) {
        log.SetLogLevel(setting.level);
        requester.Ask("Tarnwell", setting.corvane->name(), fmt::format("w-{}", ++guid));
        requester.Ask(raw.name(), raw.name(), fmt::format("w-{}", ++guid));
      }
    for (int round = 0; round < options.rounds; ++round) {
      for (int k = 0; k < 2; ++k) {
        Setting& setting = settings[(round + k) % 2];
        log.SetLogLevel(setting.level);
        auto ours = [&] {
          const auto start = SteadyClock::now();
          for (int i = 0; i < options.requests; ++i)
            setting.ours_latencies.push_back(
                requester.Ask("Tarnwell", setting.corvane->name(), fmt::format("b-{}", ++guid)));
          setting.ours_seconds += std::chrono::duration<double>(SteadyClock::now() - start).count();
        };
        auto baseline = [&] {
          const auto start = SteadyClock::now();
          for (int i = 0; i < options.requests; ++i)
            setting.raw_latencies.push_back(
                requester.Ask(raw.name(), raw.name(), fmt::format("r-{}", ++guid)));
          setting.raw_seconds += std::chrono::duration<double>(SteadyClock::now() - start).count();
        };
        if (round % 2 == 0) {
          ours();
          baseline();
        } else {
          baseline();
          ours();
        }
      }
    }
    for (Setting& setting : settings) setting.corvane.reset();

    for (const Setting& setting : settings) {
      const Figures ours = Summarise(setting.ours_latencies, setting.ours_seconds);
      const Figures base = Summarise(setting.raw_latencies, setting.raw_seconds);
      fmt::print("bench devicedb_requests{}: {:.0f} answers/s vs baseline {:.0f} answers/s: ratio "
                 "{:.3f}\n",
                 setting.suffix, ours.per_second, base.per_second,
                 ours.per_second / base.per_second);
      fmt::print("bench devicedb_requests_p99{}: {:.3f} ms vs baseline {:.3f} ms: ratio {:.3f}\n",
                 setting.suffix, ours.p99_ms, base.p99_ms,
                 ours.p99_ms / std::max(base.p99_ms, 1e-9));
    }
  } catch (const std::exception& e) {
    fmt::print(stderr, "bench devicedb_requests: {}\n", e.what());
    return 1;
  }
  return 0;
}
