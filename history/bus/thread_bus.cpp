/*
 * Collects vehicle entries from calling threads and sends them as one list from its own thread.
 * RecebeHistorico builds an entry into collected_ under mutex_; Pass swaps that list out under the
 * same lock and sends it through SendSoap or SendBroker with the lock released, so a slow send
 * does not hold up the callers. Failures on either side go through CountFailure, which can set
 * ended_; from then on entries are refused and Run leaves its loop. A list that fails to send is
 * logged and not put back.
 */
#include "history/bus/thread_bus.h"

#include <fmt/format.h>

#include "common/manager/request_forms.h"
#include "history/bus/soap_client.h"

namespace quorvel::history {

namespace tw = contracts::Tarnwell_Intf;
using common::TLogLevel;

// Adds an entry on each call, even for a vehicle already in the list: two batches of vehicle 7
// between two passes go out as two entries.
void MontaListaHistoricoDobrel(bus::ArrayOfVeiculoDobrel_tnw& list, int32_t vehicle,
                               const tw::ListaPontosBaixaHistorico& points,
                               const tw::TLocalizacaoAVLS& position) {
  auto& entry = list.Add();
  entry.Codigo = vehicle;
  entry.DataUltimoPeriodicoConhecido = position.DataHora;
  entry.DataUltimoPeriodicoConhecidoGMT = position.DataHoraGMT;
  auto& history = entry.GetListaHistoricosBus();
  if (points.Count() > 0) {
    entry.HistoricoPeriodico = bus::EHistoricoPeriodicoNet_tnw::HistoricoNet;
    for (int i = 0; i < points.Count(); ++i) {
      const auto& p = points[i];
      auto& h = history.Add();
      h.Codigo = p.Codigo;
      h.DataHora = p.DataHora;
      h.DataHoraGMT = p.DataHoraGMT;
      h.Latitude = p.Latitude;
      h.Longitude = p.Longitude;
      h.TempoMovimento = p.TempoMovimento;
      h.Velocidade = p.Velocidade;
      h.Hodometro = static_cast<int32_t>(p.Hodometro);
      h.HodometroSobra = p.HodometroSobra;
      h.Horimetro = p.Horimetro;
      h.Trena = p.Trena;
      h.ConsumoAbsoluto = p.ConsumoAbsoluto;
      h.Parado = p.Parado;
      h.Chuva = p.Chuva;
      h.Consumo = p.Consumo;
      h.AberturaPorta = p.AberturaPorta;
      h.FechamentoPorta = p.FechamentoPorta;
      h.Ignicao = p.Ignicao;
      h.EmColeta = p.EmColeta == tw::TInfoStatusColeta::EmColeta ? "T" : "F";
      const auto& rfids = p.RFIDs.Get();
      for (int r = 0; r < rfids.Count(); ++r) h.GetListaRFID().Add(rfids[r]);
    }
  } else {
    // Without stored points the entry still carries one history item, with Codigo 0 and the last
    // position, and its type marks it as having no history.
    entry.HistoricoPeriodico = bus::EHistoricoPeriodicoNet_tnw::PeriodicoSemHistoricoNet;
    auto& h = history.Add();
    h.Codigo = 0;
    h.DataHora = position.DataHora;
    h.DataHoraGMT = position.DataHoraGMT;
    h.Latitude = position.Latitude;
    h.Longitude = position.Longitude;
    h.Ignicao = position.Tipo;
  }
}

ThreadBus::ThreadBus(platform::Clock& clock, common::BrokerLink* broker, BusSettings settings,
                     std::function<bool()> sending_on, common::TQuorvelLogger& main_log,
                     SoapSend soap)
    : clock_(clock),
      broker_(broker),
      settings_(std::move(settings)),
      sending_on_(std::move(sending_on)),
      main_log_(main_log),
      soap_(std::move(soap)) {}

// The thread uses the other members, so it has to be over before they are destroyed.
ThreadBus::~ThreadBus() { Terminate(); }

void ThreadBus::Start() {
  if (thread_.joinable()) return;
  thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
}

void ThreadBus::Terminate() {
  if (thread_.joinable()) {
    thread_.request_stop();
    // A thread cannot join itself, so a call from the sender's own thread only asks it to stop.
    if (thread_.get_id() != std::this_thread::get_id()) thread_.join();
  }
  // Set even if Start was never called, so that later entries are refused.
  ended_ = true;
}

bool ThreadBus::RecebeHistorico(int32_t vehicle, const tw::ListaPontosBaixaHistorico& points,
                                const tw::TLocalizacaoAVLS& position) {
  if (ended_) return false;
  std::string step = "ListaVeiculosServDobrel.Add";
  try {
    std::lock_guard lock(mutex_);
    if (sending_on_ && !sending_on_()) return false;
    MontaListaHistoricoDobrel(collected_, vehicle, points, position);
    failures_ = 0;
    return true;
  } catch (const std::exception& e) {
    main_log_.AdicionarErroCritico(e, "RecebeHistorico (ListaPontosBaixaHistorico) -> " + step, false);
    CountFailure();
    return false;
  }
}

void ThreadBus::Run(std::stop_token stop) {
  while (!stop.stop_requested() && !ended_) {
    // The wait comes first, so the earliest send is kPassMs after Start. A stop during the wait
    // ends the loop without a last pass, and what is still in collected_ is not sent.
    if (platform::SleepUnlessStopped(clock_, platform::Milliseconds(kPassMs), stop)) break;
    Pass();
  }
  ended_ = true;
  main_log_.Adicionar("Finalizando ThreadBus", false, TLogLevel::stDebug);
}

void ThreadBus::Pass() {
  std::string step = "if dmPrincipal.ServidorDobrelLigado then";
  try {
    bus::ArrayOfVeiculoDobrel_tnw sending;
    // While sending is off, entries collected earlier stay in collected_ and go out in the first
    // pass after it is on again.
    if (!sending_on_ || sending_on_()) {
      step = "AreaCriticaListaHitorico.Enter;";
      std::lock_guard lock(mutex_);
      if (collected_.Count() > 0) std::swap(sending, collected_);
    }
    step = "Verificar Conexão";
    if (sending.Count() > 0) {
      if (settings_.soap) {
        step = "Enviar RO";
        SendSoap(sending);
      } else {
        SendBroker(sending);
      }
    }
  } catch (const std::exception& e) {
    main_log_.AdicionarErroCritico(e, "ThreadBus.Execute -> " + step, false);
    CountFailure();
  }
  // Only failures within one pass count towards the end of the sender.
  if (!ended_) failures_ = 0;
}

// Handles its own exceptions, so a failed send is counted once and does not reach the catch in
// Pass.
void ThreadBus::SendSoap(bus::ArrayOfVeiculoDobrel_tnw& list) {
  std::string step = "ServidorRemotoBus.recebeHistorico";
  try {
    if (soap_) {
      soap_(list);
    } else {
      SoapCall call;
      call.target_namespace = settings_.target_namespace;
      call.operation = "recebeHistoricos";
      call.parameter = "ListaVeiculosDobrel";
      call.action = call.target_namespace + "IServicoBus_tnw/recebeHistoricos";
      SoapPost(settings_.url, call, SoapEnvelope(call, list), kSoapTimeoutMs);
    }
    main_log_.AdicionarFmt(false, TLogLevel::stDebug, "Enviado {:03} pontos para ServidorBus",
                           list.Count());
  } catch (const std::exception& e) {
    main_log_.AdicionarFmt(false, TLogLevel::stError,
                           "ThreadBus.EnviaListaServidorDobrel: {} veículos não enviados",
                           list.Count());
    main_log_.AdicionarErroCritico(e, "ThreadBus.EnviaListaServidorDobrel -> " + step, false);
    CountFailure();
  }
}

void ThreadBus::SendBroker(bus::ArrayOfVeiculoDobrel_tnw& list) {
  std::string step = "Verificar AMQ Iniciado";
  try {
    // A missing or unstarted broker is logged without CountFailure, so a broker outage does not
    // end the sender.
    if (!broker_ || !broker_->GerenciamentoIniciado()) {
      main_log_.Adicionar("ThreadBus.EnviaListaServidorDobrel_AMQ -> AMQ desconectado", false,
                          TLogLevel::stError);
      main_log_.AdicionarFmt(false, TLogLevel::stError, "ThreadBus: {} veículos não enviados",
                             list.Count());
      return;
    }
    step = "Enviar Histórico";
    common::SolicitarInformacao(*broker_, "",
                                settings_.envio_historicos ? kBusTopicHistory : kBusTopicRealTime,
                                "recebeHistoricos", list);
  } catch (const std::exception& e) {
    main_log_.AdicionarErroCritico(e, "ThreadBus.EnviaListaServidorDobrel_AMQ -> " + step, false);
    CountFailure();
  }
}

// Called from the sender's thread and from callers of RecebeHistorico, hence the atomics. With a
// limit of 4, the third failure changes nothing and the fourth sets ended_, which is not cleared
// again.
void ThreadBus::CountFailure() {
  if (++failures_ >= kFailuresToEnd) ended_ = true;
}

}  // namespace quorvel::history
