/*
 * Turns the status code of a sector macro into one of four classes and applies that class to an
 * execution held in memory, changing its dates and its active flag. VerificaStatus comes first,
 * because AtualizarSetor switches on the class it returns. Work on windows, compliance records and
 * retries is left to the caller's hooks, so the functions here change only the execution and the
 * working set rows. QuantidadesPacman stands apart from the other two and derives the counters by
 * matching stored checkpoints with the opened rows.
 */
#include "processes/sectors/progress.h"

#include <fmt/format.h>

#include "common/config/common_functions.h"
#include "common/log/quorvel_logger.h"

namespace quorvel::processes::sectors {

// The first entry with this code and a set flag decides, and Inicia wins over Finaliza, which wins
// over IniciaSetor. An entry with no flag is passed over and the search goes on. A code that is
// not found gives kFimColeta.
int VerificaStatus(const std::vector<TStatus>& status, int32_t codigo,
                   common::TQuorvelLogger& log) {
  int classe = kFimColeta;
  for (const TStatus& s : status) {
    if (s.CodigoStatus != codigo) continue;
    if (s.Inicia) {
      classe = kInicioColeta;
    } else if (s.Finaliza) {
      classe = kFinalizarSetor;
    } else if (s.IniciaSetor) {
      classe = kInicioSetor;
    } else {
      continue;
    }
    break;
  }
  log.Adicionar(fmt::format("VerificaStatus({}).Result: {}", codigo, classe));
  return classe;
}

// The hooks are called without a check, so all three must be set.
bool AtualizarSetor(TSetorRealizado& execucao, int32_t codigo_status, int classe,
                    TDateTime quando, ProgressHooks& hooks, common::TQuorvelLogger& log) {
  log.InicioProcedimento(
      fmt::format("AtualizarMacro Setor({}.{})", execucao.CodigoSetor, execucao.Descricao));
  bool resultado = false;
  std::string passo;
  auto& coletas = execucao.GetListaColeta();
  const int total = coletas.Count();
  auto* ultima = total > 0 ? coletas.GetItems(total - 1) : nullptr;
  switch (classe) {
    case kInicioColeta:
      // A last window with an end date is already closed, so this status belongs to a new one; an
      // open last window is kept.
      if (!ultima || ultima->DataFim.Value() > 0) hooks.adicionar_coleta(execucao);
      if (execucao.InicioColetas.Value() == 0) execucao.InicioColetas = quando;
      break;
    case kFinalizarSetor:
      execucao.DataHoraSetorFim = quando;
      // Without any window the execution is done at once: the true result makes the caller remove
      // it, so Ativo is left as it was. With windows it only turns inactive and stays held until
      // they are processed.
      if (!ultima) {
        passo = "FimSetor - SemColetas";
        resultado = true;
      } else {
        passo = "FimSetor - ComColetas";
        execucao.Ativo = false;
      }
      hooks.encerrar_cumprimento(execucao);
      break;
    case kFimColeta:
      // Only a window that is open, has started and began before this status is closed, so a late
      // or repeated status cannot move an end date or put it before the start.
      if (ultima && ultima->DataFim.Value() == 0 && ultima->DataInicio.Value() != 0 &&
          ultima->DataInicio < quando) {
        log.Adicionar(fmt::format(
            "Fechando Coleta ({}) Cumpr ({}) Veiculo ({}): Status[{}] Período[{}-{}] Hist [{}] "
            "Stats [{}]",
            ultima->Codigo, execucao.CodigoSetorCumprimento, execucao.CodigoVeiculo,
            codigo_status, common::DateTimeToStrSec(ultima->DataInicio),
            common::DateTimeToStrSec(quando), common::DateTimeToStrSec(ultima->DataHistorico),
            common::DateTimeToStrSec(execucao.DataHoraUltimoStatusValido)));
        ultima->DataFim = quando;
      }
      execucao.FimColetas = quando;
      break;
    default:
      log.Adicionar("Inicio de setor");
      break;
  }
  if (resultado) hooks.remover_tentativa(execucao.CodigoSetorRealizado);
  log.Adicionar(fmt::format("AtualizarSetor (SR[{}] SC[{}] [Status={}{}; TotalColeta={}].Result = {}",
                            execucao.CodigoSetorRealizado, execucao.CodigoSetorCumprimento, classe,
                            passo.empty() ? "" : " - " + passo, coletas.Count(),
                            resultado ? "T" : "F"));
  log.TerminoProcedimento();
  return resultado;
}

void QuantidadesPacman(TSetorRealizado& execucao, const std::vector<StoredCheckpoint>& stored,
                       CheckpointSet& rows, common::TQuorvelLogger& log) {
  if (execucao.TotalPacman != 0) return;
  log.InicioProcedimento(fmt::format("QuantidadesPacman(Setor: {}, SetorCumprimento: {})",
                                     execucao.CodigoSetor, execucao.CodigoSetorCumprimento));
  execucao.TotalPacman = static_cast<int32_t>(stored.size());
  int32_t cumpridos = 0;
  int32_t ultima_ordem = 0;
  for (const StoredCheckpoint& s : stored) {
    if (!s.CUMPRIDO) continue;
    ++cumpridos;
    ultima_ordem = std::max(ultima_ordem, s.ORDEM_CUMPRIDO);
  }
  execucao.TotalCumprido = cumpridos;
  // Stored orders 3, 7 and 5 give 8; with nothing burned the order starts at 1.
  execucao.UltimaSequencia = cumpridos > 0 ? ultima_ordem + 1 : 1;
  if (execucao.TotalPacman > 0)
    execucao.PorcentagemCumprido =
        static_cast<double>(execucao.TotalCumprido) / execucao.TotalPacman * 100.0;

  int32_t sequencia = 0;
  // Only active rows are numbered, without gaps: active, inactive, active gives 1, 0, 2.
  for (CheckpointRow& row : rows) row.SEQUENCIA = row.ATIVO ? ++sequencia : 0;

  // The last stored burn by its stored order: the order column of a freshly opened working set
  // holds no order yet.
  int32_t proxima = 1;
  // Starting below zero lets a stored order of 0 count.
  int32_t maior_ordem = -1;
  for (const CheckpointRow& row : rows) {
    if (!row.CUMP_REAL || !row.PROCESSADO || !row.ATIVO) continue;
    for (const StoredCheckpoint& s : stored) {
      if (s.CODIGOPACMAN != row.CODIGO || !s.CUMPRIDO) continue;
      if (s.ORDEM_CUMPRIDO > maior_ordem) {
        maior_ordem = s.ORDEM_CUMPRIDO;
        proxima = row.SEQUENCIA + 1;
      }
    }
  }
  execucao.ProximaSequencia = proxima;
  log.Adicionar(fmt::format("ProximaSequencia({})", proxima));
  log.Adicionar(fmt::format("Setor({}) TotalCumpridos({}) / TotalPacman({}) = Perc({:3.2f}) -> "
                            "UltimaSeq({})",
                            execucao.Descricao, execucao.TotalCumprido, execucao.TotalPacman,
                            execucao.PorcentagemCumprido, execucao.UltimaSequencia));
  log.TerminoProcedimento();
}

}  // namespace quorvel::processes::sectors
