#pragma once
// A small in-memory table with named, typed columns: the scratch tables a worker fills and
// searches during one pass. One auto-increment column at most numbers the rows from 1.
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/firebird/value.h"

namespace quorvel::devicedb {

enum class ColumnType { Integer, AutoIncrement, Text, DateTime };

struct TableColumn {
  std::string name;
  ColumnType type = ColumnType::Integer;
  int length = 0;  // texts: the longest value accepted; 0 = no limit
};

class MemoryTable {
 public:
  using Values = std::vector<std::pair<std::string, platform::firebird::Value>>;

  explicit MemoryTable(std::vector<TableColumn> columns);

  const std::vector<TableColumn>& Columns() const { return columns_; }
  int RowCount() const { return static_cast<int>(rows_.size()); }

  // Appends a row; columns left out are null and the auto-increment column takes the next
  // number. Returns the row's index. A column name that does not exist, a value of the wrong
  // kind or a text longer than its column raise std::invalid_argument and add nothing.
  int Insert(const Values& values);
  // Changes columns of an existing row, with the checks of Insert.
  void Update(int row, const Values& values);
  void Delete(int row);
  // Removes every row; the auto-increment numbering goes on from where it was.
  void Clear() { rows_.clear(); }

  const platform::firebird::Value& ValueAt(int row, const std::string& column_name) const;
  // The first row from `start` whose column holds `value`.
  std::optional<int> Find(const std::string& column_name, const platform::firebird::Value& value,
                          int start = 0) const;

 private:
  std::size_t IndexOf(const std::string& column_name) const;
  void Check(std::size_t column, const platform::firebird::Value& value) const;
  std::vector<platform::firebird::Value>& RowAt(int row);

  std::vector<TableColumn> columns_;
  std::vector<std::vector<platform::firebird::Value>> rows_;
  int64_t next_auto_ = 1;
};

}  // namespace quorvel::devicedb
