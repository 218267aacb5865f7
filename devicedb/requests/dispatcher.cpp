/*
 * Turns a named request from the broker into work for this process. A static table maps the
 * function name to a handler, which typically reads the JSON body into typed values and queues
 * them on a supervised worker; other handlers reply to the sender directly or run a control
 * action. Handlers that need values read them before they look for a worker, so a malformed body
 * fails whether or not the worker is running. They reach the main module through
 * DispatcherServices, which the tasks share, while the item or answer being built belongs to a
 * single task.
 */
#include "devicedb/requests/dispatcher.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "common/broker/request_table.h"
#include "common/manager/request_forms.h"
#include "contracts/json/read_rules.h"
#include "contracts/json/translator.h"
#include "contracts/runtime/registration.h"
#include "devicedb/commands/processar_envio_comandos.h"
#include "devicedb/frame/dm_principal.h"
#include "devicedb/requests/cmd_dbc_sender.h"

namespace quorvel::devicedb {

using common::TLogLevel;
using Json = nlohmann::ordered_json;

// ---------------------------------------------------------------------------------------------
// RequestItem

const RequestValue* RequestItem::Find(std::string_view name) const {
  // A linear search in insertion order, so the first of two equal names wins. The pointer refers
  // into `values` and is no longer valid once that container changes.
  for (const auto& [key, value] : values)
    if (key == name) return &value;
  return nullptr;
}

namespace {
// The fallback covers a missing name only. A value present under another type throws instead of
// being converted, so asking for Integer() on a key that was read as text is an error, not 0.
template <class T>
T ValueOr(const RequestItem& item, std::string_view name, T fallback) {
  const RequestValue* value = item.Find(name);
  if (!value) return fallback;
  if (const T* found = std::get_if<T>(value)) return *found;
  throw std::invalid_argument(fmt::format("{}: valor {} de outro tipo", item.operation, name));
}
}  // namespace

std::string RequestItem::Text(std::string_view name) const {
  return ValueOr<std::string>(*this, name, {});
}
int64_t RequestItem::Integer(std::string_view name) const { return ValueOr<int64_t>(*this, name, 0); }
bool RequestItem::Boolean(std::string_view name) const { return ValueOr<bool>(*this, name, false); }
platform::TDateTime RequestItem::DateTime(std::string_view name) const {
  return ValueOr<platform::TDateTime>(*this, name, platform::TDateTime());
}
// The pointer is borrowed: the shared_ptr inside the item keeps the record alive, so it must not
// be used after the item is gone. Null comes back both for a missing name and for a record key
// that was absent from the body, since the latter is stored as a null pointer.
const contracts::ComplexBase* RequestItem::Record(std::string_view name) const {
  return ValueOr<std::shared_ptr<const contracts::ComplexBase>>(*this, name, nullptr).get();
}

namespace {

// ---------------------------------------------------------------------------------------------
// The body, read key by key: an absent (or null) key reads as empty, 0, false or no record; a
// key of another JSON type, or a body that is not JSON, is an error that the task's frame logs.

class Body {
 public:
  // Parsing happens once, here. A handler that builds its Body first therefore stops on text that
  // is not JSON before it has queued or answered anything.
  explicit Body(const common::TProcessarSolicitacoes& task) : root_(task.JSonToObject()) {
    if (!root_) throw std::invalid_argument("O corpo da mensagem não é JSON");
  }

  // The base of the readers below, and the one place where JSON null is made equal to an absent
  // key. A root that is not an object has no members, so its keys read as absent too.
  const Json* Member(std::string_view key) const {
    if (!root_) return nullptr;
    const auto it = root_->find(key);
    if (it == root_->end() || it->is_null()) return nullptr;
    return &*it;
  }
  // False for a key that is present but null, in line with what the readers return for it.
  bool Has(std::string_view key) const { return Member(key) != nullptr; }

  std::string Text(std::string_view key) const {
    const Json* member = Member(key);
    if (!member) return {};
    if (!member->is_string()) Wrong(key, "texto", *member);
    return member->get<std::string>();
  }
  // The type check lets through integers and floating-point numbers alike; WholeNumber then
  // decides whether the value can be taken as an integer, with the full 64-bit range as its
  // bounds.
  int64_t Integer(std::string_view key) const {
    const Json* member = Member(key);
    if (!member) return 0;
    if (!member->is_number()) Wrong(key, "número", *member);
    return contracts::json_rules::WholeNumber(*member, INT64_MIN, INT64_MAX, true, key);
  }
  // An integer that a 32-bit field keeps; another number is an error.
  int32_t Integer32(std::string_view key) const {
    const int64_t value = Integer(key);
    // Checked before the cast, which would otherwise change the value silently: 2147483647 passes,
    // while 2147483648 throws with the key and the number in the message.
    if (value < INT32_MIN || value > INT32_MAX)
      throw std::invalid_argument(fmt::format("Chave {}: {} fora da faixa", key, value));
    return static_cast<int32_t>(value);
  }
  bool Boolean(std::string_view key) const {
    const Json* member = Member(key);
    if (!member) return false;
    if (!member->is_boolean()) Wrong(key, "booleano", *member);
    return member->get<bool>();
  }
  // Dates travel as a JSON number, so a date written as text is refused here. An absent key gives
  // a default TDateTime, which a worker cannot tell from a body that sent that same value.
  platform::TDateTime DateTime(std::string_view key) const {
    const Json* member = Member(key);
    if (!member) return platform::TDateTime();
    if (!member->is_number()) Wrong(key, "data e hora", *member);
    return contracts::json_rules::DateTimeValue(member->get<double>(), key);
  }
  // A new object of the class registered under `class_name`; null when the key is absent.
  std::shared_ptr<const contracts::ComplexBase> Record(std::string_view key,
                                                       std::string_view class_name) const {
    const Json* member = Member(key);
    if (!member) return nullptr;
    // The class is looked up by name at run time, and only once the key is known to be present. An
    // unregistered name is therefore noticed at the first body that carries the record; it raises
    // logic_error because the fault lies in the program's table, not in the message.
    const contracts::ClassInfo* info = contracts::ProgramRegistry().FindROClass(class_name);
    if (!info) throw std::logic_error(fmt::format("Classe {} não registrada", class_name));
    return contracts::JsonToObjetoRO(member, *info);
  }

 private:
  // It does not return, which is why the readers can go straight on to get<>() after calling it.
  // The message names the key, the expected type and the JSON type found.
  [[noreturn]] static void Wrong(std::string_view key, std::string_view expected, const Json& v) {
    throw std::invalid_argument(
        fmt::format("Chave {}: esperado {}, encontrado {}", key, expected, v.type_name()));
  }
  // Owns the parsed tree; the pointers given out by Member() are valid only while this Body lives.
  std::unique_ptr<Json> root_;
};

// ---------------------------------------------------------------------------------------------
// Queued requests, as data: the worker, its operation and the keys read, in the operation's
// order.

enum class Kind { kText, kInteger, kBoolean, kDateTime, kRecord };

// The names are kept as plain pointers and the handlers stay in a static table, so they must point
// to string literals or other text that lives as long as the program.
struct Key {
  const char* name;
  Kind kind = Kind::kText;
  const char* class_name = nullptr;  // kRecord
};

// The five builders below keep the table rows short. The builder chosen fixes which type the
// worker must ask for later: a key declared with I() has to be read with Integer(), one declared
// with T() with Text().
Key T(const char* name) { return {name, Kind::kText}; }
Key I(const char* name) { return {name, Kind::kInteger}; }
Key B(const char* name) { return {name, Kind::kBoolean}; }
Key D(const char* name) { return {name, Kind::kDateTime}; }
Key R(const char* name, const char* class_name) { return {name, Kind::kRecord, class_name}; }

// The result type follows the declared kind, not what the JSON happens to hold. The switch covers
// the five kinds; the final return serves only a value outside the enum.
RequestValue Read(const Body& body, const Key& key) {
  switch (key.kind) {
    case Kind::kText: return body.Text(key.name);
    case Kind::kInteger: return body.Integer(key.name);
    case Kind::kBoolean: return body.Boolean(key.name);
    case Kind::kDateTime: return body.DateTime(key.name);
    case Kind::kRecord: return body.Record(key.name, key.class_name);
  }
  return std::string();
}

using Task = TProcessarSolicitacoesTWL;

// Operation and function are kept apart because they can differ: "InserirBaixaAlarmes" is queued
// as "InserirComandoAlarmeV2". The worker acts on the operation, while `function` keeps the name
// under which the request came in.
RequestItem NewItem(Task& task, std::string operation) {
  RequestItem item;
  item.operation = std::move(operation);
  item.function = task.Funcao();
  item.sender = task.Sender();
  return item;
}

// Looks at the value directly instead of calling Text(), so a serial key that holds another type
// gives an empty serial rather than an exception. A request queued without keys, such as
// "AtualizarTecnologia", ends up with an empty serial too.
std::string SerialOf(const RequestItem& item, const char* serial_key) {
  const RequestValue* value = item.Find(serial_key);
  const std::string* text = value ? std::get_if<std::string>(value) : nullptr;
  return text ? *text : std::string();
}

// The running worker of a row as T, or null. A request for a worker that is not running
// (switched off, or being made anew) is dropped without a line: that traffic goes on for as long
// as the worker is away. A running worker that does not take the request costs a line naming the
// request, its sender and the serial.
template <class T>
std::shared_ptr<T> Target(Task& task, WorkerId id, const std::string& serial) {
  // The worker is fetched once and held, so the cast and the null test judge the same object even
  // if the supervisor replaces it meanwhile. The returned shared_ptr also keeps that worker alive
  // while the caller uses it.
  std::shared_ptr<common::SupervisedWorker> worker = task.Services().Worker(id);
  if (auto target = std::dynamic_pointer_cast<T>(worker)) return target;
  if (!worker) return nullptr;
  task.Log().AdicionarFmt(
      false, TLogLevel::stError,
      "[{}] WARNING Função [{}] vinda de [{}] descartada, NumeroSerie [{}]: {} não recebe esta solicitação",
      task.Identificador(), task.Funcao(), task.Sender(), serial, EntryOf(id).reference);
  return nullptr;
}

void Queue(Task& task, WorkerId id, RequestItem item, const char* serial_key = "NumeroSerie") {
  // Must come before the move below: the serial is taken from the item's values, and Target()
  // needs it for its log line. If Target() gives null, the item ends here.
  item.serial = SerialOf(item, serial_key);
  if (auto worker = Target<RequestItemQueue>(task, id, item.serial))
    worker->AddRequestItem(std::move(item));
}

// A handler that reads `keys` and queues them on `id` under `operation`.
std::function<void(Task&)> Queued(WorkerId id, const char* operation, std::vector<Key> keys,
                                  const char* serial_key = "NumeroSerie") {
  // Captures by copy because the handler outlives this call: it stays in the table and runs for
  // later requests. Each run builds its own item, so tasks running at the same time share nothing
  // that is modified.
  return [=](Task& task) {
    RequestItem item = NewItem(task, operation);
    if (!keys.empty()) {  // a request without keys does not read its body
      const Body body(task);
      // The values keep the order of `keys`. An exception on any key leaves before Queue() is
      // reached, so a worker does not receive a half-read item.
      for (const Key& key : keys) item.values.emplace_back(key.name, Read(body, key));
    }
    Queue(task, id, std::move(item), serial_key);
  };
}

// The six values of an event packet, with the list under `list`.
std::vector<Key> EventPacket(const char* list, const char* class_name) {
  // The list goes in under the name given, so "APCInserirEventos" workers must look for
  // "ListaEventos" where the alarm rows use "ListaAlarmes".
  return {T("NumeroSerie"), T("Tecnologia"), T("IdentificadorDispositivo"), R(list, class_name),
          T("InformacaoAdicional"), B("TipoBaixa")};
}

std::vector<Key> MobilePacket(const char* class_name) {
  // There is no "NumeroSerie" in this packet, which is why the rows that use it pass "Dispositivo"
  // as the serial key; with the default key the item's serial would be empty.
  return {R("ListaDados", class_name), T("Dispositivo"), T("Tecnologia"), B("TipoBaixa"),
          T("TunelOrigem")};
}

// The checksum keeps its own key name in the item: "CRC_Can" for one worker, "CRC_Mifare" for
// another. Rows that share the operation "VerificarCRCCG" therefore still differ in the name their
// worker has to ask for.
std::vector<Key> CrcCheck(const char* crc) { return {T("NumeroSerie"), T("Tecnologia"), I(crc)}; }
std::vector<Key> FirmwareVersion() { return {T("NumeroSerie"), T("Versao"), T("Serial")}; }

// ---------------------------------------------------------------------------------------------
// Queued requests that need more than reading keys.

// An odometer calibration command; the odometer value travels in UltimoSerial.
void InserirComandoCalibracao(Task& task) {
  const Body body(task);
  TProcessarEnvioComandos::TEnvioComandos request;
  // The codes stay at 0 because this body does not carry them; the device is described by its
  // serial, technology and identifier instead.
  request.CodigoDispositivo = 0;
  request.CodigoVeiculo = 0;
  request.TunelOrigem = "00";
  request.CodigoTipoDispositivo = 0;
  request.CodigoGrupoCRC = 0;
  request.CRC = 0;
  request.TipoComando = "CAL";
  request.Descricao = body.Text("Descricao");
  request.IdentificadorTecnologia = body.Text("IdentificadorTecnologia");
  request.IdentificadorDispositivo = body.Text("IdentificadorDispositivo");
  request.NumeroSerie = body.Text("NumeroSerie");
  request.Ultima_DataHora = platform::TDateTime();
  // Read with the range check, so an odometer of 125000 is passed on as it is, while 3000000000
  // throws before the worker is even looked for.
  request.UltimoSerial = body.Integer32("Hodometro");
  if (auto worker = Target<TProcessarEnvioComandos>(task, WorkerId::ProcessarEnvioComandos,
                                                    request.NumeroSerie))
    worker->ProcessarComando(request);
}

// Calls the worker's own method instead of queuing a RequestItem, so the work up to that method's
// return happens on this task's thread. Keys missing from the body arrive as empty strings.
void InserirPendencia(Task& task) {
  const Body body(task);
  const std::string serial = body.Text("NumeroSerie");
  const std::string device = body.Text("IdentificadorDispositivo");
  const std::string technology = body.Text("Tecnologia");
  const std::string command = body.Text("Comando");
  const std::string parameters = body.Text("Parametros");
  if (auto worker = Target<TProcessarEnvioComandos>(task, WorkerId::ProcessarEnvioComandos, serial))
    worker->InserirPendencia(serial, device, technology, command, parameters);
}

void EnviarComandoAtualizarArvoreMacro(Task& task) {
  const Body body(task);
  const auto command = body.Record("Mensagem", "TComandoDispositivo");
  // Record() answers null for an absent key, which other handlers pass on; here there would be
  // nothing to send, so it becomes an error.
  if (!command) throw std::invalid_argument("Mensagem: sem comando");
  // Record() returns the base type, so the concrete class is confirmed before its fields are used.
  // `typed` points into the object owned by `command`; that is enough, because EnviarComandoDBC
  // stores a copy.
  const auto* typed = dynamic_cast<const TProcessarCMD::TComandoDispositivo*>(command.get());
  if (!typed)
    throw std::invalid_argument(fmt::format("Mensagem: {} não é TComandoDispositivo",
                                            command->ClassName()));
  if (auto worker = Target<TProcessarCMD>(task, WorkerId::ProcessarCMD_DBC, typed->NumeroSerie))
    worker->EnviarComandoDBC(*typed);
}

// Builds a vehicle status from a message that uses other names: "CodigoDispositivo" fills
// CodigoAVL and "NumeroSerieMobile" fills NumeroSerie. The two codes go through the 32-bit check,
// so a number out of range fails the request instead of being cut.
void InformarNovoStatusMobile(Task& task) {
  TProcessarCMD::TStatusVeiculo status;
  const Body body(task);
  status.CodigoVeiculo = body.Integer32("CodigoVeiculo");
  status.CodigoAVL = body.Integer32("CodigoDispositivo");
  status.Conectado = body.Text("Conectado");
  status.NumeroSerie = body.Text("NumeroSerieMobile");
  status.Tecnologia = body.Text("Tecnologia");
  // A fixed value, not one from the body: whatever the sender says about ignition is not looked
  // at.
  status.Ignicao = "F";
  if (auto worker = Target<TProcessarCMD>(task, WorkerId::ProcessarCMD_DBC, status.NumeroSerie))
    worker->AdicionarStatusVeiculo(status);
}

void DesconectarTodosVeiculos(Task& task) {
  const Body body(task);
  const std::string device_type = body.Text("Mensagem");
  auto list = std::make_shared<contracts::Tarnwell_Intf::ListaAVLBD>();
  // The serials are collected now, so the worker gets the vehicles known when the request arrived
  // and not those known when it reaches the item. If the look-up finds none, an empty list is
  // queued.
  for (const std::string& serial : task.Services().ListaNumeroSerieAVL(device_type))
    list->Add(serial);
  RequestItem item = NewItem(task, "DesconectarTodosVeiculos");
  // Stored as a pointer to the const base class, the exact type that RequestItem::Record() looks
  // for.
  item.values = {{"Lista", std::shared_ptr<const contracts::ComplexBase>(list)},
                 {"Mensagem", device_type}};
  // The body has no serial, so the device type from "Mensagem" takes its place in the item and in
  // the log line of a refused request.
  Queue(task, WorkerId::ProcessarIgnicao, std::move(item), "Mensagem");
}

void ConsultaMacrosMobile(Task& task) {
  const Body body(task);
  // The queued item outlives this task, so the sender, its topic, the function name and the GUID
  // travel with it as a record. The worker can then address and match a reply without the task.
  auto requester = std::make_shared<contracts::Tarnwell_Intf::TConsultaMacrosMobile>();
  requester->Solicitante = task.Sender();
  requester->TopicoOrigem = task.TopicoOrigem();
  requester->Funcao = task.Funcao();
  requester->GUID = body.Text("GUID");
  // The same operation name as the "ConsultaMacros" row but another set of values: the record is
  // under "Cabecalho" instead of "ListaDados", and "Solicitante" is added. A change to how the
  // worker reads this operation has to cover both shapes.
  RequestItem item = NewItem(task, "ConsultaMacros");
  item.values = {{"Cabecalho", body.Record("Cabecalho", "TMobile")},
                 {"Dispositivo", body.Text("Dispositivo")},
                 {"Tecnologia", body.Text("Tecnologia")},
                 {"Solicitante", std::shared_ptr<const contracts::ComplexBase>(requester)}};
  Queue(task, WorkerId::ProcessarMacrosConsulta, std::move(item), "Dispositivo");
}

// The body is not read: every vehicle with a keyboard is checked.
void EnviarListaCGTeclado(Task& task) {
  RequestItem item = NewItem(task, "MacrosVerificarCRCCG");
  // Mirrors the names and the order of the "MacrosVerificarCRCCG" row, so the worker can treat
  // both alike. The types are spelled out because the readers match them exactly: Integer() finds
  // an int64_t, and a plain int is not what it asks for.
  item.values = {{"NumeroSerie", std::string()},
                 {"IdentificadorDispositivo", std::string("10")},
                 {"Tecnologia", std::string("10")},
                 {"CodigoCRC", int64_t{-1}},
                 {"DataHoraGMT", platform::TDateTime()}};
  Queue(task, WorkerId::ProcessarMacros2, std::move(item));
}

void AtualizarVeiculosCG(Task& task) {
  const Body body(task);
  auto list = body.Record("Mensagem", "ListaVeiculosAtualizarCG");
  // Called after the body has been read, so a malformed one causes no reload, and before queuing,
  // so the worker cannot start on the item ahead of the call. The reload is requested even when
  // the worker is away.
  task.Services().RecarregarListas();
  RequestItem item = NewItem(task, "AtualizarVeiculosCG");
  // The list is null when "Mensagem" is absent, and the item is queued all the same; the worker
  // has to cope with a null record.
  item.values = {{"Mensagem", std::move(list)}};
  Queue(task, WorkerId::ProcessarPeriodico, std::move(item));
}

// ---------------------------------------------------------------------------------------------
// Requests answered at once.

void getListaHorarioGMT(Task& task) {
  // The reply pattern of this group: it goes to the sender, on the topic the request came from,
  // under the function name that was asked.
  const auto list = task.Services().getListaHorarioGMT();
  common::SolicitarInformacao(task.Services().Broker(), task.Sender(), task.TopicoOrigem(),
                              task.Funcao(), list);
}

void ListaNumeroSerieAVL(Task& task) {
  const Body body(task);
  contracts::Tarnwell_Intf::ListaAVLBD list;
  // A look-up without results still produces an answer, with an empty list, so the sender is not
  // left waiting.
  for (const std::string& serial : task.Services().ListaNumeroSerieAVL(body.Text("Mensagem")))
    list.Add(serial);
  common::SolicitarInformacao(task.Services().Broker(), task.Sender(), task.TopicoOrigem(),
                              task.Funcao(), list);
}

void StatusBaixaEnvioFirmware(Task& task) {
  const Body body(task);
  const int64_t code = body.Integer("CodigoBaixaRastreamento");
  const int64_t avl = body.Integer("AVL");
  const std::string type = body.Text("TipoComando");
  // The status is found on this task's thread. The reply repeats the AVL code from the request so
  // the sender can tell which device it concerns, but not the download code.
  const int status = task.Services().StatusComandoBaixa(code, avl, type);
  common::SolicitarInformacao(task.Services().Broker(), task.Sender(), task.TopicoOrigem(),
                              task.Funcao(), {"CodigoAVL", "Status"},
                              {common::MessageValue(avl), common::MessageValue(int32_t{status})});
}

void BuscaVeiculoMacro(Task& task) {
  const Body body(task);
  // The GUID goes back unchanged in the answer, which lets the sender pair it with its question. A
  // missing GUID is returned as empty text.
  const std::string guid = body.Text("GUID");
  const auto vehicle = task.Services().BuscaVeiculoMacro(body.Text("NumeroSerie"));
  common::SolicitarInformacao(task.Services().Broker(), task.Sender(), task.TopicoOrigem(),
                              task.Funcao(), {"GUID"}, {common::MessageValue(guid)}, {"Result"},
                              {&vehicle});
}

void IdentificarDispositivoMacro(Task& task) {
  const Body body(task);
  const std::string guid = body.Text("GUID");
  const std::string serial = body.Text("NumeroSerie");
  const std::string device = body.Text("IdentificadorDispositivo");
  const std::string technology = body.Text("IdentificadorTecnologia");
  std::unique_ptr<contracts::Tarnwell_Intf::TVeiculoBaixaHistorico> vehicle;
  // Cast directly instead of through Target(): that one drops the request when the worker is away,
  // whereas this sender gets an answer in either case.
  auto worker = std::dynamic_pointer_cast<MacroVehicleFinder>(
      task.Services().Worker(WorkerId::ProcessarMacros2));
  if (worker) {
    vehicle = worker->BuscarVeiculo(serial);
  } else {
    task.Log().AdicionarFmt(true, TLogLevel::stError,
                            "[WARNING] VEÍCULO NÃO IDENTIFICADO {}, Tipo {}, Tecno {}", serial,
                            device, technology);
  }
  // Two cases meet here: no worker that can search, which was logged above, and a search that
  // found nothing, which was not. Both are answered with an empty vehicle, so the receiver has to
  // look at the contents and not at whether "Veiculo" is there.
  if (!vehicle) vehicle = std::make_unique<contracts::Tarnwell_Intf::TVeiculoBaixaHistorico>();
  common::SolicitarInformacao(task.Services().Broker(), task.Sender(), task.TopicoOrigem(),
                              task.Funcao(), {"GUID"}, {common::MessageValue(guid)}, {"Veiculo"},
                              {vehicle.get()});
}

void InserirComandoEstatistico(Task& task) {
  // Names the stage being tried, so that the one catch below can log where the failure happened.
  // It has to be updated before each stage, not after.
  std::string step = "Criar JSOBjt";
  std::string serial, description;
  int64_t code = 0;
  try {
    std::string device, technology;
    {
      // The inner scope releases the parsed body before the worker is called. The strings needed
      // later are declared outside it, so they survive.
      const Body body(task);
      serial = body.Text("NumeroSerie");
      device = body.Text("IdentificadorDispositivo");
      technology = body.Text("IdentificadorTecnologia");
      // Read last, which matters after a failure: if an earlier key throws, the description is
      // still empty, the FIRMWARE test below fails and nothing is answered.
      description = body.Text("Descricao");
      step = "Liberar JSOBjt";
    }
    step = "Verificar thrProcessarEstatistico";
    if (auto worker = Target<StatisticsDownloadQueue>(task, WorkerId::ProcessarEstatistico, serial)) {
      step = "InserirBaixaEstatistico";
      code = worker->InserirBaixaEstatistico(serial, device, technology, description);
    }
  } catch (const std::exception& e) {
    task.Services().MainLog().AdicionarErroCritico(
        e, fmt::format("TProcessarSolicitacoesTWL.InserirComandoEstatistico [{}]", step), true);
    // From here on a failure looks the same as a worker that is away: the answer, if one is due,
    // carries 0.
    code = 0;
  }
  std::string upper = description;
  // The cast to unsigned char is needed because std::toupper is undefined for negative values,
  // which accented bytes can be where char is signed.
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  // Only firmware requests get an answer, whatever the case of the letters: "Firmware AVL" becomes
  // "FIRMWARE AVL" and is answered, while "Estatistico" returns here.
  if (upper.find("FIRMWARE") == std::string::npos) return;
  common::SolicitarInformacao(task.Services().Broker(), task.Sender(), task.TopicoOrigem(),
                              task.Funcao(), {"NumeroSerie", "Resultado"},
                              {common::MessageValue(serial), common::MessageValue(code)});
}

// Requests answered by TProcessarRequisicaoServidores: the keys are read here, so a body of the
// wrong shape fails on this task as any other, and the request goes to the worker as received.
// One the worker does not take (absent, ending or full) is answered at once with what a look-up
// that finds nothing answers; the mobile packets, which have no answer, are logged.
std::function<void(Task&)> ForAnsweringWorker(std::vector<Key> keys,
                                              const char* required = nullptr) {
  return [=](Task& task) {
    const Body body(task);
    // The values are thrown away; reading them is the check, and a wrong type throws here.
    for (const Key& key : keys) Read(body, key);
    // Used by "GerarQrysEnvioMacros": without "Parametros", or with it null, the request ends here
    // with no answer and no log line.
    if (required && !body.Has(required)) return;  // nothing is answered without it
    ServerRequest request{task.Funcao(),      task.Sender(),   task.TopicoOrigem(),
                          body.Text("GUID"),  task.Mensagem(), task.Identificador()};
    std::string serial;
    // Takes the first of the three names that holds text, so a body with an empty "NumeroSerie"
    // and "Dispositivo" = "123" gives "123". The result serves the log lines; the worker gets the
    // original message.
    for (const char* name : {"NumeroSerie", "Dispositivo", "NumeroSerieMobile"})
      if (serial.empty()) serial = body.Text(name);
    auto worker = Target<ServerRequestQueue>(task, WorkerId::ProcessarRequisicaoServidores, serial);
    // A false answer from AdicionarRequisicao means the request was not accepted, so it goes on to
    // the substitute answer instead of being lost without a word to the sender.
    if (worker && worker->AdicionarRequisicao(request)) return;
    // The order matters: AnswerUnserved must run before `worker` is tested, or a request refused
    // by a running worker would get no answer. The log line below is left for requests that had no
    // usable worker and no substitute answer.
    if (AnswerUnserved(task.Services().Broker(), request) || worker) return;
    task.Log().AdicionarFmt(
        false, TLogLevel::stError,
        "[{}] WARNING Função [{}] vinda de [{}] descartada, NumeroSerie [{}]: {} não está em execução",
        task.Identificador(), task.Funcao(), task.Sender(), serial,
        EntryOf(WorkerId::ProcessarRequisicaoServidores).reference);
  };
}

// ---------------------------------------------------------------------------------------------
// Control requests.

void ReloadLists(Task& task) { task.Services().RecarregarListas(); }

void InserirComandoCD(Task& task) {
  task.Log().Adicionar(
      "* * * * Função \"InserirComandoCD\" foi chamada mas não está implementada. Deve-se basear "
      "na versão 6.0.3.0 do nicho Coleta",
      false, TLogLevel::stError);
}

using W = WorkerId;

// The table is built on the first call, and C++ guarantees that this happens once even when
// several tasks arrive together. Later calls share it, so a handler must keep nothing about a
// request between runs.
const common::RequestTable<Task>& Requests() {
  // A row links the function name on the wire to its handler. In queued rows the operation is what
  // the worker sees, so one operation can serve several workers: "CanVerificarCRCCG" and
  // "MifareVerificarCRCCG" both become "VerificarCRCCG". A row whose body names its device in
  // another key than "NumeroSerie" must pass that key last, as "InformarDadosMacro" does with
  // "Dispositivo"; otherwise the request works but its serial is empty.
  static const common::RequestTable<Task> table{
      // Queued on workers.
      {"AdicionarMensagemHistorico",
       Queued(W::ProcessarMensagens, "AdicionarMensagemHistorico",
              {T("NumeroSerie"), T("Tecnologia"), I("CodigoUsuario"), T("Origem"), T("Mensagem"),
               T("ResultadoComando")})},
      {"AtualizarFatorCalibragem",
       Queued(W::ProcessarIgnicao, "AtualizarFatorCalibragem", {T("Mensagem")}, "Mensagem")},
      {"AtualizarStatusIgnicao",
       Queued(W::ProcessarIgnicao, "AtualizarStatusIgnicao",
              {T("NumeroSerie"), T("IdentificadorTecnologia"), D("DataHora"), D("DataHoraGMT"),
               I("StatusIgnicao"), T("StatusSensor1"), T("StatusSensor2"), T("StatusSensor3"),
               T("StatusSensor4"), T("StatusSensor5"), T("StatusSensor6")})},
      {"CadastrarLocalizacao",
       Queued(W::ProcessarLocalizacao, "CadastrarLocalizacao",
              {T("NumeroSerie"), T("Tecnologia"), T("CodigoCliente"), T("Descricao"),
               R("PontoAVL", "TLocalizacaoAVLS")})},
      {"CalibrarHodometro",
       Queued(W::ProcessarCalibrarHodometro, "CalibrarHodometro",
              {T("NumeroSerie"), D("DataHora"), I("Latitude"), I("Longitude"),
               I("HodometroAcumulado"), I("KM"), T("IdentificadorDispositivo"), T("Tecnologia")})},
      {"CalibracaoHodometro",
       Queued(W::ProcessarCalibrarHodometro, "CalibracaoHodometro",
              {T("NumeroSerie"), T("Equipamento"), I("Horimetro"), I("Hodometro")})},
      {"InformarDadosTempoReal",
       Queued(W::ProcessarDadosTempoReal, "InformarDadosTempoReal",
              {T("NumeroSerie"), T("Tecnologia"), T("IdentificadorComandos"),
               R("Posicao", "TLocalizacaoAVLS")})},
      {"InformarDadosPeriodico",
       Queued(W::ProcessarPeriodico, "InformarDadosPeriodico",
              {T("NumeroSerie"), T("Tecnologia"), R("Posicao", "TLocalizacaoAVLS"), B("Parado"),
               B("Status"), B("PossuiHistorico")})},
      {"InformarDadosEstatisticos",
       Queued(W::ProcessarEstatistico, "InformarDadosEstatisticos",
              {R("Estatistico", "ListaEstatisticosAVLS"), T("NumeroSerie"),
               T("IdentificadorDispositivo"), T("Tecnologia"), B("TipoBaixa")})},
      {"InserirBaixaAlarmes", Queued(W::ProcessarAlarmes_V2, "InserirComandoAlarmeV2",
                                     EventPacket("ListaAlarmes", "Lista_AlarmesV2"))},
      {"MifareInserirAlarme",
       Queued(W::ProcessarMifare, "InserirAlarme", EventPacket("ListaAlarmes", "Lista_AlarmesV2"))},
      {"InserirEventoRFID",
       Queued(W::ProcessarRFID, "InserirEventos", EventPacket("ListaAlarmes", "Lista_AlarmesV2"))},
      {"APCInserirEventos",
       Queued(W::ProcessarAPC, "InserirEventos", EventPacket("ListaEventos", "ListaAPCEventos"))},
      {"InserirEvento",
       Queued(W::ProcessarAlarme, "InserirEvento",
              {T("NumeroSerie"), T("Tecnologia"), T("IdentificadorDispositivo"),
               T("IdentificadorEvento"), R("Posicao", "TLocalizacaoAVLS"),
               T("InformacaoAdicional")})},
      {"InserirPendencia", InserirPendencia},
      {"InserirComandoCalibracao", InserirComandoCalibracao},
      {"EnviarComandoAtualizarArvoreMacro", EnviarComandoAtualizarArvoreMacro},
      {"InformarNovoStatusMobile", InformarNovoStatusMobile},
      {"SetarVeiculoLogado",
       Queued(W::ProcessarIgnicao, "SetarVeiculoLogado",
              {T("NumeroSerie"), T("Versao_FW"), T("Versao_HW"), T("Serial_Chip_GSM"),
               T("Tecnologia"), T("Imei"), B("Logado")})},
      {"LoginTeclado", Queued(W::ProcessarIgnicao, "LoginTeclado",
                              {T("NumeroSerie"), T("Tecnologia"), R("Info_Login", "TLoginTeclado")})},
      {"LoginUBT", Queued(W::ProcessarIgnicao, "LoginUBT",
                          {T("NumeroSerie"), T("Tecnologia"), R("Info_Login", "TLoginTeclado")})},
      {"DesconectarTodosVeiculos", DesconectarTodosVeiculos},
      {"CanVerificarCRCCG", Queued(W::ProcessarCan, "VerificarCRCCG", CrcCheck("CRC_Can"))},
      {"MifareVerificarCRCCG",
       Queued(W::ProcessarMifare, "VerificarCRCCG", CrcCheck("CRC_Mifare"))},
      {"APCVerificarCRCCG", Queued(W::ProcessarAPC, "VerificarCRCCG", CrcCheck("CRC_APC"))},
      {"RFIDVerificarCRCCG", Queued(W::ProcessarRFID, "VerificarCRCCG", CrcCheck("CRC_RFID"))},
      {"SerialVerificarCRCCG",
       Queued(W::ProcessarSerial, "VerificarCRCCG", CrcCheck("CRC_Serial"))},
      {"CanAtualizarVersaoFirmware",
       Queued(W::ProcessarCan, "AtualizarVersaoFirmware", FirmwareVersion())},
      {"MifareAtualizarVersaoFirmware",
       Queued(W::ProcessarMifare, "AtualizarVersaoFirmware", FirmwareVersion())},
      {"APCAtualizarVersaoFirmware",
       Queued(W::ProcessarAPC, "AtualizarVersaoFirmware", FirmwareVersion())},
      {"SerialAtualizarVersaoFirmware",
       Queued(W::ProcessarSerial, "AtualizarVersaoFirmware", FirmwareVersion())},
      {"RFIDAtualizarVersaoFirmware",
       Queued(W::ProcessarRFID, "AtualizarVersaoFirmware",
              {T("NumeroSerie"), T("Versao"), T("Serial"), B("OrigemRFID")})},
      {"MifareVerificarListaMotoristas",
       Queued(W::ProcessarMifare, "VerificarListaMotoristas", {T("NumeroSerie"), I("Lote")})},
      {"ConsultaMacros",
       Queued(W::ProcessarMacrosConsulta, "ConsultaMacros",
              {R("ListaDados", "TMobile"), T("Dispositivo"), T("Tecnologia")}, "Dispositivo")},
      {"ConsultaMacrosMobile", ConsultaMacrosMobile},
      {"ZerarPacoteMobile",
       Queued(W::ProcessarMacrosConsulta, "ZerarPacoteMobile", {T("NumeroSerie"), T("Tecnologia")})},
      {"InformarDadosMacro",
       Queued(W::ProcessarMacros2, "InformarDadosMacro", MobilePacket("TMobile"), "Dispositivo")},
      {"InformarListaDadosMacro", Queued(W::ProcessarMacros2, "InformarListaDadosMacro",
                                         MobilePacket("ListaMobile"), "Dispositivo")},
      {"InformarBaixaZerada",
       Queued(W::ProcessarMacros2, "InformarBaixaZerada", {T("NumeroSerie")})},
      {"InserirComandoMacros2",
       Queued(W::ProcessarMacros2, "InserirComandoMacros2",
              {T("NumeroSerie"), T("NumeroSerieMobile"), T("IdentificadorDispositivo"),
               T("IdentificadorTecnologia"), T("Descricao"), T("TunelOrigem"), I("IDPacote")})},
      {"MacrosVerificarCRCCG",
       Queued(W::ProcessarMacros2, "MacrosVerificarCRCCG",
              {T("NumeroSerie"), T("IdentificadorDispositivo"), T("Tecnologia"), I("CodigoCRC"),
               D("DataHoraGMT")})},
      {"EnviarListaCGTeclado", EnviarListaCGTeclado},
      {"InserirBaixaMacros",
       Queued(W::ProcessarMacros1, "InserirBaixaMacros",
              {R("Macros", "ListaFuncoes"), T("NumeroSerie"), T("IdentificadorDispositivo"),
               T("Tecnologia"), B("TipoBaixa")})},
      {"InserirComandoMacros",
       Queued(W::ProcessarMacros1, "InserirComandoMacros",
              {T("NumeroSerie"), T("IdentificadorDispositivo"), T("IdentificadorTecnologia"),
               T("Descricao"), T("TunelOrigem")})},
      {"AtualizarTecnologia", Queued(W::ProcessarAlarmes_V2, "AtualizarTecnologia", {})},
      {"AtualizarVeiculosCG", AtualizarVeiculosCG},
      // Answered at once.
      {"getListaHorarioGMT", getListaHorarioGMT},
      {"ListaNumeroSerieAVL", ListaNumeroSerieAVL},
      {"StatusBaixaEnvioFirmware", StatusBaixaEnvioFirmware},
      {"getDadosMensagem", ForAnsweringWorker({I("CodigoComandoDispositivo")})},
      {"ChecarCRCMacro", ForAnsweringWorker({T("GUID"), T("Versao")})},
      {"IdentificaVeiculoMobile",
       ForAnsweringWorker({T("NumeroSerieMobile"), T("NumeroSerie"), T("GUID"),
                           T("IdentificadorDispositivo"), T("IdentificadorTecnologia")})},
      {"BuscaVeiculoMacro", BuscaVeiculoMacro},
      {"GerarQrysEnvioMacros",
       ForAnsweringWorker({T("GUID"), R("Parametros", "ListaParametrosQuery")}, "Parametros")},
      {"IdentificarDispositivoMacro", IdentificarDispositivoMacro},
      {"InserirComandoEstatistico", InserirComandoEstatistico},
      {"InformarDadosMobile",
       ForAnsweringWorker({T("Dispositivo"), T("Tecnologia"), T("TunelOrigem"), B("TipoBaixa"),
                           R("ListaDados", "TMobile")})},
      // Control requests: no body is read, nothing is answered.
      {"SolicitarListaIgnorados", [](Task& task) { task.Services().SolicitarListaIgnorados(); }},
      {"AtualizarVeiculo", ReloadLists},
      {"AtualizarListaCRC", ReloadLists},
      {"TestarConexao", [](Task& task) { task.Services().RecordConnectionTest(1); }},
      {"TestarConexaoDB", [](Task& task) { task.Services().RecordConnectionTest(2); }},
      {"PingDBClient", [](Task&) {}},
      {"InserirComandoCD", InserirComandoCD},
  };
  return table;
}

// ---------------------------------------------------------------------------------------------
// The main data module as the dispatcher sees it.

class MainServices final : public DispatcherServices {
 public:
  // Holds references and owns neither object, so the data module and the broker must outlive the
  // last task that shares these services.
  MainServices(TdmPrincipal& dm, common::BrokerLink& broker) : dm_(dm), broker_(broker) {}

  std::shared_ptr<common::SupervisedWorker> Worker(WorkerId id) override { return dm_.Worker(id); }
  void RecarregarListas() override { dm_.RecarregarListas(); }
  contracts::Tarnwell_Intf::TGMT getListaHorarioGMT() override { return dm_.getListaHorarioGMT(); }
  std::vector<std::string> ListaNumeroSerieAVL(const std::string& identifier) override {
    // Lookups() can be null. The three look-up methods of this class then give the neutral result,
    // which is an empty list, 0 or an empty vehicle, so handlers can reply without testing for it.
    MainLookups* lookups = dm_.Lookups();
    return lookups ? lookups->ListaNumeroSerieAVL(identifier) : std::vector<std::string>{};
  }
  int StatusComandoBaixa(int64_t code, int64_t device_code, const std::string& type) override {
    MainLookups* lookups = dm_.Lookups();
    return lookups ? lookups->StatusComandoBaixa(static_cast<int>(code),
                                                 static_cast<int>(device_code), type)
                   : 0;
  }
  contracts::Tarnwell_Intf::TMacros_Veiculo BuscaVeiculoMacro(const std::string& serial) override {
    MainLookups* lookups = dm_.Lookups();
    return lookups ? lookups->BuscaVeiculoMacro(serial) : contracts::Tarnwell_Intf::TMacros_Veiculo();
  }
  void SolicitarListaIgnorados() override { dm_.AtualizarListaIgnorados(dm_.Replicado(), true); }
  // The number tells the two connection tests apart: "TestarConexao" passes 1 and
  // "TestarConexaoDB" passes 2.
  void RecordConnectionTest(int origin) override { dm_.RecordConnectionTest(origin); }
  common::BrokerLink& Broker() override { return broker_; }
  common::TQuorvelLogger& MainLog() override { return dm_.Log(); }

 private:
  TdmPrincipal& dm_;
  common::BrokerLink& broker_;
};

}  // namespace

std::shared_ptr<DispatcherServices> MainModuleServices(TdmPrincipal& dm, common::BrokerLink& broker) {
  return std::make_shared<MainServices>(dm, broker);
}

TProcessarSolicitacoesTWL::TProcessarSolicitacoesTWL(common::TDadosSolicitacao dados,
                                                     std::shared_ptr<DispatcherServices> services)
    : TProcessarSolicitacoes(std::move(dados)), services_(std::move(services)) {
  // Refused at construction, so that the handlers can use Services() without a null test.
  if (!services_) throw std::invalid_argument("TProcessarSolicitacoesTWL: no services");
}

// Taken from the same table that dispatches, so a new row is listed and handled with a single
// edit.
const std::vector<std::string>& TProcessarSolicitacoesTWL::Names() { return Requests().Names(); }

// Looks the function up and runs its handler on this task. An exception from the handler is not
// caught here but passes to the caller; a name without a row is logged, and its sender gets no
// answer.
void TProcessarSolicitacoesTWL::ProcessarRespostaComando() {
  if (Requests().Dispatch(*this)) return;
  Log().AdicionarFmt(false, TLogLevel::stError, "WARNING Função não identificada: [{}]", Funcao());
}

// Returns a factory that makes a new task per request. `services` is copied into each task, not
// moved, because the factory is called again and again and has to keep its own reference.
common::ClasseProcessarSolicitacoes DispatcherClass(std::shared_ptr<DispatcherServices> services) {
  return [services = std::move(services)](common::TDadosSolicitacao dados) {
    return std::make_shared<TProcessarSolicitacoesTWL>(std::move(dados), services);
  };
}

}  // namespace quorvel::devicedb
