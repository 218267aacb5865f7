#pragma once
// One terminal message from the tunnel ("Processar"), dispatched by its type byte to the handler
// that reads it and passes it on to "Tarnwell" or "DBClient"; and the packets of a running
// command's multi-packet answer ("Acumular").
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/log/quorvel_logger.h"
#include "common/manager/broker_link.h"
#include "contracts/generated/Tarnwell_Intf.h"
#include "keyboard/terminal/passenger_line.h"
#include "keyboard/terminal/terminal_reader.h"
#include "platform/clock/clock.h"

namespace quorvel::keyboard {

class TThreadProcessador;

// What the handlers need of the program around them.
struct TerminalServices {
  TerminalServices(platform::Clock& c, common::BrokerLink& b, common::TQuorvelLogger& l)
      : clock(c), broker(b), log(l) {}
  platform::Clock& clock;
  common::BrokerLink& broker;
  common::TQuorvelLogger& log;
  FusoFunction fuso;
  bool envio_automatico = false;   // [EnvioAutomatico] Status
  bool calibracao_manual = false;  // [CalibracaoManual] Status
  // "IdentificarDispositivoMacro" and its wait; nothing when no vehicle came in time.
  std::function<std::optional<contracts::Tarnwell_Intf::TVeiculoBaixaHistorico>(
      const std::string& serial)>
      identificar_veiculo;
  // The running download command ("280", "359", "291") of a serial number.
  std::function<std::shared_ptr<TThreadProcessador>(const std::string& serial)> comando_baixa;
  // The running command of a command code and serial number.
  std::function<std::shared_ptr<TThreadProcessador>(int codigo, const std::string& serial)>
      existe_comando;
  // One packet (numbered from 1) for a command's thread.
  std::function<void(int codigo, const std::shared_ptr<TThreadProcessador>& thread, int atual,
                     int total, const std::string& dados, const std::string& serial)>
      acumular;
  // One macro download packet (numbered from 0) for the download's thread.
  std::function<void(const std::shared_ptr<TThreadProcessador>& thread, int sq,
                     const std::string& dados, const std::string& serial, int total, int atual)>
      acumular_macros;
  std::function<void(int codigo)> cancela_acumular;
  // The time-out of requests to the database-side servers, as now set.
  std::function<platform::Milliseconds()> time_out_db;
  std::function<bool(const std::string& serial)> esta_replicado;
  // A pending command made from the first packet of a replicated device (not started).
  std::function<void(int codigo, const std::string& serial, const std::string& identificador,
                     const std::string& dispositivo, const std::string& tunel)>
      criar_comando;
  // Type 3: the macro tree request.
  std::function<void(const std::string& serial, const std::string& tunel)> enviar_arvore_macros;
  PassengerLineSettings passenger;
};

class TdmTunelMQ {
 public:
  explicit TdmTunelMQ(TerminalServices& services) : s_(services) {}

  // One terminal message; every failure is logged here.
  void Processar(const std::string& id_thread, const std::string& serial,
                 const std::string& message, const std::string& tunel_origem);

  // One packet of a running command's answer.
  void Acumular(const std::string& serial, int periferico, int codigo_comando,
                const std::string& message, const std::string& informacao,
                const std::string& tunel_origem);

 private:
  void Dispatch(uint8_t type, const std::string& serial, const std::string& message,
                const std::string& tunel);
  ReaderContext Context(const std::string& serial) const;
  void Send(const std::string& receiver, const std::string& funcao, const std::string& body);

  void InformarStatus(const std::string& serial, const std::string& message);
  void InformarStatusNovo(uint8_t type, const std::string& serial, const std::string& tunel,
                          const std::string& message);
  void ProcessarSincronizacaoMacros(const std::string& serial, const std::string& message);
  void ProcessarMacros(const std::string& serial, const std::string& tunel,
                       const std::string& message);
  void ProcessarConsulta(const std::string& serial, const std::string& message);
  void ProcessarMacro(const std::string& serial, const std::string& message);
  void AcumularBaixaMacros(uint8_t type, const std::string& serial, const std::string& message);
  void LoginTeclado(const std::string& serial, const std::string& message);
  void ProcessarLoginRFID(const std::string& serial, const std::string& message);
  void CadastrarLocalizacao(const std::string& serial, const std::string& message);
  void ReceberAlarme(const std::string& serial, const std::string& message);
  void CalibrarHodometro(const std::string& serial, const std::string& message);
  void ProcessarCalibracaoHorimetro(const std::string& serial, const std::string& message);
  void EscreverMensagem(const std::string& serial, const std::string& message);
  void ReceberRuroVuri(const std::string& serial, const std::string& message);

  // Whether the vehicle allows a macro download; sets `baixa2` for the second download kind.
  bool ValidarBaixa(const std::string& serial, const TerminalBytes& m, bool& baixa2);
  void Debug(const std::string& line);
  // The deadline of a vehicle identification (logged), and the line of one that failed.
  platform::SystemTime Prazo(const std::string& label);
  void NaoIdentificado(const std::string& place, const std::string& serial,
                       platform::SystemTime prazo);

  TerminalServices& s_;
};

}  // namespace quorvel::keyboard
