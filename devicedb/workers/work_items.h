#pragma once
// The work items a worker's add operation builds from the values a request hands it. Each item
// holds its own copies, so the request may drop its objects at once; the worker owns the item.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "contracts/generated/Tarnwell_Intf.h"
#include "platform/clock/date_time.h"

namespace quorvel::devicedb {

// The position the device-data contract carries.
using contracts::Tarnwell_Intf::TLocalizacaoAVLS;

// A request for a download or a command.
class TSolicitacaoBaixa {
 public:
  // The position is copied only when given with a date after 0.
  TSolicitacaoBaixa(std::string NumeroSerie, std::string IdentificadorDispositivo,
                    std::string Tecnologia, std::string Descricao, std::string Parametros,
                    const TLocalizacaoAVLS* position);
  TSolicitacaoBaixa(std::string NumeroSerie, std::string IdentificadorDispositivo,
                    std::string Tecnologia, std::string Descricao, const TLocalizacaoAVLS* position)
      : TSolicitacaoBaixa(std::move(NumeroSerie), std::move(IdentificadorDispositivo),
                          std::move(Tecnologia), std::move(Descricao), {}, position) {}
  virtual ~TSolicitacaoBaixa() = default;

  std::string NumeroSerie;
  std::string IdentificadorDispositivo;
  std::string Tecnologia;
  std::string Descricao;
  std::string Parametros;
  std::unique_ptr<TLocalizacaoAVLS> Posicao;
};

class TBaixaMacro : public TSolicitacaoBaixa {
 public:
  TBaixaMacro(std::string NumeroSerie, std::string NumeroSerieMobile,
              std::string IdentificadorDispositivo, std::string Tecnologia, std::string Descricao,
              std::string TunelOrigem, int32_t IDPacote);
  TBaixaMacro(std::string NumeroSerie, std::string IdentificadorDispositivo, std::string Tecnologia,
              std::string Descricao, std::string TunelOrigem, int32_t IDPacote)
      : TBaixaMacro(std::move(NumeroSerie), {}, std::move(IdentificadorDispositivo),
                    std::move(Tecnologia), std::move(Descricao), std::move(TunelOrigem), IDPacote) {}

  std::string TunelOrigem;
  std::string NumeroSerieMobile;
  int32_t IDPacote = 0;
};

class TInfoHodometro : public TSolicitacaoBaixa {
 public:
  TInfoHodometro(std::string NumeroSerie, platform::TDateTime DataHora, int32_t Latitude,
                 int32_t Longitude, int32_t HodometroAcumulado, int32_t KM,
                 std::string IdentificadorDispositivo, std::string Tecnologia);

  platform::TDateTime DataHora;
  int32_t Latitude = 0;
  int32_t Longitude = 0;
  int32_t HodometroAcumulado = 0;
  int32_t KM = 0;
};

class TBaixaTempoReal : public TSolicitacaoBaixa {
 public:
  // The command identifiers go in IdentificadorDispositivo; the technology is not kept; the
  // position is copied whatever its date.
  TBaixaTempoReal(std::string NumeroSerie, std::string IdentificadorComandos,
                  const std::string& Tecnologia, const TLocalizacaoAVLS& position);

  TLocalizacaoAVLS PosicaoTempoReal;
};

class TTipoLocalizacao : public TBaixaTempoReal {
 public:
  TTipoLocalizacao(std::string NumeroSerie, const std::string& Tecnologia,
                   std::string CodigoCliente, std::string Descricao,
                   const TLocalizacaoAVLS& position);
  const std::string& getCodigoCliente() const { return CodigoCliente; }

  std::string DescricaoLocalizacao;
  std::string CodigoCliente;
};

// An accessory report: firmware (serial, version, accessory serial, 0, flag) or CRC
// (serial, technology, "", CRC, false).
class TRFID {
 public:
  TRFID(std::string NumeroSerie, std::string Versao, std::string Serial, int32_t CRC,
        bool OrigemRFID)
      : NumeroSerie(std::move(NumeroSerie)),
        Versao(std::move(Versao)),
        Serial(std::move(Serial)),
        CRC(CRC),
        OrigemRFID(OrigemRFID) {}
  virtual ~TRFID() = default;

  std::string NumeroSerie;
  std::string Versao;
  std::string Serial;
  int32_t CRC = 0;
  bool OrigemRFID = false;
};
class TCAN : public TRFID {
 public:
  using TRFID::TRFID;
};
class TAPC : public TRFID {
 public:
  using TRFID::TRFID;
};
class TSER : public TRFID {
 public:
  using TRFID::TRFID;
};

class TStatusMacro : public TRFID {
 public:
  TStatusMacro(std::string NumeroSerie, std::string IdentificadorDispositivo, std::string Tecnologia,
               int32_t CRC, platform::TDateTime DataHoraGMT)
      : TRFID(std::move(NumeroSerie), {}, {}, CRC, false),
        IdentificadorDispositivo(std::move(IdentificadorDispositivo)),
        Tecnologia(std::move(Tecnologia)),
        DataHoraGMT(DataHoraGMT) {}

  std::string IdentificadorDispositivo;
  std::string Tecnologia;
  platform::TDateTime DataHoraGMT;
};

struct TMensagemHistorico {
  std::string NumeroSerie;
  std::string Tecnologia;
  std::string Origem;
  std::string Mensagem;
  std::string ResultadoComando;
  int32_t CodigoUsuario = 0;
};

struct TVeiculoIdentificador {
  std::string NumeroSerie;
  std::string Tecnologia;
};

struct TInfoCalibracaoHodometro {
  std::string NumeroSerie;
  std::string Equipamento;
  int32_t Horimetro = 0;
  int32_t Hodometro = 0;
};

// The base of the MiFare processor's item. `Dados` is not owned.
struct TInfoDispositivo {
  TInfoDispositivo(std::string Texto, int32_t Valor, std::string NumeroSerie, std::string Versao,
                   std::string Serial, void* Dados)
      : Texto(std::move(Texto)),
        Valor(Valor),
        NumeroSerie(std::move(NumeroSerie)),
        Versao(std::move(Versao)),
        Serial(std::move(Serial)),
        Dados(Dados) {}
  virtual ~TInfoDispositivo() = default;

  std::string Texto;
  int32_t Valor = 0;
  std::string NumeroSerie;
  std::string Versao;
  std::string Serial;
  void* Dados = nullptr;
};

// A terminal's firmware version.
struct TFW {
  explicit TFW(std::string Versao) : Versao(std::move(Versao)) {}
  std::string Versao;
};

}  // namespace quorvel::devicedb
