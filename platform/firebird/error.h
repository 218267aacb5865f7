#pragma once
// Errors of the database layer. DatabaseError carries what the server (or the client library)
// reported: the first gds code, the SQL code, the SQLSTATE and the formatted message.
// ConversionError is a value that could not be turned into the type a parameter or field needs;
// it is raised on the client side and is not a database error.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorvel::platform::firebird {

enum class ErrorKind { ConstraintViolation, ConversionError, LostConnection, Other };

class DatabaseError : public std::runtime_error {
 public:
  DatabaseError(std::string message, std::vector<intptr_t> gds_codes, int sql_code,
                std::string sql_state);
  // A client-side error of this layer (no server code).
  explicit DatabaseError(const std::string& message);

  intptr_t GdsCode() const { return gds_codes_.empty() ? 0 : gds_codes_.front(); }
  const std::vector<intptr_t>& GdsCodes() const { return gds_codes_; }
  bool HasGdsCode(intptr_t code) const;
  int SqlCode() const { return sql_code_; }
  const std::string& SqlState() const { return sql_state_; }
  ErrorKind Kind() const;

 private:
  std::vector<intptr_t> gds_codes_;
  int sql_code_ = 0;
  std::string sql_state_;
};

class ConversionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Classifies any exception: a DatabaseError by its codes, a ConversionError as a conversion.
ErrorKind ClassifyError(const std::exception& e);
const char* ErrorKindName(ErrorKind kind);

}  // namespace quorvel::platform::firebird
