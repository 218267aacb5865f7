#pragma once
// The table of GMT offsets that the device database server hands out ("getListaHorarioGMT"):
// an offset per vehicle for its operation (with a summer-time window), or one decided by its
// company's areas, each a polygon with an optional validity window.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/geo/g_polygon.h"
#include "platform/clock/date_time.h"

namespace quorvel::common {
class TQuorvelLogger;
}

namespace quorvel::keyboard {

struct TVeiculoFusoHorario {
  int CodigoEmpresa = 0;
  int FusoHorarioOficial = 0;
  int FusoHorarioVerao = 0;
  platform::TDateTime HorarioVeraoFimAVL;
  platform::TDateTime HorarioVeraoInicioAVL;
  std::string NumeroSerie;
  bool UsarGMTOperacao = false;
};

struct TPontoLatLon {
  int64_t Latitude = 0;  // micro-degrees
  int64_t Longitude = 0;
};

struct TFusosArea {
  platform::TDateTime DataHoraInicio;  // 0: the area has no window
  platform::TDateTime DataHoraFim;
  int Fuso = 0;
  std::vector<TPontoLatLon> ListaPontos;
};

struct TEmpresaFusoHorario {
  int Codigo = 0;
  int FusoDefault = 0;
  std::vector<TFusosArea> Fusos;
};

// The "TGMT" record of the answer.
struct TGMT {
  std::vector<TVeiculoFusoHorario> ListaVeiculos;
  std::vector<TEmpresaFusoHorario> ListaEmpresas;
  bool Vazio() const { return ListaVeiculos.empty() && ListaEmpresas.empty(); }
};

// Reads the record from its JSON object; a member of the wrong kind throws.
TGMT LerTGMT(const nlohmann::ordered_json& record);

// A loaded table: built once from an answer and never changed, so look-ups share it without a
// copy while a reload builds the next one.
class THorarioGMTArea {
 public:
  THorarioGMTArea(const TGMT& gmt, common::TQuorvelLogger* logger, int fuso_padrao);

  // The offset of the device at that point (micro-degrees) and moment; `origem` is a message
  // kind, named in the log line only. Never fails: what matches nothing gets the default.
  int GMTAplicado(const std::string& numero_serie, int64_t latitude, int64_t longitude,
                  platform::TDateTime data_hora, int origem) const;
  // "%.2d Empresas e %.2d Veículos".
  std::string Resumo() const;

 private:
  struct Area {
    TFusosArea data;
    common::GPolygon poligono;
  };
  struct Company {
    int codigo = 0;
    int fuso_default = 0;
    std::vector<Area> areas;
  };

  std::vector<TVeiculoFusoHorario> veiculos_;
  std::vector<Company> empresas_;
  common::TQuorvelLogger* logger_;
  int fuso_padrao_;
};

}  // namespace quorvel::keyboard
