#pragma once
// Requests that other servers send and wait on ("ChecarCRCMacro", "getDadosMensagem",
// "IdentificaVeiculoMobile", "GerarQrysEnvioMacros"), answered from the database, and the mobile
// terminals' packets ("InformarDadosMobile"), stored without an answer.
//
// The worker keeps a few lanes, each a thread with one connection of its own that stays open
// between requests; each request runs on a fresh "ServidorMobile" transaction of its lane's
// connection, so the answers never wait for the storing workers and an answered request opens
// no new attachment. Answers go to the requester's Sender on its TopicoOrigem under the function
// name exactly as received, with the request's GUID.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/log/quorvel_logger.h"
#include "common/manager/broker_link.h"
#include "contracts/generated/Mobile_Intf.h"
#include "contracts/generated/Tarnwell_Intf.h"
#include "devicedb/requests/collector_notifier.h"
#include "devicedb/requests/server_request.h"
#include "devicedb/requests/mobile_data.h"
#include "devicedb/workers/processar.h"
#include "platform/firebird/database.h"
#include "platform/firebird/query.h"
#include "platform/firebird/transaction.h"

namespace quorvel::devicedb {

using contracts::Mobile_Intf::TMobile;
using contracts::Tarnwell_Intf::ListaParametrosQuery;
using contracts::Tarnwell_Intf::ListaResultadoQuery;
using contracts::Tarnwell_Intf::TDadosMensagem;
using contracts::Tarnwell_Intf::TDadosVeiculoVelmira;

// A select on `transaction`'s own database, opened with its parameters set by name.
std::unique_ptr<platform::firebird::DataSet> OpenOnTransaction(
    platform::firebird::Transaction& transaction, const std::string& sql,
    const std::vector<std::string>& names, const std::vector<platform::firebird::Value>& values);

// A lane's connection: a clone of the main database and its "ServidorMobile" transaction.
struct ServerConnection {
  std::unique_ptr<platform::firebird::Database> database;
  std::unique_ptr<platform::firebird::Transaction> transaction;
};

// What the operations share with the rest of the server.
struct ServerRequestContext {
  common::TQuorvelLogger* log = nullptr;      // the main log
  CollectorNotifier* collector = nullptr;     // notices of stored mobile packets
  TerminalLocks* terminals = nullptr;         // one mobile packet of a terminal at a time
};

// The operations of one request on one connection. The transaction is rolled back when the
// object goes and it is still active.
class ServerRequestSession {
 public:
  ServerRequestSession(ServerConnection& connection, ServerRequestContext context);
  ~ServerRequestSession();
  ServerRequestSession(const ServerRequestSession&) = delete;
  ServerRequestSession& operator=(const ServerRequestSession&) =
      delete;

  // The CRC of the macro version in force: 0 when none, the first one's negated when several.
  int32_t ChecarCRCMacro(const std::string& Versao);
  // The command's trip-plan text and the summed length of the device's answers so far; none when
  // the database could not be read (an empty text would be taken for the stored one).
  std::unique_ptr<TDadosMensagem> DadosMensagem(int32_t CodigoComandoDispositivo);
  // Make, model, colour, year and plate of the vehicle of a device; empty texts when none.
  std::unique_ptr<TDadosVeiculoVelmira> IdentificaVeiculoMobile(
      const std::string& NumeroSerieMobile, const std::string& NumeroSerie,
      const std::string& IdentificadorDispositivo, const std::string& IdentificadorTecnologia);
  // Each query's rows as a data packet, in the order asked; any failure answers an empty list.
  // Only single select statements run, on a read-only transaction, parameters bound by name.
  std::unique_ptr<ListaResultadoQuery> GerarQuerys(const ListaParametrosQuery& Parametros);
  // Stores a terminal's packet when it follows the last one stored (mobile_data.cpp).
  void InformarDadosMobile(TMobile& ListaDados, const std::string& Dispositivo,
                           const std::string& Tecnologia, bool TipoBaixa,
                           const std::string& TunelOrigem);

 private:
  platform::firebird::Transaction& Conexao();
  void Commit();
  void Rollback();

  ServerConnection& connection_;
  ServerRequestContext context_;
};

struct ServerRequestOptions {
  int connections = 4;             // lanes, each with its own connection
  std::size_t max_queued = 10000;  // requests waiting for a lane; more are refused with a log line
};

class TProcessarRequisicaoServidores : public TProcessar, public ServerRequestQueue {
 public:
  TProcessarRequisicaoServidores(WorkerEnvironment environment, common::BrokerLink& broker,
                                 CollectorNotifier& collector, ServerRequestOptions options = {});
  ~TProcessarRequisicaoServidores() override;

  // The function names this worker serves.
  static bool Serve(std::string_view Funcao);

  // Queues one request for the next free lane; any thread. A request that cannot be taken
  // (worker ending, queue full, name not served here) is logged with its function, sender and
  // GUID, and the answer is false: the caller answers it (AnswerUnserved). Requests still
  // waiting when the worker ends are logged and answered so.
  bool AdicionarRequisicao(ServerRequest request) override;

  // Requests waiting and requests in work (also the summary's figures).
  std::size_t Waiting() const;
  int InWork() const { return in_work_.load(); }
  // Attachments the lanes have opened so far.
  int ConnectionsOpened() const { return connections_opened_.load(); }

 protected:
  void InicializarVariaveis() override;
  void Processar() override {}
  void FreeResources() override;

 private:
  void Lane(std::stop_token stop);
  void Handle(ServerConnection& connection, const ServerRequest& request);
  bool Connect(ServerConnection& connection);
  void StopLanes();
  void Drop(const ServerRequest& request, std::string_view why);
  void getDadosMensagem(ServerRequestSession& session, const ServerRequest& request, int32_t code,
                        common::TQuorvelLogger& main);

  common::BrokerLink& broker_;
  CollectorNotifier& collector_;
  ServerRequestOptions options_;
  TerminalLocks terminals_;

  mutable std::mutex queue_mutex_;
  std::condition_variable_any queue_changed_;
  std::deque<ServerRequest> queue_;
  bool accepting_ = false;
  std::atomic<int> in_work_{0};
  std::atomic<int> connections_opened_{0};
  // A failed connection is logged once until one is made again, not once per request.
  std::atomic<bool> connect_failure_logged_{false};
  std::mutex lanes_mutex_;
  std::vector<std::jthread> lanes_;
};

}  // namespace quorvel::devicedb
