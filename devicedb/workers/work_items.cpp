/*
 * Fills each work item by moving the text arguments in and copying any position, so that nothing
 * in the item points back to the caller's objects. The derived constructors all go through
 * TSolicitacaoBaixa with a null position, which leaves `Posicao` empty, and then keep their own
 * data in their own fields. Code that receives an item must therefore look for a position where
 * that type stores it.
 */
#include "devicedb/workers/work_items.h"

namespace quorvel::devicedb {

TSolicitacaoBaixa::TSolicitacaoBaixa(std::string NumeroSerie_,
                                     std::string IdentificadorDispositivo_, std::string Tecnologia_,
                                     std::string Descricao_, std::string Parametros_,
                                     const TLocalizacaoAVLS* position)
    : NumeroSerie(std::move(NumeroSerie_)),
      IdentificadorDispositivo(std::move(IdentificadorDispositivo_)),
      Tecnologia(std::move(Tecnologia_)),
      Descricao(std::move(Descricao_)),
      Parametros(std::move(Parametros_)) {
  // The null test must come first, as the date is read through the pointer. A position dated 0 is
  // treated like none at all, so readers of `Posicao` must expect null.
  if (position != nullptr && position->DataHora.Value() > 0)
    Posicao = std::make_unique<TLocalizacaoAVLS>(*position);
}

// The base overload without parameters is used, so `Parametros` stays empty.
TBaixaMacro::TBaixaMacro(std::string NumeroSerie_, std::string NumeroSerieMobile_,
                         std::string IdentificadorDispositivo_, std::string Tecnologia_,
                         std::string Descricao_, std::string TunelOrigem_, int32_t IDPacote_)
    : TSolicitacaoBaixa(std::move(NumeroSerie_), std::move(IdentificadorDispositivo_),
                        std::move(Tecnologia_), std::move(Descricao_), nullptr),
      TunelOrigem(std::move(TunelOrigem_)),
      NumeroSerieMobile(std::move(NumeroSerieMobile_)),
      IDPacote(IDPacote_) {}

// The coordinates and date stay in this type's own fields, and the description is left empty.
TInfoHodometro::TInfoHodometro(std::string NumeroSerie_, platform::TDateTime DataHora_,
                               int32_t Latitude_, int32_t Longitude_, int32_t HodometroAcumulado_,
                               int32_t KM_, std::string IdentificadorDispositivo_,
                               std::string Tecnologia_)
    : TSolicitacaoBaixa(std::move(NumeroSerie_), std::move(IdentificadorDispositivo_),
                        std::move(Tecnologia_), {}, nullptr),
      DataHora(DataHora_),
      Latitude(Latitude_),
      Longitude(Longitude_),
      HodometroAcumulado(HodometroAcumulado_),
      KM(KM_) {}

// The technology argument is dropped, so `Tecnologia` is empty in the finished item.
TBaixaTempoReal::TBaixaTempoReal(std::string NumeroSerie_, std::string IdentificadorComandos,
                                 const std::string& /*Tecnologia*/,
                                 const TLocalizacaoAVLS& position)
    : TSolicitacaoBaixa(std::move(NumeroSerie_), std::move(IdentificadorComandos), {}, {}, nullptr),
      PosicaoTempoReal(position) {}

// Empty command identifiers are passed on, so both `IdentificadorDispositivo` and `Tecnologia` end
// up empty here, although a technology was given.
TTipoLocalizacao::TTipoLocalizacao(std::string NumeroSerie_, const std::string& Tecnologia_,
                                   std::string CodigoCliente_, std::string Descricao_,
                                   const TLocalizacaoAVLS& position)
    : TBaixaTempoReal(std::move(NumeroSerie_), {}, Tecnologia_, position),
      DescricaoLocalizacao(std::move(Descricao_)),
      CodigoCliente(std::move(CodigoCliente_)) {}

}  // namespace quorvel::devicedb
