#include "processes/sectors/notificacao_integrador.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "common/config/common_functions.h"
#include "common/log/quorvel_logger.h"
#include "platform/firebird/query.h"
#include "platform/firebird/transaction.h"
#include "processes/sectors/column_reads.h"

namespace quorvel::processes::sectors {

namespace fb = platform::firebird;

namespace {

using common::TLogLevel;

constexpr int64_t kTimeoutMs = 90'000;
constexpr double kUmaHora = 1.0 / 24.0;

// The history rows of the window, GMT order, at most 1500 (the limit is written in the text).
constexpr const char* kSqlHistory =
    "SELECT FIRST 1500 H.CODIGO, H.DATAHORA, "
    "COALESCE(H.DATAHORA_GMT, DATEADD(3 HOUR TO H.DATAHORA)) AS DATAHORA_GMT, H.LATITUDE, "
    "H.LONGITUDE, H.VELOCIDADE, H.HODOMETRO, H.HODOMETRO_SOBRA, COALESCE(H.TRENA, -1) AS TRENA, "
    "H.ABERTURA_PORTA, H.FECHAMENTO_PORTA FROM RASTREAMENTO_HISTORICO H "
    "WHERE H.CODIGOVEICULO = :CODIGOVEICULO AND H.DATAHORA BETWEEN :DATA_INI AND :DATA_FIM "
    "ORDER BY 3";

constexpr const char* kSqlStatusRow =
    "SELECT TR.DATAHORA, COALESCE(TR.DATAHORA_GMT, DATEADD(3 HOUR TO TR.DATAHORA)) AS "
    "DATAHORA_GMT, TR.LATITUDE, TR.LONGITUDE, TR.HODOMETRO, TR.HODOMETRO_SOBRA "
    "FROM TABELAS_REPOSITORIO TR WHERE TR.CODIGOVEICULO = :CODIGOVEICULO "
    "AND TR.DATAHORA = :DATA_INI";

constexpr const char* kSqlLastStatus =
    "SELECT DHM.DATAHORA_STATUSTECLADO, DHM.DATAHORA_ULTIMO_PACOTE_TR, TR.DATAHORA, "
    "TR.DATAHORA_GMT FROM DISPOSITIVOS_INFO_MACROS DHM "
    "JOIN TABELAS_REPOSITORIO TR ON TR.CODIGODISPOSITIVO = DHM.CODIGODISPOSITIVO "
    "AND TR.DATAHORA_GMT = DHM.DATAHORA_ULTIMO_PACOTE_TR "
    "WHERE DHM.CODIGODISPOSITIVO = :CODIGODISPOSITIVO";

constexpr const char* kSqlFrontier =
    "SELECT DIH.DATAHORA_ULTIMO_HISTORICO, DIH.ULTIMO_PERIODICO_CONHECIDO, "
    "DIH.ULTIMO_PERIODICO_CONHECIDOGMT FROM DISPOSITIVOS_INFO_HISTORICOS DIH "
    "WHERE DIH.CODIGODISPOSITIVO = :CODIGODISPOSITIVO";

std::string D(TDateTime t) { return common::DateTimeToStrSec(t); }


// Whole hours between two instants, as a day fraction.
double Horas(TDateTime a, TDateTime b) { return std::round((a.Value() - b.Value()) * 24.0) / 24.0; }

bool EmColeta(TSetorRealizado& e, TDateTime t) {
  auto dentro = [t](const TSetorColeta& c) {
    return t >= c.DataInicio && (c.DataFim.Value() == 0 || t <= c.DataFim);
  };
  auto& processadas = e.GetListaColetaProcessada();
  for (int i = 0; i < processadas.Count(); ++i)
    if (dentro(processadas[i])) return true;
  auto& abertas = e.GetListaColeta();
  for (int i = 0; i < abertas.Count(); ++i)
    if (dentro(abertas[i])) return true;
  return false;
}

HistoricoDobrel_tnw Deslocado(const HistoricoDobrel_tnw& p, TDateTime quando) {
  HistoricoDobrel_tnw copia = p;
  copia.DataHoraGMT = TDateTime(p.DataHoraGMT.Value() + (quando.Value() - p.DataHora.Value()));
  copia.DataHora = quando;
  return copia;
}

HistoryPoint Ponto(const HistoricoDobrel_tnw& p) {
  HistoryPoint h;
  h.Latitude = p.Latitude;
  h.Longitude = p.Longitude;
  h.DataHora = p.DataHora;
  h.DataHoraGMT = p.DataHoraGMT;
  h.Trena = p.Trena;
  return h;
}

}  // namespace

TNotificacaoIntegrador::TNotificacaoIntegrador(
    fb::Transaction& transaction, platform::Clock& clock, common::TQuorvelLogger& log,
    bool integracao, std::function<void(const ArrayOfVeiculoDobrel_tnw&)> enviar)
    : tr_(transaction),
      clock_(clock),
      log_(log),
      integracao_(integracao),
      enviar_(std::move(enviar)) {}

int64_t TNotificacaoIntegrador::NowMs() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             clock_.SteadyNow().time_since_epoch())
      .count();
}

std::string TNotificacaoIntegrador::Mascara(const TSetorRealizado& e) {
  const auto p = e.DataHoraSetorInicio.ToParts();
  return fmt::format("{:09}_{:04}{:02}{:02}_{:02}{:02}", e.CodigoVeiculo, p.year, p.month, p.day,
                     p.hour, p.minute);
}

void TNotificacaoIntegrador::BuscarUltimoStatus(TSetorRealizado& e) {
  const TDateTime fim = e.DataHoraSetorFim;
  if (fim.Value() != 0 && !(e.DataHoraUltimoStatusValido < fim)) return;
  if (!tr_.InTransaction()) tr_.Start();
  fb::DataSet q(nullptr, &tr_, kSqlLastStatus);
  q.ParamByName("CODIGODISPOSITIVO").SetInteger(e.CodigoDispositivo);
  q.Open();
  if (!q.Eof()) {
    const TDateTime teclado = Date(q, "DATAHORA_STATUSTECLADO");
    const TDateTime pacote = Date(q, "DATAHORA_ULTIMO_PACOTE_TR");
    const TDateTime local = Date(q, "DATAHORA");
    const TDateTime gmt = Date(q, "DATAHORA_GMT");
    TDateTime maior = teclado > pacote ? TDateTime(teclado.Value() + Horas(local, gmt)) : local;
    if (fim.Value() != 0 && maior > fim) maior = fim;
    e.DataHoraUltimoStatusValido = maior;
  }
  q.Close();
  log_.Adicionar(fmt::format("TNotificacaoIntegrador.BuscarUltimoStatus: Veículo [{}][{}] "
                             "UltimoStatusConhecido [{}]",
                             e.CodigoVeiculo, D(e.DataExecucao), D(e.DataHoraUltimoStatusValido)));
  tr_.CommitRetaining();
}

std::vector<HistoricoDobrel_tnw> TNotificacaoIntegrador::MontarListaHistorico(TSetorRealizado& e,
                                                                            int& linhas) {
  linhas = 0;
  BuscarUltimoStatus(e);
  const TDateTime h = e.DataHoraUltimoHistoricoConhecido;
  const TDateTime s = e.DataHoraUltimoStatusValido;
  const std::string cabecalho = fmt::format(
      "TNotificacaoIntegrador.MontarListaHistorico: Veículo [{}][{}] no período de [{}] à [{}] ",
      e.CodigoVeiculo, D(e.DataExecucao), D(h), D(s));
  std::vector<HistoricoDobrel_tnw> pontos;
  if (h >= s) {
    log_.Adicionar(cabecalho +
                   " - Ultímo status igual ou anterior ao último histórico processado - 0 pontos "
                   "Carregados");
    return pontos;
  }
  if (!tr_.InTransaction()) tr_.Start();
  log_.Adicionar(cabecalho + " - Carregando");
  std::vector<HistoricoDobrel_tnw> linhas_lidas;
  {
    fb::DataSet status(nullptr, &tr_, kSqlStatusRow);
    status.ParamByName("CODIGOVEICULO").SetInteger(e.CodigoVeiculo);
    status.ParamByName("DATA_INI").SetDateTime(h);
    status.Open();
    while (!status.Eof()) {
      HistoricoDobrel_tnw p;
      p.Codigo = -1;
      p.DataHora = Date(status, "DATAHORA");
      p.DataHoraGMT = Date(status, "DATAHORA_GMT");
      p.Latitude = Int(status, "LATITUDE");
      p.Longitude = Int(status, "LONGITUDE");
      p.Hodometro = Int(status, "HODOMETRO");
      p.HodometroSobra = Int(status, "HODOMETRO_SOBRA");
      p.InfoSetor = "A";
      p.Trena = -1;
      linhas_lidas.push_back(std::move(p));
      status.Next();
    }
    status.Close();
  }
  fb::DataSet q(nullptr, &tr_, kSqlHistory);
  q.ParamByName("CODIGOVEICULO").SetInteger(e.CodigoVeiculo);
  q.ParamByName("DATA_INI").SetDateTime(h);
  q.ParamByName("DATA_FIM").SetDateTime(s);
  q.Open();
  while (!q.Eof()) {
    HistoricoDobrel_tnw p;
    p.Codigo = Int(q, "CODIGO");
    p.DataHora = Date(q, "DATAHORA");
    p.DataHoraGMT = Date(q, "DATAHORA_GMT");
    p.Latitude = Int(q, "LATITUDE");
    p.Longitude = Int(q, "LONGITUDE");
    p.Velocidade = Int(q, "VELOCIDADE");
    p.AberturaPorta = q.FieldByName("ABERTURA_PORTA").AsString();
    p.FechamentoPorta = q.FieldByName("FECHAMENTO_PORTA").AsString();
    p.Hodometro = Int(q, "HODOMETRO");
    p.HodometroSobra = Int(q, "HODOMETRO_SOBRA");
    p.Trena = Int(q, "TRENA");
    p.InfoSetor = "H";
    linhas_lidas.push_back(std::move(p));
    ++linhas;
    q.Next();
  }
  q.Close();
  std::stable_sort(linhas_lidas.begin(), linhas_lidas.end(),
                   [](const HistoricoDobrel_tnw& a, const HistoricoDobrel_tnw& b) {
                     if (a.DataHoraGMT != b.DataHoraGMT) return a.DataHoraGMT < b.DataHoraGMT;
                     return a.InfoSetor < b.InfoSetor;
                   });

  int descartados = 0;
  std::string motivo;
  const bool acumular = integracao_ || e.GetListaColeta().Count() > 0;
  for (HistoricoDobrel_tnw& p : linhas_lidas) {
    if (e.DataHoraSetorFim.Value() > 0 && p.DataHora > e.DataHoraSetorFim) break;
    if (!pontos.empty()) {
      const HistoricoDobrel_tnw& ultimo = pontos.back();
      const bool duplicado =
          p.DataHoraGMT < ultimo.DataHoraGMT ||
          (p.DataHoraGMT == ultimo.DataHoraGMT && p.Latitude == ultimo.Latitude &&
           p.Longitude == ultimo.Longitude && ultimo.InfoSetor == "H");
      if (duplicado) {
        ++descartados;
        motivo = fmt::format(
            "UltimoPontoDuplicado: DH([{}] > [{}]) OR (DH[=] Lat([{}] = [{}]) Lon ([{}] = [{}])",
            D(ultimo.DataHoraGMT), D(p.DataHoraGMT), ultimo.Latitude, p.Latitude,
            ultimo.Longitude, p.Longitude);
        continue;
      }
    }
    p.CodigoSetor = e.CodigoSetor;
    p.ApelidoSetor = e.Apelido;
    p.EmColeta = EmColeta(e, p.DataHora) ? "T" : "F";
    if (pontos.empty() || acumular)
      pontos.push_back(std::move(p));
    else
      pontos.back() = std::move(p);
  }
  if (!pontos.empty() && !linhas_lidas.empty()) {
    e.DataHoraUltimoHistoricoConhecido = pontos.back().DataHora;
    const TDateTime fim = e.DataHoraSetorFim;
    if (linhas < kLimiteLinhas && fim.Value() > 0 && e.DataHoraUltimoStatusValido == fim &&
        UltimoHistoricoConhecidoBase(e) > fim && pontos.back().DataHora < fim) {
      HistoricoDobrel_tnw fecho = Deslocado(pontos.back(), fim);
      fecho.InfoSetor = "H";
      pontos.push_back(std::move(fecho));
    }
  }
  std::string texto = fmt::format("{} - {} pontos Carregados", cabecalho, pontos.size());
  if (descartados > 0)
    texto += fmt::format(" {} - {} pontos Descartados [{}]", cabecalho, descartados, motivo);
  log_.Adicionar(texto, false, TLogLevel::stWarning);
  if (tr_.InTransaction()) tr_.CommitRetaining();
  return pontos;
}

bool TNotificacaoIntegrador::TimeOutLeitura(THistoricoSetores& entry) {
  const int64_t passados = NowMs() - entry.ultima_leitura_ms;
  const bool vencida = passados > kTimeoutMs;
  entry.motivo_timeout = fmt::format("UltimaCarga({}) Segundos({}) Leitura({})",
                                     entry.ultima_carga, passados / 1000,
                                     vencida ? "Liberada" : "Aguardando");
  return vencida;
}

void TNotificacaoIntegrador::Notificar(int32_t veiculo, TDateTime ultimo, TDateTime ultimo_gmt,
                                       const std::vector<HistoricoDobrel_tnw>& pontos) {
  if (!integracao_ || !enviar_ || pontos.empty()) return;
  log_.Adicionar(fmt::format("Notificando AMQ - Veículo[{}] {} pontos De [{}] até [{}] | "
                             "UltimoStatusConhecido[{}]",
                             veiculo, pontos.size(), D(pontos.front().DataHora),
                             D(pontos.back().DataHora), D(ultimo)),
                 false, TLogLevel::stError);
  ArrayOfVeiculoDobrel_tnw array;
  auto& v = array.Add();
  v.Codigo = veiculo;
  v.DataUltimoPeriodicoConhecido = ultimo;
  v.DataUltimoPeriodicoConhecidoGMT = ultimo_gmt;
  auto& lista = v.GetListaHistoricosBus();
  for (const HistoricoDobrel_tnw& p : pontos) lista.Add() = p;
  enviar_(array);
}

TNotificacaoIntegrador::THistoricoSetores& TNotificacaoIntegrador::InicializarVeiculo(
    TSetorRealizado& e, bool forcar) {
  const std::string chave = Mascara(e);
  auto found = cache_.find(chave);
  if (found == cache_.end()) {
    const TDateTime h0 = e.DataHoraUltimoHistoricoConhecido;
    int linhas = 0;
    auto entry = std::make_unique<THistoricoSetores>();
    entry->pontos = MontarListaHistorico(e, linhas);
    entry->veiculo = e.CodigoVeiculo;
    if (!entry->pontos.empty()) {
      entry->ultimo_periodico = entry->pontos.back().DataHora;
      entry->ultimo_periodico_gmt = e.DataHoraUltimoStatusValido;
    } else {
      entry->ultimo_periodico = entry->ultimo_periodico_gmt = h0;
    }
    log_.Adicionar(fmt::format(
        "TNotificacaoIntegrador.InicializarVeiculo: Veículo [{}][{}] no período de [{}] à [{}] ",
        e.CodigoVeiculo, D(e.DataExecucao), D(h0), D(entry->ultimo_periodico)));
    entry->inicio = e.DataHoraSetorInicio;
    entry->fim = entry->ultimo_periodico;
    entry->ultima_leitura_ms = NowMs();
    entry->ultima_carga = linhas;
    Notificar(entry->veiculo, entry->ultimo_periodico, entry->ultimo_periodico_gmt,
              entry->pontos);
    found = cache_.emplace(chave, std::move(entry)).first;
    return *found->second;
  }
  THistoricoSetores& entry = *found->second;
  if (forcar) entry.ultima_leitura_ms = NowMs() - kTimeoutMs;
  if (TimeOutLeitura(entry)) {
    int linhas = 0;
    std::vector<HistoricoDobrel_tnw> novos = MontarListaHistorico(e, linhas);
    entry.ultima_carga = linhas;
    entry.ultimo_periodico = entry.ultimo_periodico_gmt = e.DataHoraUltimoStatusValido;
    if (e.DataHoraUltimoStatusValido >= entry.fim) {
      if (!novos.empty()) {
        entry.ultima_leitura_ms = NowMs();
        TDateTime x = entry.pontos.empty() ? TDateTime() : entry.pontos.back().DataHora;
        std::vector<HistoricoDobrel_tnw> acrescentados;
        for (const HistoricoDobrel_tnw& p : novos) {
          if (!(p.DataHora > x)) continue;
          entry.pontos.push_back(p);
          acrescentados.push_back(p);
          x = p.DataHora;
        }
        if (x.Value() > 0) entry.fim = x;
        Notificar(entry.veiculo, entry.ultimo_periodico, entry.ultimo_periodico_gmt,
                  acrescentados);
        log_.Adicionar(fmt::format("TNotificacaoIntegrador.AddHistorico: Veículo [{}][{}] {} "
                                   "pontos no período de [{}] à [{}] ",
                                   e.CodigoVeiculo, D(e.DataExecucao), novos.size(),
                                   D(novos.front().DataHora), D(entry.fim)));
      }
    } else {
      log_.Adicionar(fmt::format("TNotificacaoIntegrador.AddHistorico: Veículo [{}][{}] NÃO "
                                 "REALIZADO - DATAS INCOMPATIVEIS < UltimoStatus [{}] < "
                                 "DataHoraFIm [{}] ",
                                 e.CodigoVeiculo, D(e.DataExecucao),
                                 D(e.DataHoraUltimoStatusValido), D(entry.fim)));
    }
  } else {
    log_.Adicionar(fmt::format("TNotificacaoIntegrador.AddHistorico: Veículo [{}][{}] NÃO "
                               "REALIZADO - TIMEOUT = {} -> Atualizando UltimoStatusVálido [{}]",
                               e.CodigoVeiculo, D(e.DataExecucao), entry.motivo_timeout,
                               D(entry.ultimo_periodico_gmt)));
    e.DataHoraUltimoStatusValido = entry.ultimo_periodico_gmt;
    e.DataHoraUltimoHistoricoConhecido = entry.fim;
  }
  return entry;
}

void TNotificacaoIntegrador::AtualizarListaHistorico(TSetorRealizado& e) {
  InicializarVeiculo(e, false);
}

std::vector<HistoryPoint> TNotificacaoIntegrador::BuscarHistoricoVeiculo(TSetorRealizado& e,
                                                                         TDateTime inicio,
                                                                         TDateTime fim) {
  THistoricoSetores& entry = InicializarVeiculo(e, false);
  const auto& p = entry.pontos;
  std::vector<HistoryPoint> result;
  if (p.empty()) return result;
  const std::string prefixo = fmt::format(
      "TNotificacaoIntegrador.BuscarHistoricoVeiculo -> Veículo[{}][{}]", e.CodigoVeiculo,
      D(e.DataExecucao));
  log_.Adicionar(fmt::format("{} Aplicar Filtro em {} pontos para o período de [{}] a [{}]",
                             prefixo, p.size(), D(inicio), D(fim)));
  std::size_t i = 0;
  while (i < p.size() && p[i].DataHora < inicio) ++i;
  auto& abertas = e.GetListaColeta();
  if (i > 0 && abertas.Count() > 0 && abertas[0].DataInicio == inicio)
    result.push_back(Ponto(Deslocado(p[i - 1], inicio)));
  std::size_t j = i;
  for (; j < p.size() && p[j].DataHora <= fim; ++j) result.push_back(Ponto(p[j]));
  if (i > 0 && j < p.size()) result.push_back(Ponto(Deslocado(p[j - 1], fim)));
  log_.Adicionar(fmt::format("{}: {} de {} Pontos Filtrados [{}] até a data [{}]", prefixo,
                             result.size(), p.size(), D(inicio),
                             result.empty() ? std::string() : D(result.back().DataHora)));
  return result;
}

TDateTime TNotificacaoIntegrador::UltimoHistoricoConhecidoBase(TSetorRealizado& e) {
  TDateTime resultado = e.DataHoraUltimoHistoricoConhecido;
  const auto found = cache_.find(Mascara(e));
  if (found == cache_.end() || found->second->ultima_carga >= kLimiteLinhas) return resultado;
  if (!tr_.InTransaction()) tr_.Start();
  fb::DataSet q(nullptr, &tr_, kSqlFrontier);
  q.ParamByName("CODIGODISPOSITIVO").SetInteger(e.CodigoDispositivo);
  q.Open();
  if (!q.Eof()) {
    const TDateTime ultimo = Date(q, "DATAHORA_ULTIMO_HISTORICO");
    const TDateTime local = Date(q, "ULTIMO_PERIODICO_CONHECIDO");
    const TDateTime gmt = Date(q, "ULTIMO_PERIODICO_CONHECIDOGMT");
    if (ultimo.Value() != 0) {
      const TDateTime historico(ultimo.Value() + Horas(local, gmt));
      if (historico > resultado) resultado = historico;
    }
  }
  q.Close();
  tr_.CommitRetaining();
  return resultado;
}

bool TNotificacaoIntegrador::RealizarNovaBaixa(const TSetorRealizado& e) {
  const auto found = cache_.find(Mascara(e));
  return found != cache_.end() && found->second->ultima_carga >= kLimiteLinhas;
}

void TNotificacaoIntegrador::RemoverSetorRealizado(const TSetorRealizado& e) {
  const auto found = cache_.find(Mascara(e));
  if (found != cache_.end()) found->second->removido = true;
}

void TNotificacaoIntegrador::LimparHistoricos() {
  for (auto it = cache_.begin(); it != cache_.end();) {
    THistoricoSetores& entry = *it->second;
    if (entry.removido) {
      it = cache_.erase(it);
      continue;
    }
    if (entry.pontos.size() > kPontosMantidos)
      entry.pontos.erase(entry.pontos.begin(),
                         entry.pontos.end() - static_cast<std::ptrdiff_t>(kPontosMantidos));
    entry.ultima_leitura_ms = NowMs() - kTimeoutMs;
    ++it;
  }
}

}  // namespace quorvel::processes::sectors
