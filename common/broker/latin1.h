#pragma once
// Device bytes travel in broker bodies one character per byte: byte n is the code point U+00nn.
#include <string>
#include <string_view>

namespace quorvel::common {

// Each byte becomes the UTF-8 form of the code point of the same value.
std::string BytesToText(std::string_view bytes);
// The reverse; false (and `bytes` incomplete) when the text holds a code point above U+00FF or
// is not valid UTF-8.
bool TextToBytes(std::string_view text, std::string& bytes);

// Two upper-case hexadecimal digits per byte, and back; false on an odd length or a non-digit.
std::string HexDeBytes(std::string_view bytes);
bool BytesDeHex(std::string_view hex, std::string& bytes);

}  // namespace quorvel::common
