#include "keyboard/terminal/terminal_keyboard.h"

#include "common/manager/message_body.h"
#include "keyboard/settings.h"

namespace quorvel::keyboard {

TerminalKeyboard::TerminalKeyboard(platform::Clock& clock, common::BrokerLink& broker,
                                   common::TQuorvelLogger& log, TDMControleDispositivo& dm,
                                   const StavrikSettings& settings)
    : veiculos_(clock), services_(clock, broker, log) {
  services_.envio_automatico = settings.EnvioAutomatico;
  services_.calibracao_manual = settings.CalibracaoManual;
  services_.passenger.host = settings.HostRuroVuri;
  services_.passenger.port = settings.PortaRuroVuri;
  services_.fuso = [&dm](const std::string& serial, int64_t latitude, int64_t longitude,
                         platform::TDateTime gmt, int origem) {
    return dm.RetornaFusoServidor(serial, latitude, longitude, gmt, origem);
  };
  const platform::Milliseconds time_out = settings.control.TimeOutDB;
  services_.identificar_veiculo = [this, &broker, time_out](const std::string& serial) {
    return veiculos_.Identificar(
        [&](const std::string& guid) {
          broker.EnviarMensagemServidores(
              "", "Tarnwell", "IdentificarDispositivoMacro",
              common::ArraysToString(
                  {"NumeroSerie", "IdentificadorDispositivo", "GUID", "IdentificadorTecnologia"},
                  {serial, "00", guid, "10"}, {}, {}, false));
        },
        time_out);
  };
  services_.comando_baixa = [&dm](const std::string& serial) -> std::shared_ptr<TThreadProcessador> {
    int codigo = 0;
    if (!dm.VerificarThreadExecutando(serial, codigo)) return nullptr;
    auto thread = dm.ExisteComando(codigo, serial);
    if (!thread) return nullptr;
    const std::string& id = thread->IdentificadorComando;
    return id == "280" || id == "359" || id == "291" ? thread : nullptr;
  };
  services_.existe_comando = [&dm](int codigo, const std::string& serial) {
    return dm.ExisteComando(codigo, serial);
  };
  services_.acumular = [&dm](int codigo, const std::shared_ptr<TThreadProcessador>& thread,
                             int atual, int total, const std::string& dados,
                             const std::string& serial) {
    dm.AcumularBaixaHistorico(codigo, thread, atual, total, dados, serial);
  };
  services_.cancela_acumular = [&dm](int codigo) { dm.CancelaAcumular(codigo); };
  services_.esta_replicado = [&dm](const std::string& serial) { return dm.EstaReplicado(serial); };
  services_.criar_comando = [&dm](int codigo, const std::string& serial,
                                  const std::string& identificador,
                                  const std::string& dispositivo, const std::string& tunel) {
    TComandoDispositivo c;
    c.Codigo = codigo;
    c.NumeroSerie = serial;
    c.IdentificadorComando = identificador;
    c.IdentificadorDispositivo = dispositivo;
    c.TunelOrigem = tunel;
    dm.ProcessarComandoACT_MQ({c}, false);
  };
}

}  // namespace quorvel::keyboard
