/*
 * Stores integers as padded texts and searches those texts. Adding and looking up build the same
 * key, and a sorted list stays in order because each insertion goes to the place found by binary
 * search.
 */
#include "common/geo/t_integer_list.h"

#include <algorithm>
#include <stdexcept>

namespace quorvel::common {

std::string TIntegerList::ParseStr(int valor) {
  std::string text = std::to_string(valor);
  // The sign is padded like a digit, so the text order is not numeric among negatives: the key of
  // -5 sorts before that of -7.
  if (text.size() < 15) text.insert(0, 15 - text.size(), '0');
  return text;
}

int TIntegerList::Add(int valor) {
  std::string key = ParseStr(valor);
  if (!sorted_) {
    strings_.push_back(std::move(key));
    return Count() - 1;
  }
  // The first entry not below the key serves both as the duplicate check and as the insertion
  // place; an accepted duplicate goes in front of its equals.
  const auto at = std::lower_bound(strings_.begin(), strings_.end(), key);
  const int index = static_cast<int>(at - strings_.begin());
  if (at != strings_.end() && *at == key) {
    if (duplicates_ == Duplicates::dupIgnore) return index;
    if (duplicates_ == Duplicates::dupError)
      throw std::runtime_error("String list does not allow duplicates");
  }
  strings_.insert(at, std::move(key));
  return index;
}

int TIntegerList::IndexOf(int valor) const {
  const std::string key = ParseStr(valor);
  if (sorted_) {
    const auto at = std::lower_bound(strings_.begin(), strings_.end(), key);
    return at != strings_.end() && *at == key ? static_cast<int>(at - strings_.begin()) : -1;
  }
  const auto at = std::find(strings_.begin(), strings_.end(), key);
  return at != strings_.end() ? static_cast<int>(at - strings_.begin()) : -1;
}

}  // namespace quorvel::common
