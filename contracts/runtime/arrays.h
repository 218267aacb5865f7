#pragma once
// The array family: a count, a storage whose length is the capacity, the growth steps, and the
// index errors of the remote-object framework.
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "contracts/runtime/complex.h"
#include "contracts/runtime/errors.h"

namespace quorvel::contracts {

// Capacity after one growth step from `capacity`: +4 up to 8, +16 from 9 to 64, +25% above.
int GrownCapacity(int capacity);
[[noreturn]] void ThrowIndexOutOfBounds(int index);  // "Array index out of bounds (%d)."
[[noreturn]] void ThrowInvalidIndex(int index);      // "Invalid index %d"

class ArrayBase : public ComplexBase {
 public:
  int Count() const { return count_; }
  int GetCount() const { return count_; }
  virtual int Capacity() const = 0;
  // Sets the count; the storage becomes exactly that long (record arrays free or create items).
  virtual void Resize(int new_count) = 0;
  virtual void Delete(int index) = 0;
  virtual void Clear() = 0;
  virtual void Grow() = 0;
  // Sets the storage length to the count (as Resize leaves it).
  virtual void FitStorage() = 0;
  // Appends an empty item as Add does (growing the storage in its steps); answers its index.
  virtual int AddDefault() = 0;
  // Scalar arrays: the address of the slot; record arrays: the item object (may be none).
  virtual void* GetItemRef(int index) = 0;
  const void* GetItemRef(int index) const { return const_cast<ArrayBase*>(this)->GetItemRef(index); }
  // -1 for scalar arrays, whatever the arguments.
  virtual int GetIndex(const std::string& property, const std::string& value, int start_from = 0) const;

  FieldKind ItemKind() const { return GetClassInfo().item_kind; }
  // Bytes per slot in the original 32-bit layout: 16 for variants, 4 for texts and records.
  int GetItemSize() const;

 protected:
  void CheckIndex(int index) const {
    if (index < 0 || index >= count_) ThrowIndexOutOfBounds(index);
  }
  int count_ = 0;
};

class RecordArrayBase : public ArrayBase {
 public:
  RecordArrayBase() = default;
  RecordArrayBase(const RecordArrayBase& other);
  RecordArrayBase& operator=(const RecordArrayBase& other);
  RecordArrayBase(RecordArrayBase&&) noexcept = default;
  RecordArrayBase& operator=(RecordArrayBase&&) noexcept = default;
  ~RecordArrayBase() override = default;

  int Capacity() const override { return static_cast<int>(items_.size()); }
  void Resize(int new_count) override;
  void Delete(int index) override;
  void Clear() override;
  void Grow() override;
  void FitStorage() override { items_.resize(static_cast<std::size_t>(count_)); }
  int AddDefault() override { return AddObject(ItemClass().create()); }
  void* GetItemRef(int index) override { return GetObject(index); }
  int GetIndex(const std::string& property, const std::string& value, int start_from = 0) const override;

  ComplexBase* GetObject(int index) const {
    CheckIndex(index);
    return items_[static_cast<std::size_t>(index)].get();
  }
  // Stores `object` at `index`, freeing a different object that was there.
  void SetObject(int index, std::unique_ptr<ComplexBase> object);
  // Appends `object` (growing first when full) and answers its index.
  int AddObject(std::unique_ptr<ComplexBase> object);
  // Appends a new empty item and answers it.
  ComplexBase& AddNewObject();

 protected:
  void AssignContent(const ComplexBase& source) override;
  const ClassInfo& ItemClass() const { return *GetClassInfo().item_class; }
  std::unique_ptr<ComplexBase> CheckedItem(std::unique_ptr<ComplexBase> object) const;

  std::vector<std::unique_ptr<ComplexBase>> items_;
};

template <class T>
class RecordArray : public RecordArrayBase {
 public:
  using ItemType = T;
  // The item itself (not a copy); none for an empty slot.
  T* GetItems(int index) const { return static_cast<T*>(GetObject(index)); }
  void SetItems(int index, std::unique_ptr<T> item) { SetObject(index, std::move(item)); }
  void SetItemRef(int index, std::unique_ptr<T> item) { SetObject(index, std::move(item)); }
  T& operator[](int index) const {
    T* item = GetItems(index);
    if (!item) ThrowIndexOutOfBounds(index);
    return *item;
  }
  T& Add() { return static_cast<T&>(AddNewObject()); }
  int Add(std::unique_ptr<T> item) { return AddObject(std::move(item)); }
};

// Slot type of a scalar array (Boolean items are held as bytes so that each slot has an address).
template <class V>
using ScalarSlot = std::conditional_t<std::is_same_v<V, bool>, std::uint8_t, V>;

template <class V>
class ScalarArray : public ArrayBase {
 public:
  using ItemType = V;
  using Slot = ScalarSlot<V>;

  int Capacity() const override { return static_cast<int>(items_.size()); }
  V GetItems(int index) const {
    CheckIndex(index);
    return static_cast<V>(items_[static_cast<std::size_t>(index)]);
  }
  void SetItems(int index, V value) {
    CheckIndex(index);
    Slot& slot = items_[static_cast<std::size_t>(index)];
    if (!(slot == static_cast<Slot>(value))) slot = static_cast<Slot>(std::move(value));
  }
  V operator[](int index) const { return GetItems(index); }
  int Add(V value) {
    if (count_ == Capacity()) Grow();
    items_[static_cast<std::size_t>(count_)] = static_cast<Slot>(std::move(value));
    return count_++;
  }
  void Resize(int new_count) override {
    if (new_count < 0) ThrowInvalidIndex(new_count);
    if (new_count == count_) return;
    items_.resize(static_cast<std::size_t>(new_count));
    items_.shrink_to_fit();
    for (int i = count_; i < new_count; ++i) items_[static_cast<std::size_t>(i)] = Slot{};
    count_ = new_count;
  }
  void Delete(int index) override {
    if (index < 0 || index >= count_) ThrowInvalidIndex(index);
    std::vector<Slot> kept;
    kept.reserve(static_cast<std::size_t>(count_ - 1));
    for (int i = 0; i < count_; ++i)
      if (i != index) kept.push_back(std::move(items_[static_cast<std::size_t>(i)]));
    items_ = std::move(kept);
    --count_;
  }
  void Clear() override {
    decltype(items_)().swap(items_);
    count_ = 0;
  }
  void Grow() override {
    std::vector<Slot> larger(static_cast<std::size_t>(GrownCapacity(Capacity())));
    for (int i = 0; i < count_; ++i)
      larger[static_cast<std::size_t>(i)] = std::move(items_[static_cast<std::size_t>(i)]);
    items_ = std::move(larger);
  }
  void FitStorage() override { items_.resize(static_cast<std::size_t>(count_)); }
  int AddDefault() override { return Add(V{}); }
  void* GetItemRef(int index) override {
    CheckIndex(index);
    return &items_[static_cast<std::size_t>(index)];
  }
  // The storage, capacity-long.
  const std::vector<Slot>& InnerArray() const { return items_; }

 protected:
  void AssignContent(const ComplexBase& source) override {
    const auto& other = static_cast<const ScalarArray&>(source);
    Clear();
    Resize(other.count_);
    for (int i = 0; i < count_; ++i) SetItems(i, other.GetItems(i));
  }

 private:
  std::vector<Slot> items_;
};

}  // namespace quorvel::contracts
