#pragma once
// The route thread "ThrRotas": names the new stretches of routes drawn elsewhere (the street of
// each stretch and its start and end cross streets, from the addresses of computed points asked
// of "DBClient" one at a time) and activates the route versions whose activation date has come.
// A pass every 2 s or when woken. While an address is awaited no transaction stays open: the
// wait can last minutes and an open transaction would hold back the database's garbage
// collection.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/db/processar.h"
#include "common/worker/worker_supervisor.h"
#include "platform/clock/clock.h"
#include "platform/clock/date_time.h"
#include "processes/frame/worker_roles.h"
#include "processes/sectors/address_wait.h"
#include "processes/sectors/route_geometry.h"

namespace quorvel::common {
class BrokerLink;
class TQuorvelLogger;
}  // namespace quorvel::common
namespace quorvel::platform::firebird {
class Database;
class Transaction;
}  // namespace quorvel::platform::firebird

namespace quorvel::processes::sectors {

using contracts::ServidorDataBase_Intf::TEndereco;
using platform::TDateTime;

// Rua, Inicio, Fim and the points (degrees) come from NomesTrecho.
struct TTrechoRota : NomesTrecho {
  int32_t Codigo = 0;
  int32_t PT_Inicio = 0;
  int32_t PT_Fim = 0;
  int32_t Sequencia = 0;
  bool PossuiGeocode = false;
};

struct TRota {
  int32_t Codigo = 0;
  std::string Descricao;
  int32_t CodigoEmpresa = 0;
  std::string Empresa;
  std::vector<TTrechoRota> ListaTrechos;
};

// The database work of a pass on the thread's own connection; runs on the caller's thread.
class RouteGeocoder {
 public:
  struct Wiring {
    platform::firebird::Transaction* transaction = nullptr;
    platform::Clock* clock = nullptr;
    common::TQuorvelLogger* log = nullptr;  // LogRotas
    AddressWait* wait = nullptr;
    // Sends the request for the address of a point (degrees); the answer comes through `wait`.
    std::function<void(double lat, double lon)> pedir;
    platform::Milliseconds espera{std::chrono::minutes(5)};
    std::function<bool()> terminado;
    // True while an address is awaited.
    std::atomic<bool>* aguardando = nullptr;
    // The status line's counts: routes being named, routes waiting.
    std::function<void(int executando, int espera)> contadores;
  };

  explicit RouteGeocoder(Wiring wiring);

  // Nothing when the read failed.
  std::optional<std::vector<TRota>> criarListaRotasAgendamento(TDateTime agora);
  void verificarGeocodeRotas(std::vector<TRota>& rotas);
  void verificarAtivacao(TDateTime agora);
  // One whole pass at `agora`.
  void Passagem(TDateTime agora);

 private:
  // The street of the point's address in upper case; throws when no answer came in time.
  std::string BuscarEndereco(const PontoRota& ponto);
  void FaseRuas(TRota& rota);
  void FaseFim(TRota& rota);
  void FaseInicio(TRota& rota);
  // The first answer, upper case, that is not empty and differs from the stretch's street.
  std::optional<std::string> Transversal(const TTrechoRota& trecho,
                                         const std::vector<PontoRota>& pontos, std::string& step);
  void Salvar(const TRota& rota);
  void Liberar(const TRota& rota);
  bool Terminado() const { return wiring_.terminado && wiring_.terminado(); }
  void Contadores(int executando, int espera) {
    if (wiring_.contadores) wiring_.contadores(executando, espera);
  }

  Wiring wiring_;
  platform::firebird::Transaction& transaction_;
  common::TQuorvelLogger& log_;
};

class TProcessarRotas final : public TProcessar,
                              public common::SupervisedWorker,
                              public RouteWork {
 public:
  static constexpr int kIntervalMs = 2000;

  struct Wiring {
    platform::Clock* clock = nullptr;
    common::TQuorvelLogger* log = nullptr;  // LogRotas
    common::BrokerLink* broker = nullptr;
    std::function<std::unique_ptr<platform::firebird::Database>()> database;
    bool geocode = false;  // [GeoCode] Habilitado: ask "DBClient"; off: every name is empty
    platform::Milliseconds espera{std::chrono::minutes(5)};
    std::function<void()> end_notice;
  };

  explicit TProcessarRotas(Wiring wiring);
  ~TProcessarRotas() override;

  void Start();

  // Any thread.
  void AcordarThread() override;
  void ProcessarRespostaMapLink(const TEndereco& endereco) override;

  void Finalizar() override;
  void RequestStop() override { Finalizar(); }
  void JoinThread() override { WaitForEnd(); }
  std::string Resumo() const override;

 private:
  void Execute() override;
  void Run();
  void BodyEnded() override;
  void BuscarEnderecoObjeto(double lat, double lon);

  Wiring wiring_;
  common::TQuorvelLogger& log_;
  AddressWait wait_;
  std::atomic<bool> aguardando_{false};
  std::atomic<int> executando_{0};
  std::atomic<int> espera_{0};
};

}  // namespace quorvel::processes::sectors
