/*
 * Builds the list of company time zones and tracked devices from the database and works out the
 * 03:00 moments at which a cached copy expires. LoadTimeZoneList runs three stages on the caller's
 * transaction: it collects the companies, then fills each one with its zones and their map points,
 * then adds the devices. The second stage walks the list made by the first, so the companies must
 * be read before the zones. Rows go straight into the caller's result, and an exception from a
 * query passes through to the caller.
 */
#include "devicedb/lookups/time_zone_list.h"

#include <memory>

#include "platform/firebird/query.h"

namespace quorvel::devicedb {

namespace fb = platform::firebird;

// Keeps the calendar day and replaces only the time, so the result can lie after the moment given:
// 01:20 on the 10th gives 03:00 on the 10th, and so does 17:42.
platform::TDateTime ThreeOClockOf(platform::TDateTime moment) {
  platform::DateParts p = moment.ToParts();
  p.hour = 3;
  p.minute = p.second = p.millisecond = 0;
  return platform::TDateTime::FromParts(p);
}

// The value counts days, so adding 1.0 moves one day on without special handling of month ends. A
// load at 01:00 on the 10th gives 03:00 on the 11th, 26 hours later.
platform::TDateTime ThreeOClockNextDay(platform::TDateTime moment) {
  return platform::TDateTime(ThreeOClockOf(moment).Value() + 1.0);
}

namespace {

constexpr const char* kSqlCompanies =
    "SELECT CODIGO, GMT_DEFAULT FROM EMPRESAS WHERE APAGADO = 'F' AND USAR_GMT_OPERACAO = 'F' "
    "ORDER BY CODIGO";
// NULLS LAST puts zones without a start date behind the dated ones, and the list keeps this order.
constexpr const char* kSqlZones =
    "SELECT DATAHORA_INI, DATAHORA_FIM, VALOR, CODIGOFORMA FROM FUSOS_HORARIOS "
    "WHERE CODIGOEMPRESA = :CODIGOEMPRESA AND APAGADO = 'F' ORDER BY DATAHORA_INI NULLS LAST";
constexpr const char* kSqlPoints =
    "SELECT LATITUDE, LONGITUDE FROM FORMAS_COORDENADAS WHERE CODIGOFORMA = :CODIGOFORMA "
    "ORDER BY SEQUENCIA";
// DISTINCT drops rows the joins repeat, but a device whose operations differ in company or
// settings still yields one row for each combination.
constexpr const char* kSqlVehicles =
    "SELECT DISTINCT D.NUMERO_SERIE, O.CODIGOEMPRESA, O.HORARIOVERAO_SERVIDOR_INICIO, "
    "O.HORARIOVERAO_SERVIDOR_FIM, O.FUSOHORARIO_VERAO, O.FUSOHORARIO_OFICIAL, E.USAR_GMT_OPERACAO "
    "FROM DISPOSITIVOS D "
    "JOIN TIPOS_DISPOSITIVOS TD ON TD.CODIGO = D.CODIGOTIPODISPOSITIVO AND TD.RASTREADOR = 'T' "
    "JOIN VEICULOS_DISPOSITIVOS VD ON VD.CODIGODISPOSITIVO = D.CODIGO AND VD.REMOVIDO = 'F' "
    "JOIN GRUPOSCONTROLE_VEICULOS GCV ON GCV.CODIGODISPOSITIVO = D.CODIGO "
    "AND GCV.CODIGOVEICULO = VD.CODIGOVEICULO "
    "JOIN OPERACOES_TECNOLOGIA OT ON OT.CODIGO = GCV.CODIGOOPERACOES "
    "JOIN OPERACOES O ON O.CODIGO = OT.CODIGOOPERACOES AND O.APAGADO = 'F' "
    "JOIN EMPRESAS E ON E.CODIGO = O.CODIGOEMPRESA "
    "WHERE D.APAGADO = 'F' ORDER BY D.NUMERO_SERIE";

platform::TDateTime DateOrZero(const fb::Field& f) {
  return f.IsNull() ? platform::TDateTime() : f.AsDateTime();
}

}  // namespace

void LoadTimeZoneList(fb::Transaction& transaction, TGMT& result, std::string& step) {
  step = "Carregar MAPAS fuso horario";
  {
    fb::DataSet companies(nullptr, &transaction, kSqlCompanies);
    companies.Open();
    for (; !companies.Eof(); companies.Next()) {
      TEmpresaFusoHorario company;
      company.Codigo = companies.FieldByName("CODIGO").AsInteger();
      company.FusoDefault = companies.FieldByName("GMT_DEFAULT").AsInteger();
      result.ListaEmpresas->Add(std::make_unique<TEmpresaFusoHorario>(company));
    }
  }
  // Both statements are made once and reused, so each is closed before its parameter changes and
  // it is opened again.
  fb::DataSet zones(nullptr, &transaction, kSqlZones);
  fb::DataSet points(nullptr, &transaction, kSqlPoints);
  for (int i = 0; i < result.ListaEmpresas->Count(); ++i) {
    // A reference, not a copy: the zones added below must land in the company held by the result.
    TEmpresaFusoHorario& company = result.ListaEmpresas.Get()[i];
    zones.Close();
    zones.ParamByName("CODIGOEMPRESA").SetInteger(company.Codigo);
    zones.Open();
    for (; !zones.Eof(); zones.Next()) {
      TFusos zone;
      // Without a start date both dates keep their defaults, even if the row has an end date.
      if (!zones.FieldByName("DATAHORA_INI").IsNull()) {
        zone.DataHoraInicio = zones.FieldByName("DATAHORA_INI").AsDateTime();
        zone.DataHoraFim = DateOrZero(zones.FieldByName("DATAHORA_FIM"));
      }
      zone.Fuso = zones.FieldByName("VALOR").AsInteger();
      const fb::Field shape = zones.FieldByName("CODIGOFORMA");
      // A zone without a shape is still added, with no points.
      if (!shape.IsNull()) {
        points.Close();
        points.ParamByName("CODIGOFORMA").SetInteger(shape.AsInteger());
        points.Open();
        for (; !points.Eof(); points.Next()) {
          auto point = std::make_unique<TPontoLatLon>();
          point->Latitude = points.FieldByName("LATITUDE").AsInteger();
          point->Longitude = points.FieldByName("LONGITUDE").AsInteger();
          zone.ListaPontos->Add(std::move(point));
        }
      }
      company.Fusos->Add(std::make_unique<TFusos>(zone));
    }
  }

  step = "Criar qryVeiculosHorarioGMT - Operacao";
  fb::DataSet vehicles(nullptr, &transaction, kSqlVehicles);
  vehicles.Open();
  for (; !vehicles.Eof(); vehicles.Next()) {
    TVeiculoFusoHorario v;
    v.NumeroSerie = vehicles.FieldByName("NUMERO_SERIE").AsString();
    v.CodigoEmpresa = vehicles.FieldByName("CODIGOEMPRESA").AsInteger();
    v.UsarGMTOperacao = vehicles.FieldByName("USAR_GMT_OPERACAO").AsString() == "T";
    // Companies that do not use the operation's offsets leave these four fields at their defaults.
    if (v.UsarGMTOperacao) {
      v.HorarioVeraoInicioAVL = DateOrZero(vehicles.FieldByName("HORARIOVERAO_SERVIDOR_INICIO"));
      v.HorarioVeraoFimAVL = DateOrZero(vehicles.FieldByName("HORARIOVERAO_SERVIDOR_FIM"));
      // The database holds the offsets with the opposite sign.
      v.FusoHorarioOficial = -vehicles.FieldByName("FUSOHORARIO_OFICIAL").AsInteger();
      v.FusoHorarioVerao = -vehicles.FieldByName("FUSOHORARIO_VERAO").AsInteger();
    }
    result.ListaVeiculos->Add(std::make_unique<TVeiculoFusoHorario>(v));
  }
}

}  // namespace quorvel::devicedb
