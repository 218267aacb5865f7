#pragma once
// The vehicle history cache of the sector thread: for every execution it works, the vehicle's
// history points read so far (at most 1500 rows a read, again at most every 90 s unless made
// due), served window by window to checkpoint burning; with the integration on, every newly
// read set of points also goes to the bridge topic. Used on the sector thread only, with a
// connection of its own.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "contracts/generated/ServidorDobrel_Intf.h"
#include "platform/clock/clock.h"
#include "processes/sectors/sector_executions.h"

namespace quorvel::processes::sectors {

using contracts::ServidorDobrel_Intf::ArrayOfVeiculoDobrel_tnw;
using contracts::ServidorDobrel_Intf::HistoricoDobrel_tnw;

class TNotificacaoIntegrador final : public HistorySource {
 public:
  static constexpr int kLimiteLinhas = 1500;
  static constexpr int kPontosMantidos = 10;

  // `enviar` sends "recebeHistoricos" to the bridge topic (when the broker manager runs).
  TNotificacaoIntegrador(platform::firebird::Transaction& transaction, platform::Clock& clock,
                         common::TQuorvelLogger& log, bool integracao,
                         std::function<void(const ArrayOfVeiculoDobrel_tnw&)> enviar);

  void AtualizarListaHistorico(TSetorRealizado& execucao) override;
  std::vector<HistoryPoint> BuscarHistoricoVeiculo(TSetorRealizado& execucao, TDateTime inicio,
                                                   TDateTime fim) override;
  TDateTime UltimoHistoricoConhecidoBase(TSetorRealizado& execucao) override;
  bool RealizarNovaBaixa(const TSetorRealizado& execucao) override;
  void RemoverSetorRealizado(const TSetorRealizado& execucao) override;
  void LimparHistoricos() override;

  // "%.9d_yyyymmdd_hhnn" of the vehicle and the execution's start.
  static std::string Mascara(const TSetorRealizado& execucao);
  std::size_t Entradas() const { return cache_.size(); }

 private:
  struct THistoricoSetores {
    TDateTime inicio;
    TDateTime fim;  // time of the last point held
    int32_t veiculo = 0;
    TDateTime ultimo_periodico;
    TDateTime ultimo_periodico_gmt;
    std::vector<HistoricoDobrel_tnw> pontos;
    int64_t ultima_leitura_ms = 0;
    int ultima_carga = 0;
    std::string motivo_timeout;
    bool removido = false;
  };

  THistoricoSetores& InicializarVeiculo(TSetorRealizado& execucao, bool forcar);
  std::vector<HistoricoDobrel_tnw> MontarListaHistorico(TSetorRealizado& execucao, int& linhas);
  void BuscarUltimoStatus(TSetorRealizado& execucao);
  bool TimeOutLeitura(THistoricoSetores& entry);
  void Notificar(int32_t veiculo, TDateTime ultimo, TDateTime ultimo_gmt,
                 const std::vector<HistoricoDobrel_tnw>& pontos);
  int64_t NowMs() const;

  platform::firebird::Transaction& tr_;
  platform::Clock& clock_;
  common::TQuorvelLogger& log_;
  bool integracao_;
  std::function<void(const ArrayOfVeiculoDobrel_tnw&)> enviar_;
  std::map<std::string, std::unique_ptr<THistoricoSetores>> cache_;
};

}  // namespace quorvel::processes::sectors
