#pragma once
// Remote query data sets: a handler names the tables it needs, asks the device database server
// for all of them in one "GerarQrysEnvioMacros", waits for the answer and reads each result
// table by name. Only the names and parameter values travel: the server holds the statements.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/manager/broker_link.h"
#include "keyboard/requests/answer_waiter.h"

namespace quorvel::keyboard {

// One result table, read from the client data set's XML data packet.
class ClientDataSet {
 public:
  // Throws std::invalid_argument when the text is no data packet.
  static ClientDataSet FromXml(const std::string& xml);

  const std::vector<std::string>& Fields() const { return fields_; }
  size_t RecordCount() const { return rows_.size(); }
  // The value of a field of a row as the packet holds it; nothing for a null or an unknown field
  // (field names ignore letter case).
  std::optional<std::string> Value(size_t row, const std::string& field) const;

 private:
  std::vector<std::string> fields_;
  std::vector<std::map<std::string, std::string>> rows_;  // upper-case field name -> value
};

struct RemoteQuery {
  std::string NomeTabela;  // upper case
  std::vector<std::string> ListaNomeParametros;
  std::vector<std::string> ListaValorParametros;
};

struct QueryResult {
  std::string NomeQuery;
  std::string XML;
};

class TListaClientDataSets {
 public:
  void AdicionarConsulta(const std::string& nome, std::vector<std::string> nomes_parametros,
                         std::vector<std::string> valores_parametros);
  // The queries whose table has not come yet.
  std::vector<RemoteQuery> ConsultasPendentes() const;
  const std::vector<RemoteQuery>& ListaConsultas() const { return consultas_; }
  // Fills the slots of the queries the results name; other names are skipped. A packet that
  // does not read leaves its slot empty and is reported through the return value.
  std::vector<std::string> CarregarResultado(const std::vector<QueryResult>& resultados);
  const ClientDataSet* ConsultaPorNome(const std::string& nome) const;
  void Limpar();
  bool Carregado() const { return carregado_; }

 private:
  std::vector<RemoteQuery> consultas_;
  std::vector<std::unique_ptr<ClientDataSet>> resultados_;
  bool carregado_ = false;
};

// The body of "GerarQrysEnvioMacros".
std::string CorpoGerarQrys(const std::string& guid, const std::vector<RemoteQuery>& consultas);
// The answer's list, from its JSON body ("Result", or "Mensagem"); throws on a body of another
// shape.
std::vector<QueryResult> LerResultadoQuery(const std::string& body);

// The waiter of a handler that asks for remote queries.
class TDMProcessarSolicitacoesPeriferico : public TdmProcessarSolicitacoes {
 public:
  TDMProcessarSolicitacoesPeriferico(platform::Clock& clock, common::BrokerLink& broker,
                                     platform::Milliseconds tempo_espera, Associa associa,
                                     Desassocia desassocia);

  TListaClientDataSets& PrepararConsultas();
  // Sends the queries (all, or only those still missing) and waits for the answer; throws
  // std::runtime_error with `mensagem_erro` when it does not come in time.
  void ExecutarConsultas(const std::string& mensagem_erro, bool todas);
  // The answer, as the dispatcher hands it over; answers the packets that did not read.
  std::vector<std::string> EntregarResultado(const std::vector<QueryResult>& resultados);
  TListaClientDataSets& Consultas() { return *consultas_; }

 private:
  common::BrokerLink& broker_;
  std::unique_ptr<TListaClientDataSets> consultas_;
};

}  // namespace quorvel::keyboard
