/*
 * Keeps request names in the order added and finds them by linear scan; that order lets
 * RequestTable use the index for its handlers too.
 */
#include "common/broker/request_table.h"

#include <stdexcept>

#include "common/config/common_functions.h"

namespace quorvel::common {

void RequestNames::Add(std::string name) {
  if (Find(name) != kNone) throw std::logic_error("request \"" + name + "\" is in the table twice");
  names_.push_back(std::move(name));
}

std::size_t RequestNames::Find(std::string_view name) const {
  for (std::size_t i = 0; i < names_.size(); ++i)
    if (StringsIguais(names_[i], name)) return i;
  return kNone;
}

}  // namespace quorvel::common
