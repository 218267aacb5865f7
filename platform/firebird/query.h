#pragma once
// A statement on a database and transaction, with :NAME parameters set in any order, prepared
// once and run as often as wanted (the parameter values stay between runs until cleared).
// A select opens a cursor positioned on its first row; EXECUTE PROCEDURE and statements with
// RETURNING give their output as the fields of one row. Fields are read by column name.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/clock/date_time.h"
#include "platform/firebird/value.h"

namespace quorvel::platform::firebird {

class Database;
class Transaction;
class Query;

class Param {
 public:
  explicit Param(std::string name) : name_(std::move(name)) {}
  const std::string& Name() const { return name_; }

  void SetNull() { value_ = std::monostate{}; }
  void SetInteger(int32_t v) { value_ = static_cast<int64_t>(v); }
  void SetInt64(int64_t v) { value_ = v; }
  void SetDouble(double v) { value_ = v; }
  void SetString(std::string v) { value_ = std::move(v); }
  void SetDateTime(TDateTime v) { value_ = v; }
  void SetBoolean(bool v) { value_ = v; }
  void SetValue(Value v) { value_ = std::move(v); }

  bool IsNull() const { return IsNullValue(value_); }
  const Value& GetValue() const { return value_; }

 private:
  std::string name_;
  Value value_;
};

// A view of one column of the current row; valid while the query stays on that row.
class Field {
 public:
  const std::string& Name() const;
  bool IsNull() const;
  int32_t AsInteger() const;  // ConversionError when the value does not fit or is not a number
  int64_t AsInt64() const;
  double AsDouble() const;
  std::string AsString() const;  // "" for null
  TDateTime AsDateTime() const;
  bool AsBoolean() const;
  Value AsValue() const;

 private:
  friend class Query;
  Field(Query* query, unsigned index) : query_(query), index_(index) {}
  Query* query_;
  unsigned index_;
};

class Query {
 public:
  Query();
  Query(Database* database, Transaction* transaction, const std::string& sql = {});
  virtual ~Query();
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;

  // The database defaults to the transaction's default database.
  void SetDatabase(Database* database);
  Database* GetDatabase() const;
  void SetTransaction(Transaction* transaction) { transaction_ = transaction; }
  Transaction* GetTransaction() const { return transaction_; }

  // A different text closes the query, drops the prepared statement and makes new parameters,
  // all null. The same text changes nothing.
  void SetSql(const std::string& sql);
  const std::string& Sql() const { return sql_; }

  void Prepare();
  bool Prepared() const;

  // One parameter per distinct name (nameless '?' markers count one each), in order of first use.
  int ParamCount() const { return static_cast<int>(params_.size()); }
  Param& Params(int index);
  // Throws DatabaseError naming the parameter when the statement has none of that name.
  Param& ParamByName(const std::string& name);
  Param* FindParam(const std::string& name);
  void ClearParams();

  // Runs the statement with the current parameter values.
  void ExecQuery();
  bool IsOpen() const;  // a select's cursor is open
  bool Eof() const;
  void Next();
  void Close();
  int64_t RowsAffected();

  int FieldCount() const;
  Field Fields(int index);
  Field FieldByName(const std::string& name);
  bool HasField(const std::string& name) const;

 private:
  friend class Field;
  struct Impl;
  void RequireTransaction() const;
  void NoteError(const std::exception& e);

  Database* database_ = nullptr;
  Transaction* transaction_ = nullptr;
  std::string sql_;
  std::vector<std::string> position_names_;
  std::string positional_sql_;
  std::vector<Param> params_;
  std::vector<int> position_param_;  // parameter index for each '?'
  std::unique_ptr<Impl> impl_;
};

// The select component: a query opened and read row by row.
class DataSet : public Query {
 public:
  using Query::Query;
  void Open() { ExecQuery(); }
  bool Active() const { return IsOpen(); }
  const std::string& SelectSql() const { return Sql(); }
  void SetSelectSql(const std::string& sql) { SetSql(sql); }
};

// The extended select component; behaves as DataSet.
class ExtendedDataSet : public DataSet {
 public:
  using DataSet::DataSet;
};

// Next value of a generator (sequence). The name must be a plain identifier.
int64_t GenId(Transaction& transaction, const std::string& generator, int64_t step = 1);

}  // namespace quorvel::platform::firebird
