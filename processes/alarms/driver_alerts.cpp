/*
 * Builds a device command that carries an alert text and hands it to the send callback; a refused
 * command, an absent callback or a standard exception ends in the log, not with the caller.
 */
#include "processes/alarms/driver_alerts.h"

#include <fmt/format.h>

#include "common/log/quorvel_logger.h"

namespace quorvel::processes {

TComandoDispositivo ComandoAlertaMotorista(const TVeiculoRegra& veiculo, const std::string& texto,
                                           int codigo_comando, const std::string& parametros) {
  TComandoDispositivo c;
  c.CodigoAVL = veiculo.fCodigoDispositivo;
  c.CodigoDispositivo = veiculo.fCodigoDispositivo;
  c.CodigoVeiculo = veiculo.fCodigoVeiculo;
  c.NumeroSerie = veiculo.fNumeroSerie;
  c.Descricao = "Enviar Alerta " + veiculo.fDescricao + " : " + texto;
  c.IdentificadorDispositivo = "10";
  c.IdentificadorTecnologia = "10";
  c.IdentificadorComando = "10";
  c.InformacaoAdicional = texto;
  c.RespostaComando = "EMM";
  // Counted in days: 2.0 / (24 * 60) is 2 of a day's 1440 minutes, so the field holds a duration,
  // not a moment.
  c.DataHoraTimeOut = platform::TDateTime(2.0 / (24 * 60));
  c.Status = "P";
  c.CodigoComando = codigo_comando;
  c.Parametros = parametros;
  return c;
}

void DriverAlerts::EnviarAlertaMotorista(TVeiculoRegra& veiculo, const std::string& texto) {
  try {
    // Until Bind has been called, the command carries code 0 and empty parameters.
    const TComandoDispositivo comando = ComandoAlertaMotorista(
        veiculo, texto, controller_ ? controller_->CodigoComandoAlerta() : 0,
        controller_ ? controller_->ParametrosAlerta() : std::string());
    // The callback is tested first because calling an empty std::function throws; false from it
    // leads to the warning below.
    if (send_ && send_(comando)) return;
    log_.Adicionar(fmt::format("Alerta ao motorista não enviado (thread de Setores inativa): "
                               "Veiculo({}) Dispositivo({}) Msg({})",
                               veiculo.fDescricao, veiculo.fCodigoDispositivo, texto),
                   false, common::TLogLevel::stWarning);
  } catch (const std::exception& e) {
    log_.AdicionarErroCritico(e, "TControleRegrasAlarmes.EnviarAlertaMotorista", false);
  }
}

}  // namespace quorvel::processes
