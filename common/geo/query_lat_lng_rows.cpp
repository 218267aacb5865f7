#include "common/geo/query_lat_lng_rows.h"

#include "platform/firebird/query.h"

namespace quorvel::common {

QueryLatLngRows::QueryLatLngRows(platform::firebird::Query& consulta) : consulta_(consulta) {}

bool QueryLatLngRows::Next(LatLngRow& row) {
  if (!iniciada_) {
    iniciada_ = true;
    if (!consulta_.IsOpen()) consulta_.ExecQuery();
    tem_data_hora_ = consulta_.HasField("DATAHORA");
  } else {
    consulta_.Next();
  }
  if (consulta_.Eof()) return false;
  row.latitude = consulta_.FieldByName("LATITUDE").AsInteger();
  row.longitude = consulta_.FieldByName("LONGITUDE").AsInteger();
  row.data_hora.reset();
  if (tem_data_hora_) row.data_hora = consulta_.FieldByName("DATAHORA").AsDateTime();
  return true;
}

}  // namespace quorvel::common
