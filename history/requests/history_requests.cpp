/*
 * Turns requests from the history topic into calls on HistoryRequestServices.
 * TProcessarSolicitacoesTWL looks the request name up in one static table; the handler found there
 * reads the JSON body, fills a batch or download request and passes it to a callback. Handlers
 * test a callback before the call, so one left unset just skips that step. Two handlers catch and
 * log their own errors; in the others an exception from a bad body leaves the handler.
 */
#include "history/requests/history_requests.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <type_traits>

#include "common/broker/request_body.h"
#include "common/broker/request_table.h"
#include "common/log/quorvel_logger.h"
#include "common/manager/message_body.h"
#include "contracts/json/translator.h"
#include "contracts/runtime/arrays.h"

#include <nlohmann/json.hpp>

namespace quorvel::history {

namespace tw = contracts::Tarnwell_Intf;
using common::TLogLevel;
using Task = TProcessarSolicitacoesTWL;

namespace {

int32_t Int32(const common::RequestBody& body, std::string_view key) {
  return static_cast<int32_t>(body.Integer(key));
}

// Array types are filled element by element from a JSON list, other types are built from a JSON
// record. Null means the body has no such list or record under the key, and callers then leave
// their field as it was.
template <class T>
std::unique_ptr<T> Object(const common::RequestBody& body, std::string_view key) {
  if constexpr (std::is_base_of_v<contracts::ArrayBase, T>) {
    if (const auto* list = body.Array(key)) {
      auto array = std::make_unique<T>();
      contracts::CriarListaRO(*list, *array);
      return array;
    }
  } else {
    if (const auto* json = body.Record(key)) return contracts::JsonToObjeto<T>(*json);
  }
  return nullptr;
}

// A Boolean member (JSON true or false); absent or null reads as false.
bool Boolean(const Task& task, const std::string& key) {
  const auto root = task.JSonToObject();
  if (!root) return false;
  const auto it = root->find(key);
  if (it == root->end() || it->is_null()) return false;
  // Only real booleans pass: the number 1 or the text "true" throws instead of quietly reading as
  // false.
  if (!it->is_boolean())
    throw std::invalid_argument(fmt::format("Chave {}: esperado booleano, encontrado {}", key,
                                            it->type_name()));
  return it->get<bool>();
}

// Queues a batch that carries no points, just the packet number, the device identifiers and
// perhaps a last position. The key here is "IDPacote", while InserirBaixaRastreamento reads
// "IdPacotes".
void AtualizarIDPacote(Task& task) {
  const auto body = common::RequestBody::Of(task);
  tw::THistoricoRastreamento batch;
  batch.NumeroSerie = body.Text("NumeroSerie");
  batch.IDPacotes = Int32(body, "IDPacote");
  batch.Dispositivo = body.Text("Dispositivo");
  batch.Tecnologia = body.Text("Tecnologia");
  if (auto position = Object<tw::TLocalizacaoAVLS>(body, "UltimaPosicaoConhecida"))
    batch.UltimaPosicaoConhecida.Set(std::move(position));
  if (task.Services().queue_batch) task.Services().queue_batch(batch);
}

// Declared ahead because the table in Requests() names it before its definition.
void InserirBaixaRastreamento(Task& task);

void InserirPendenciaBaixaHistorico(Task& task) {
  // These three live outside the try so that the reply below can still use what was read before a
  // failure. The code stays 0 when an exception stops the work or no distributor answers.
  int32_t code = 0;
  std::string serial;
  std::string description;
  try {
    const auto body = common::RequestBody::Of(task);
    serial = body.Text("NumeroSerie");
    description = body.Text("Descricao");
    TSolicitacaoBaixa request;
    request.NumeroSerie = serial;
    request.IdentificadorDispositivo = body.Text("IdentificadorDispositivo");
    request.IdentificadorTecnologia = body.Text("IdentificadorTecnologia");
    request.Descricao = description;
    if (auto position = Object<tw::TLocalizacaoAVLS>(body, "UltimaPosicaoConhecida"))
      request.UltimaPosicaoConhecida = *position;
    if (task.Services().queue_download) {
      if (auto answered = task.Services().queue_download(request)) code = *answered;
    }
  } catch (const std::exception& e) {
    task.Log().AdicionarErroCritico(e, "TProcessarSolicitacoesTWL.InserirPendenciaBaixaHistorico",
                                    false);
  }
  // The reply depends on the description containing FIRMWARE in any letter case, so "Firmware v2"
  // is answered and "Download" is not. The unsigned char parameter matters, as toupper is
  // undefined for negative values.
  std::string upper = description;
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  if (upper.find("FIRMWARE") == std::string::npos || !task.Services().broker) return;
  task.Services().broker->EnviarMensagemServidores(
      task.Sender(), task.TopicoOrigem(), task.Funcao(),
      common::ArraysToString({"NumeroSerie", "Resultado"}, {serial, code}, {}, {}, false));
}

void NotificarFinalizacaoBHR(Task& task) {
  try {
    const auto body = common::RequestBody::Of(task);
    if (task.Services().download_finished)
      task.Services().download_finished(body.Text("NumeroSerie"), Int32(body, "CodigoComando"));
  } catch (const std::exception& e) {
    task.Log().AdicionarErroCritico(e, "TProcessarSolicitacoesTWL.NotificarFinalizacaoBHR", false);
  }
}

// Shared by two request names; the body is not read.
void Reload(Task& task) {
  if (task.Services().reload_lists) task.Services().reload_lists();
}

// Names() and the dispatch both read this table, so a request added here is listed and handled
// together. PingDBClient does nothing, but its entry keeps it from being logged as unidentified.
const common::RequestTable<Task>& Requests() {
  static const common::RequestTable<Task> table{
      {"AtualizarIDPacote", AtualizarIDPacote},
      {"InserirBaixaRastreamento", InserirBaixaRastreamento},
      {"InserirPendenciaBaixaHistorico", InserirPendenciaBaixaHistorico},
      {"NotificarFinalizacaoBHR", NotificarFinalizacaoBHR},
      {"AtualizarListaCRC", Reload},
      {"PingDBClient", [](Task&) {}},
      {"TestarConexaoDB",
       [](Task& task) {
         if (task.Services().connection_test) task.Services().connection_test(2);
       }},
      {"AtualizarVeiculo", Reload},
      {"TestarConexao",
       [](Task& task) {
         if (task.Services().connection_test) task.Services().connection_test(1);
       }},
  };
  return table;
}

// Queues only after the whole body is decoded, so a field that throws leaves nothing queued.
void InserirBaixaRastreamento(Task& task) {
  const auto body = common::RequestBody::Of(task);
  tw::THistoricoRastreamento batch;
  batch.NumeroSerie = body.Text("NumeroSerie");
  batch.Dispositivo = body.Text("Dispositivo");
  batch.Tecnologia = body.Text("Tecnologia");
  batch.IDPacotes = Int32(body, "IdPacotes");
  batch.CodPendencia = Int32(body, "CodPendencia");
  batch.Versao = Int32(body, "Versao");
  batch.TipoBaixa = Boolean(task, "TipoBaixa");
  if (auto points = Object<tw::ListaPontosBaixaHistorico>(body, "Pontos"))
    batch.PontosLista.Set(std::move(points));
  if (auto position = Object<tw::TLocalizacaoAVLS>(body, "UltimaPosicaoConhecida"))
    batch.UltimaPosicaoConhecida.Set(std::move(position));
  if (task.Services().queue_batch) task.Services().queue_batch(batch);
}

}  // namespace

TProcessarSolicitacoesTWL::TProcessarSolicitacoesTWL(common::TDadosSolicitacao dados,
                                                     std::shared_ptr<HistoryRequestServices> services)
    : TProcessarSolicitacoes(std::move(dados)), services_(std::move(services)) {
  // Services() dereferences the pointer unchecked, so a null one is refused here.
  if (!services_) throw std::invalid_argument("TProcessarSolicitacoesTWL: no services");
}

const std::vector<std::string>& TProcessarSolicitacoesTWL::Names() { return Requests().Names(); }

void TProcessarSolicitacoesTWL::ProcessarRespostaComando() {
  if (Requests().Dispatch(*this)) return;
  Log().AdicionarFmt(false, TLogLevel::stWarning, "WARNING Função não identificada: [{}]", Funcao());
}

common::ClasseProcessarSolicitacoes HistoryDispatcherClass(
    std::shared_ptr<HistoryRequestServices> services) {
  // Tasks made by this function share one services object and keep it alive while they run.
  return [services = std::move(services)](common::TDadosSolicitacao dados) {
    return std::make_shared<TProcessarSolicitacoesTWL>(std::move(dados), services);
  };
}

}  // namespace quorvel::history
