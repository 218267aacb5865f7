// The command builder over an in-memory database: each kind's exact command, the template cache,
// the calibration and configuration-group commands, pending commands by name, and the requests
// that are dropped (with what they log).
#include "devicedb/commands/command_builder.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "devicedb/commands/command_texts.h"
#include "devicedb/tests/command_test_support.h"
#include "devicedb/workers/tests/worker_test_support.h"
#include "platform/process/program_path.h"
#include "testing/fake_clock.h"
#include "testing/services.h"

namespace quorvel::devicedb {
namespace {

using platform::DateParts;
using platform::TDateTime;
using test::Describe;
using test::FakeCommandData;
using test::Param;
using test::Request;
using test::TComandoDispositivo;
using test::TEnvioComandos;

// Exercises CommandBuilder over FakeCommandData, which serves definitions, parameters and look-ups
// from memory and counts the queries, codes drawn and commits. A test fills data_, passes a
// request to Build, and the receiver given to the builder collects the finished commands in sent_.
// Describe turns a command into one line of text, so a whole command can be compared at once,
// while dropped requests are checked through the two log files. CalibrationTest and
// ConfigurationCommandTest extend the common fixture with the data their kinds need. The builder
// keeps templates and recently sent commands between calls, so the order of builds within a test
// matters.
TDateTime At(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
  return TDateTime::FromParts(DateParts{y, mo, d, h, mi, s, 0});
}

// The parameters every template definition of these tests has, and their form A text.
const std::vector<DefinitionParameter> kParameters = {Param("01:01", 2, "5")};
// Written as Describe prints it, with a backslash and the letter r where the command holds a
// carriage return. The 00:30 has to agree with the default time-out of Define.
const std::string kParametersA =
    "TimeOut=00:30\\rTotalParametros=1\\rESCALA=01:01\\rARREDONDAMENTO=T\\rTAMANHOBYTES=2\\r"
    "TIPO_CAMPO=B\\rVALOR=5";

class CommandBuilderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The loggers are given relative directories. Pointing the program path at the temporary
    // folder makes the files land where WorkerLog and MainLog look for them.
    platform::SetProgramFileForTests(folder_.path() / "corvane");
    log_ = std::make_unique<common::TQuorvelLogger>(clock_);
    log_->SetDiretorio("Logs/Tarnwell/");
    log_->SetPrefixo("TProcessarEnvioComandos_");
    main_log_ = std::make_unique<common::TQuorvelLogger>(clock_);
    main_log_->SetDiretorio("Logs/");
    main_log_->SetPrefixo("LogServidorDB_");
    Rebuild();
  }
  // The builder holds references to both loggers, so it goes first. The program path is cleared
  // last, once nothing here can log any more.
  void TearDown() override {
    builder_.reset();
    log_.reset();
    main_log_.reset();
    platform::SetProgramFileForTests({});
  }

  // A new builder starts with an empty template cache and no memory of commands already sent. It
  // works on the same data_ object, so definitions added after this call are still found.
  void Rebuild() {
    builder_ = std::make_unique<CommandBuilder>(
        data_, *log_, main_log_.get(), clock_,
        [this](const TComandoDispositivo& c) {
          // The command is recorded before the answer is given, so one that is refused through
          // accept_ also ends up in sent_.
          sent_.push_back(c);
          return accept_;
        });
  }

  // The definition itself is stored with an empty parameter list and the parameters are filed
  // under its code. The builder therefore has to ask for them separately, which is what
  // parameter_queries counts.
  void Define(DefinitionFilter filter, int32_t code, const std::string& identifier,
              std::optional<std::string> timeout = std::string("00:30")) {
    data_.definitions.push_back({std::move(filter), {code, "Definicao", identifier, timeout, {}}});
    data_.parameters[code] = kParameters;
  }

  std::string WorkerLog() {
    return test::ReadLogs(folder_.path() / "Logs" / "Tarnwell", "TProcessarEnvioComandos_");
  }
  std::string MainLog() { return test::ReadLogs(folder_.path() / "Logs", "LogServidorDB_"); }

  // Declared first so that it is destroyed last, after the loggers that write into it.
  testing::TempFolder folder_{"qv_commands"};
  testing::FakeClock clock_;
  std::unique_ptr<common::TQuorvelLogger> log_, main_log_;
  FakeCommandData data_;
  std::vector<TComandoDispositivo> sent_;
  bool accept_ = true;  // what the receiver answers
  std::unique_ptr<CommandBuilder> builder_;
};

TEST_F(CommandBuilderTest, EachTemplateKindBuildsItsExactCommand) {
  // The filter is the one the builder must ask with: response, technology, device type and command
  // identifier, where an empty entry stands for no restriction. A null change leaves the request
  // as Request made it.
  struct Case {
    const char* name;
    DefinitionFilter filter;
    std::function<void(TEnvioComandos&)> change;
    std::string expected;  // with the per-kind parts; the fixed ones are added below
  };
  // Describe lists fields by name and leaves out unset ones. Codigo does not appear here because
  // it is 0, which the loop checks separately.
  const std::string common_head = "CodigoAVL=7 | CodigoDispositivo=7 | DataHoraTimeOut=30min | "
                                  "Descricao=Pedido | IdentificadorComando=";
  // The response is a parameter because it can differ from the one in the filter: "TDI" looks up
  // "EMC" but answers as "DIN". The tunnel flag is false for "BRF", "BMF" and "BCP", whose
  // commands carry no TunelOrigem.
  auto tail = [&](const std::string& info, const std::string& resposta, bool tunnel) {
    return " | IdentificadorDispositivo=00 | IdentificadorTecnologia=10 | InformacaoAdicional=" +
           info + " | NumeroSerie=A100 | Parametros=" + kParametersA +
           " | RespostaComando=" + resposta + " | Status=P" + (tunnel ? " | TunelOrigem=11" : "");
  };
  // The dates show the defaults: without a last date "BEST" starts at 01/01/2000 and the macro
  // downloads at 01/12/2008. A last date one second after that start is used as it is.
  const std::vector<Case> cases = {
      {"BAL", {"BAL", "10", "00", {}}, nullptr, "X" + tail("Serial=41", "BAL", true)},
      {"BEST", {"EST", "10", "00", {}},
       [](TEnvioComandos& r) {
         // Version and date are joined without a separator, so "2.1" is followed directly by
         // "DataInicial=".
         r.VersaoFW = "2.1";
         r.Ultima_DataHora = At(2021, 3, 5, 8, 7, 9);
       },
       "X" + tail("Versao=2.1DataInicial=05/03/2021 08:07:09", "EST", true)},
      {"BEST", {"EST", "10", "00", {}}, [](TEnvioComandos& r) { r.VersaoFW = "3"; },
       "X" + tail("Versao=3DataInicial=01/01/2000 00:00:00", "EST", true)},
      {"MC1", {"OBM", "10", {}, {}}, nullptr, "X" + tail("01/12/2008 00:00:00", "OBM", true)},
      {"MC1", {"OBM", "10", {}, {}},
       [](TEnvioComandos& r) { r.Ultima_DataHora = At(2008, 12, 1); },
       "X" + tail("01/12/2008 00:00:00", "OBM", true)},
      {"MC1", {"OBM", "10", {}, {}},
       [](TEnvioComandos& r) { r.Ultima_DataHora = At(2008, 12, 1, 0, 0, 1); },
       "X" + tail("01/12/2008 00:00:01", "OBM", true)},
      {"MC2", {"OBM", "10", "00", "359"}, nullptr,
       "X" + tail("01/12/2008 00:00:00", "OBM", true)},
      // A macro download asked for by name ("InserirComandoMacros") is built as "MC1".
      {"OBM", {"OBM", "10", {}, {}}, nullptr, "X" + tail("01/12/2008 00:00:00", "OBM", true)},
      {"TDI", {"EMC", "10", "00", "298"}, [](TEnvioComandos& r) { r.VersaoFW = "tabelas"; },
       "X" + tail("tabelas", "DIN", true)},
      {"BRF", {"BRF", "10", {}, {}}, nullptr, "X" + tail("Serial=41", "BRF", false)},
      {"BMF", {"BMF", "10", {}, {}}, nullptr, "X" + tail("Serial=41", "BMF", false)},
      {"BCP", {"BCP", "10", {}, {}}, nullptr, "X" + tail("Serial=41", "BCP", false)},
  };
  for (const auto& c : cases) {
    // The counters checked below live in data_, so replacing it sets them back to zero for the
    // next case. Rebuild is needed as well: "BEST" and "MC1" occur more than once, and a template
    // left from the case before would spare the definition query.
    data_ = FakeCommandData();
    sent_.clear();
    Rebuild();
    Define(c.filter, 3, "X");
    auto request = Request(c.name);
    if (c.change) c.change(request);
    builder_->Build(request);
    ASSERT_EQ(sent_.size(), 1u) << c.name;
    EXPECT_EQ(Describe(sent_[0]), common_head + c.expected) << c.name;
    EXPECT_EQ(sent_[0].Codigo, 0) << c.name;  // the code drawn only gates the build
    EXPECT_EQ(data_.codes_drawn, 1) << c.name;
    EXPECT_FALSE(data_.in_transaction) << c.name;
    // The reading transaction is ended by a commit, even though the fake has nothing to write.
    EXPECT_EQ(data_.commits, 1) << c.name;
  }
}

TEST_F(CommandBuilderTest, TheCacheQueriesOnceAndAlwaysSendsAPristineCopy) {
  Define({"BAL", "10", "00", {}}, 3, "250");
  auto first = Request("BAL");
  auto second = Request("BAL");
  second.NumeroSerie = "B200";
  second.CodigoDispositivo = 8;
  // The second request differs in serial number, device and last serial, so a value left over from
  // the first would show in the second command.
  second.UltimoSerial = 99;
  builder_->Build(first);
  builder_->Build(second);
  ASSERT_EQ(sent_.size(), 2u);
  EXPECT_EQ(data_.definition_queries, 1);
  EXPECT_EQ(data_.parameter_queries, 1);
  EXPECT_EQ(sent_[1].NumeroSerie, "B200");
  EXPECT_EQ(sent_[1].InformacaoAdicional, "Serial=99");
  // CodigoAVL follows the device code of the request, not the template.
  EXPECT_EQ(sent_[1].CodigoAVL, 8);
  // No request field reaches the cached template.
  const auto* cached = builder_->CachedTemplate("00_10_BAL");
  ASSERT_NE(cached, nullptr);
  // The template holds what comes from the definition and the kind. Serial number, device codes,
  // description and additional information are absent because they are filled in on the copy that
  // is sent.
  EXPECT_EQ(Describe(*cached), "DataHoraTimeOut=30min | IdentificadorComando=250 | "
                               "IdentificadorDispositivo=00 | IdentificadorTecnologia=10 | "
                               "Parametros=" + kParametersA + " | RespostaComando=BAL | Status=P");

  // The download kinds that check their definition on every request spare only the parameters.
  Define({"BRF", "10", {}, {}}, 4, "251");
  builder_->Build(Request("BRF"));
  builder_->Build(Request("BRF"));
  // One query from "BAL" plus one for each of the two "BRF" requests makes three. The parameters
  // were read once for "BAL" and once for "BRF", which makes two.
  EXPECT_EQ(data_.definition_queries, 3);
  EXPECT_EQ(data_.parameter_queries, 2);
  EXPECT_EQ(sent_.size(), 4u);
}

TEST_F(CommandBuilderTest, TheCacheKeyHoldsEverythingTheDefinitionDependsOn) {
  // Another technology with the same device type gets its own definition.
  Define({"BAL", "10", "00", {}}, 3, "250");
  Define({"BAL", "13", "00", {}}, 4, "450");
  auto other = Request("BAL");
  // Only the technology differs from the plain "BAL" request. A key made of device type and kind
  // alone would return the template with identifier 250.
  other.IdentificadorTecnologia = "13";
  builder_->Build(Request("BAL"));
  builder_->Build(other);
  ASSERT_EQ(sent_.size(), 2u);
  EXPECT_EQ(sent_[1].IdentificadorTecnologia, "13");
  EXPECT_EQ(sent_[1].IdentificadorComando, "450");

  // "MC1" and "MC2" ask for different definitions: neither takes the other's template.
  Define({"OBM", "10", "00", "359"}, 5, "359");
  Define({"OBM", "10", {}, {}}, 6, "300");
  // Both kinds share response "OBM", technology "10" and device type "00", so the kind itself has
  // to be part of the key. Otherwise the second build would send 359 again.
  builder_->Build(Request("MC2"));
  builder_->Build(Request("MC1"));
  ASSERT_EQ(sent_.size(), 4u);
  EXPECT_EQ(sent_[2].IdentificadorComando, "359");
  EXPECT_EQ(sent_[3].IdentificadorComando, "300");
  // Two "BAL" technologies and two macro kinds, each looked up once.
  EXPECT_EQ(data_.definition_queries, 4);
}

TEST_F(CommandBuilderTest, RequestsThatCannotBeBuiltAreDroppedAndTheBatchGoesOn) {
  Define({"BAL", "10", "00", {}}, 3, "250");
  Define({"BRF", "10", {}, {}}, 4, "251");
  // Device check: no code is drawn and no transaction started.
  auto no_device = Request("BAL");
  no_device.CodigoDispositivo = -1;
  builder_->Build(no_device);
  EXPECT_EQ(data_.codes_drawn, 0);
  EXPECT_EQ(data_.starts, 0);
  // Unknown vehicle: a code is drawn, nothing is built; logged on the main log for "BRF".
  auto no_vehicle = Request("BRF");
  // The vehicle is checked after the code is drawn, so the counter moves to 1 although no command
  // results.
  no_vehicle.CodigoVeiculo = -1;
  builder_->Build(no_vehicle);
  EXPECT_EQ(data_.codes_drawn, 1);
  // Generator unreadable: dropped, and the next request still goes.
  data_.code_fails = true;
  builder_->Build(Request("BAL"));
  data_.code_fails = false;
  // No definition: nothing is cached, so the next request asks again.
  auto no_definition = Request("BAL");
  // No definition exists for type "99". Asking twice shows that the failure is not remembered: a
  // definition added later would be found by the next request.
  no_definition.IdentificadorDispositivo = "99";
  builder_->Build(no_definition);
  builder_->Build(no_definition);
  // Kinds no builder takes.
  builder_->Build(Request("ECG_MACROS"));
  // Kinds are compared with their case, so "bal" is not "BAL".
  builder_->Build(Request("bal"));
  EXPECT_TRUE(sent_.empty());
  EXPECT_EQ(builder_->CachedTemplates(), 0u);
  // Both queries come from the requests for type "99". The other requests were dropped before they
  // reached the definition.
  EXPECT_EQ(data_.definition_queries, 2);

  // An ordinary request after all the dropped ones shows that none of them left a transaction open
  // or the builder stuck.
  builder_->Build(Request("BAL"));
  EXPECT_EQ(sent_.size(), 1u);
  EXPECT_FALSE(data_.in_transaction);

  EXPECT_NE(MainLog().find("Veiculo NS A100 da tecnologia 10 não foi identificador"),
            std::string::npos);
  const std::string log = WorkerLog();
  EXPECT_NE(log.find("BaixaAlarmes[A100].Codigo de Pendencia não foi gerada com sucesso"),
            std::string::npos) << log;
  EXPECT_NE(log.find("BaixaAlarmes[A100].Não encontrou parametros para montar comando"),
            std::string::npos);
}

TEST_F(CommandBuilderTest, MacroQueryAnswerUsesTheTerminalDefinitionForAnyDeviceType) {
  // This kind takes its definition from macro_query, which brings its parameters along, so nothing
  // is added through Define.
  data_.macro_query = CommandDefinition{9, "Consulta", "297", std::string("00:10"),
                                        {Param("01:01", 3, "A")}};
  auto request = Request("MCS");
  request.IdentificadorDispositivo = "13";
  request.VersaoFW = "resposta";
  builder_->Build(request);
  builder_->Build(request);
  ASSERT_EQ(sent_.size(), 2u);
  EXPECT_EQ(data_.definition_queries, 1);
  // The definition does not depend on the device type, yet the key still contains it: type "13"
  // has a template of its own.
  EXPECT_NE(builder_->CachedTemplate("13_10_MCS"), nullptr);
  EXPECT_EQ(Describe(sent_[1]),
            "CodigoAVL=7 | CodigoDispositivo=7 | DataHoraTimeOut=10min | Descricao=Pedido | "
            "IdentificadorComando=297 | IdentificadorDispositivo=13 | IdentificadorTecnologia=10 | "
            "InformacaoAdicional=resposta | NumeroSerie=A100 | Parametros=TempoTimeout=00:00\\r"
            "TotalParametros=1\\rESCALA=01:01\\rARREDONDAMENTO=T\\rTAMANHOBYTES=3\\rTIPO_CAMPO=B\\r"
            "VALOR=A | RespostaComando=DIN | Status=P | TunelOrigem=11");
  // Unlike the template kinds above, this one is built without drawing a code.
  EXPECT_EQ(data_.codes_drawn, 0);

  // Without a time-out there is no command and nothing is cached.
  data_.macro_query->TIMEOUT_RECONEXAO.reset();
  // Another device type is needed here. The template for "13" is already cached and would still be
  // sent, which would hide the missing time-out.
  request.IdentificadorDispositivo = "10";
  builder_->Build(request);
  EXPECT_EQ(sent_.size(), 2u);
  EXPECT_EQ(builder_->CachedTemplate("10_10_MCS"), nullptr);
}

// Adds what a "CAL" request needs: a calibration definition and a device with factor, odometer and
// accumulated pulses. The definition has no time-out, and the commands accordingly show no
// DataHoraTimeOut.
class CalibrationTest : public CommandBuilderTest {
 protected:
  void SetUp() override {
    CommandBuilderTest::SetUp();
    data_.calibration = CommandDefinition{
        2, "Calibrar", "105", std::nullopt, {Param("01:01", 4, ""), Param("01:10", 1, "7")}};
  }
  // Replaces the entry for "A100", the serial number used by Calibrate, so a test can change the
  // device between builds. The device code is 7 and the vehicle code 70.
  void Device(std::optional<std::string> factor, int64_t odometer, std::optional<int64_t> pulses) {
    data_.calibration_devices["A100"] = CalibrationDevice{7, 70, factor, odometer, pulses};
  }
  // The new pulse count travels in UltimoSerial. The description set here does not reach the
  // command, which shows "Calibrar" from the definition.
  TEnvioComandos Calibrate(int32_t pulses) {
    auto r = Request("CAL");
    r.UltimoSerial = pulses;
    r.Descricao = "Calibrar hodômetro";
    return r;
  }
};

TEST_F(CalibrationTest, TheNewOdometerGoesInTheOnlyItem) {
  struct Case {
    const char* name;
    std::optional<std::string> factor;
    int64_t odometer;
    std::optional<int64_t> pulses;
    const char* value;
  } cases[] = {
      {"((800 * 256) / 512 + 10) * 1000", std::string("512"), 10, 200, "410000"},
      {"no odometer row: H = -1", std::string("512"), -1, 200, "1000"},
      {"factor -1", std::string("-1"), 10, 200, "1000"},
      {"no accumulated pulses", std::string("256"), 0, std::nullopt, "1000000"},
      {"truncated toward zero", std::string("3"), 0, 1001, "-85333"},
  };
  for (const auto& c : cases) {
    sent_.clear();
    // The builder is not rebuilt between cases, so the device data has to be read afresh for each
    // request.
    Device(c.factor, c.odometer, c.pulses);
    builder_->Build(Calibrate(1000));
    ASSERT_EQ(sent_.size(), 1u) << c.name;
    // The additional information has one item, holding the computed value, while Parametros lists
    // both parameters of the definition with their stored values.
    EXPECT_EQ(Describe(sent_[0]),
              std::string("CodigoAVL=7 | CodigoDispositivo=7 | Descricao=Calibrar | "
                          "IdentificadorComando=105 | IdentificadorDispositivo=00 | "
                          "IdentificadorTecnologia=10 | InformacaoAdicional=Tamanho=1\\r"
                          "IDENTIFICACAO=$00\\rTIPO_CAMPO=S\\rESCALA=01:01\\rARREDONDAMENTO=T\\r"
                          "TAMANHOBYTES=4\\rVALORFIXO=") +
                  c.value +
                  "\\r | NumeroSerie=A100 | Parametros=TempoTimeout=00:00\\rTotalParametros=2\\r"
                  "ESCALA=01:01\\rARREDONDAMENTO=T\\rTAMANHOBYTES=4\\rTIPO_CAMPO=B\\rVALOR=\\r"
                  "ESCALA=01:10\\rARREDONDAMENTO=T\\rTAMANHOBYTES=1\\rTIPO_CAMPO=B\\rVALOR=7\\r | "
                  "RespostaComando=CAL | Status=P | TunelOrigem=11")
        << c.name;
  }
  EXPECT_EQ(data_.codes_drawn, 0);
}

// A zero factor would divide by zero. It ends in a rollback and an entry on the main log, whereas
// a missing device or definition is reported on the worker log.
TEST_F(CalibrationTest, AZeroFactorOrMissingDataSendsNothing) {
  Device(std::string("0"), 10, 200);
  builder_->Build(Calibrate(1000));
  EXPECT_TRUE(sent_.empty());
  EXPECT_EQ(data_.rollbacks, 1);
  EXPECT_NE(MainLog().find("Erro em (TProcessarEnvioComandos.InserirCalibracao[A100].((((Comando"),
            std::string::npos);

  data_.calibration_devices.clear();
  builder_->Build(Calibrate(1000));
  // The device is put back so that the missing definition is the sole reason for the third drop.
  Device(std::string("512"), 10, 200);
  data_.calibration.reset();
  builder_->Build(Calibrate(1000));
  EXPECT_TRUE(sent_.empty());
  const std::string log = WorkerLog();
  EXPECT_NE(log.find("InserirCalibracao[A100].Dispositivo não encontrado!"), std::string::npos);
  EXPECT_NE(log.find("InserirCalibracao[A100].Comando de calibração não cadastrados!"),
            std::string::npos);
}

// Prepares "ECG" requests. Types "00", "10" and "13" each get a definition, but items, bands and
// values are left to the tests because the layout of the command depends on the type.
class ConfigurationCommandTest : public CommandBuilderTest {
 protected:
  void SetUp() override {
    CommandBuilderTest::SetUp();
    for (const char* type : {"00", "10", "13"})
      data_.special[type] = CommandDefinition{11, "Envio CG", "256", std::string("00:05"),
                                              {Param("01:01", 1, "1")}};
    // The code drawn becomes the Codigo of the command, so it gets a value that stands out.
    data_.next_code = 900;
  }
  // The identification is "$1" followed by the index: twelve items run from "$10" to "$19" and
  // then "$110" and "$111". Codes start at 100, which is how group and vehicle values refer to an
  // item.
  void Items(const std::string& type, int count) {
    for (int i = 0; i < count; ++i)
      data_.items[type].push_back(ConfigurationItem{100 + i, fmt::format("$1{}", i), "B", "01:01",
                                                     "T", 1, fmt::format("{}", i)});
  }
  TEnvioComandos Ecg(const std::string& type) {
    auto r = Request("ECG");
    r.IdentificadorDispositivo = type;
    r.CRC = 4660;
    r.CodigoGrupoCRC = 3;
    r.CodigoTipoDispositivo = 2;
    return r;
  }
  // Returns the identifications in the order they appear. The 14 is the length of
  // "IDENTIFICACAO=", and the value runs up to the next carriage return.
  std::vector<std::string> Identifications(const std::string& text) {
    std::vector<std::string> out;
    for (std::size_t at = text.find("IDENTIFICACAO="); at != std::string::npos;
         at = text.find("IDENTIFICACAO=", at + 1))
      out.push_back(text.substr(at + 14, text.find('\r', at) - at - 14));
    return out;
  }
};

TEST_F(ConfigurationCommandTest, PlateTypeCommandIsExact) {
  data_.items["13"] = {ConfigurationItem{100, "$10", "B", "01:01", "T", 1, "9"}};
  data_.plate_and_factor = PlateAndFactor{"ABC1234", 0};
  builder_->Build(Ecg("13"));
  ASSERT_EQ(sent_.size(), 1u);
  // Type "13" adds the plate as "$7A" and the CRC as "$C6" after its own item, so Tamanho is 3.
  // The command keeps the drawn code 900, and CodigoAVL is 2 like the request's
  // CodigoTipoDispositivo, where the template kinds carry the device code.
  EXPECT_EQ(Describe(sent_[0]),
            "Codigo=900 | CodigoAVL=2 | CodigoDispositivo=7 | CodigoUsuario=100 | "
            "DataHoraTimeOut=5min | Descricao=Envio CG | IdentificadorComando=256 | "
            "IdentificadorDispositivo=13 | IdentificadorTecnologia=10 | InformacaoAdicional="
            "Tamanho=3\\rIDENTIFICACAO=$10\\rTIPO_CAMPO=B\\rESCALA=01:01\\rARREDONDAMENTO=T\\r"
            "TAMANHOBYTES=1\\rVALORFIXO=9\\r"
            "IDENTIFICACAO=$7A\\rTIPO_CAMPO=S\\rESCALA=01:01\\rARREDONDAMENTO=T\\rTAMANHOBYTES=8\\r"
            "VALORFIXO=ABC1234\\r"
            "IDENTIFICACAO=$C6\\rTIPO_CAMPO=W\\rESCALA=01:01\\rARREDONDAMENTO=T\\rTAMANHOBYTES=2\\r"
            "VALORFIXO=4660\\r | NumeroSerie=A100 | Parametros=TempoTimeout=00:00\\r"
            "TotalParametros=1\\rESCALA=01:01\\rARREDONDAMENTO=T\\rTAMANHOBYTES=1\\rTIPO_CAMPO=B\\r"
            "VALOR=1\\r | RespostaComando=AEV | Status=P");
}

TEST_F(ConfigurationCommandTest, ItemsComeInTheirOrderForEachDeviceType) {
  Items("10", 12);
  builder_->Build(Ecg("10"));
  ASSERT_EQ(sent_.size(), 1u);
  // Twelve items and the CRC. Searching backwards from position 0 and expecting 0 tests that the
  // text starts with this prefix.
  EXPECT_EQ(sent_[0].InformacaoAdicional.rfind("Tamanho=13\r", 0), 0u);
  auto ids = Identifications(sent_[0].InformacaoAdicional);
  ASSERT_EQ(ids.size(), 13u);
  EXPECT_EQ(ids.back(), "$5E");

  // Type "00": the items, the speed bands from $F2, the engine-speed bands from $F8, the speed
  // factor and the CRC.
  Items("00", 5);
  data_.speed_bands = {{31, 60}, {32, 80}, {33, 100}};
  data_.engine_bands = {{41, 1}, {42, 2}, {43, 3}, {44, 4}};
  // Replaces the group's value for band 32 alone: 85 instead of 80, which is checked at "$F3", the
  // second speed band.
  data_.vehicle_speed_bands = {{32, 85}};
  data_.plate_and_factor = PlateAndFactor{"ABC1234", 2.0};
  data_.speed_factor = 1800;
  auto unit = Ecg("00");
  // A second command for the device just served would be held back, so this one goes to another
  // device.
  unit.CodigoDispositivo = 8;
  builder_->Build(unit);
  ASSERT_EQ(sent_.size(), 2u);
  const std::string& text = sent_[1].InformacaoAdicional;
  EXPECT_EQ(text.rfind("Tamanho=14\r", 0), 0u);
  // Five items, three speed bands, four engine bands, the speed factor and the CRC add up to the
  // 14 in Tamanho.
  EXPECT_EQ(Identifications(text),
            (std::vector<std::string>{"$10", "$11", "$12", "$13", "$14", "$F2", "$F3", "$F4",
                                      "$F8", "$F9", "$FA", "$FB", "$53", "$FE"}));
  EXPECT_NE(text.find("IDENTIFICACAO=$F3\rTIPO_CAMPO=B\rESCALA=01:01\rARREDONDAMENTO=T\r"
                      "TAMANHOBYTES=1\rVALORFIXO=85\r"),
            std::string::npos);
  EXPECT_NE(text.find("IDENTIFICACAO=$FB\rTIPO_CAMPO=B\rESCALA=01:50\rARREDONDAMENTO=T\r"
                      "TAMANHOBYTES=1\rVALORFIXO=4\r"),
            std::string::npos);
  EXPECT_NE(text.find("IDENTIFICACAO=$53\rTIPO_CAMPO=W\rESCALA=01:01\rARREDONDAMENTO=T\r"
                      "TAMANHOBYTES=2\rVALORFIXO=1800\r"),
            std::string::npos);
}

TEST_F(ConfigurationCommandTest, ValuesAndAlarmPattern) {
  data_.items["10"] = {ConfigurationItem{100, "$10", "B", "01:01", "T", 1, "fixo0"},
                       ConfigurationItem{101, "$11", "B", "01:01", "T", 1, "fixo1"},
                       ConfigurationItem{102, "$12", "B", "01:01", "T", 1, "fixo2"}};
  data_.group_values = {{100, "grupo0"}, {101, "grupo1"}, {102, ""}};
  // Item 101 has a group value as well. The empty vehicle row still hides it, so the result is
  // "fixo1" and not "grupo1".
  data_.vehicle_values = {{101, ""}};
  builder_->Build(Ecg("10"));
  ASSERT_EQ(sent_.size(), 1u);
  const std::string& text = sent_[0].InformacaoAdicional;
  EXPECT_NE(text.find("VALORFIXO=grupo0\r"), std::string::npos);
  // A vehicle row with an empty value, or a group row with one, takes the item's own value.
  EXPECT_NE(text.find("VALORFIXO=fixo1\r"), std::string::npos);
  EXPECT_NE(text.find("VALORFIXO=fixo2\r"), std::string::npos);
  // Without an alarm pattern the text ends with the CRC item.
  EXPECT_EQ(text.substr(text.size() - 15), "VALORFIXO=4660\r");

  // The first list takes the events marked "E", here 10 and 12. The second takes those marked "H"
  // or "S": event 11 appears twice because it has both, while the "S" entry of event 10, already
  // in the first list, is not repeated.
  data_.alarms = {{"10", "E"}, {"11", "H"}, {"10", "S"}, {"11", "S"}, {"12", "E"}};
  auto other = Ecg("10");
  // Another device again, since the first command for device 7 would hold this one back.
  other.CodigoDispositivo = 9;
  builder_->Build(other);
  ASSERT_EQ(sent_.size(), 2u);
  const std::string& with_alarms = sent_[1].InformacaoAdicional;
  const std::string pattern =
      "VALORFIXO=4660\rTotalAlarmes=2\rEVENTO=10\rEVENTO=12\rTotalAlarmes=2\rEVENTO=11\rEVENTO=11\r";
  EXPECT_EQ(with_alarms.substr(with_alarms.size() - pattern.size()), pattern);
}

TEST_F(ConfigurationCommandTest, CommandsThatWouldBeWrongOrRepeatedAreNotSent) {
  Items("00", 2);
  Items("10", 2);
  // A unit without a calibration factor: the speed factor item would carry -1.
  builder_->Build(Ecg("00"));
  EXPECT_TRUE(sent_.empty());
  // The factor is checked before a code is drawn, so the dropped request uses none up.
  EXPECT_EQ(data_.codes_drawn, 0);
  EXPECT_NE(WorkerLog().find("[A100] Veículo sem fator de calibragem (FatorK)!"),
            std::string::npos);
  // A code that could not be drawn.
  data_.code_fails = true;
  builder_->Build(Ecg("10"));
  data_.code_fails = false;
  EXPECT_TRUE(sent_.empty());
  // One already stored for the device, or no definition or items for the type.
  data_.recent = true;
  builder_->Build(Ecg("10"));
  data_.recent = false;
  builder_->Build(Ecg("77"));
  // Type "55" gets a definition but no items, which separates this case from type "77", which has
  // neither.
  data_.special["55"] = data_.special["10"];
  builder_->Build(Ecg("55"));
  EXPECT_TRUE(sent_.empty());
  const std::string log = WorkerLog();
  for (const char* line : {"InserirComandoEnvioCG[A100] - Codigo de Pendencia não foi gerada",
                           "InserirComandoEnvioCG[A100] - Comando de CG já existente para o periférico!",
                           "InserirComandoEnvioCG[A100] - Comando de CG não cadastrado para o periférico!",
                           "InserirComandoEnvioCG[A100] - Parâmetros de CG não cadastrado para o periférico!"})
    EXPECT_NE(log.find(line), std::string::npos) << line;

  // One the receiver could not take does not hold the next one back.
  accept_ = false;
  builder_->Build(Ecg("10"));
  accept_ = true;
  // The refused command was recorded by the receiver too, so the list is emptied before counting.
  // Had the builder remembered the refused command as sent, the next build would be held back and
  // the count below would be 0.
  sent_.clear();
  // Built twice in one pass for the same device: the second one waits, as a stored one would,
  // until the day after next.
  builder_->Build(Ecg("10"));
  builder_->Build(Ecg("10"));
  EXPECT_EQ(sent_.size(), 1u);
  clock_.Advance(std::chrono::hours(24));
  builder_->Build(Ecg("10"));
  // One day later the command is still held back. After the second day the same request goes
  // through.
  EXPECT_EQ(sent_.size(), 1u);
  clock_.Advance(std::chrono::hours(24));
  builder_->Build(Ecg("10"));
  EXPECT_EQ(sent_.size(), 2u);
}

// Of five entries three are sent: "NOPE" has no target and "F1" fails in the look-up, and neither
// stops the entries after it. The description ends with the text's first bytes in hexadecimal, at
// most four here: "ABCDEF" gives 41424344, "AB" gives 4142 and an empty text gives empty brackets.
// It says "K" when the target has a command code and "P" when it has none.
TEST_F(CommandBuilderTest, PendingCommandsByName) {
  data_.pending_targets["A100"] = PendingTarget{7, 33};
  data_.pending_targets["P500"] = PendingTarget{8, std::nullopt};
  data_.pending_fails_for = "F1";
  builder_->EnviarComandoDinamico({
      {"A100", "00", "10", "CMD", "ABCDEF"},
      {"NOPE", "00", "10", "CMD", "AB"},
      {"F1", "00", "10", "CMD", "AB"},
      {"P500", "10", "13", "XYZ", "AB"},
      {"P500", "10", "13", "XYZ", ""},
  });
  ASSERT_EQ(sent_.size(), 3u);
  EXPECT_EQ(Describe(sent_[0]),
            "CodigoAVL=7 | CodigoComando=33 | CodigoDispositivo=7 | CodigoUsuario=100 | "
            "Descricao=Cmd Sem K (41424344) | IdentificadorDispositivo=00 | "
            "IdentificadorTecnologia=10 | NumeroSerie=A100 | Parametros=ABCDEF | "
            "RespostaComando=DIN | Status=P");
  EXPECT_EQ(Describe(sent_[1]),
            "CodigoAVL=8 | CodigoDispositivo=8 | CodigoUsuario=100 | Descricao=Cmd Sem P (4142) | "
            "IdentificadorDispositivo=10 | IdentificadorTecnologia=13 | NumeroSerie=P500 | "
            "Parametros=AB | RespostaComando=DIN | Status=P");
  EXPECT_EQ(sent_[2].Descricao, "Cmd Sem P ()");
  EXPECT_EQ(data_.codes_drawn, 0);
  EXPECT_FALSE(data_.in_transaction);
  const std::string log = WorkerLog();
  EXPECT_NE(log.find("Comando [CMD] não foi identificado para o dispositivos [NOPE] "
                     "Parametros(10, NOPE, CMD) -> DESCARTADO"),
            std::string::npos) << log;
  EXPECT_NE(log.find("Erro em (EnviarComandoDinamico[F1].CreateAndOpenDataSet)"), std::string::npos);
}

}  // namespace
}  // namespace quorvel::devicedb
