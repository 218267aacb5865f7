/*
 * Turns the JSON answer into plain records and from them builds a table that gives the GMT offset
 * of a device at a place and moment. LerTGMT reads through small typed helpers, which take a
 * missing or null member as a zero, empty or false value and throw on a wrong kind. The
 * constructor then prepares one polygon per area, so a look-up only compares dates and tests
 * points. GMTAplicado goes from the vehicle to its own offset, or to its company's areas and
 * default, and last to the server's default.
 */
#include "keyboard/timezone/gmt_table.h"

#include <fmt/format.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "common/log/quorvel_logger.h"
#include "keyboard/bytes/byte_utils.h"

namespace quorvel::keyboard {

namespace {

using Json = nlohmann::ordered_json;

// Missing and null both give nullptr, so the typed readers below treat them alike. The pointer
// refers into `object` and is valid only while that object lives unchanged.
const Json* Member(const Json& object, const char* key) {
  if (!object.is_object()) throw std::invalid_argument("TGMT: um item não é um objeto");
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

int64_t Integer(const Json& object, const char* key) {
  const Json* m = Member(object, key);
  if (!m) return 0;
  if (!m->is_number()) throw std::invalid_argument(fmt::format("TGMT: {} não é um número", key));
  // A number with a fraction is rounded to the nearest integer, halves away from zero: 2.5 gives 3
  // and -2.5 gives -3.
  return m->is_number_float() ? static_cast<int64_t>(std::llround(m->get<double>()))
                              : m->get<int64_t>();
}

platform::TDateTime Date(const Json& object, const char* key) {
  const Json* m = Member(object, key);
  // An absent date becomes the zero date, which as an area's start means that the area has no
  // window.
  if (!m) return {};
  if (!m->is_number()) throw std::invalid_argument(fmt::format("TGMT: {} não é uma data", key));
  return platform::TDateTime(m->get<double>());
}

std::string Text(const Json& object, const char* key) {
  const Json* m = Member(object, key);
  if (!m) return {};
  if (!m->is_string()) throw std::invalid_argument(fmt::format("TGMT: {} não é um texto", key));
  return m->get<std::string>();
}

bool Boolean(const Json& object, const char* key) {
  const Json* m = Member(object, key);
  if (!m) return false;
  if (!m->is_boolean()) throw std::invalid_argument(fmt::format("TGMT: {} não é lógico", key));
  return m->get<bool>();
}

const Json& List(const Json& object, const char* key) {
  // The function returns a reference, so the empty list must outlive the call; the static lets
  // callers loop over a missing list without a check.
  static const Json kEmpty = Json::array();
  const Json* m = Member(object, key);
  if (!m) return kEmpty;
  if (!m->is_array()) throw std::invalid_argument(fmt::format("TGMT: {} não é uma lista", key));
  return *m;
}

std::string Moment(platform::TDateTime t) {
  const auto p = t.ToParts();
  // The year keeps its last two digits, so 5 March 2024 at 07:08:09 reads "05.03.24 07:08:09".
  return fmt::format("{:02}.{:02}.{:02} {:02}:{:02}:{:02}", p.day, p.month, p.year % 100, p.hour,
                     p.minute, p.second);
}

// Micro-degrees become degrees, so -23550520 becomes -23.55052. GMTAplicado divides its point by
// the same factor; the two must stay on one scale or no point would fall in the right area.
common::GPolygon PolygonOf(const std::vector<TPontoLatLon>& points) {
  std::vector<common::GLatLng> lat_lng;
  lat_lng.reserve(points.size());
  for (const TPontoLatLon& p : points) {
    common::GLatLng point;
    point.Lat = static_cast<double>(p.Latitude) / 1000000.0;
    point.Lng = static_cast<double>(p.Longitude) / 1000000.0;
    lat_lng.push_back(point);
  }
  return common::GPolygon(std::move(lat_lng), "");
}

}  // namespace

// The order of vehicles, companies and areas is kept, and the look-up depends on it where entries
// repeat or overlap. A throw from any helper leaves the caller without a table, not with a partly
// filled one.
TGMT LerTGMT(const Json& record) {
  TGMT gmt;
  for (const Json& v : List(record, "ListaVeiculos")) {
    TVeiculoFusoHorario vehicle;
    vehicle.CodigoEmpresa = static_cast<int>(Integer(v, "CodigoEmpresa"));
    vehicle.FusoHorarioOficial = static_cast<int>(Integer(v, "FusoHorarioOficial"));
    vehicle.FusoHorarioVerao = static_cast<int>(Integer(v, "FusoHorarioVerao"));
    vehicle.HorarioVeraoFimAVL = Date(v, "HorarioVeraoFimAVL");
    vehicle.HorarioVeraoInicioAVL = Date(v, "HorarioVeraoInicioAVL");
    vehicle.NumeroSerie = Text(v, "NumeroSerie");
    vehicle.UsarGMTOperacao = Boolean(v, "UsarGMTOperacao");
    gmt.ListaVeiculos.push_back(std::move(vehicle));
  }
  for (const Json& e : List(record, "ListaEmpresas")) {
    TEmpresaFusoHorario company;
    company.Codigo = static_cast<int>(Integer(e, "Codigo"));
    company.FusoDefault = static_cast<int>(Integer(e, "FusoDefault"));
    for (const Json& f : List(e, "Fusos")) {
      TFusosArea area;
      area.DataHoraInicio = Date(f, "DataHoraInicio");
      area.DataHoraFim = Date(f, "DataHoraFim");
      area.Fuso = static_cast<int>(Integer(f, "Fuso"));
      for (const Json& p : List(f, "ListaPontos"))
        area.ListaPontos.push_back({Integer(p, "Latitude"), Integer(p, "Longitude")});
      company.Fusos.push_back(std::move(area));
    }
    gmt.ListaEmpresas.push_back(std::move(company));
  }
  return gmt;
}

// The records are copied, so `gmt` may go away afterwards. The logger is only pointed to: it may
// be null, but otherwise must outlive this table.
THorarioGMTArea::THorarioGMTArea(const TGMT& gmt, common::TQuorvelLogger* logger, int fuso_padrao)
    : veiculos_(gmt.ListaVeiculos), logger_(logger), fuso_padrao_(fuso_padrao) {
  for (const TEmpresaFusoHorario& e : gmt.ListaEmpresas) {
    Company company;
    company.codigo = e.Codigo;
    company.fuso_default = e.FusoDefault;
    for (const TFusosArea& f : e.Fusos) company.areas.push_back({f, PolygonOf(f.ListaPontos)});
    empresas_.push_back(std::move(company));
  }
}

int THorarioGMTArea::GMTAplicado(const std::string& numero_serie, int64_t latitude,
                                 int64_t longitude, platform::TDateTime data_hora,
                                 int origem) const {
  const std::string nome = NomeTipoMensagem(origem);
  const double lat = static_cast<double>(latitude) / 1000000.0;
  const double lng = static_cast<double>(longitude) / 1000000.0;
  const std::string momento = Moment(data_hora);
  // Look-ups give the same offset without a logger; only the trace of the rule that decided is
  // lost.
  auto log = [this](const std::string& line) {
    if (logger_) logger_->Adicionar(line, false, common::TLogLevel::stDebug);
  };

  const TVeiculoFusoHorario* vehicle = nullptr;
  // When a serial number is repeated, the first entry decides.
  for (const TVeiculoFusoHorario& v : veiculos_)
    if (v.NumeroSerie == numero_serie) {
      vehicle = &v;
      break;
    }
  // A vehicle with its own operation offset never reaches the company's areas, whatever its
  // position.
  if (vehicle && vehicle->UsarGMTOperacao) {
    // Both ends are exclusive: at the exact start or end of summer time the official offset
    // applies. With both dates absent the test is false, so the official offset applies then too.
    const bool verao =
        vehicle->HorarioVeraoInicioAVL < data_hora && data_hora < vehicle->HorarioVeraoFimAVL;
    const int fuso = verao ? vehicle->FusoHorarioVerao : vehicle->FusoHorarioOficial;
    log(fmt::format(
        "[{}] THorarioGMTArea.GMTAplicado[{}] OPERAÇÃO -> [{}] às {} [{:.6f} {:.6f}] = {}", nome,
        numero_serie, vehicle->NumeroSerie, momento, lat, lng, fuso));
    return fuso;
  }
  if (vehicle) {
    for (const Company& company : empresas_) {
      if (company.codigo != vehicle->CodigoEmpresa) continue;
      common::GLatLng point;
      point.Lat = lat;
      point.Lng = lng;
      // The first area that fits both moment and point wins, so where polygons overlap their order
      // in the answer decides.
      for (const Area& area : company.areas) {
        // A start of 0 skips the window and the end date is not looked at. With a start set, both
        // ends are exclusive, as for summer time.
        const bool window =
            area.data.DataHoraInicio.Value() == 0 ||
            (area.data.DataHoraInicio < data_hora && data_hora < area.data.DataHoraFim);
        if (window && area.poligono.Contem(point)) {
          log(fmt::format(
              "[{}] THorarioGMTArea.GMTAplicado[{}] MAPA -> [{}] às {} [{:.6f} {:.6f}] = {}", nome,
              numero_serie, company.codigo, momento, lat, lng, area.data.Fuso));
          return area.data.Fuso;
        }
      }
      log(fmt::format(
          "[{}] THorarioGMTArea.GMTAplicado[{}] DEFAULT EMPRESA -> [{}] às {} [{:.6f} {:.6f}] = {}",
          nome, numero_serie, company.codigo, momento, lat, lng, company.fuso_default));
      // The first company with the vehicle's code settles the result, even when none of its areas
      // fits; a later entry with the same code is not consulted.
      return company.fuso_default;
    }
    log(
        fmt::format("[{}] THorarioGMTArea.GMTAplicado[{}] EMPRESA NÃO ENCONTRADA: [{}] -> [{}] às "
                    "{} [{:.6f} {:.6f}] = {} <Fuso Horário Padrão Servidor>",
                    nome, numero_serie, vehicle->CodigoEmpresa, vehicle->NumeroSerie, momento, lat,
                    lng, fuso_padrao_));
    // The vehicle is known, but its company code is not in the table.
    return fuso_padrao_;
  }
  log(
      fmt::format("[{}] THorarioGMTArea.GMTAplicado[{}] VEÍCULO NÃO ENCONTRADO -> [] às {} "
                  "[{:.6f} {:.6f}] = {} <Fuso Horário Padrão Servidor>",
                  nome, numero_serie, momento, lat, lng, fuso_padrao_));
  return fuso_padrao_;
}

std::string THorarioGMTArea::Resumo() const {
  // Two digits are a minimum, not a limit: 3 companies and 120 vehicles give "03 Empresas e 120
  // Veículos".
  return fmt::format("{:02} Empresas e {:02} Veículos", empresas_.size(), veiculos_.size());
}

}  // namespace quorvel::keyboard
