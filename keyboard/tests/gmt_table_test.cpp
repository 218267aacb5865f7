#include "keyboard/timezone/gmt_table.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace quorvel::keyboard {
namespace {

platform::TDateTime At(int year, int month, int day, int hour = 0) {
  return platform::TDateTime::FromParts({year, month, day, hour, 0, 0, 0});
}

// A square around (lat, lng) in degrees, in micro-degrees.
std::vector<TPontoLatLon> Square(double lat, double lng, double half) {
  auto micro = [](double d) { return static_cast<int64_t>(d * 1000000.0); };
  return {{micro(lat - half), micro(lng - half)},
          {micro(lat - half), micro(lng + half)},
          {micro(lat + half), micro(lng + half)},
          {micro(lat + half), micro(lng - half)}};
}

constexpr int kDefault = -3;

// Vehicle "OPER" runs on its operation's offset with a summer window in January; "MAPA" and
// "ORFAO" belong to companies 10 (areas) and 99 (not in the table).
TGMT Table() {
  TGMT gmt;
  gmt.ListaVeiculos.push_back({10, -4, -5, At(2026, 2, 1), At(2026, 1, 1), "OPER", true});
  gmt.ListaVeiculos.push_back({10, 0, 0, {}, {}, "MAPA", false});
  gmt.ListaVeiculos.push_back({99, 0, 0, {}, {}, "ORFAO", false});
  TEmpresaFusoHorario company;
  company.Codigo = 10;
  company.FusoDefault = -2;
  // Window over at the end of 2025: never matches in 2026.
  company.Fusos.push_back({At(2025, 1, 1), At(2025, 12, 31), -7, Square(-10, -50, 1)});
  company.Fusos.push_back({{}, {}, -1, Square(-10, -50, 2)});
  company.Fusos.push_back({{}, {}, -6, Square(-10, -50, 3)});  // also holds the point: second
  company.Fusos.push_back({At(2026, 3, 1), At(2026, 4, 1), 13, Square(20, 20, 1)});
  gmt.ListaEmpresas.push_back(company);
  return gmt;
}

TEST(GmtTable, RulesInOrder) {
  const THorarioGMTArea table(Table(), nullptr, kDefault);
  struct Case {
    const char* serial;
    double lat, lng;
    platform::TDateTime when;
    int offset;
  };
  const Case cases[] = {
      {"OPER", 0, 0, At(2026, 1, 15), -5},       // inside the summer window
      {"OPER", 0, 0, At(2026, 1, 1), -4},        // the window's first instant is not inside
      {"OPER", 0, 0, At(2026, 2, 1), -4},        // nor its last
      {"MAPA", -10, -50, At(2026, 6, 1), -1},    // expired window skipped, first match wins
      {"MAPA", -10, -50, At(2025, 6, 1), -7},    // the window holds the moment
      {"MAPA", -12.5, -50, At(2026, 6, 1), -6},  // only the large area
      {"MAPA", 40, 40, At(2026, 6, 1), -2},      // no area: company default
      {"MAPA", 20, 20, At(2026, 3, 10), 13},     // the table's own value (the server bounds it)
      {"ORFAO", -10, -50, At(2026, 6, 1), kDefault},
      {"NINGUEM", -10, -50, At(2026, 6, 1), kDefault},
  };
  for (const Case& c : cases)
    EXPECT_EQ(table.GMTAplicado(c.serial, static_cast<int64_t>(c.lat * 1e6),
                                static_cast<int64_t>(c.lng * 1e6), c.when, 11),
              c.offset)
        << c.serial << " " << c.lat;
  EXPECT_EQ(table.Resumo(), "01 Empresas e 03 Veículos");
}

TEST(GmtTable, ReadsTheAnswerRecord) {
  const auto record = nlohmann::ordered_json::parse(R"({
    "ListaVeiculos":[{"CodigoEmpresa":7,"FusoHorarioOficial":-3,"FusoHorarioVerao":-2,
      "HorarioVeraoFimAVL":46100.5,"HorarioVeraoInicioAVL":46000,"NumeroSerie":"A1",
      "UsarGMTOperacao":true}],
    "ListaEmpresas":[{"Codigo":7,"FusoDefault":-4,"Fusos":[{"DataHoraInicio":0,"DataHoraFim":0,
      "Fuso":-5,"ListaPontos":[{"Latitude":1,"Longitude":2},{"Latitude":3,"Longitude":4}]}]}]})");
  const TGMT gmt = LerTGMT(record);
  ASSERT_EQ(gmt.ListaVeiculos.size(), 1u);
  EXPECT_EQ(gmt.ListaVeiculos[0].NumeroSerie, "A1");
  EXPECT_TRUE(gmt.ListaVeiculos[0].UsarGMTOperacao);
  EXPECT_EQ(gmt.ListaVeiculos[0].HorarioVeraoFimAVL.Value(), 46100.5);
  ASSERT_EQ(gmt.ListaEmpresas.size(), 1u);
  ASSERT_EQ(gmt.ListaEmpresas[0].Fusos.size(), 1u);
  EXPECT_EQ(gmt.ListaEmpresas[0].Fusos[0].ListaPontos[1].Longitude, 4);
  EXPECT_TRUE(LerTGMT(nlohmann::ordered_json::object()).Vazio());
  EXPECT_THROW(LerTGMT(nlohmann::ordered_json::parse(R"({"ListaVeiculos":5})")),
               std::invalid_argument);
}

}  // namespace
}  // namespace quorvel::keyboard
