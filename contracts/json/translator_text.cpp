// Reading a record or array straight from a body's text, without building a JSON tree: the
// parser's events fill the objects as they come, with the same rules as the tree reader.
#include <nlohmann/json.hpp>
#include <cstdint>
#include <vector>

#include "contracts/json/read_rules.h"
#include "contracts/json/translator.h"
#include "contracts/runtime/arrays.h"

namespace quorvel::contracts {
namespace {

using namespace json_rules;
using Json = nlohmann::json;

// Keeps a stack of frames for the open objects and lists, and lets the top frame decide what the
// next event means. A key picks the field, the value or opening event after it uses the field up,
// and end events pop. A whole subtree that is not wanted takes a single kSkip frame. Handlers
// return true so that parsing goes on; errors leave by exception.
class TextReader : public nlohmann::json_sax<Json> {
 public:
  TextReader(std::string_view member, const ClassInfo& cls, const ClassRegistry& registry)
      : member_(member), target_(cls), registry_(registry) {}

  std::unique_ptr<ComplexBase> Result() { return std::move(result_); }

  // Scalars are wrapped in a Json so that the shared field and item rules can read them.
  bool null() override { return Value(Json()); }
  bool boolean(bool v) override { return Value(Json(v)); }
  bool number_integer(number_integer_t v) override { return Value(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return Value(Json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return Value(Json(v)); }
  bool string(string_t& v) override {
    // A text field takes the parser's string by move, without the copy that ReadScalarField would
    // make; the outcome is the same.
    Frame* f = Top();
    if (f && f->type == Frame::kRecord && f->field &&
        (f->field->kind == FieldKind::String || f->field->kind == FieldKind::WideString)) {
      FieldRef<std::string>(*f->object, *f->field) = std::move(v);
      f->field = nullptr;
      return true;
    }
    return Value(Json(std::move(v)));
  }
  bool binary(binary_t&) override { return Value(Json()); }

  bool start_object(std::size_t) override {
    if (frames_.empty()) {
      frames_.push_back({Frame::kBody});
      return true;
    }
    Frame& f = frames_.back();
    switch (f.type) {
      case Frame::kSkip: ++f.depth; return true;
      case Frame::kBody:
        if (!f.wanted) return Skip();
        // Written before PushRecord, which can reallocate frames_ and leave f dangling.
        f.wanted = false;
        result_ = Resolve(target_, registry_).create();
        if (result_->GetClassInfo().IsArray()) WrongType(target_.name, "a list", Json::object());
        return PushRecord(*result_);
      case Frame::kRecord: {
        // Taken and cleared at once, so one key serves one value. None means an unknown or
        // repeated name, whose whole value is skipped.
        const FieldInfo* field = std::exchange(f.field, nullptr);
        if (!field) return Skip();
        if (field->kind != FieldKind::Record) WrongType(field->name, KindText(*field), Json::object());
        ComplexBase& nested = FieldRef<NestedBase>(*f.object, *field).GetOrCreate(*field->nested);
        if (&Resolve(nested.GetClassInfo(), registry_) != &nested.GetClassInfo())
          throw EInvalidCast(fmt::format("Invalid class typecast: {}", nested.ClassName()));
        return PushRecord(nested);
      }
      case Frame::kList: {
        if (f.cls->item_kind != FieldKind::Record) WrongType(f.cls->name, "a scalar", Json::object());
        return PushRecord(AddItem(f));
      }
    }
    return true;
  }

  bool end_object() override { return Pop(); }

  bool start_array(std::size_t) override {
    // The body itself must be an object, since the member is looked up in it.
    if (frames_.empty()) WrongType("body", "an object", Json::array());
    Frame& f = frames_.back();
    switch (f.type) {
      case Frame::kSkip: ++f.depth; return true;
      case Frame::kBody: {
        if (!f.wanted) return Skip();
        f.wanted = false;
        result_ = Resolve(target_, registry_).create();
        if (!result_->GetClassInfo().IsArray()) WrongType(target_.name, "an object", Json::array());
        Frame list{Frame::kList};
        list.array = static_cast<ArrayBase*>(result_.get());
        list.cls = &result_->GetClassInfo();
        return PushList(list);
      }
      case Frame::kRecord: {
        const FieldInfo* field = std::exchange(f.field, nullptr);
        if (!field) return Skip();
        if (field->kind != FieldKind::Array) WrongType(field->name, KindText(*field), Json::array());
        // The field's array is made on the first element: an empty list leaves the field as it was.
        Frame list{Frame::kList};
        list.owner = &FieldRef<NestedBase>(*f.object, *field);
        list.cls = field->nested;
        return PushList(list);
      }
      // A list directly within a list raises, whatever the item kind.
      case Frame::kList: WrongType(f.cls->name, "an item", Json::array());
    }
    return true;
  }

  bool end_array() override { return Pop(); }

  bool key(string_t& name) override {
    Frame& f = frames_.back();
    // Only names at the top level of the body are compared with member_; the same name deeper down
    // is met in other frames.
    if (f.type == Frame::kBody) {
      // A member given twice: the first one counts, as in the tree ParseJsonText builds.
      f.wanted = !found_ && name == member_;
      if (f.wanted) found_ = true;
    } else if (f.type == Frame::kRecord) {
      f.field = FindField(f, name);
    }
    return true;
  }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& e) override {
    // Throwing here is what lets the caller ignore the result of sax_parse.
    throw EJsonTypeError(fmt::format("invalid JSON at {}: {}", position, e.what()));
  }

  bool Found() const { return found_; }

 private:
  // Frames are copied by value and own no objects; result_ owns the tree they point into. The type
  // says which members are in use.
  struct Frame {
    enum Type { kBody, kRecord, kList, kSkip } type;
    ComplexBase* object = nullptr;     // kRecord
    const FieldInfo* field = nullptr;  // kRecord: the field whose value comes next
    std::size_t cursor = 0;            // kRecord: the field expected next
    std::uint64_t seen = 0;            // kRecord: fields read so far (the first 64)
    std::vector<bool> seen_more{};     // kRecord: the same for records of more fields
    const ClassInfo* cls = nullptr;    // kList: the array class
    const ClassInfo* item = nullptr;   // kList: the item class found by name
    ArrayBase* array = nullptr;        // kList, once made
    NestedBase* owner = nullptr;       // kList of a field, until the array is made
    int depth = 0;                     // kSkip
    bool wanted = false;               // kBody: the next value is the member asked for
  };

  Frame* Top() { return frames_.empty() ? nullptr : &frames_.back(); }

  static const char* KindText(const FieldInfo& f) {
    switch (f.kind) {
      case FieldKind::Record: return "an object";
      case FieldKind::Array: return "a list";
      case FieldKind::String:
      case FieldKind::WideString:
      case FieldKind::Variant:
      case FieldKind::Boolean:
      case FieldKind::Enum: return "a string";
      default: return "a number";
    }
  }

  const FieldInfo* FindField(Frame& f, std::string_view name) {
    const FieldList& fields = f.object->GetClassInfo().Published();
    for (std::size_t n = 0; n < fields.size(); ++n) {
      // The search starts at the expected field and wraps: with five fields and cursor 3 it tries
      // 3, 4, 0, 1, 2. Members in field order thus match at the first try, and with no fields the
      // loop does not run, so nothing is divided by zero.
      const std::size_t i = (f.cursor + n) % fields.size();
      if (name == fields[i].name) {
        f.cursor = i + 1;
        // A member given twice: the first one counts, its repetition is skipped.
        if (i < 64) {
          if (f.seen & (std::uint64_t{1} << i)) return nullptr;
          f.seen |= std::uint64_t{1} << i;
        } else {
          if (f.seen_more.size() < fields.size()) f.seen_more.resize(fields.size());
          if (f.seen_more[i]) return nullptr;
          f.seen_more[i] = true;
        }
        return &fields[i];
      }
    }
    return nullptr;
  }

  bool Skip() {
    frames_.push_back({Frame::kSkip});
    // Starts at 1 for the container just opened. For {"y":[1]} the list raises it to 2, its end
    // brings it back to 1, and the closing brace to 0, which removes the frame.
    frames_.back().depth = 1;
    return true;
  }

  // Variant fields get their default up front, because end_object does not look at which members
  // were missing.
  bool PushRecord(ComplexBase& record) {
    Frame f{Frame::kRecord};
    f.object = &record;
    // A missing Variant member reads as empty text.
    for (const FieldInfo& field : record.GetClassInfo().Published())
      if (field.kind == FieldKind::Variant) FieldRef<Variant>(record, field) = Variant(std::string());
    frames_.push_back(f);
    return true;
  }

  bool PushList(Frame list) {
    // Looked up once, when the list opens, so an unregistered item class raises even when the list
    // is empty.
    if (list.cls->item_kind == FieldKind::Record) list.item = &Resolve(*list.cls->item_class, registry_);
    frames_.push_back(list);
    return true;
  }

  ArrayBase& ListArray(Frame& f) {
    if (!f.array) f.array = static_cast<ArrayBase*>(&f.owner->GetOrCreate(*f.cls));
    return *f.array;
  }

  ComplexBase& AddItem(Frame& f) {
    auto& array = static_cast<RecordArrayBase&>(ListArray(f));
    // The item joins the array before its members are read, so PushRecord fills it in place.
    return *array.GetObject(array.AddObject(f.item->create()));
  }

  bool Pop() {
    Frame& f = frames_.back();
    // One counter serves objects and lists alike, as the parser has already matched the brackets.
    if (f.type == Frame::kSkip && --f.depth > 0) return true;
    // Runs once, after the last item; an empty list in a field has made no array.
    if (f.type == Frame::kList && f.array) f.array->FitStorage();
    frames_.pop_back();
    return true;
  }

  bool Value(const Json& v) {
    if (frames_.empty()) WrongType("body", "an object", v);
    Frame& f = frames_.back();
    switch (f.type) {
      case Frame::kSkip: break;
      case Frame::kBody:
        // An object or list would have gone to the start events, so null is the one value accepted
        // here; it gives an empty object.
        if (f.wanted) {
          f.wanted = false;
          if (!v.is_null()) WrongType(target_.name, "an object or a list", v);
          result_ = Resolve(target_, registry_).create();
        }
        break;
      case Frame::kRecord: {
        const FieldInfo* field = std::exchange(f.field, nullptr);
        if (!field) break;
        // ReadScalarField passes over nested kinds without an error, so their type is checked
        // here. A null leaves the nested object as it was.
        if (field->kind == FieldKind::Record || field->kind == FieldKind::Array) {
          if (!v.is_null()) WrongType(field->name, KindText(*field), v);
          break;
        }
        ReadScalarField(v, reinterpret_cast<char*>(f.object) + field->offset, *field);
        break;
      }
      case Frame::kList:
        if (f.cls->item_kind == FieldKind::Record) {
          if (!v.is_null()) WrongType(f.cls->name, "an object", v);
          AddItem(f);  // a null element leaves an empty item
        } else {
          ArrayBase& array = ListArray(f);
          ReadScalarItem(v, array.GetItemRef(array.AddDefault()), *f.cls);
        }
        break;
    }
    return true;
  }

  std::string_view member_;
  const ClassInfo& target_;
  const ClassRegistry& registry_;
  std::vector<Frame> frames_;
  std::unique_ptr<ComplexBase> result_;
  bool found_ = false;
};

}  // namespace

std::unique_ptr<ComplexBase> JsonTextMemberToObjetoRO(std::string_view body, std::string_view member,
                                                      const ClassInfo& cls, const ClassRegistry& registry) {
  TextReader reader(member, cls, registry);
  // The whole body is parsed even once the member is read, so bad JSON after it still raises. When
  // the member is absent the result stays null, and the class is then not looked up.
  Json::sax_parse(body, &reader);
  return reader.Result();
}

}  // namespace quorvel::contracts
