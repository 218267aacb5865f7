#pragma once
// One request for the answering worker (TProcessarRequisicaoServidores) as the dispatcher
// received it, and the hand-off through which the dispatcher queues it.
#include <string>

namespace quorvel::devicedb {

// The dispatcher has read the body once, so its members have the types the request names.
struct ServerRequest {
  std::string Funcao;        // as received, letter case kept for the answer
  std::string Sender;        // the requester, receiver of the answer
  std::string TopicoOrigem;  // the topic the requester reads answers on
  std::string GUID;          // the body's "GUID", when it has one
  std::string Mensagem;      // the JSON body
};

class ServerRequestQueue {
 public:
  virtual ~ServerRequestQueue() = default;
  // Queues one request; a request that cannot be taken is logged with its function, sender and
  // GUID, and the answer is false.
  virtual bool AdicionarRequisicao(ServerRequest request) = 0;
};

}  // namespace quorvel::devicedb
