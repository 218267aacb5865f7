#pragma once
// A request to download a device's history, as other programs send it.
#include <optional>
#include <string>

#include "contracts/generated/Tarnwell_Intf.h"

namespace quorvel::history {

struct TSolicitacaoBaixa {
  std::string NumeroSerie;
  std::string IdentificadorDispositivo;
  std::string IdentificadorTecnologia;
  std::string Descricao;
  std::optional<contracts::Tarnwell_Intf::TLocalizacaoAVLS> UltimaPosicaoConhecida;
};

}  // namespace quorvel::history
