#pragma once
// Message bodies go to the logs with the values of secret members masked: members whose name
// starts with "Senha" or names a password or passcode (any letter case).
#include <string>
#include <string_view>

namespace quorvel::common {

bool NomeDeSegredo(std::string_view nome);
// The text with every secret member's value replaced by "***" (as a JSON string). Text that is not
// JSON passes unchanged; nothing is parsed beyond finding member names.
std::string MascararSegredos(std::string_view corpo);
// The same without a copy when there is nothing to mask: answers `corpo` itself, or the masked
// text kept in `buffer`.
std::string_view MascararSegredos(std::string_view corpo, std::string& buffer);

}  // namespace quorvel::common
