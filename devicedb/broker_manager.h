#pragma once
// What this server needs of the broker communication manager, behind one interface so the
// frame is tested without a broker, plus the text and record forms of SolicitarInformacao and
// the reader's status text.
#include <cstdint>
#include <optional>
#include <string>

#include "common/log/quorvel_logger.h"
#include "contracts/runtime/complex.h"

namespace quorvel::devicedb {

// The broker settings of the main data module.
struct TConfigServidoresStomp {
  std::string IdentificadorDestinatario = "Tarnwell";
  std::string Ip = "127.0.0.1";
  std::string Aplicacao = "Tarnwell";
  int Porta = 61613;
  int TempoEspera = 300;
};

struct EstatisticasLeitor {
  uint32_t QtdePacotesLidos = 0;             // messages read in the last minute
  uint32_t TempoDiferencaLeituraPacote = 0;  // ms between creation and reading of the last one
};

class IBrokerManager {
 public:
  virtual ~IBrokerManager() = default;

  // Starts (or restarts) reader and writer; may block (the manager waits a minute when started
  // again within 30 s), so callers run it off the supervisor's thread. May throw.
  virtual void IniciarGerenciamentoComunicacao(const TConfigServidoresStomp& config,
                                               common::TQuorvelLogger& log_leitor,
                                               common::TQuorvelLogger& log_escritor) = 0;
  // Reader running and writer connected.
  virtual bool GerenciamentoIniciado() const = 0;
  virtual void TerminarGerenciamentoComunicacao() = 0;
  // Abandons a start that is waiting out the restart hold-off (at shutdown).
  virtual void InterromperInicio() {}
  // Whether a broker writer exists (sends without one do nothing).
  virtual bool EscritorExiste() const = 0;
  // One request; `destinatario` empty: no receiver header. The answer topic is the own topic.
  virtual void EnviarMensagemServidores(const std::string& destinatario, const std::string& topico,
                                        const std::string& funcao, const std::string& corpo) = 0;
  // Nothing when no reader exists.
  virtual std::optional<EstatisticasLeitor> Leitor() const = 0;
  // The reader's status line (see ResumoLeitor).
  virtual std::string ResumoDoLeitor() const;
};

// Text form: an empty text sends an empty body, any other the object {"Mensagem": texto}.
// Nothing happens without a writer.
void SolicitarInformacao(IBrokerManager& broker, const std::string& destinatario,
                         const std::string& topico, const std::string& funcao,
                         const std::string& texto);

// Record or array form: the body is {"Mensagem": <objeto>}, dates written as text when the
// topic contains "Bridge", as numbers otherwise. Nothing happens without a writer.
void SolicitarInformacao(IBrokerManager& broker, const std::string& destinatario,
                         const std::string& topico, const std::string& funcao,
                         const contracts::ComplexBase& objeto);

// "[%.3d] %.2dh %2dm %.2ds %.3dms" of the reader's counters, or "Nenhuma Informação".
std::string ResumoLeitor(const IBrokerManager& broker);
std::string ResumoLeitor(const EstatisticasLeitor& estatisticas);

}  // namespace quorvel::devicedb
