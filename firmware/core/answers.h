#pragma once
// The data module's side of the broker answers: the running campaign, if any, gets them; with
// none each answer is logged. TProcessarSolicitacoesFirmware reads each received message and
// hands it here.
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "common/broker/processar_solicitacoes.h"
#include "common/broker/request_table.h"

namespace quorvel::common {
class TQuorvelLogger;
}

namespace quorvel::firmware {

class TAtualizadorFirmware;

class AnswerRouter {
 public:
  explicit AnswerRouter(common::TQuorvelLogger* log = nullptr) : log_(log) {}

  void SetCampaign(std::shared_ptr<TAtualizadorFirmware> campaign);
  std::shared_ptr<TAtualizadorFirmware> Campaign() const;

  // Progress of the tunnel's region writes ("InformarPacotesEnviados") and the pending-send
  // switch ("SolicitarPendencia"), for the window; called on broker processing threads.
  void SetPacketsObserver(std::function<void(int command_code, const std::string& packets)> f);

  void ProcessarSolicitar(int command_code, const std::string& serial, int result,
                          const std::string& sender);
  void ProcessarEscrever(int command_code, const std::string& serial, int result);
  void InformarChegadaStatusBaixaHistorico(int unit_code, int status);
  void ProcessarInserirPendenciaBaixa(const std::string& serial, int code);
  void ProcessarInserirPendenciaBaixaEstatistico(const std::string& serial, int code);
  void InformarPacotesEnviados(int command_code, const std::string& packets);
  void SolicitarPendencia(const std::string& serial, bool on);

 private:
  void Missing(const char* where) const;

  common::TQuorvelLogger* log_;
  mutable std::mutex mutex_;
  std::shared_ptr<TAtualizadorFirmware> campaign_;
  std::function<void(int, const std::string&)> packets_;
};

class TProcessarSolicitacoesFirmware final : public common::TProcessarSolicitacoes {
 public:
  TProcessarSolicitacoesFirmware(common::TDadosSolicitacao request, AnswerRouter& router);
  static common::ClasseProcessarSolicitacoes Classe(AnswerRouter& router);
  static const common::RequestTable<TProcessarSolicitacoesFirmware>& Requests();

 protected:
  void ProcessarRespostaComando() override;

 private:
  void InformarPacotesEnviados();
  void Solicitar();
  void Escrever();
  void SolicitarPendencia();
  void StatusBaixaEnvioFirmware();
  void InserirPendenciaBaixaHistorico();
  void InserirComandoEstatistico();

  AnswerRouter& router_;
};

}  // namespace quorvel::firmware
