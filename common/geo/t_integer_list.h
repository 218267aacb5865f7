#pragma once
// A list of integers kept as fixed-width key texts, so that a sorted list orders non-negative
// integers numerically.
#include <string>
#include <vector>

namespace quorvel::common {

class TIntegerList {
 public:
  enum class Duplicates { dupIgnore, dupAccept, dupError };

  explicit TIntegerList(bool sorted = false, Duplicates duplicates = Duplicates::dupIgnore)
      : sorted_(sorted), duplicates_(duplicates) {}

  // The decimal digits filled on the left with '0' to 15 characters ("0000000000000-5").
  static std::string ParseStr(int valor);

  // The index of the added entry (of the existing one when a sorted list ignores duplicates);
  // a sorted list with dupError throws std::runtime_error on a duplicate.
  int Add(int valor);
  int IndexOf(int valor) const;
  bool Exist(int valor) const { return IndexOf(valor) >= 0; }

  int Count() const { return static_cast<int>(strings_.size()); }
  const std::string& Strings(int index) const { return strings_.at(static_cast<std::size_t>(index)); }
  void Clear() { strings_.clear(); }

 private:
  bool sorted_;
  Duplicates duplicates_;
  std::vector<std::string> strings_;
};

}  // namespace quorvel::common
