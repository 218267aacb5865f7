#pragma once
// The batching sender to "DBClient". Producers on any thread hand in device commands, command
// statuses, terminal messages, sectors and vehicle statuses; each pass of the worker sends every
// kind that has items as one request whose body holds the whole batch under "Lista", in the
// order the items were added. Sectors are then announced to the process server as well.
//
// Nothing is lost on the way: while the broker has no writer the items stay in their lists, and
// a batch whose send fails goes back in front of its list, so the next pass that can send takes
// it together with what came meanwhile, once. Each list is bounded; past the bound the oldest
// items are dropped, each with a log line naming it. When the worker ends, whatever is still
// pending is handed to the broker manager, which keeps it for its next writer.
#include <atomic>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/log/log_level.h"
#include "common/manager/broker_link.h"
#include "contracts/generated/ServidorDataBase_Intf.h"
#include "contracts/generated/TipoGeoReferenciamento_Intf.h"
#include "devicedb/workers/processar.h"

namespace quorvel::devicedb {

inline constexpr const char* kDBClient = "DBClient";

struct CmdDbcLimits {
  // Items kept per kind while they cannot be sent.
  std::size_t max_pending = 100000;
};

class TProcessarCMD : public TProcessar {
 public:
  using TComandoDispositivo = contracts::TipoGeoReferenciamento_Intf::TComandoDispositivo;
  using ListaComandoDispositivo = contracts::TipoGeoReferenciamento_Intf::ListaComandoDispositivo;
  using TStatusComando = contracts::TipoGeoReferenciamento_Intf::TStatusComando;
  using ListaStatusComando = contracts::TipoGeoReferenciamento_Intf::ListaStatusComando;
  using TMensagem = contracts::ServidorDataBase_Intf::TMensagem;
  using ListaMensagens = contracts::ServidorDataBase_Intf::ListaMensagens;
  using TSetor = contracts::ServidorDataBase_Intf::TSetor;
  using TListaSetores = contracts::ServidorDataBase_Intf::TListaSetores;
  using TStatusVeiculo = contracts::ServidorDataBase_Intf::TStatusVeiculo;
  using ListaStatusVeiculo = contracts::ServidorDataBase_Intf::ListaStatusVeiculo;

  TProcessarCMD(WorkerEnvironment environment, common::BrokerLink& broker,
                CmdDbcLimits limits = {}, std::string class_name = "TProcessarCMD");
  // Stops and joins the thread, then hands over what producers added after it ended.
  ~TProcessarCMD() override;

  // Producers: each stores a copy of the item; the caller keeps its own.
  void EnviarComandoDBC(const TComandoDispositivo& Comando);
  void AdicionarTempoReal(const TStatusComando& Status);
  void AdicionarMensagem(const TMensagem& Mensagem);
  // These two log a failure and never raise it.
  void AdicionarSetor(const TSetor& Setor);
  void AdicionarStatusVeiculo(const TStatusVeiculo& Status);

  // "TestarConexaoDB" to "DBClient" with an empty body.
  void TestarConexaoDB();
  // "<class>.DBC....: 000 [X]; 012 [W]": in work (always 0 between passes) and commands waiting.
  std::string ResumoDBC() const;
  // The same for "<class>.Status": 0 and the command statuses waiting.
  std::string ResumoStatus() const;
  void AjustarNivelLog(common::TLogLevel level);

  // Items waiting in each list (a failed sector notice to the process server not included).
  struct PendingCounts {
    std::size_t commands = 0, statuses = 0, messages = 0, sectors = 0, vehicle_statuses = 0;
    std::size_t Total() const { return commands + statuses + messages + sectors + vehicle_statuses; }
  };
  PendingCounts Pending() const;

 protected:
  void InicializarVariaveis() override;
  void Processar() override;
  // On the worker's thread when its loop has ended: hands over what is pending.
  void FreeResources() override;

 private:
  // One kind's pending items, oldest first; a batch put back goes in front.
  template <class List>
  struct PendingList {
    using Item = typename List::ItemType;
    mutable std::mutex mutex;
    std::deque<std::unique_ptr<Item>> items;

    std::size_t Size() const {
      std::lock_guard lock(mutex);
      return items.size();
    }
  };

  // Moves every pending item into a new list (under the lock).
  template <class List>
  static std::unique_ptr<List> Take(PendingList<List>& pending);
  // Puts a batch that was not sent back in front of the items added since it was taken.
  template <class List>
  static void PutBack(PendingList<List>& pending, const List& batch);
  // Drops the oldest items over the bound, each with a log line naming it.
  template <class List>
  void Trim(PendingList<List>& pending, const char* function);
  // The JSON body of a batch; a batch whose body cannot be made is logged item by item and
  // dropped (it could never be sent), and the answer is empty.
  template <class List>
  std::optional<std::string> BodyOf(const List& batch, const char* function);
  void Send(const std::string& topic, const char* function, const std::string& body);

  void ProcessarComandosDBC();
  void ProcessarTempoReal();
  void ProcessarMensagens();
  void ProcessarNovosSetores();
  void ProcessarNovosStatus();
  // Sends a sector notice that failed earlier, merged with `more` when given.
  bool NotifySectors(const TListaSetores* more);
  // While the broker has no writer: notes the hold once, keeps lists within their bounds.
  void Hold();
  // Hands every pending batch to the broker whether a writer exists or not.
  void HandOverAll();
  void LogError(const std::exception& e, const std::string& worker_where,
                const std::string& main_where);

  common::BrokerLink& broker_;
  CmdDbcLimits limits_;

  PendingList<ListaComandoDispositivo> comandos_;
  PendingList<ListaStatusComando> status_comando_;
  PendingList<ListaMensagens> mensagens_;
  PendingList<TListaSetores> setores_;
  PendingList<ListaStatusVeiculo> status_veiculo_;
  // Sectors that reached "DBClient" but whose notice to the process server failed; only the
  // worker's thread (or the destructor, after it) touches it.
  std::unique_ptr<TListaSetores> notice_retry_;

  std::atomic<int> waiting_{0};
  std::atomic<int> in_work_{0};
  bool holding_ = false;  // worker's thread only
  std::mutex hand_over_mutex_;
};

// The class the server runs; it adds nothing.
class TProcessarCMD_DBC : public TProcessarCMD {
 public:
  TProcessarCMD_DBC(WorkerEnvironment environment, common::BrokerLink& broker,
                    CmdDbcLimits limits = {})
      : TProcessarCMD(std::move(environment), broker, limits, "TProcessarCMD_DBC") {}
};

}  // namespace quorvel::devicedb
