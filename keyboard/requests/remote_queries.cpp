/*
 * Named queries and their result tables sit in two parallel vectors: result slot i belongs to
 * query i and stays null until its packet has been read. A handler fills the list after
 * PrepararConsultas, then ExecutarConsultas sends it as JSON and blocks. The answer, parsed by
 * LerResultadoQuery, comes in through EntregarResultado, which fills the slots, raises the loaded
 * flag and wakes the waiter. Table and field names are upper-cased both on storing and on lookup.
 */
#include "keyboard/requests/remote_queries.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <pugixml.hpp>
#include <stdexcept>

namespace quorvel::keyboard {

namespace {

// Works byte by byte; the lambda takes unsigned char because toupper is undefined for the negative
// values that accented letters give where char is signed.
std::string Upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

}  // namespace

ClientDataSet ClientDataSet::FromXml(const std::string& xml) {
  pugi::xml_document document;
  if (!document.load_string(xml.c_str()))
    throw std::invalid_argument("pacote de dados XML inválido");
  const pugi::xml_node packet = document.child("DATAPACKET");
  if (!packet) throw std::invalid_argument("pacote de dados sem DATAPACKET");
  ClientDataSet data;
  // A missing METADATA or FIELDS is an empty pugixml node, so the loop runs zero times and the
  // packet still loads, without field names.
  for (const pugi::xml_node field : packet.child("METADATA").child("FIELDS").children("FIELD"))
    data.fields_.push_back(field.attribute("attrname").as_string());
  for (const pugi::xml_node row : packet.child("ROWDATA").children("ROW")) {
    std::map<std::string, std::string> values;
    // A field without an attribute in its ROW gets no map entry and reads as null; one present but
    // empty is stored as an empty string.
    for (const pugi::xml_attribute a : row.attributes()) values[Upper(a.name())] = a.as_string();
    data.rows_.push_back(std::move(values));
  }
  return data;
}

std::optional<std::string> ClientDataSet::Value(size_t row, const std::string& field) const {
  if (row >= rows_.size()) return std::nullopt;
  const auto it = rows_[row].find(Upper(field));
  if (it == rows_[row].end()) return std::nullopt;
  return it->second;
}

void TListaClientDataSets::AdicionarConsulta(const std::string& nome,
                                             std::vector<std::string> nomes_parametros,
                                             std::vector<std::string> valores_parametros) {
  if (nomes_parametros.size() != valores_parametros.size())
    throw std::invalid_argument(fmt::format("Consulta [{}]: {} nomes de parâmetros e {} valores",
                                            nome, nomes_parametros.size(),
                                            valores_parametros.size()));
  // Both vectors grow together to keep their indexes aligned, and the flag falls because the new
  // query has no answer yet.
  consultas_.push_back({Upper(nome), std::move(nomes_parametros), std::move(valores_parametros)});
  resultados_.emplace_back();
  carregado_ = false;
}

std::vector<RemoteQuery> TListaClientDataSets::ConsultasPendentes() const {
  std::vector<RemoteQuery> pending;
  for (size_t i = 0; i < consultas_.size(); ++i)
    if (!resultados_[i]) pending.push_back(consultas_[i]);
  return pending;
}

std::vector<std::string> TListaClientDataSets::CarregarResultado(
    const std::vector<QueryResult>& resultados) {
  std::vector<std::string> failures;
  for (const QueryResult& r : resultados) {
    const std::string name = Upper(r.NomeQuery);
    for (size_t i = 0; i < consultas_.size(); ++i) {
      if (consultas_[i].NomeTabela != name) continue;
      try {
        // FromXml throws before the assignment, so a bad packet leaves the slot as it was and the
        // remaining results still load.
        resultados_[i] = std::make_unique<ClientDataSet>(ClientDataSet::FromXml(r.XML));
      } catch (const std::exception& e) {
        failures.push_back(fmt::format("{}: {}", name, e.what()));
      }
      break;
    }
  }
  // Set even when packets failed or names matched nothing: it means that an answer came, not that
  // every table is there.
  carregado_ = true;
  return failures;
}

// Null stands for an unknown name and for a table not yet read. The list keeps ownership: Limpar
// or a newer result for the slot ends the pointer's life.
const ClientDataSet* TListaClientDataSets::ConsultaPorNome(const std::string& nome) const {
  const std::string name = Upper(nome);
  for (size_t i = 0; i < consultas_.size(); ++i)
    if (consultas_[i].NomeTabela == name) return resultados_[i].get();
  return nullptr;
}

void TListaClientDataSets::Limpar() {
  consultas_.clear();
  resultados_.clear();
  carregado_ = false;
}

std::string CorpoGerarQrys(const std::string& guid, const std::vector<RemoteQuery>& consultas) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const RemoteQuery& q : consultas)
    list.push_back({{"NomeTabela", q.NomeTabela},
                    {"SQL", ""},  // the server runs its own statement of that name
                    {"ListaNomeParametros", q.ListaNomeParametros},
                    {"ListaValorParametros", q.ListaValorParametros}});
  nlohmann::ordered_json body = {{"GUID", guid}, {"Parametros", list}};
  return body.dump();
}

std::vector<QueryResult> LerResultadoQuery(const std::string& body) {
  const auto json = nlohmann::json::parse(body);
  const nlohmann::json* list = nullptr;
  // There is no break, so when both keys hold arrays the later one, "Mensagem", wins.
  for (const char* key : {"Result", "Mensagem"})
    if (json.contains(key) && json[key].is_array()) list = &json[key];
  if (!list) throw std::invalid_argument("resposta sem lista de resultados");
  std::vector<QueryResult> results;
  for (const auto& item : *list)
    results.push_back({item.value("NomeQuery", ""), item.value("XML", "")});
  return results;
}

TDMProcessarSolicitacoesPeriferico::TDMProcessarSolicitacoesPeriferico(
    platform::Clock& clock, common::BrokerLink& broker, platform::Milliseconds tempo_espera,
    Associa associa, Desassocia desassocia)
    : TdmProcessarSolicitacoes(clock, tempo_espera, std::move(associa), std::move(desassocia)),
      broker_(broker) {}

// An existing list is emptied in place, so references to it from earlier calls stay valid, while
// table pointers taken from it do not.
TListaClientDataSets& TDMProcessarSolicitacoesPeriferico::PrepararConsultas() {
  std::lock_guard lock(mutex_);
  if (consultas_)
    consultas_->Limpar();
  else
    consultas_ = std::make_unique<TListaClientDataSets>();
  return *consultas_;
}

void TDMProcessarSolicitacoesPeriferico::ExecutarConsultas(const std::string& mensagem_erro,
                                                           bool todas) {
  RegistrarEspera();
  std::vector<RemoteQuery> queries;
  {
    std::lock_guard lock(mutex_);
    if (!consultas_) consultas_ = std::make_unique<TListaClientDataSets>();
    // Copied under the lock so that the message is built and sent without holding it, leaving
    // EntregarResultado free to take it.
    queries = todas ? consultas_->ListaConsultas() : consultas_->ConsultasPendentes();
  }
  broker_.EnviarMensagemServidores("", "Tarnwell", "GerarQrysEnvioMacros",
                                   CorpoGerarQrys(ObterGUID(), queries));
  if (!Aguardar([this] { return consultas_->Carregado(); }))
    throw std::runtime_error(mensagem_erro);
}

std::vector<std::string> TDMProcessarSolicitacoesPeriferico::EntregarResultado(
    const std::vector<QueryResult>& resultados) {
  std::vector<std::string> failures;
  {
    std::lock_guard lock(mutex_);
    if (consultas_) failures = consultas_->CarregarResultado(resultados);
  }
  // Notified after the lock is released, so the woken thread can take mutex_ at once. Without a
  // prepared list the results are dropped.
  answered_.notify_all();
  return failures;
}

}  // namespace quorvel::keyboard
