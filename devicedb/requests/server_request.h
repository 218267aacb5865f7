#pragma once
// One request for the answering worker (TProcessarRequisicaoServidores) as the dispatcher
// received it, and the hand-off through which the dispatcher queues it.
#include <string>

namespace quorvel::common {
class BrokerLink;
}

namespace quorvel::devicedb {

// The dispatcher has read the body once, so its members have the types the request names.
struct ServerRequest {
  std::string Funcao;        // as received, letter case kept for the answer
  std::string Sender;        // the requester, receiver of the answer
  std::string TopicoOrigem;  // the topic the requester reads answers on
  std::string GUID;          // the body's "GUID", when it has one
  std::string Mensagem;      // the JSON body
  std::string Identificador;  // the broker message's id, which a failure's log line leads with
};

class ServerRequestQueue {
 public:
  virtual ~ServerRequestQueue() = default;
  // Queues one request; a request that cannot be taken is logged with its function, sender and
  // GUID, and the answer is false.
  virtual bool AdicionarRequisicao(ServerRequest request) = 0;
};

// Answers a request that no lane will serve (the worker absent, ending or full) with what a
// look-up that finds nothing answers, so the requester does not wait out its time-out. False for
// a request that has no answer ("InformarDadosMobile", or queries without "Parametros").
bool AnswerUnserved(common::BrokerLink& broker, const ServerRequest& request);

}  // namespace quorvel::devicedb
