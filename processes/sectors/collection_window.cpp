#include "processes/sectors/collection_window.h"

#include <exception>

#include <fmt/format.h>

#include "common/config/common_functions.h"
#include "common/log/quorvel_logger.h"

namespace quorvel::processes::sectors {

namespace {

constexpr double kUmSegundo = 1.0 / 86400.0;

std::string D(TDateTime t) { return common::DateTimeToStrSec(t); }

}  // namespace

std::string RotaSetor(int codigo_rota) { return fmt::format("_{:04}_", codigo_rota); }

bool PodeEncerrarCumprimento(const std::vector<const TSetorRealizado*>& execucoes,
                             int codigo_cumprimento, int codigo_realizado) {
  for (const TSetorRealizado* e : execucoes)
    if (e->CodigoSetorCumprimento == codigo_cumprimento &&
        e->CodigoSetorRealizado != codigo_realizado)
      return false;
  return true;
}

bool VerificarPacman(const TSetorRealizado& execucao, TSetorColeta& coleta,
                     TDateTime proxima_inicio, WindowHooks& hooks, common::TQuorvelLogger& log) {
  const TDateTime h = execucao.DataHoraUltimoHistoricoConhecido;
  const TDateTime s = execucao.DataHoraUltimoStatusValido;
  const TDateTime f = execucao.DataHoraSetorFim;
  const TDateTime zero;
  log.InicioProcedimento(fmt::format(
      "VerificarPacman Coleta[[{}] Ini({}) Hist({}) Fim({})] | [UltStatus({}) UltHist({})]",
      coleta.Codigo, D(coleta.DataInicio), D(coleta.DataHistorico), D(coleta.DataFim), D(s),
      D(h)));
  bool resultado = false;
  std::string step = "Inicio";
  TDateTime data_ultimo;
  auto marcar = [&] {
    step = "AtualizandoDataHistorico";
    log.Adicionar(fmt::format("AtualizandoDataHistorico da Coleta de ({}) para ({})",
                              D(coleta.DataHistorico), D(data_ultimo)));
    coleta.DataHistorico = data_ultimo;
    hooks.gravar_marca(coleta);
  };
  // Burns from a to b; answers whether the burned history reached b.
  auto queimar = [&](TDateTime a, TDateTime b, bool& completo) {
    step = "QueimarPacman";
    log.Adicionar(fmt::format("QueimarPacman(DataInicio[{}], DataFim[{}], DataUltimo[{}])", D(a),
                              D(b), D(data_ultimo)));
    const bool ok = hooks.queimar(data_ultimo, a, b);
    const bool pendente = data_ultimo < b;
    completo = ok && !pendente;
    log.Adicionar(
        fmt::format("QueimarPacman[{}] AND NOT [Possui Queima Pendente[({}) < ({}) = {}] => "
                    "Finalizar [{}]",
                    ok, D(data_ultimo), D(b), pendente, completo),
        false, common::TLogLevel::stWarning);
    return ok;
  };
  auto aviso = [&](std::string_view texto) { log.Adicionar(texto, false, common::TLogLevel::stWarning); };

  try {
    const TDateTime ci = coleta.DataInicio;
    if (h < ci) {
      std::string texto;
      if (coleta.DataFim > zero && s >= coleta.DataFim) {
        const TDateTime b = hooks.fronteira();
        resultado = b > coleta.DataFim;
        texto = resultado
                    ? fmt::format("Finalizado por não possuir histórico [{}] até início coleta [{}] "
                                  "e já existe histórico [{}] e Status [{}] posterior ao fim "
                                  "coleta [{}]",
                                  D(h), D(ci), D(b), D(s), D(coleta.DataFim))
                    : fmt::format("Aguardando Histórico [{}] anterior ao início da coleta [{}] e "
                                  "não possuir histórico [{}] até o fim da coleta ou posterior "
                                  "[{}] => Result := False",
                                  D(h), D(ci), D(b), D(coleta.DataFim));
      } else {
        if (coleta.DataFim != zero && f != zero) {
          const TDateTime b = hooks.fronteira();
          resultado = b > coleta.DataFim && coleta.DataFim > f;
        }
        texto = fmt::format(
            "{} Histórico [{}] Anterior ao Início da Coleta [{}] E  Fim Coleta [{}] = 0 OU "
            "DataHoraUltimoStatusValido [{}] inferior ao fim da coleta",
            resultado ? fmt::format("Fechado por Fim da Coleta ser posterior ao Fim do Setor [{}] - ",
                                    D(f))
                      : std::string("Aguardando"),
            D(h), D(ci), D(coleta.DataFim), D(s));
      }
      aviso(texto);
      if (resultado) {
        data_ultimo = coleta.DataFim;
        marcar();
      }
      log.TerminoProcedimento();
      return resultado;
    }

    if (f != zero && s == f && coleta.DataFim == zero) {
      TDateTime fim(f.Value() - kUmSegundo);
      if (proxima_inicio != zero && proxima_inicio.Value() - kUmSegundo < fim.Value())
        fim = TDateTime(proxima_inicio.Value() - kUmSegundo);
      coleta.DataFim = fim;
      aviso(fmt::format("Coleta aberta alterado FIM para [{}] por identificar fim de Setor",
                        D(fim)));
    }
    data_ultimo = s >= h ? s : zero;
    if (data_ultimo == zero) {
      log.TerminoProcedimento();
      return false;
    }
    aviso(fmt::format(
        "PROCESSAR CodigoVeiculo({}) CodigoDispositivo({}) DataUltimo({}) StReal({}) StCump({})",
        execucao.CodigoVeiculo, execucao.CodigoDispositivo, D(data_ultimo),
        execucao.CodigoSetorRealizado, execucao.CodigoSetorCumprimento));

    const TDateTime cf = coleta.DataFim;
    const TDateTime ch = coleta.DataHistorico;
    bool completo = false;
    if (cf > zero) {
      if (ch > zero) {
        if (data_ultimo > cf) {
          aviso("Coleta Finalizada");
          aviso("Data Historico Veiculo maior que fim da coleta");
          queimar(ch, cf, completo);
          resultado = completo;
          if (resultado) marcar();
        } else if (data_ultimo > ch) {
          aviso("Coleta Finalizada");
          aviso("Data Historico Veiculo maior que histórico coleta");
          if (queimar(ch, data_ultimo, completo)) marcar();
        } else {
          aviso("Coleta Finalizada");
          resultado = ch == cf;
        }
      } else if (data_ultimo > cf) {
        aviso("Data Historico Veiculo maior que fim da coleta");
        queimar(ci, cf, completo);
        resultado = completo;
        if (resultado) marcar();
      } else if (data_ultimo > ci) {
        aviso("Data Historico Veiculo maior que Inicio da coleta");
        if (queimar(ci, data_ultimo, completo)) marcar();
      }
    } else if (ch > zero) {
      if (data_ultimo > ch) {
        aviso("Historico Veiculo maior que Historico Coleta");
        if (queimar(ch, data_ultimo, completo)) marcar();
      }
    } else if (data_ultimo > ci) {
      aviso("Histórico Veiculo maior que inicio coleta");
      if (queimar(ci, data_ultimo, completo)) marcar();
    } else {
      aviso("Histórico Veiculo menor que inicio da coleta");
    }
  } catch (const std::exception& e) {
    const std::string texto = "TProcessarSetores.VerificarPacman(" + step + ")";
    log.AdicionarErroCritico(e, fmt::format("{} = {}", texto, resultado), false);
    if (hooks.falha) hooks.falha(e, texto);
  }
  log.Adicionar(fmt::format("VerificarPacman = {}", resultado ? "true" : "false"));
  log.TerminoProcedimento();
  return resultado;
}

}  // namespace quorvel::processes::sectors
