#pragma once
// The tunnel's names for the one-character-per-byte text helpers of the broker library.
#include "common/broker/latin1.h"

namespace quorvel::tunnel {

using common::BytesDeHex;
using common::BytesToText;
using common::HexDeBytes;
using common::TextToBytes;

}  // namespace quorvel::tunnel
