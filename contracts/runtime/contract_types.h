#pragma once
// Everything a generated contract header needs.
#include <cstdint>
#include <memory>
#include <string>

#include "contracts/runtime/arrays.h"
#include "contracts/runtime/complex.h"
#include "contracts/runtime/descriptors.h"
#include "contracts/runtime/variant.h"
#include "platform/clock/date_time.h"

// Declares the descriptor of a generated class.
#define QV_CONTRACT_CLASS(Name)                                                   \
 public:                                                                          \
  static const ::quorvel::contracts::ClassInfo& Info();                           \
  const ::quorvel::contracts::ClassInfo& GetClassInfo() const override { return Info(); }
