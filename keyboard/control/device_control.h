#pragma once
// The command-server frame of one device technology: it takes pending commands, allows one
// running command per device, keeps the list of command threads, hands the tunnel's answers and
// download packets to the right thread, ends overdue threads, and keeps the time-zone table and
// the list of ignored devices.
#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/log/quorvel_logger.h"
#include "common/manager/broker_link.h"
#include "keyboard/control/command_thread.h"
#include "keyboard/requests/remote_queries.h"
#include "keyboard/timezone/gmt_table.h"
#include "platform/clock/clock.h"

namespace quorvel::keyboard {

// One pending command of "ReceberComandos" (the record "TComandoDispositivo").
struct TComandoDispositivo {
  int32_t Codigo = 0;
  int32_t CodigoAVL = 0;
  int32_t CodigoDispositivo = 0;
  int32_t CodigoUsuario = 0;
  std::string IdentificadorComando;
  std::string IdentificadorDispositivo;
  std::string InformacaoAdicional;
  std::string NumeroSerie;
  std::string Parametros;
  std::string TunelOrigem;
};
// The list under "Comandos"; a member of the wrong kind throws std::invalid_argument.
std::vector<TComandoDispositivo> LerListaComandos(const nlohmann::ordered_json& list);

struct DeviceControlSettings {
  std::string Identificador;
  bool Replicado = false;
  platform::Milliseconds TimeOut{300000};   // every command thread's starting time-out
  platform::Milliseconds TimeOutDB{60000};  // of requests to the database-side servers
  int TempoConsulta = 1;                    // hours between loads of the time-zone table
  int FusoHorarioPadrao = -3;
  int MaximoRepeticoesOcupado = 200;
  platform::Milliseconds EsperaRecusaTunel{500};
  // The level of each command thread's own logger at its start ([Log] Level; absent: stError).
  std::optional<common::TLogLevel> NivelDispositivo = common::TLogLevel::stError;
};

class TDMControleDispositivo {
 public:
  // `post` runs a task on the program's main thread (the end of every command thread goes
  // through it).
  TDMControleDispositivo(platform::Clock& clock, common::BrokerLink& broker,
                         common::TQuorvelLogger& log, DeviceControlSettings settings,
                         std::function<void(std::function<void()>)> post);
  virtual ~TDMControleDispositivo();

  // Intake of pending commands from the broker.
  void ProcessarComandoACT_MQ(const std::vector<TComandoDispositivo>& lista, bool iniciar_thread);
  // Intake of the server's own made-up commands (logged under their own name).
  void ProcessarComando(const std::vector<TComandoDispositivo>& lista, bool iniciar_thread);

  void ProcessarSolicitar(int codigo, const std::string& numero_serie, bool week_number_rollover,
                          int timeout_minutos, int resultado, const std::string& tunel);
  void ProcessarEscrever(int codigo, const std::string& numero_serie, int resultado);
  // The running command of that device, if any.
  bool VerificarThreadExecutando(const std::string& numero_serie, int& codigo);
  std::shared_ptr<TThreadProcessador> ExisteComando(int codigo, const std::string& numero_serie);
  void CancelaAcumular(int codigo);
  // The running download ("280", "359", "291") of that device: the last one in the list.
  std::shared_ptr<TThreadProcessador> ExisteComandoBaixa(const std::string& numero_serie);
  // A macro download packet (numbered from 0 in `sequencial`; `pacote_total` is the download's
  // size in bytes, sent in packets of 200 bytes, `pacote_atual` this packet's size).
  void AcumularBaixaMacros(const std::shared_ptr<TThreadProcessador>& thread, int sequencial,
                           const std::string& buffer, const std::string& numero_serie,
                           int pacote_total, int pacote_atual);
  // The "getDadosMensagem" answer, for the thread of its command.
  void EntregarDadosMensagem(const contracts::Tarnwell_Intf::TDadosMensagem& dados);
  // A download packet (numbered from 1) for the thread of that command.
  bool AcumularBaixaHistorico(int codigo, const std::shared_ptr<TThreadProcessador>& thread,
                              int pacote_atual, int pacote_total, const std::string& buffer,
                              const std::string& numero_serie);

  void AtualizarListaIgnorados(const std::vector<std::string>& numeros_serie);
  bool ListaIgnoradosRecebida() const { return lista_ignorados_recebida_.load(); }
  bool EstaReplicado(const std::string& numero_serie) const;
  void TestarConexao();

  // The time-out sweep (every 5 s on the main thread).
  void VerificarTimeOut();
  // End of a command thread, on the main thread: out of the list and joined.
  void RemoverThread(TThreadProcessador* thread);
  // Shutdown: every thread told to end, woken and joined.
  void Finalizar();
  size_t QuantidadeThreads() const;
  std::vector<std::string> ThreadsResumo() const;

  // The time-zone table's load cycle: each registration tick asks when due; the answer arrives
  // on a broker thread; a request unanswered by its deadline counts as an error.
  void PedirHorarioGMT();
  void ProcessarRespostaHorarioVerao(const TGMT& gmt);
  void ForcarRecargaGMT();
  int RetornaFusoServidor(const std::string& numero_serie, int64_t latitude, int64_t longitude,
                          platform::TDateTime data_hora, int origem);
  std::shared_ptr<const THorarioGMTArea> TabelaGMT() const;

  // Handlers that wait for remote query results, by the GUID of their request.
  void AssociarConsultas(const std::string& guid, TDMProcessarSolicitacoesPeriferico* waiter);
  void DesassociarConsultas(const std::string& guid);
  // An answer whose GUID no handler waits for (any more) is logged and dropped.
  void EntregarConsultas(const std::string& guid, const std::vector<QueryResult>& resultados);
  // A waiter for one handler, registered here.
  std::unique_ptr<TDMProcessarSolicitacoesPeriferico> CriarAguardaConsultas();

  const DeviceControlSettings& Settings() const { return settings_; }
  platform::Milliseconds TimeOutDB() const;
  void SetSettings(const DeviceControlSettings& settings);

 protected:
  virtual std::shared_ptr<TThreadProcessador> ClasseThread(
      const std::string& identificador_dispositivo);
  virtual std::string ReceptorTunel(const std::string&) const { return {}; }
  CommandThreadServices ThreadServices();

  platform::Clock& clock_;
  common::BrokerLink& broker_;
  common::TQuorvelLogger& log_;

 private:
  void Intake(const std::vector<TComandoDispositivo>& lista, bool iniciar_thread,
              const std::string& prefixo);
  void ProcessarPendencia(const TComandoDispositivo& comando, bool iniciar_thread,
                          const std::string& prefixo);
  void AdicionarThread(const std::shared_ptr<TThreadProcessador>& thread);
  void StartThread(TThreadProcessador& thread);
  void Report(const std::string& serial, const std::string& device, int codigo);

  DeviceControlSettings settings_;
  mutable std::mutex settings_mutex_;
  std::function<void(std::function<void()>)> post_;

  mutable std::mutex lista_mutex_;  // ListaThreads and every thread's packet buffer
  std::vector<std::shared_ptr<TThreadProcessador>> lista_threads_;
  // Threads of replicated devices reported at once: out of the list (no look-up finds them),
  // held here only until their end.
  std::vector<std::shared_ptr<TThreadProcessador>> fora_da_lista_;

  mutable std::mutex ignorados_mutex_;
  std::optional<std::set<std::string>> lista_ignorados_;
  std::atomic<bool> lista_ignorados_recebida_{false};

  std::mutex consultas_mutex_;
  std::map<std::string, TDMProcessarSolicitacoesPeriferico*> consultas_;

  mutable std::mutex gmt_mutex_;
  std::shared_ptr<const THorarioGMTArea> tabela_gmt_;
  std::optional<TGMT> resposta_gmt_;
  platform::SystemTime prazo_resposta_gmt_{};
  platform::SystemTime proxima_carga_gmt_{};
  std::atomic<bool> finalizando_{false};
};

}  // namespace quorvel::keyboard
