/*
 * Takes one request received from another process, looks its function name up in a fixed table and
 * runs the matching handler, which decodes the JSON body and hands the result to the alarm,
 * sector, address or e-mail side through the shared services object. Handlers keep no state of
 * their own between steps; they read the body afresh and end early when it holds nothing usable. A
 * missing target thread is an expected condition that is logged, not raised. Handlers that decode
 * a whole "Mensagem" object catch exceptions and log the step reached, while the reload requests
 * carry at most one numeric code and go through a common helper.
 */
#include "processes/requests/dispatcher.h"

#include <fmt/format.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <string_view>

#include "common/log/quorvel_logger.h"
#include "contracts/json/translator.h"

namespace quorvel::processes {

using common::TLogLevel;
using Json = nlohmann::ordered_json;

namespace {

constexpr const char* kClass = "TProcessarSolicitacoesServProcessos";

// The body's member `key` as a whole number, or none.
std::optional<int64_t> WholeNumber(const Json* body, const char* key) {
  // A null body and an absent key give the same answer, so callers need not tell an unreadable
  // request from an incomplete one. A body that is not a JSON object also ends here, since
  // contains is false for it.
  if (!body || !body->contains(key)) return std::nullopt;
  const Json& value = body->at(key);
  if (value.is_number_integer()) return value.get<int64_t>();
  if (value.is_number_unsigned()) {
    const uint64_t n = value.get<uint64_t>();
    if (n > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(n);
  }
  // Senders may write a whole number in floating form: 12.0 gives 12, while 12.5 gives none.
  if (value.is_number_float()) {
    const double d = value.get<double>();
    // The bound sits below the largest int64_t, about 9.22e18, because casting a double outside
    // the integer's range is undefined behaviour. The cast may only run after this test.
    if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9.0e18)
      return static_cast<int64_t>(d);
  }
  return std::nullopt;
}

// Used only for warnings. It returns the raw JSON, so a string keeps its quotes: a code sent as
// "12" is shown quoted, which reveals why it was refused as a number.
std::string ValueText(const Json* body, const char* key) {
  if (!body || !body->contains(key)) return "ausente";
  return body->at(key).dump();
}

}  // namespace

// The table is a function-local static, built once on first use and shared by every request
// afterwards. Entries must therefore capture nothing from a particular request; the lambdas get
// their object as the parameter t.
const common::RequestTable<TProcessarSolicitacoesServProcessos>&
TProcessarSolicitacoesServProcessos::Requests() {
  using Task = TProcessarSolicitacoesServProcessos;
  // Two names may share a handler, as both address requests do. Where a handler needs an argument,
  // a lambda supplies it, and the text given to NotificarMacros also decides which origin its
  // error log names.
  static const common::RequestTable<Task> table{
      {"NovosAlarmes", &Task::NovosAlarmes},
      {"NotificarMacros", [](Task& t) { t.NotificarMacros("ThrSetores.AdicionarMacro"); }},
      {"NotificarEventosColetor", &Task::NotificarEventosColetor},
      {"NotificarTerminoComandoBaixaHistorico", &Task::NotificarTerminoComandoBaixaHistorico},
      {"BuscarEnderecoGoogle", &Task::BuscarEnderecoGoogle},
      {"BuscarEnderecoObjeto", &Task::BuscarEnderecoGoogle},
      {"RecarregarOperacoes", &Task::RecarregarOperacoes},
      {"RecarregarConfigAlarmesOperacao",
       [](Task& t) {
         // The null third argument means that no line is logged on arrival; the sector and
         // macro-sector reloads pass a text instead.
         t.Recarregar("CodigoOperacao", &TProcessarAlarme::RecarregarConfigAlarmesOperacao,
                      nullptr);
       }},
      {"RecarregarCercasOperacao",
       [](Task& t) {
         t.Recarregar("CodigoOperacao", &TProcessarAlarme::RecarregarCercasOperacao, nullptr);
       }},
      {"RecarregarCerca",
       [](Task& t) { t.Recarregar("CodigoCerca", &TProcessarAlarme::RecarregarCerca, nullptr); }},
      {"AtualizarEmails", &Task::AtualizarEmails},
      {"RecarregarSetor",
       [](Task& t) {
         t.Recarregar("CodigoSetor", &TProcessarAlarme::RecarregarSetor, "RecarregarSetor");
       }},
      {"RecarregarMacroSetor",
       [](Task& t) {
         t.Recarregar("CodigoMacroSetor", &TProcessarAlarme::RecarregarMacroSetor,
                      "RecarregarMacroSetor");
       }},
      {"NotificarMacrosDBC", [](Task& t) { t.NotificarMacros("dmPrincipal.ProcessarMacros"); }},
  };
  return table;
}

TProcessarSolicitacoesServProcessos::TProcessarSolicitacoesServProcessos(
    common::TDadosSolicitacao dados, std::shared_ptr<DispatcherServices> services)
    : TProcessarSolicitacoes(std::move(dados)), services_(std::move(services)) {}

// An unknown function name is not fatal: it is logged as an error, then the base class version
// runs as the fallback. A handled request returns before either happens.
void TProcessarSolicitacoesServProcessos::ProcessarRespostaComando() {
  if (Requests().Dispatch(*this)) return;
  Log().Adicionar(fmt::format("WARNING Função não identificada: [{}]", Funcao()), false,
                  TLogLevel::stError);
  // With where it came from and what it carried.
  TProcessarSolicitacoes::ProcessarRespostaComando();
}

// Reads a required numeric key. On failure it has already logged the function, key, offending
// value and sender, so callers just return without logging again.
std::optional<int64_t> TProcessarSolicitacoesServProcessos::IntegerKey(const char* key) {
  std::unique_ptr<Json> body;
  try {
    body = JSonToObject();
  } catch (const std::exception&) {
    // A body that cannot be parsed is treated as having no keys, so the warning below reports the
    // key as "ausente" instead of letting the exception out.
    body.reset();
  }
  if (auto value = WholeNumber(body.get(), key)) return value;
  Log().Adicionar(fmt::format("WARNING {}: chave \"{}\" ausente ou não numérica ({}) de [{}]; "
                              "solicitação descartada",
                              Funcao(), key, ValueText(body.get(), key), Sender()),
                  false, TLogLevel::stError);
  return std::nullopt;
}

// Fetches the alarm thread for one use and logs the loss when there is none, with `what` naming
// the work dropped. The returned shared_ptr keeps the object alive while the caller uses it, even
// if the services let go of it meanwhile. Callers must still test for null.
std::shared_ptr<TProcessarAlarme> TProcessarSolicitacoesServProcessos::AlarmThreadFor(
    const std::string& what) {
  auto alarms = services_->ThrAlarmes();
  if (!alarms)
    services_->LogAlarmes().Adicionar(
        fmt::format("{}: ThrAlarmes não existe; {} não processado", Funcao(), what), true,
        TLogLevel::stError);
  return alarms;
}

void TProcessarSolicitacoesServProcessos::NovosAlarmes() {
  // Logged before the thread is looked up, so receipt is recorded even when nobody can take the
  // notice.
  services_->LogAlarmes().Adicionar(fmt::format("NovosAlarmes recebido de [{}]", Sender()), false,
                                    TLogLevel::stWarning);
  if (auto alarms = AlarmThreadFor("aviso de novos alarmes")) alarms->AdicionarAlarmeLista();
}

void TProcessarSolicitacoesServProcessos::NotificarMacros(const char* step) {
  // The comparison is by content with this exact text. Changing the literal in the request table
  // without changing it here would make the error log name the wrong origin.
  const bool from_dbc = std::string_view(step) == "dmPrincipal.ProcessarMacros";
  const std::string place =
      std::string(kClass) + (from_dbc ? ".NotificarMacrosDBC" : ".NotificarMacros") + " » ";
  // Holds the step under way; the catch block appends it to the place, so it must be advanced
  // before each step that can throw.
  std::string current = "Criando JSonObject";
  try {
    auto body = JSonToObject();
    current = "Lendo Mensagem";
    const Json* message = body && body->contains("Mensagem") ? &body->at("Mensagem") : nullptr;
    if (!message || message->is_null()) return;
    auto sectors = contracts::JsonToObjeto<TListaSetores>(*message);
    if (!sectors || sectors->GetCount() == 0) return;
    current = step;
    // A false answer means the sectors were not taken. Their codes are then listed in the warning,
    // for example "3,7" for two sectors, so the loss can be traced.
    if (!services_->AdicionarMacro(*sectors)) {
      std::string codes;
      for (int i = 0; i < sectors->GetCount(); ++i)
        codes += fmt::format("{}{}", i ? "," : "", (*sectors)[i].Codigo);
      services_->LogSetores().Adicionar(
          fmt::format("{}: {} setor(es) [{}] não entregues: ThrSetores não existe ou Setores "
                      "desligado",
                      Funcao(), sectors->GetCount(), codes),
          false, TLogLevel::stWarning);
    }
  } catch (const std::exception& e) {
    services_->LogSetores().AdicionarErroCritico(e, place + current, false);
  }
}

void TProcessarSolicitacoesServProcessos::NotificarEventosColetor() {
  std::string current = "Criando JSonObject";
  try {
    auto body = JSonToObject();
    current = "Lendo Mensagem";
    const Json* message = body && body->contains("Mensagem") ? &body->at("Mensagem") : nullptr;
    if (!message || message->is_null()) return;
    auto events = contracts::JsonToObjeto<ListaNotificacaoColetor>(*message);
    if (!events || events->GetCount() == 0) return;
    current = "AdicionarEventosColetor";
    services_->LogAlarmes().Adicionar(
        fmt::format("Adicionando {} eventos coletor", events->GetCount()), false,
        TLogLevel::stWarning);
    // The thread's absence does not end the method: the log text says the events stay in the
    // database, and the next check is still set below.
    if (auto alarms = AlarmThreadFor(
            fmt::format("{} evento(s) coletor (ficam no banco)", events->GetCount())))
      alarms->AdicionarEventosColetor(*events);
    current = "SetarProximaVerificacaoEventos";
    // Runs with or without an alarm thread, but not if handing over the events threw, since
    // control then goes straight to the catch block.
    services_->SetarProximaVerificacaoEventos();
  } catch (const std::exception& e) {
    services_->LogAlarmes().AdicionarErroCritico(
        e, std::string(kClass) + ".NotificarEventosColetor » " + current, false);
  }
}

// Needs vehicle, device and date, checked in that order. The first one missing is logged and ends
// the request, so a single warning does not mean the remaining keys were good.
void TProcessarSolicitacoesServProcessos::NotificarTerminoComandoBaixaHistorico() {
  const auto vehicle = IntegerKey("CodigoVeiculo");
  if (!vehicle) return;
  const auto device = IntegerKey("CodigoDispositivo");
  if (!device) return;
  // Parsed again without a try block; both IntegerKey calls have by then parsed the same body
  // successfully.
  std::unique_ptr<Json> body = JSonToObject();
  const Json* when = body && body->contains("DataHora") ? &body->at("DataHora") : nullptr;
  // IntegerKey is not used here because a date may carry a fraction: 45000.5 is accepted, whereas
  // IntegerKey would refuse it.
  if (!when || !when->is_number()) {
    Log().Adicionar(fmt::format("WARNING {}: chave \"DataHora\" ausente ou não numérica ({}) de "
                                "[{}]; solicitação descartada",
                                Funcao(), ValueText(body.get(), "DataHora"), Sender()),
                    false, TLogLevel::stError);
    return;
  }
  const platform::TDateTime date(when->get<double>());
  // Looked up directly instead of through AlarmThreadFor, so the failure goes to the general log
  // with the vehicle and device codes.
  auto alarms = services_->ThrAlarmes();
  if (!alarms) {
    Log().Adicionar(fmt::format("* * * * * {}.NotificarTerminoComandoBaixaHistorico.ThrAlarmes NÃO "
                                "FOI ENCONTRADA (veículo {}, dispositivo {})",
                                kClass, *vehicle, *device),
                    true, TLogLevel::stError);
    return;
  }
  alarms->NotificarHistorico(*vehicle, *device, date);
}

void TProcessarSolicitacoesServProcessos::BuscarEnderecoGoogle() {
  std::string current = "Criando JSonObject";
  try {
    auto body = JSonToObject();
    const Json* message = body && body->contains("Mensagem") ? &body->at("Mensagem") : nullptr;
    if (!message || message->is_null()) return;
    current = "Lendo Mensagem";
    auto address = contracts::JsonToObjeto<TEndereco>(*message);
    if (!address) return;
    // The same text serves as the log line and as the step named if the delivery throws.
    current = "dmPrincipal.ProcessarRespostaMapLink";
    services_->LogSetores().Adicionar(current, false, TLogLevel::stWarning);
    if (!services_->ProcessarRespostaMapLink(*address))
      services_->LogSetores().Adicionar(
          fmt::format("{}: resposta de endereço [{}] sem ThrRotas para recebê-la", Funcao(),
                      address->Endereco),
          false, TLogLevel::stWarning);
  } catch (const std::exception& e) {
    services_->LogSetores().AdicionarErroCritico(
        e, std::string(kClass) + ".BuscarEnderecoGoogle » " + current, false);
  }
}

void TProcessarSolicitacoesServProcessos::RecarregarOperacoes() {
  if (auto alarms = AlarmThreadFor("RecarregarOperacoes")) alarms->RecarregarOperacoes();
}

// Common path of the reloads that take one code; `reload` is the alarm thread method to call with
// it. For RecarregarSetor with CodigoSetor 12, it logs "RecarregarSetor" and calls that method
// with 12. The key is checked first, so a request without a valid code leaves only IntegerKey's
// warning.
void TProcessarSolicitacoesServProcessos::Recarregar(const char* key,
                                                     void (TProcessarAlarme::*reload)(int64_t),
                                                     const char* log_text) {
  const auto code = IntegerKey(key);
  if (!code) return;
  if (log_text) services_->LogAlarmes().Adicionar(log_text, false, TLogLevel::stWarning);
  // The description passed here, such as "RecarregarSetor(12)", appears in the log only when there
  // is no alarm thread.
  if (auto alarms = AlarmThreadFor(fmt::format("{}({})", Funcao(), *code)))
    ((*alarms).*reload)(*code);
}

void TProcessarSolicitacoesServProcessos::AtualizarEmails() {
  services_->LogEmails().Adicionar("AtualizarEmail", false, TLogLevel::stWarning);
  // False means the e-mail thread did not take the request. Nothing is queued or retried here; the
  // log text states that the list is read when sending resumes.
  if (!services_->AtualizarListaEmail())
    services_->LogEmails().Adicionar("AtualizarEmails: ThrEmail não está em execução; a lista é lida "
                                     "quando o envio de e-mails recomeçar", false,
                                     TLogLevel::stWarning);
}

}  // namespace quorvel::processes
