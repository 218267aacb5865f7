#pragma once

namespace quorvel::common {

// The ordinal order is not a severity order: see TQuorvelLogger's level filter.
enum class TLogLevel { stWarning, stError, stDebug };

}  // namespace quorvel::common
