/*
 * Hands out query rows one at a time, leaving the micro-degrees unscaled for the reader of the
 * points.
 */
#include "common/geo/query_lat_lng_rows.h"

#include "platform/firebird/query.h"

namespace quorvel::common {

QueryLatLngRows::QueryLatLngRows(platform::firebird::Query& query) : query_(query) {}

bool QueryLatLngRows::Next(LatLngRow& row) {
  // The first call must not advance, or the row the query already stands on would be lost.
  if (!started_) {
    started_ = true;
    if (!query_.IsOpen()) query_.ExecQuery();
    has_time_ = query_.HasField("DATAHORA");
  } else {
    query_.Next();
  }
  if (query_.Eof()) return false;
  row.latitude = query_.FieldByName("LATITUDE").AsInteger();
  row.longitude = query_.FieldByName("LONGITUDE").AsInteger();
  // The caller may pass the same row again, so the time of an earlier read has to go.
  row.data_hora.reset();
  if (has_time_) row.data_hora = query_.FieldByName("DATAHORA").AsDateTime();
  return true;
}

}  // namespace quorvel::common
