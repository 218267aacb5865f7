#pragma once
// Base of every contract record and array, and the lazily created nested field.
#include <memory>
#include <string>

#include "contracts/runtime/descriptors.h"

namespace quorvel::contracts {

class ComplexBase {
 public:
  ComplexBase() = default;
  ComplexBase(const ComplexBase&) = default;
  ComplexBase& operator=(const ComplexBase&) = default;
  virtual ~ComplexBase() = default;

  virtual const ClassInfo& GetClassInfo() const = 0;
  std::string ClassName() const { return GetClassInfo().name; }

  // Makes this object a deep copy of `source`, which must be of this object's class or of a
  // class derived from it; otherwise raises EConvertError "Cannot assign a <source> to a <this>".
  void Assign(const ComplexBase& source);

  // A new object of the same class with the same content.
  std::unique_ptr<ComplexBase> Clone() const;

 protected:
  // Arrays copy their items here; `source` has passed the class check.
  virtual void AssignContent(const ComplexBase& source);
};

// The name peers and the broker layer use for the base of every contract record.
using TROComplexType = ComplexBase;

class RecordBase : public ComplexBase {};

// A record or array field: empty until first read, then owned by the enclosing record.
class NestedBase {
 public:
  NestedBase() = default;
  NestedBase(const NestedBase& other) : object_(other.object_ ? other.object_->Clone() : nullptr) {}
  NestedBase& operator=(const NestedBase& other) {
    if (this != &other) object_ = other.object_ ? other.object_->Clone() : nullptr;
    return *this;
  }
  NestedBase(NestedBase&&) noexcept = default;
  NestedBase& operator=(NestedBase&&) noexcept = default;

  bool Created() const { return object_ != nullptr; }
  ComplexBase* Peek() const { return object_.get(); }
  // The object, created empty of class `cls` when missing.
  ComplexBase& GetOrCreate(const ClassInfo& cls) {
    if (!object_) object_ = cls.create();
    return *object_;
  }
  void Reset(std::unique_ptr<ComplexBase> object) { object_ = std::move(object); }

 protected:
  std::unique_ptr<ComplexBase> object_;
};

// A shared empty object of a class, for reading a never-created nested field of a const record.
template <class T>
const T& EmptyInstance() {
  static const T instance;
  return instance;
}

template <class T>
class Nested : public NestedBase {
 public:
  // Creates an empty T on the first read; later reads give the same object.
  T& Get() {
    if (!object_) object_ = std::make_unique<T>();
    return static_cast<T&>(*object_);
  }
  const T& Get() const { return object_ ? static_cast<const T&>(*object_) : EmptyInstance<T>(); }
  T* operator->() { return &Get(); }
  const T* operator->() const { return &Get(); }
  // Stores `object`; the record owns it from then on.
  void Set(std::unique_ptr<T> object) { object_ = std::move(object); }
};

// Compares two objects field by field through their descriptors (a never-created nested field
// equals an empty one). Used by tests and tools.
bool SameContent(const ComplexBase& a, const ComplexBase& b);

// Fills every field with values derived from `seed` (all kinds, nested records and arrays with
// `items` items, down to `depth` levels). Used by the property tests and the benchmarks.
void FillForTest(ComplexBase& object, unsigned seed, int items = 2, int depth = 3);

}  // namespace quorvel::contracts
