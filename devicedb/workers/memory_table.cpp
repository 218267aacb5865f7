#include "devicedb/workers/memory_table.h"

#include <fmt/format.h>

#include <stdexcept>

namespace quorvel::devicedb {

namespace fb = platform::firebird;

TabelaMemoria::TabelaMemoria(std::vector<CampoTabela> campos) : campos_(std::move(campos)) {}

std::size_t TabelaMemoria::Indice(const std::string& campo) const {
  for (std::size_t i = 0; i < campos_.size(); ++i)
    if (campos_[i].nome == campo) return i;
  throw std::invalid_argument(fmt::format("campo {} não existe", campo));
}

void TabelaMemoria::Verificar(std::size_t coluna, const fb::Value& valor) const {
  const CampoTabela& campo = campos_[coluna];
  if (fb::IsNullValue(valor)) return;
  bool aceito = false;
  switch (campo.tipo) {
    case TipoCampo::Inteiro:
    case TipoCampo::AutoIncremento:
      aceito = std::holds_alternative<int64_t>(valor);
      break;
    case TipoCampo::Texto:
      aceito = std::holds_alternative<std::string>(valor);
      if (aceito && campo.tamanho > 0 &&
          std::get<std::string>(valor).size() > static_cast<std::size_t>(campo.tamanho))
        throw std::invalid_argument(
            fmt::format("valor de {} maior que {} caracteres", campo.nome, campo.tamanho));
      break;
    case TipoCampo::DataHora:
      aceito = std::holds_alternative<platform::TDateTime>(valor);
      break;
  }
  if (!aceito) throw std::invalid_argument(fmt::format("valor de tipo errado para {}", campo.nome));
}

int TabelaMemoria::Inserir(const Valores& valores) {
  std::vector<fb::Value> linha(campos_.size());
  for (const auto& [nome, valor] : valores) {
    const std::size_t coluna = Indice(nome);
    Verificar(coluna, valor);
    linha[coluna] = valor;
  }
  for (std::size_t i = 0; i < campos_.size(); ++i)
    if (campos_[i].tipo == TipoCampo::AutoIncremento && fb::IsNullValue(linha[i]))
      linha[i] = proximo_auto_++;
  linhas_.push_back(std::move(linha));
  return Linhas() - 1;
}

std::vector<fb::Value>& TabelaMemoria::Linha(int linha) {
  if (linha < 0 || linha >= Linhas()) throw std::out_of_range(fmt::format("linha {} não existe", linha));
  return linhas_[static_cast<std::size_t>(linha)];
}

void TabelaMemoria::Alterar(int linha, const Valores& valores) {
  std::vector<fb::Value>& atual = Linha(linha);
  for (const auto& [nome, valor] : valores) Verificar(Indice(nome), valor);
  for (const auto& [nome, valor] : valores) atual[Indice(nome)] = valor;
}

void TabelaMemoria::Excluir(int linha) {
  Linha(linha);
  linhas_.erase(linhas_.begin() + linha);
}

const fb::Value& TabelaMemoria::Valor(int linha, const std::string& campo) const {
  if (linha < 0 || linha >= Linhas()) throw std::out_of_range(fmt::format("linha {} não existe", linha));
  return linhas_[static_cast<std::size_t>(linha)][Indice(campo)];
}

std::optional<int> TabelaMemoria::Localizar(const std::string& campo, const fb::Value& valor,
                                            int inicio) const {
  const std::size_t coluna = Indice(campo);
  for (int i = std::max(inicio, 0); i < Linhas(); ++i)
    if (linhas_[static_cast<std::size_t>(i)][coluna] == valor) return i;
  return std::nullopt;
}

}  // namespace quorvel::devicedb
