/*
 * Sorts exceptions into a few coarse kinds by looking for known gds codes anywhere in the list a
 * DatabaseError carries. ClassifyError is the entry point for a caught exception of unknown type
 * and delegates to Kind for database errors; Database::NoteError relies on its LostConnection
 * answer to drop the attachment.
 */
#include "platform/firebird/error.h"

#include <ibase.h>
#include <iberror.h>

#include <algorithm>

namespace quorvel::platform::firebird {
namespace {

// True when the two lists share at least one code; an empty code list matches nothing.
bool AnyOf(const std::vector<intptr_t>& codes, std::initializer_list<intptr_t> wanted) {
  return std::any_of(codes.begin(), codes.end(), [&](intptr_t c) {
    return std::find(wanted.begin(), wanted.end(), c) != wanted.end();
  });
}

}  // namespace

DatabaseError::DatabaseError(std::string message, std::vector<intptr_t> gds_codes, int sql_code,
                             std::string sql_state)
    : std::runtime_error(std::move(message)),
      gds_codes_(std::move(gds_codes)),
      sql_code_(sql_code),
      sql_state_(std::move(sql_state)) {}

// Leaves the code list empty, so GdsCode returns 0 and Kind returns Other.
DatabaseError::DatabaseError(const std::string& message) : std::runtime_error(message) {}

bool DatabaseError::HasGdsCode(intptr_t code) const {
  return std::find(gds_codes_.begin(), gds_codes_.end(), code) != gds_codes_.end();
}

// The order of the tests is a priority. An error carrying both isc_net_read_err and isc_not_valid
// is a LostConnection, because the attachment must be dropped whatever else was reported.
ErrorKind DatabaseError::Kind() const {
  if (AnyOf(gds_codes_, {isc_network_error, isc_net_read_err, isc_net_write_err,
                         isc_net_connect_err, isc_lost_db_connection, isc_conn_lost, isc_shutdown,
                         isc_att_shutdown, isc_bad_db_handle}))
    return ErrorKind::LostConnection;
  if (AnyOf(gds_codes_, {isc_unique_key_violation, isc_no_dup, isc_foreign_key,
                         isc_primary_key_ref, isc_check_constraint, isc_not_valid}))
    return ErrorKind::ConstraintViolation;
  if (AnyOf(gds_codes_, {isc_convert_error, isc_arith_except, isc_transliteration_failed,
                         isc_string_truncation, isc_numeric_out_of_range,
                         isc_date_range_exceeded}))
    return ErrorKind::ConversionError;
  return ErrorKind::Other;
}

// The dynamic type decides, so the exception must arrive by reference; a sliced copy would end up
// as Other.
ErrorKind ClassifyError(const std::exception& e) {
  if (auto db = dynamic_cast<const DatabaseError*>(&e)) return db->Kind();
  if (dynamic_cast<const ConversionError*>(&e)) return ErrorKind::ConversionError;
  return ErrorKind::Other;
}

const char* ErrorKindName(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::ConstraintViolation: return "constraint violation";
    case ErrorKind::ConversionError: return "conversion error";
    case ErrorKind::LostConnection: return "lost connection";
    case ErrorKind::Other: break;
  }
  return "other";
}

}  // namespace quorvel::platform::firebird
