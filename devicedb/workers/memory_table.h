#pragma once
// A small in-memory table with named, typed columns: the scratch tables a worker fills and
// searches during one pass. One auto-increment column at most numbers the rows from 1.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/firebird/value.h"

namespace quorvel::devicedb {

enum class TipoCampo { Inteiro, AutoIncremento, Texto, DataHora };

struct CampoTabela {
  std::string nome;
  TipoCampo tipo = TipoCampo::Inteiro;
  int tamanho = 0;  // texts: the longest value accepted; 0 = no limit
};

class TabelaMemoria {
 public:
  using Valores = std::vector<std::pair<std::string, platform::firebird::Value>>;

  explicit TabelaMemoria(std::vector<CampoTabela> campos);

  const std::vector<CampoTabela>& Campos() const { return campos_; }
  int Linhas() const { return static_cast<int>(linhas_.size()); }

  // Appends a row; columns left out are null and the auto-increment column takes the next
  // number. Returns the row's index. A column name that does not exist, a value of the wrong
  // kind or a text longer than its column raise std::invalid_argument and add nothing.
  int Inserir(const Valores& valores);
  // Changes columns of an existing row, with the checks of Inserir.
  void Alterar(int linha, const Valores& valores);
  void Excluir(int linha);
  // Removes every row; the auto-increment numbering goes on from where it was.
  void Esvaziar() { linhas_.clear(); }

  const platform::firebird::Value& Valor(int linha, const std::string& campo) const;
  // The first row from `inicio` whose column holds `valor`.
  std::optional<int> Localizar(const std::string& campo, const platform::firebird::Value& valor,
                               int inicio = 0) const;

 private:
  std::size_t Indice(const std::string& campo) const;
  void Verificar(std::size_t coluna, const platform::firebird::Value& valor) const;
  std::vector<platform::firebird::Value>& Linha(int linha);

  std::vector<CampoTabela> campos_;
  std::vector<std::vector<platform::firebird::Value>> linhas_;
  int64_t proximo_auto_ = 1;
};

}  // namespace quorvel::devicedb
