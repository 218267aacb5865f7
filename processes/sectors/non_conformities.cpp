#include "processes/sectors/non_conformities.h"

#include <algorithm>

#include <fmt/format.h>

#include "common/log/quorvel_logger.h"

namespace quorvel::processes::sectors {

namespace {

bool QueimadoNestaPassagem(const CheckpointRow& row) {
  return row.CUMPRIDO && !row.PROCESSADO && row.ATIVO;
}

// Route number and street of the active checkpoint numbered `sequencia`; 0 and empty when none.
std::string PacmanReal(const CheckpointSet& rows, int32_t sequencia) {
  for (const CheckpointRow& row : rows)
    if (row.ATIVO && row.SEQUENCIA == sequencia)
      return fmt::format("{} - ({})", row.SEQ_ROTA, row.RUA);
  return "0 - ()";
}

NonConformity Gerar(const CheckpointSet& rows, std::vector<int32_t> lista, int32_t proxima,
                    int32_t inicio, int32_t fim, int32_t real_inicio, int32_t intervalo,
                    int32_t cumpridos, TDateTime data_fim, common::TQuorvelLogger& log) {
  NonConformity nc;
  nc.nr_inconformidades = intervalo - cumpridos;
  nc.nr_queimados = cumpridos;
  // A number below 1 names no active checkpoint: the walk would run past every row.
  lista.erase(std::remove_if(lista.begin(), lista.end(), [](int32_t n) { return n < 1; }),
              lista.end());
  auto na_lista = [&](int32_t n) { return std::find(lista.begin(), lista.end(), n) != lista.end(); };

  std::optional<int32_t> esperado;
  if (na_lista(proxima)) {
    for (const CheckpointRow& row : rows)
      if (row.ATIVO && row.SEQUENCIA == proxima) {
        esperado = proxima;
        log.Adicionar("Sequência inicial já está na lista");
        break;
      }
  }

  // Burn order; the checkpoints not burned in this pass (order 0) first, in route order.
  std::vector<const CheckpointRow*> ordem;
  for (const CheckpointRow& row : rows) ordem.push_back(&row);
  std::stable_sort(ordem.begin(), ordem.end(), [](const CheckpointRow* a, const CheckpointRow* b) {
    return a->ORDEM_QUEIMADO < b->ORDEM_QUEIMADO;
  });
  auto linha = std::find_if(ordem.begin(), ordem.end(), [&](const CheckpointRow* r) {
    return r->ATIVO && na_lista(r->SEQUENCIA);
  });
  const CheckpointRow* posicao = ordem.empty() ? nullptr : ordem.back();
  if (linha != ordem.end()) {
    if (!esperado) esperado = (*linha)->SEQUENCIA;
    nc.quando = (*linha)->CUMPRIDO ? (*linha)->DATAHORA : data_fim;
    bool fora_de_ordem = false;
    int32_t e = *esperado;
    for (; linha != ordem.end(); ++linha) {
      const CheckpointRow& row = **linha;
      if (!row.ATIVO || !na_lista(row.SEQUENCIA)) continue;
      nc.pacman.emplace_back(row.CODIGO, row.CUMPRIDO);
      if (!fora_de_ordem && row.CUMPRIDO && !row.PROCESSADO && row.SEQUENCIA != e) {
        fora_de_ordem = true;
        nc.quando = row.DATAHORA;
      }
      ++e;
      if (lista.size() == 1) {
        posicao = &row;
        break;
      }
      lista.erase(std::find(lista.begin(), lista.end(), row.SEQUENCIA));
    }
  } else {
    nc.quando = data_fim;
  }
  if (posicao) {
    nc.latitude = posicao->LATITUDE;
    nc.longitude = posicao->LONGITUDE;
  }

  if (intervalo > cumpridos) {
    nc.observacao = "Entre os pacmans " + PacmanReal(rows, inicio) + " e " +
                    PacmanReal(rows, fim) + ".";
    log.Adicionar(fmt::format("Periodico.Observacao - Total não cumpridos: {}",
                              intervalo - cumpridos));
    log.Adicionar(fmt::format("Não cumpriu ({}) pacman entre ({}) e ({}) - Sequência real",
                              intervalo - cumpridos, inicio, fim));
  } else {
    nc.observacao = "Esperava o pacman " + PacmanReal(rows, proxima) + " e cumpriu o " +
                    PacmanReal(rows, real_inicio) + ", houve inversão de sequência.";
    log.Adicionar(fmt::format("Esperava o pacman ({}) e cumpriu o ({}), houve inversão de sequência.",
                              proxima, real_inicio));
  }
  return nc;
}

}  // namespace

ConformityCheck VerificarInconformidades(const CheckpointSet& rows, int32_t proxima,
                                         TDateTime data_fim, common::TQuorvelLogger& log) {
  ConformityCheck check;
  check.proxima_sequencia = proxima;
  std::vector<const CheckpointRow*> queimados;
  for (const CheckpointRow& row : rows)
    if (QueimadoNestaPassagem(row)) queimados.push_back(&row);
  if (queimados.empty()) return check;
  check.verificado = true;

  int32_t inicio = queimados.front()->SEQUENCIA;
  int32_t fim = inicio;
  for (const CheckpointRow* row : queimados) {
    inicio = std::min(inicio, row->SEQUENCIA);
    fim = std::max(fim, row->SEQUENCIA);
  }
  const auto cumpridos = static_cast<int32_t>(queimados.size());
  std::stable_sort(queimados.begin(), queimados.end(),
                   [](const CheckpointRow* a, const CheckpointRow* b) {
                     return a->ORDEM_QUEIMADO < b->ORDEM_QUEIMADO;
                   });
  std::vector<int32_t> sequencias;
  std::string lista_texto;
  bool quebra = false;
  for (const CheckpointRow* row : queimados) {
    if (!sequencias.empty() && !quebra && row->SEQUENCIA != sequencias.back() + 1) {
      quebra = true;
      log.Adicionar(fmt::format("Ocorreu quebra interna. Sequência: {}", row->SEQUENCIA));
    }
    if (!lista_texto.empty()) lista_texto += ", ";
    lista_texto += std::to_string(row->SEQUENCIA);
    sequencias.push_back(row->SEQUENCIA);
  }
  const int32_t real_inicio = sequencias.front();
  const int32_t real_fim = sequencias.back();
  int32_t intervalo = 0;
  for (const CheckpointRow& row : rows)
    if (row.SEQUENCIA >= inicio && row.SEQUENCIA <= fim) ++intervalo;
  log.Adicionar(fmt::format("SequenciaInicio({}) SequenciaFim({}) Intervalo({}) Cumpridos({})",
                            inicio, fim, intervalo, cumpridos));

  std::optional<std::vector<int32_t>> lista;
  if (proxima != real_inicio) {
    log.Adicionar(fmt::format(
        "[FALHA SEQ] Inconformidade Sequencia Esperada ({}) Sequencia Realizada ({})", proxima,
        real_inicio));
    if (cumpridos != intervalo) {
      log.Adicionar(fmt::format("[FALHA SEQ - Cumpridos({}) <> Intervalo({})] Não cumpriu pacman "
                                "no trecho ->  ProximaSequencia({}) ListaSequencias({})",
                                cumpridos, intervalo, proxima, lista_texto));
      lista = std::vector<int32_t>{proxima - 1};
      lista->insert(lista->end(), sequencias.begin(), sequencias.end());
    } else {
      log.Adicionar(fmt::format(
          "[FALHA SEQ - Cumpridos({}) = Intervalo({})] ->  ProximaSequencia({}) ListaSequencias({})",
          cumpridos, intervalo, proxima, lista_texto));
      lista = std::vector<int32_t>{proxima, real_inicio};
    }
  } else if (cumpridos != intervalo) {
    log.Adicionar(fmt::format("[SEQ OK - Cumpridos({}) <> Intervalo({})] Não cumpriu pacman no "
                              "trecho ->  ProximaSequencia({}) ListaSequencias({})",
                              cumpridos, intervalo, proxima, lista_texto));
    lista = sequencias;
  }
  if (lista)
    check.inconformidade = Gerar(rows, *lista, proxima, inicio, fim, real_inicio, intervalo,
                                 cumpridos, data_fim, log);
  check.proxima_sequencia = real_fim + 1;
  log.Adicionar(fmt::format("ProximaSequencia({})", check.proxima_sequencia));
  return check;
}

}  // namespace quorvel::processes::sectors
