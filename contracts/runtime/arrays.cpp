/*
 * Implements arrays that own their items through unique pointers. The storage is as long as the
 * capacity, and its first count_ slots are in use, each holding an object or null. Appending
 * checks the item's class, grows the storage when it is full, and only then raises the count. The
 * descriptor's item class decides both what may be stored and what is created for new slots.
 */
#include "contracts/runtime/arrays.h"

#include <fmt/format.h>

namespace quorvel::contracts {

// Repeated growth from an empty array gives 4, 8, 12, 28, 44, 60, 76 and 95; the last step is 76 /
// 4 = 19 in integer division.
int GrownCapacity(int capacity) {
  const int step = capacity > 64 ? capacity / 4 : capacity > 8 ? 16 : 4;
  return capacity + step;
}

void ThrowIndexOutOfBounds(int index) {
  throw EROException(fmt::format("Array index out of bounds ({}).", index));
}

void ThrowInvalidIndex(int index) { throw EROException(fmt::format("Invalid index {}", index)); }

int ArrayBase::GetItemSize() const {
  switch (ItemKind()) {
    case FieldKind::Variant: return 16;
    case FieldKind::Int64:
    case FieldKind::Double:
    case FieldKind::Currency:
    case FieldKind::DateTime: return 8;
    case FieldKind::Byte:
    case FieldKind::Boolean: return 1;
    default: return 4;
  }
}

int ArrayBase::GetIndex(const std::string&, const std::string&, int) const { return -1; }

namespace {
std::vector<std::unique_ptr<ComplexBase>> CloneItems(const std::vector<std::unique_ptr<ComplexBase>>& items,
                                                     int count) {
  // The copy is only count long, so spare capacity is not carried over, and null slots stay null.
  std::vector<std::unique_ptr<ComplexBase>> copy(static_cast<std::size_t>(count));
  for (std::size_t i = 0; i < copy.size(); ++i)
    if (items[i]) copy[i] = items[i]->Clone();
  return copy;
}
}  // namespace

RecordArrayBase::RecordArrayBase(const RecordArrayBase& other)
    : ArrayBase(other), items_(CloneItems(other.items_, other.count_)) {}

RecordArrayBase& RecordArrayBase::operator=(const RecordArrayBase& other) {
  if (this != &other) {
    // The clones are complete before the old items are replaced, so an exception while cloning
    // leaves this array as it was.
    items_ = CloneItems(other.items_, other.count_);
    count_ = other.count_;
  }
  return *this;
}

// Null passes unchecked, and an object of a derived class is accepted. On a mismatch the parameter
// still owns the object, so the throw frees it.
std::unique_ptr<ComplexBase> RecordArrayBase::CheckedItem(std::unique_ptr<ComplexBase> object) const {
  if (object && !object->GetClassInfo().IsA(ItemClass()))
    throw EConvertError(fmt::format("Cannot assign a {} to a {}", object->ClassName(), ItemClass().name));
  return object;
}

void RecordArrayBase::Resize(int new_count) {
  if (new_count < 0) ThrowInvalidIndex(new_count);
  if (new_count == count_) return;
  for (int i = count_ - 1; i >= new_count; --i) items_[static_cast<std::size_t>(i)].reset();
  std::vector<std::unique_ptr<ComplexBase>> storage(static_cast<std::size_t>(new_count));
  for (int i = 0; i < std::min(count_, new_count); ++i)
    storage[static_cast<std::size_t>(i)] = std::move(items_[static_cast<std::size_t>(i)]);
  items_ = std::move(storage);
  // Only slots past the old count get a new item, which is why count_ must keep its old value
  // until this loop ends.
  for (int i = count_; i < new_count; ++i) items_[static_cast<std::size_t>(i)] = ItemClass().create();
  count_ = new_count;
}

void RecordArrayBase::Delete(int index) {
  if (index < 0 || index >= count_) ThrowInvalidIndex(index);
  items_[static_cast<std::size_t>(index)].reset();
  std::vector<std::unique_ptr<ComplexBase>> storage(static_cast<std::size_t>(count_ - 1));
  // Index j advances only for kept items: deleting index 1 of 3 moves items 0 and 2 to slots 0 and
  // 1.
  for (int i = 0, j = 0; i < count_; ++i)
    if (i != index) storage[static_cast<std::size_t>(j++)] = std::move(items_[static_cast<std::size_t>(i)]);
  items_ = std::move(storage);
  --count_;
}

void RecordArrayBase::Clear() {
  for (int i = 0; i < count_; ++i) items_[static_cast<std::size_t>(i)].reset();
  // Swapping with an empty temporary gives the memory back; the vector's own clear() would keep
  // its capacity.
  decltype(items_)().swap(items_);
  count_ = 0;
}

void RecordArrayBase::Grow() {
  items_.resize(static_cast<std::size_t>(GrownCapacity(Capacity())));
}

void RecordArrayBase::SetObject(int index, std::unique_ptr<ComplexBase> object) {
  CheckIndex(index);
  auto& slot = items_[static_cast<std::size_t>(index)];
  // Without the release, the parameter's destructor would free the object the slot still owns.
  if (slot.get() == object.get()) {
    (void)object.release();  // already ours
    return;
  }
  slot = CheckedItem(std::move(object));
}

int RecordArrayBase::AddObject(std::unique_ptr<ComplexBase> object) {
  // Checked before growing, so a rejected object changes neither storage nor count. Null is
  // accepted and counts as an item.
  object = CheckedItem(std::move(object));
  if (count_ == Capacity()) Grow();
  items_[static_cast<std::size_t>(count_)] = std::move(object);
  return count_++;
}

ComplexBase& RecordArrayBase::AddNewObject() {
  const int index = AddObject(ItemClass().create());
  // The reference survives later growth, because growing moves the pointers and not the objects.
  return *items_[static_cast<std::size_t>(index)];
}

int RecordArrayBase::GetIndex(const std::string& property, const std::string& value, int start_from) const {
  // The framework's search: the first item from start_from whose published field of that name
  // reads, as text, exactly the value.
  for (int i = std::max(start_from, 0); i < count_; ++i) {
    const ComplexBase* item = items_[static_cast<std::size_t>(i)].get();
    if (!item) continue;
    for (const FieldInfo& f : item->GetClassInfo().Published()) {
      if (property != f.name) continue;
      const char* at = reinterpret_cast<const char*>(item) + f.offset;
      if ((f.kind == FieldKind::String || f.kind == FieldKind::WideString) &&
          *reinterpret_cast<const std::string*>(at) == value)
        return i;
      // Numbers are compared as decimal text, so "7" finds 7 but "07" does not. Fields of kinds
      // not tested here never match.
      if (f.kind == FieldKind::Integer && std::to_string(*reinterpret_cast<const std::int32_t*>(at)) == value)
        return i;
      if (f.kind == FieldKind::Int64 && std::to_string(*reinterpret_cast<const std::int64_t*>(at)) == value)
        return i;
    }
  }
  return -1;
}

void RecordArrayBase::AssignContent(const ComplexBase& source) {
  // The cast relies on the class check made by Assign.
  const auto& other = static_cast<const RecordArrayBase&>(source);
  Clear();
  Resize(other.count_);
  for (int i = 0; i < count_; ++i) {
    const ComplexBase* item = other.items_[static_cast<std::size_t>(i)].get();
    // Resize has put an empty item in each slot, so there is a target to assign to. A null source
    // slot therefore ends up as an empty item here, while CloneItems keeps it null.
    if (item) items_[static_cast<std::size_t>(i)]->Assign(*item);
  }
}

}  // namespace quorvel::contracts
