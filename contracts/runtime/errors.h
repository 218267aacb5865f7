#pragma once
// Errors raised by the contract classes and their JSON translation.
#include <stdexcept>
#include <string>

namespace quorvel::contracts {

class ContractError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The remote-object framework's error: array index errors.
class EROException : public ContractError {
 public:
  using ContractError::ContractError;
};

// "Cannot assign a %s to a %s".
class EConvertError : public ContractError {
 public:
  using ContractError::ContractError;
};

// A class that is not registered, or a name that resolves to another class.
class EInvalidCast : public ContractError {
 public:
  using ContractError::ContractError;
};

// An ordinal or a number outside the range of its field.
class ERangeError : public ContractError {
 public:
  using ContractError::ContractError;
};

// A JSON value of another type than the field expects.
class EJsonTypeError : public ContractError {
 public:
  using ContractError::ContractError;
};

}  // namespace quorvel::contracts
