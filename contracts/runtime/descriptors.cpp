/*
 * Holds the process-wide contract variant and uses it to choose the field orders a class reports.
 */
#include "contracts/runtime/descriptors.h"

#include <atomic>

namespace quorvel::contracts {
namespace {
std::atomic<ContractVariant> g_variant{ContractVariant::Current};
}  // namespace

ContractVariant ActiveVariant() { return g_variant.load(std::memory_order_relaxed); }
void SetActiveVariant(ContractVariant v) { g_variant.store(v, std::memory_order_relaxed); }

// The variant's value, 0 or 1, is the array index.
const FieldOrders& ClassInfo::Orders() const { return orders[static_cast<int>(ActiveVariant())]; }

}  // namespace quorvel::contracts
