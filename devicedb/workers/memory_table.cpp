/*
 * Keeps rows as plain vectors of values, each in the order of columns_, so a column name is turned
 * into a position before a cell is touched. Insert and Update check their values before they
 * change the table, which leaves it as it was when a value is refused. Rows are addressed by
 * position, not by key.
 */
#include "devicedb/workers/memory_table.h"

#include <fmt/format.h>

#include <stdexcept>

namespace quorvel::devicedb {

namespace fb = platform::firebird;

MemoryTable::MemoryTable(std::vector<TableColumn> columns) : columns_(std::move(columns)) {}

// Compares names exactly, including case. An unknown name throws, so callers use the result as an
// index without testing it.
std::size_t MemoryTable::IndexOf(const std::string& column_name) const {
  for (std::size_t i = 0; i < columns_.size(); ++i)
    if (columns_[i].name == column_name) return i;
  throw std::invalid_argument(fmt::format("campo {} não existe", column_name));
}

void MemoryTable::Check(std::size_t column, const fb::Value& value) const {
  const TableColumn& column_name = columns_[column];
  // Null fits every column type, so it passes before the type is looked at.
  if (fb::IsNullValue(value)) return;
  bool accepted = false;
  switch (column_name.type) {
    case ColumnType::Integer:
    case ColumnType::AutoIncrement:
      accepted = std::holds_alternative<int64_t>(value);
      break;
    case ColumnType::Text:
      accepted = std::holds_alternative<std::string>(value);
      // size() counts bytes, not letters. With a length of 10, ten bytes pass and eleven throw.
      if (accepted && column_name.length > 0 &&
          std::get<std::string>(value).size() > static_cast<std::size_t>(column_name.length))
        throw std::invalid_argument(fmt::format("valor de {} maior que {} caracteres",
                                                column_name.name, column_name.length));
      break;
    case ColumnType::DateTime:
      accepted = std::holds_alternative<platform::TDateTime>(value);
      break;
  }
  if (!accepted)
    throw std::invalid_argument(fmt::format("valor de tipo errado para {}", column_name.name));
}

// The row is built aside and appended last, so an exception on the way leaves rows_ unchanged. If
// a name is given twice, the later value stays.
int MemoryTable::Insert(const Values& values) {
  std::vector<fb::Value> row(columns_.size());
  for (const auto& [name, value] : values) {
    const std::size_t column = IndexOf(name);
    Check(column, value);
    row[column] = value;
  }
  // Runs after the checks, so a refused row uses up no number. A number the caller gave is kept
  // and does not move the counter.
  for (std::size_t i = 0; i < columns_.size(); ++i)
    if (columns_[i].type == ColumnType::AutoIncrement && fb::IsNullValue(row[i]))
      row[i] = next_auto_++;
  rows_.push_back(std::move(row));
  return RowCount() - 1;
}

std::vector<fb::Value>& MemoryTable::RowAt(int row) {
  if (row < 0 || row >= RowCount())
    throw std::out_of_range(fmt::format("linha {} não existe", row));
  return rows_[static_cast<std::size_t>(row)];
}

void MemoryTable::Update(int row, const Values& values) {
  std::vector<fb::Value>& current = RowAt(row);
  // The first loop checks all values and the second stores them. In a single loop, a bad second
  // value would leave the first already written.
  for (const auto& [name, value] : values) Check(IndexOf(name), value);
  for (const auto& [name, value] : values) current[IndexOf(name)] = value;
}

void MemoryTable::Delete(int row) {
  // Called for its range check alone; erase with a bad position would be undefined behaviour. Rows
  // behind the deleted one move down by one, so indexes held for them change.
  RowAt(row);
  rows_.erase(rows_.begin() + row);
}

const fb::Value& MemoryTable::ValueAt(int row, const std::string& column_name) const {
  if (row < 0 || row >= RowCount())
    throw std::out_of_range(fmt::format("linha {} não existe", row));
  return rows_[static_cast<std::size_t>(row)][IndexOf(column_name)];
}

std::optional<int> MemoryTable::Find(const std::string& column_name, const fb::Value& value,
                                     int start) const {
  // Resolved before the loop, so an unknown column throws even when the table is empty. A negative
  // start counts as 0, and one past the end finds nothing.
  const std::size_t column = IndexOf(column_name);
  for (int i = std::max(start, 0); i < RowCount(); ++i)
    if (rows_[static_cast<std::size_t>(i)][column] == value) return i;
  return std::nullopt;
}

}  // namespace quorvel::devicedb
