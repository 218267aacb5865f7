#pragma once
// The framework's serializer interface, through which records and arrays write and read their
// fields one by one (the SOAP client implements it). Records visit their fields in declaration
// order, class level by class level, when the serializer asks for strict order (or the class is
// always strict); otherwise all their fields in alphabetical order.
#include <cstdint>
#include <string>
#include <string_view>

#include "contracts/runtime/complex.h"
#include "contracts/runtime/variant.h"
#include "platform/clock/date_time.h"

namespace quorvel::contracts {

class ArrayBase;

class Serializer {
 public:
  virtual ~Serializer() = default;

  virtual bool RecordStrictOrder() const = 0;
  // Announces the class level whose declared fields follow (strict order only).
  virtual void ChangeClass(const ClassInfo& level) {}
  // The element name of item `index` of an array of class `array_class`.
  virtual std::string GetArrayElementName(const ClassInfo& array_class, int index) = 0;

  // `array_index` is the item's index when the value is an array element, else -1. Byte values go
  // through WriteInteger and Currency through WriteDouble; `enumeration` is none for Booleans.
  virtual void WriteInteger(std::string_view name, std::int32_t value, int array_index) = 0;
  virtual void WriteInt64(std::string_view name, std::int64_t value, int array_index) = 0;
  virtual void WriteEnumerated(std::string_view name, const EnumInfo* enumeration, std::int32_t ordinal,
                               int array_index) = 0;
  virtual void WriteUTF8String(std::string_view name, const std::string& value, int array_index) = 0;
  virtual void WriteWideString(std::string_view name, const std::string& value, int array_index) = 0;
  virtual void WriteDateTime(std::string_view name, platform::TDateTime value, int array_index) = 0;
  virtual void WriteDouble(std::string_view name, double value, int array_index) = 0;
  virtual void WriteVariant(std::string_view name, const Variant& value, int array_index) = 0;
  // Records and arrays: the serializer usually calls WriteComplex on `value` inside its element,
  // which may create the missing nested objects of `value`.
  virtual void WriteStruct(std::string_view name, ComplexBase& value, int array_index) = 0;
  virtual void WriteArray(std::string_view name, ArrayBase& value, int array_index) = 0;

  // Reading: each answers false when the element is absent (a simple field keeps its value).
  virtual bool ReadInteger(std::string_view name, std::int32_t& value, int array_index) = 0;
  virtual bool ReadInt64(std::string_view name, std::int64_t& value, int array_index) = 0;
  virtual bool ReadEnumerated(std::string_view name, const EnumInfo* enumeration, std::int32_t& ordinal,
                              int array_index) = 0;
  virtual bool ReadUTF8String(std::string_view name, std::string& value, int array_index) = 0;
  virtual bool ReadWideString(std::string_view name, std::string& value, int array_index) = 0;
  virtual bool ReadDateTime(std::string_view name, platform::TDateTime& value, int array_index) = 0;
  virtual bool ReadDouble(std::string_view name, double& value, int array_index) = 0;
  virtual bool ReadVariant(std::string_view name, Variant& value, int array_index) = 0;
  // Fills `value` (already of the field's class, or an array already sized to its elements).
  virtual bool ReadStruct(std::string_view name, ComplexBase& value, int array_index) = 0;
  virtual bool ReadArray(std::string_view name, ArrayBase& value, int array_index) = 0;
};

// The record or array writes its fields or items through `serializer`. A missing nested record or
// array is written as an empty one, which the record creates through its getter and keeps.
void WriteComplex(ComplexBase& object, Serializer& serializer);
// The record or array reads its fields or items (an array reads its current Count of items). A
// record or array field whose element is absent is left holding none.
void ReadComplex(ComplexBase& object, Serializer& serializer);

}  // namespace quorvel::contracts
