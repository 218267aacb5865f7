/*
 * Builds device command records from requests and database definitions, logging its steps on the
 * way. Build picks the path from TipoComando: kinds listed in a static table share
 * BuildTemplateKind, while MCS, CAL and ECG have methods of their own, and EnviarComandoDinamico
 * takes ready parameter texts without passing through Build. A builder that reads through data_
 * joins the open transaction or starts one, fills a record, calls Hand and commits; an exception
 * ends in Failed, which logs and rolls back. The maps templates_ and built_configuration_ carry
 * state from one request to the next without a lock, so calls must stay on one thread.
 */
#include "devicedb/commands/command_builder.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <stdexcept>

namespace quorvel::devicedb {

using common::TLogLevel;
using platform::TDateTime;

namespace {

// Selects which request field, and in what text form, InformacaoAdicional puts into the command.
enum class Info { kSerial, kVersionAndStart, kStartDate, kVersaoFW };

TDateTime DateOf(int year, int month, int day) {
  platform::DateParts parts;
  parts.year = year;
  parts.month = month;
  parts.day = day;
  return TDateTime::FromParts(parts);
}

// Strict 32-bit parse. Empty or non-numeric text makes std::stoll throw, and that is turned into
// one invalid_argument whose message names the field through `what`.
int32_t ToInteger(const std::string& text, const char* what) {
  std::size_t used = 0;
  long long value = 0;
  try {
    value = std::stoll(text, &used);
  } catch (const std::exception&) {
    throw std::invalid_argument(fmt::format("{} não é um inteiro: '{}'", what, text));
  }
  // std::stoll stops quietly at the first character it cannot use, so the consumed length is
  // compared too: "12a" consumes 2 of 3 characters and is refused. "3000000000" fits a long long
  // but not an int32_t, and is refused by the range test.
  if (used != text.size() || value < std::numeric_limits<int32_t>::min() ||
      value > std::numeric_limits<int32_t>::max())
    throw std::invalid_argument(fmt::format("{} não é um inteiro: '{}'", what, text));
  return static_cast<int32_t>(value);
}

}  // namespace

// One row of the table that drives BuildTemplateKind. The row decides the definition query, the
// cache key, the log texts and the checks, so a further kind that follows the same steps needs a
// row and no new method.
struct CommandBuilder::TemplateKind {
  const char* kind;
  const char* builder;         // step format's name
  const char* resposta;        // DC.RESPOSTACOMANDO
  bool by_type;                // TD.IDENTIFICADOR = the request's device type
  const char* identifier;      // DC.IDENTIFICADOR, or null
  // Last part of the cache key. Rows may share a suffix only when their definition query and
  // resposta_comando are equal, because whichever is requested first makes the template for both.
  const char* cache_suffix;
  const char* resposta_comando;
  Info info;
  bool tunnel;
  bool device_check;
  // Replaces a zero Ultima_DataHora; without a value the zero date is left as it is.
  std::optional<TDateTime> default_date;
  // Reads the definition even when the template is cached, so a definition that is no longer found
  // stops the command.
  bool definition_every_request;
  bool vehicle_line_on_main_log;
};

namespace {

const std::vector<CommandBuilder::TemplateKind>& TemplateKinds();

}  // namespace

// The current step of one builder: its text is formed with the builder's format and written to
// the thread's log at debug level.
class CommandBuilder::Steps {
 public:
  // With `write` false the steps are still formed and remembered but add no debug lines, so a
  // failure can name its step all the same.
  Steps(common::TQuorvelLogger& log, std::function<std::string(const std::string&)> format,
        bool write = true)
      : log_(log), format_(std::move(format)), write_(write) {}
  void operator()(const std::string& step) {
    // Remembered before it is written, because the catch blocks pass Current() to Failed as the
    // place of the error.
    current_ = format_(step);
    if (write_) log_.Adicionar(current_, false, TLogLevel::stDebug);
  }
  const std::string& Current() const { return current_; }

 private:
  common::TQuorvelLogger& log_;
  std::function<std::string(const std::string&)> format_;
  bool write_;
  std::string current_;
};

namespace {

// The table is built on the first call and shared afterwards. Build takes the first row whose kind
// matches, so the kind texts must stay unique.
const std::vector<CommandBuilder::TemplateKind>& TemplateKinds() {
  static const std::vector<CommandBuilder::TemplateKind> kinds = [] {
    const TDateTime y2000 = DateOf(2000, 1, 1);
    const TDateTime dec2008 = DateOf(2008, 12, 1);
    return std::vector<CommandBuilder::TemplateKind>{
        {"BAL", "BaixaAlarmes", "BAL", true, nullptr, "BAL", "BAL", Info::kSerial, true, true,
         std::nullopt, false, false},
        {"BEST", "BaixaEstatistico", "EST", true, nullptr, "EST", "EST", Info::kVersionAndStart,
         true, false, y2000, false, false},
        {"MC1", "InserirComandosMacros", "OBM", false, nullptr, "OBM1", "OBM", Info::kStartDate,
         true, false, dec2008, false, true},
        // The macro download asked for by name: built as "MC1", from the same definition.
        {"OBM", "InserirComandosMacros", "OBM", false, nullptr, "OBM1", "OBM", Info::kStartDate,
         true, false, dec2008, false, true},
        {"MC2", "InserirComandosMacros2", "OBM", true, "359", "OBM2", "OBM", Info::kStartDate,
         true, false, dec2008, false, true},
        {"TDI", "InserirComandoMacrosTabelasDinamicas", "EMC", true, "298", "TDI", "DIN",
         Info::kVersaoFW, true, false, dec2008, false, false},
        {"BRF", "BaixaRFID", "BRF", false, nullptr, "BRF", "BRF", Info::kSerial, false, true,
         std::nullopt, true, true},
        {"BMF", "BaixaMifare", "BMF", false, nullptr, "BMF", "BMF", Info::kSerial, false, true,
         std::nullopt, true, false},
        {"BCP", "BaixaAPCEventos", "BCP", false, nullptr, "BCP", "BCP", Info::kSerial, false, true,
         std::nullopt, true, false},
    };
  }();
  return kinds;
}

// Log prefix of a template kind, whose spacing differs by builder: serial 123 gives
// "BaixaAlarmes[123].Iniciando" but "InserirComandosMacros [123].Iniciando" with a space.
// BaixaEstatistico also shows the device and vehicle codes.
std::string StepFormat(const CommandBuilder::TemplateKind& kind,
                       const CommandBuilder::TEnvioComandos& r, const std::string& step) {
  const std::string name = kind.builder;
  if (name == "BaixaEstatistico")
    return fmt::format("BaixaEstatistico [Ns={}; Disp={}; Veic={}].{}", r.NumeroSerie,
                       r.CodigoDispositivo, r.CodigoVeiculo, step);
  if (name == "InserirComandosMacros" || name == "InserirComandoMacrosTabelasDinamicas")
    return fmt::format("{} [{}].{}", name, r.NumeroSerie, step);
  return fmt::format("{}[{}].{}", name, r.NumeroSerie, step);
}

// Builds the part of the command that varies per request, which is why it is set on the copy and
// not on the cached template. With kSerial, an UltimoSerial of 57 gives "Serial=57".
std::string InformacaoAdicional(Info info, const CommandBuilder::TEnvioComandos& r) {
  switch (info) {
    case Info::kSerial:
      return "Serial=" + std::to_string(r.UltimoSerial);
    case Info::kVersionAndStart:
      return "Versao=" + r.VersaoFW + "DataInicial=" + FormatDateTimeSeconds(r.Ultima_DataHora);
    case Info::kStartDate:
      // 01/12/2008 acts as the floor: that instant or anything earlier gives the fixed text, and
      // later dates are formatted as they are.
      return r.Ultima_DataHora <= DateOf(2008, 12, 1) ? std::string("01/12/2008 00:00:00")
                                                      : FormatDefaultDateTime(r.Ultima_DataHora);
    case Info::kVersaoFW:
      return r.VersaoFW;
  }
  // Reached only by a value outside the enumeration, since each enumerator returns above.
  return {};
}

}  // namespace

// Data, logs and clock are kept by reference or pointer, not owned, so they must outlive the
// builder.
CommandBuilder::CommandBuilder(CommandData& data, common::TQuorvelLogger& log,
                               common::TQuorvelLogger* main_log, platform::Clock& clock, Send send,
                               std::string class_name)
    : data_(data),
      log_(log),
      main_log_(main_log),
      clock_(clock),
      send_(std::move(send)),
      class_name_(std::move(class_name)) {}

void CommandBuilder::Build(const TEnvioComandos& request) {
  const std::string& kind = request.TipoComando;
  // The table is searched first; the three kinds below need queries or arithmetic that a table row
  // cannot express.
  for (const auto& t : TemplateKinds()) {
    if (kind == t.kind) return BuildTemplateKind(t, request);
  }
  if (kind == "MCS") return InserirComandoMacrosConsulta(request);
  if (kind == "CAL") return InserirCalibracao(request);
  if (kind == "ECG") return InserirComandoEnvioCG(request);
  // "ECG_MACROS" and any other kind: no builder takes them.
}

// An unset sender counts as a command not handed over. Only InserirComandoEnvioCG looks at the
// answer; the other builders go on to commit either way.
bool CommandBuilder::Hand(const TComandoDispositivo& command) {
  return send_ && send_(command);
}

// The test lets early exits call this before a transaction was started, as BuildTemplateKind does
// when its device check fails.
void CommandBuilder::CommitIfActive() {
  if (data_.InTransaction()) data_.Commit();
}

// Shared end of the builders' catch blocks. The error goes to both logs before the rollback, so it
// is on record even if the rollback fails too.
void CommandBuilder::Failed(const std::exception& e, const std::string& step,
                            const std::string& worker_prefix) {
  if (main_log_ != nullptr) main_log_->AdicionarErroCritico(e, class_name_ + "." + step, false);
  log_.AdicionarErroCritico(e, worker_prefix + step, false);
  // A throw from here would leave the caller's catch block and break the promise that failures are
  // not raised, so a failing rollback is just logged.
  try {
    if (data_.InTransaction()) data_.Rollback();
  } catch (const std::exception& rollback) {
    log_.AdicionarErroCritico(rollback, "Rollback", false);
  }
}

// Turns a read error into -1 so that callers test for a negative code instead of catching. They
// then leave through CommitIfActive, not through the rollback in Failed.
int32_t CommandBuilder::getCodigoComandoDispositivo() {
  try {
    return data_.NextCommandCode();
  } catch (const std::exception& e) {
    if (main_log_ != nullptr)
      main_log_->AdicionarErroCritico(
          e, "TProcessarEnvioComandos.getCodigoComandoDispositivo.Recuperar Resultado", false);
    log_.AdicionarErroCritico(e, "getCodigoComandoDispositivo.Recuperar Resultado", false);
    return -1;
  }
}

// Common path of the table kinds: check the request, find or make the template, copy it, add the
// request's fields and hand it over. Each refusal logs its reason, commits whatever transaction is
// open and returns without a command.
void CommandBuilder::BuildTemplateKind(const TemplateKind& kind, const TEnvioComandos& request) {
  // The macro download's steps are kept out of the log and serve only to name the place of a
  // failure. The std::string is needed to compare the text and not the pointers.
  Steps step(log_, [&](const std::string& s) { return StepFormat(kind, request, s); },
             std::string(kind.builder) != "InserirComandosMacros");
  try {
    step("Iniciando");
    if (kind.device_check && request.CodigoDispositivo < 0) {
      CommitIfActive();
      return;
    }
    if (!data_.InTransaction()) data_.StartTransaction();
    // The code serves as a gate here: a negative value stops the build, a good one is logged but
    // not copied into the command. InserirComandoEnvioCG does store it.
    const int32_t code = getCodigoComandoDispositivo();
    if (code < 0) {
      if (std::string(kind.kind) == "BEST")
        step(step.Current() + " -> Codigo de Pendencia não foi gerada com sucesso");
      else
        step("Codigo de Pendencia não foi gerada com sucesso");
      CommitIfActive();
      return;
    }
    step(fmt::format("Processar Resultado[{}] > -1", code));
    // A vehicle code of -1 means the device has no identified vehicle. The line goes to the main
    // log for the kinds that ask for it, and falls back to the worker's log when there is no main
    // log.
    if (request.CodigoVeiculo == -1) {
      auto& log = kind.vehicle_line_on_main_log && main_log_ != nullptr ? *main_log_ : log_;
      log.AdicionarFmt(false, TLogLevel::stDebug, "Veiculo NS {} da tecnologia {} não foi identificador",
                       request.NumeroSerie, request.IdentificadorTecnologia);
      CommitIfActive();
      return;
    }
    // A working copy, because the request is const and the default date must reach
    // InformacaoAdicional. For MC1 a zero date becomes 01/12/2008 and is sent as "01/12/2008
    // 00:00:00"; for BEST it becomes 01/01/2000.
    TEnvioComandos r = request;
    if (kind.default_date && r.Ultima_DataHora == TDateTime(0)) r.Ultima_DataHora = *kind.default_date;

    // Device type and command identifier stay unset unless the row asks for them. The cache key
    // below holds the device type regardless, so kinds that do not filter by type can keep equal
    // templates under several keys.
    DefinitionFilter filter;
    filter.resposta_comando = kind.resposta;
    filter.technology = r.IdentificadorTecnologia;
    if (kind.by_type) filter.device_type = r.IdentificadorDispositivo;
    if (kind.identifier != nullptr) filter.command_identifier = kind.identifier;

    std::optional<CommandDefinition> definition;
    if (kind.definition_every_request) {
      step("Buscar definição do comando");
      definition = data_.FindDefinition(filter);
      if (!definition) {
        step("Não encontrou parametros para montar comando");
        CommitIfActive();
        return;
      }
    }
    // Device type "00", technology "10" and kind BAL give "00_10_BAL". Whatever the definition
    // query depends on must be in this key, or a request could receive another definition's
    // template.
    const std::string key = fmt::format("{}_{}_{}", r.IdentificadorDispositivo,
                                        r.IdentificadorTecnologia, kind.cache_suffix);
    auto found = templates_.find(key);
    if (found == templates_.end()) {
      // Skips a second query for the kinds that already read their definition above.
      if (!definition) {
        step("Buscar definição do comando");
        definition = data_.FindDefinition(filter);
      }
      if (!definition) {
        step("Não encontrou parametros para montar comando");
        CommitIfActive();
        return;
      }
      step("Montar parametros");
      // The parameters are read only when a template is made, so a cache hit saves this query as
      // well.
      definition->parameters = data_.DefinitionParameters(definition->CODIGO);
      TComandoDispositivo made;
      made.Parametros = DefinitionTextA(definition->TIMEOUT_RECONEXAO, definition->parameters);
      made.IdentificadorDispositivo = r.IdentificadorDispositivo;
      made.IdentificadorTecnologia = r.IdentificadorTecnologia;
      made.IdentificadorComando = definition->IDENTIFICADOR;
      // A definition without a timeout gets 23:59 here. InserirComandoMacrosConsulta treats the
      // same gap as an error, and the calibration and configuration builders use zero.
      made.DataHoraTimeOut = ParseTimeOfDay(definition->TIMEOUT_RECONEXAO.value_or("23:59"));
      made.Status = "P";
      made.RespostaComando = kind.resposta_comando;
      made.PacoteDados = "";
      // Stored once complete, so an exception while it is being made leaves no half-filled entry.
      // Nothing in this class erases entries: a changed definition shows up only in a new builder.
      found = templates_.emplace(key, std::move(made)).first;
    }
    TComandoDispositivo command = found->second;
    command.Descricao = r.Descricao;
    command.CodigoDispositivo = r.CodigoDispositivo;
    command.CodigoAVL = r.CodigoDispositivo;
    command.NumeroSerie = r.NumeroSerie;
    command.InformacaoAdicional = InformacaoAdicional(kind.info, r);
    // Kinds without a tunnel leave TunelOrigem at the record's default value.
    if (kind.tunnel) command.TunelOrigem = r.TunelOrigem;
    step("Enviar Comando");
    Hand(command);
    CommitIfActive();
  } catch (const std::exception& e) {
    Failed(e, step.Current(),
           std::string(kind.kind) == "TDI" ? "InserirComandoMacrosTabelasDinamicas." : "");
  }
}

// Macro query command. A cached template is enough to send it, so after the first request for a
// device type and technology it needs no query and starts no transaction.
void CommandBuilder::InserirComandoMacrosConsulta(const TEnvioComandos& r) {
  Steps step(log_, [&](const std::string& s) {
    return fmt::format("InserirComandoMacrosConsulta [{}].{}", r.NumeroSerie, s);
  });
  try {
    const std::string key =
        fmt::format("{}_{}_MCS", r.IdentificadorDispositivo, r.IdentificadorTecnologia);
    auto found = templates_.find(key);
    if (found == templates_.end()) {
      step("Abrir Consulta");
      if (!data_.InTransaction()) data_.StartTransaction();
      const auto definition = data_.MacroQueryDefinition();
      // Thrown, not logged as a step, so a missing definition becomes a critical error with a
      // rollback. Nothing is cached at this point, and the next request queries again.
      if (!definition) throw std::runtime_error("Comando de consulta de macros não cadastrado");
      if (!definition->TIMEOUT_RECONEXAO)
        throw std::runtime_error("Comando de consulta de macros sem TIMEOUT_RECONEXAO");
      step(fmt::format("Montar Comando MCS [{}] -> Túnel = {}", r.NumeroSerie,
                       r.TunelOrigem == "11" ? "MOBI" : "AVL"));
      TComandoDispositivo made;
      made.Parametros = DefinitionTextB(definition->parameters);
      made.IdentificadorDispositivo = r.IdentificadorDispositivo;
      made.IdentificadorTecnologia = r.IdentificadorTecnologia;
      made.IdentificadorComando = definition->IDENTIFICADOR;
      made.DataHoraTimeOut = ParseTimeOfDay(*definition->TIMEOUT_RECONEXAO);
      made.Status = "P";
      made.RespostaComando = "DIN";
      made.PacoteDados = "";
      found = templates_.emplace(key, std::move(made)).first;
    } else {
      step("Copiar Comando");
    }
    TComandoDispositivo command = found->second;
    command.Descricao = r.Descricao;
    command.CodigoDispositivo = r.CodigoDispositivo;
    command.CodigoAVL = r.CodigoDispositivo;
    command.InformacaoAdicional = r.VersaoFW;
    command.NumeroSerie = r.NumeroSerie;
    command.TunelOrigem = r.TunelOrigem;
    step("Enviar Comando");
    Hand(command);
    CommitIfActive();
  } catch (const std::exception& e) {
    Failed(e, step.Current());
  }
}

// Calibration command, which turns a pulse count into a new odometer value. Nothing is cached,
// because the result depends on the device's current pulses, factor and odometer.
void CommandBuilder::InserirCalibracao(const TEnvioComandos& r) {
  Steps step(log_, [&](const std::string& s) {
    return fmt::format("InserirCalibracao[{}].{}", r.NumeroSerie, s);
  });
  try {
    if (!data_.InTransaction()) data_.StartTransaction();
    step("Buscando dados do dispositivo");
    const auto device = data_.FindCalibrationDevice(r.NumeroSerie);
    if (!device) {
      step("Dispositivo não encontrado!");
      CommitIfActive();
      return;
    }
    const auto definition = data_.CalibrationDefinition();
    if (!definition) {
      step("Comando de calibração não cadastrados!");
      CommitIfActive();
      return;
    }
    // Widened to 64 bits so that the multiplication by 256 below cannot overflow for 32-bit
    // values.
    const int64_t P = r.UltimoSerial;
    const int64_t A = device->PULSOS_ACUMULADOS.value_or(0);
    // A missing factor becomes 0 and leads to the division error below, whereas -1 marks the
    // factor as not set and skips the formula.
    const int64_t F = device->FATORK ? ToInteger(*device->FATORK, "FATORK") : 0;
    const int64_t H = device->HODOMETRO;
    // Stays the value sent when the factor or the odometer is -1: the request's UltimoSerial goes
    // out unconverted.
    int64_t N = P;
    if (F != -1 && H != -1) {
      // Logged before the zero test, so the failure entry shows the formula with its operands.
      step(fmt::format(
          "((((Comando.Pulsos[{}] - PULSOS ACUMULADOS[{}]) * 256) / FATORK[{}]) + HODOMETRO[{}]) * 1000",
          P, A, F, H));
      // Division by zero in double would not throw; it would give an infinity or NaN, whose
      // conversion to int64_t is undefined.
      if (F == 0) throw std::domain_error("Divisão por zero: FATORK = 0");
      // With P = 10000, A = 2000, F = 1024 and H = 500: 8000 * 256 / 1024 = 2000, plus 500 is
      // 2500, times 1000 gives 2500000. Dividing as double keeps the fraction until after the
      // scaling: P - A = 1, F = 3 and H = 0 give 85333, where integer division would give 85000.
      const double value = ((static_cast<double>((P - A) * 256) / static_cast<double>(F)) +
                            static_cast<double>(H)) * 1000.0;
      N = static_cast<int64_t>(std::trunc(value));
      step(fmt::format("NovoHodometro = {}", N));
    } else {
      step("Parâmetros de calibração incorretos! Setando hodometro do Status");
    }
    step("Montando comando");
    TComandoDispositivo command;
    command.CodigoDispositivo = device->CODIGODISPOSITIVO;
    command.CodigoAVL = device->CODIGODISPOSITIVO;
    command.Descricao = definition->DESCRICAO;
    command.IdentificadorComando = definition->IDENTIFICADOR;
    command.IdentificadorDispositivo = r.IdentificadorDispositivo;
    command.IdentificadorTecnologia = r.IdentificadorTecnologia;
    command.NumeroSerie = r.NumeroSerie;
    command.TunelOrigem = r.TunelOrigem;
    command.Parametros = DefinitionTextC(definition->parameters);
    command.InformacaoAdicional =
        FieldListText({FieldItem{"$00", "S", "01:01", "T", 4, std::to_string(N)}});
    command.DataHoraTimeOut = definition->TIMEOUT_RECONEXAO
                                  ? ParseTimeOfDay(*definition->TIMEOUT_RECONEXAO)
                                  : TDateTime(0);
    command.Status = "P";
    command.RespostaComando = r.TipoComando;
    command.PacoteDados = "";
    step("Enviar comando");
    Hand(command);
    CommitIfActive();
  } catch (const std::exception& e) {
    Failed(e, step.Current());
  }
}

// What CriarQuerys reads for one configuration command. The plate and factor are filled for types
// "00" and "13", the bands and the speed factor for "00" alone.
struct CommandBuilder::ConfigurationData {
  CommandDefinition special;
  std::vector<ConfigurationItem> items;
  std::vector<ConfigurationValue> group_values;
  std::vector<ConfigurationValue> vehicle_values;
  std::optional<PlateAndFactor> plate_and_factor;
  std::vector<GroupBand> engine_bands, speed_bands;
  std::vector<VehicleBand> vehicle_engine_bands, vehicle_speed_bands;
  std::optional<int32_t> speed_factor;
};

// Compares whole days: a command handed over on day 45000 blocks another on days 45000 and 45001,
// and on 45002 the device is free again. The record lives in memory, so a new builder relies on
// the database check alone.
bool CommandBuilder::BuiltRecently(int32_t device, const std::string& device_type) const {
  const auto found = built_configuration_.find({device, device_type});
  if (found == built_configuration_.end()) return false;
  const int today = static_cast<int>(std::floor(TDateTime::FromLocal(clock_.Now()).Value()));
  return found->second >= today - 1;
}

// Refuses in order: no special command, a recent command, no items. On false `out` may be partly
// filled and must not be used. The caller opens the transaction first.
bool CommandBuilder::CriarQuerys(const TEnvioComandos& r, Steps& step, ConfigurationData& out) {
  step(fmt::format("CriarQuerys - CodigoVeiculo[{}] CodigoGrupoCRC[{}] IdentificadorDispositivo[{}]",
                   r.CodigoVeiculo, r.CodigoGrupoCRC, r.IdentificadorDispositivo));
  const std::string& type = r.IdentificadorDispositivo;
  auto special = data_.SpecialCommands(type);
  if (!special) {
    step("Comando de CG não cadastrado para o periférico!");
    return false;
  }
  out.special = std::move(*special);
  // Both sources are asked: the database for recorded commands, and the builder's own map for
  // those it has handed over itself.
  if (data_.RecentConfigurationCommand(r.CodigoDispositivo, type) ||
      BuiltRecently(r.CodigoDispositivo, type)) {
    step("Comando de CG já existente para o periférico!");
    return false;
  }
  out.items = data_.ConfigurationItems(type);
  if (out.items.empty()) {
    step("Parâmetros de CG não cadastrado para o periférico!");
    return false;
  }
  out.group_values = data_.GroupValues(r.CodigoGrupoCRC);
  out.vehicle_values = data_.VehicleValues(r.CodigoVeiculo);
  if (type != "00" && type != "13") return true;
  out.plate_and_factor = data_.VehiclePlateAndFactor(r.CodigoVeiculo);
  if (type != "00") return true;
  out.engine_bands = data_.GroupBands(r.CodigoGrupoCRC, BandKind::kEngineSpeed);
  out.speed_bands = data_.GroupBands(r.CodigoGrupoCRC, BandKind::kSpeed);
  out.vehicle_engine_bands = data_.VehicleBands(r.CodigoVeiculo, BandKind::kEngineSpeed);
  out.vehicle_speed_bands = data_.VehicleBands(r.CodigoVeiculo, BandKind::kSpeed);
  out.speed_factor = data_.SpeedFactor(r.CodigoVeiculo);
  return true;
}

// Configuration command: gathers every field item in `items`, adds the alarm pattern text and
// hands over one record. The CRC item goes in after the other items.
void CommandBuilder::InserirComandoEnvioCG(const TEnvioComandos& r) {
  Steps step(log_, [&](const std::string& s) {
    return fmt::format("InserirComandoEnvioCG[{}] - {}", r.NumeroSerie, s);
  });
  try {
    step("Montando informações de CG");
    if (!data_.InTransaction()) {
      step("Iniciar Transação");
      data_.StartTransaction();
    }
    ConfigurationData cg;
    if (!CriarQuerys(r, step, cg)) {
      CommitIfActive();
      return;
    }
    const std::string& type = r.IdentificadorDispositivo;
    const bool unit = type == "00";
    if (unit) {
      // The speed factor item is two bytes; without a calibration factor it would carry -1.
      const double factor = cg.plate_and_factor ? cg.plate_and_factor->FATORCALIBRAGEM : 0.0;
      // Rounding to nine decimals before the cut absorbs floating-point noise: 0.9999999999
      // becomes 1 and passes, while 0.5 still becomes 0 and is refused.
      const auto whole = static_cast<int64_t>(std::round(factor * 1e9) / 1e9);
      // Also guarantees that speed_factor holds a value where it is dereferenced further down.
      if (whole == 0 || !cg.speed_factor) {
        log_.AdicionarErroCritico(
            nullptr, fmt::format("[{}] Veículo sem fator de calibragem (FatorK)!", r.NumeroSerie),
            false);
        CommitIfActive();
        return;
      }
    }
    const std::string crc_id = unit ? "$FE" : (type == "10" ? "$5E" : "$C6");
    step("Gerar CodigoComandoDispositivo");
    const int32_t code = getCodigoComandoDispositivo();
    if (code < 0) {
      step("Codigo de Pendencia não foi gerada com sucesso");
      CommitIfActive();
      return;
    }
    step("Montar os Parametros");
    std::vector<FieldItem> items;
    for (const auto& item : cg.items) {
      // The fixed value gives way to the group's, and that to the vehicle's. A vehicle row hides
      // the group row even when its text is empty: fixed "10", group "20" and an empty vehicle
      // value give "10".
      std::string value = item.VALORFIXO;
      const ConfigurationValue* own = nullptr;
      for (const auto& v : cg.vehicle_values)
        if (v.CODIGO_CG_DISPOSITIVO == item.CODIGO) { own = &v; break; }
      if (own == nullptr)
        for (const auto& v : cg.group_values)
          if (v.CODIGO_CG_DISPOSITIVO == item.CODIGO) { own = &v; break; }
      if (own != nullptr && !own->VALOR.empty()) value = own->VALOR;
      items.push_back({item.IDENTIFICACAO, item.TIPO_CAMPO, item.ESCALA, item.ARREDONDAMENTO,
                       item.TAMANHOBYTES.value_or(0), value});
    }
    if (unit) {
      // Numbers the bands in the order they were read, in hexadecimal: engine bands start at $F8,
      // and the third is $FA. Identifiers stay distinct with up to six speed bands ($F2 to $F7)
      // and six engine bands ($F8 to $FD), because $FE carries the CRC.
      auto bands = [&](const std::vector<GroupBand>& group, const std::vector<VehicleBand>& own,
                       int first, const char* scale) {
        int n = first;
        for (const auto& band : group) {
          int32_t value = band.VALOR.value_or(0);
          // A vehicle band replaces the group band it points to, even when its own value is null,
          // which then counts as 0.
          for (const auto& v : own)
            if (v.CODIGO_FAIXA_GRUPO_CG == band.CODIGO) { value = v.VALOR.value_or(0); break; }
          items.push_back({fmt::format("$F{:X}", n++), "B", scale, "T", 1, std::to_string(value)});
        }
      };
      step("Inserir as faixas de velocidade");
      bands(cg.speed_bands, cg.vehicle_speed_bands, 2, "01:01");
      step("Inserir as faixas de giro");
      bands(cg.engine_bands, cg.vehicle_engine_bands, 8, "01:50");
      step(fmt::format("Novo Fator de Velocidade: {}", *cg.speed_factor));
      items.push_back({"$53", "W", "01:01", "T", 2, std::to_string(*cg.speed_factor)});
    }
    if (type == "13") {
      const std::string plate = cg.plate_and_factor ? cg.plate_and_factor->PLACA : std::string();
      step(fmt::format("Placa do Veículo: {}", plate));
      items.push_back({"$7A", "S", "01:01", "T", 8, plate});
    }
    step(fmt::format("Novo CRC do Veículo: {}", r.CRC));
    items.push_back({crc_id, "W", "01:01", "T", 2, std::to_string(r.CRC)});

    step("Montar Comandos Especiais");
    const std::string special = DefinitionTextC(cg.special.parameters);
    step("Padrão de Alarmes");
    // Formed before the record is filled, so an error while reading the pattern stops the command
    // before anything is handed over.
    const std::string alarms =
        MontaComandoPadraoAlarmes(r.CodigoVeiculo, r.CodigoDispositivo, type);

    step("Setando comando");
    TComandoDispositivo command;
    command.Codigo = code;
    command.CodigoAVL = r.CodigoTipoDispositivo;
    command.CodigoDispositivo = r.CodigoDispositivo;
    command.CodigoUsuario = 100;
    command.Descricao = cg.special.DESCRICAO;
    command.IdentificadorComando = cg.special.IDENTIFICADOR;
    command.DataHoraTimeOut = cg.special.TIMEOUT_RECONEXAO
                                  ? ParseTimeOfDay(*cg.special.TIMEOUT_RECONEXAO)
                                  : TDateTime(0);
    command.IdentificadorDispositivo = type;
    command.IdentificadorTecnologia = "10";
    command.InformacaoAdicional = FieldListText(items) + alarms;
    command.NumeroSerie = r.NumeroSerie;
    command.Parametros = special;
    command.RespostaComando = "AEV";
    command.Status = "P";
    // The day is recorded only after a successful hand-over; a refused command can be built again
    // by the next request.
    if (Hand(command))
      built_configuration_[{r.CodigoDispositivo, type}] =
          static_cast<int>(std::floor(TDateTime::FromLocal(clock_.Now()).Value()));
    if (data_.InTransaction()) {
      step("Commitar");
      data_.Commit();
    }
  } catch (const std::exception& e) {
    Failed(e, step.Current());
  }
}

// Splits the pattern rows into events (letter "E") and the rest, leaving out of the rest any
// identifier that is also an event. Rows E/A, X/A and X/B give events A and further B. No rows
// give an empty text, which adds nothing to the command.
std::string CommandBuilder::MontaComandoPadraoAlarmes(int32_t vehicle, int32_t device,
                                                      const std::string& device_type) {
  log_.Adicionar("Inserir comando de alterar padrão de alarme do dispositivo", false,
                 TLogLevel::stDebug);
  try {
    const auto rows = data_.AlarmPattern(vehicle, device, device_type);
    if (rows.empty()) {
      log_.AdicionarFmt(false, TLogLevel::stDebug,
                        "Nenhum padrão de alarme definido: CodigoVeiculo [{}], CodigoDispositivo "
                        "[{}], IdentificadorTipoDispositivo [{}]",
                        vehicle, device, device_type);
      return {};
    }
    std::vector<std::string> events, further;
    for (const auto& row : rows) {
      if (row.letter == "E") {
        events.push_back(row.IDENTIFICADOR);
        continue;
      }
      bool is_event = false;
      for (const auto& other : rows)
        if (other.letter == "E" && other.IDENTIFICADOR == row.IDENTIFICADOR) is_event = true;
      if (!is_event) further.push_back(row.IDENTIFICADOR);
    }
    return AlarmPatternText(events, further);
  } catch (const std::exception& e) {
    if (main_log_ != nullptr) main_log_->AdicionarErroCritico(e, "MontaComandoPadraoAlarmes", false);
    // Raised again so that the caller's Failed rolls back and no command goes out without its
    // alarm pattern.
    throw;
  }
}

// The items share one transaction, committed after the loop. When an item fails, Failed rolls it
// back and the next item starts a new one; commands already handed to the sender are not recalled.
void CommandBuilder::EnviarComandoDinamico(const std::vector<PendingCommand>& items) {
  for (const auto& item : items) {
    Steps step(log_, [&](const std::string& s) {
      return fmt::format("EnviarComandoDinamico[{}].{}", item.NumeroSerie, s);
    });
    try {
      if (!data_.InTransaction()) data_.StartTransaction();
      step("CreateAndOpenDataSet");
      const auto target = data_.FindPendingTarget(item.NumeroSerie, item.Tecnologia, item.Comando);
      if (!target) {
        log_.AdicionarFmt(false, TLogLevel::stError,
                          "Comando [{}] não foi identificado para o dispositivos [{}] "
                          "Parametros({}, {}, {}) -> DESCARTADO",
                          item.Comando, item.NumeroSerie, item.Tecnologia, item.NumeroSerie,
                          item.Comando);
        // Drops this item alone and leaves the transaction open for the next.
        continue;
      }
      step("Montar Comando");
      TComandoDispositivo command;
      command.CodigoAVL = target->CODIGODISPOSITIVO;
      // A target without a command code is still sent, with code 0.
      command.CodigoComando = target->CODIGOCOMANDO.value_or(0);
      command.CodigoDispositivo = target->CODIGODISPOSITIVO;
      command.CodigoUsuario = 100;
      command.DataHoraTimeOut = TDateTime(0);
      command.Descricao = std::string(item.IdentificadorDispositivo == "00" ? "Cmd Sem K ("
                                                                            : "Cmd Sem P (") +
                          StringParaHexa(item.Parametros, 4) + ")";
      command.IdentificadorComando = "";
      command.IdentificadorDispositivo = item.IdentificadorDispositivo;
      command.IdentificadorTecnologia = item.Tecnologia;
      command.NumeroSerie = item.NumeroSerie;
      command.Parametros = item.Parametros;
      command.RespostaComando = "DIN";
      command.Status = "P";
      step("EnviarComandoDBC");
      Hand(command);
    } catch (const std::exception& e) {
      Failed(e, step.Current());
    }
  }
  // The commit can throw outside the per-item handlers, so it has its own, which keeps the error
  // from reaching the caller.
  try {
    CommitIfActive();
  } catch (const std::exception& e) {
    Failed(e, "EnviarComandoDinamico.Commit");
  }
}

}  // namespace quorvel::devicedb
