// Contract JSON readers: the text reader and the tree reader (over the tree ParseJsonText builds)
// fail together or give the same object; what is read can be written back. The tree is the one
// nlohmann's own parse builds when a repeated member name is dropped.
// Input: a class name, a newline, then the body; the member read is "M". A name that is not
// registered picks a class by its hash.
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "contracts/json/fuzz/tree_reference.h"
#include "contracts/json/json_text.h"
#include "contracts/json/translator.h"
#include "contracts/runtime/errors.h"
#include "contracts/runtime/registration.h"

namespace {

using namespace quorvel::contracts;

const ClassRegistry& Registry() {
  static const ClassRegistry* registry = [] {
    auto* all = new ClassRegistry;
    for (const UnitInfo* unit : AllUnits()) all->RegisterUnit(*unit, ContractVariant::Current);
    return all;
  }();
  return *registry;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t newline = input.find('\n');
  if (newline == std::string_view::npos) return 0;
  const std::string_view name = input.substr(0, newline);
  const std::string_view body = input.substr(newline + 1);
  const auto& classes = Registry().Classes();
  const ClassInfo* cls = Registry().FindROClass(name);
  if (!cls) cls = classes[std::hash<std::string_view>{}(name) % classes.size()];

  std::unique_ptr<ComplexBase> from_text;
  bool text_failed = false;
  try {
    from_text = JsonTextMemberToObjetoRO(body, "M", *cls, Registry());
  } catch (const ContractError&) {
    text_failed = true;
  }

  const nlohmann::ordered_json tree = ParseJsonText(body);
  if (!reference::SameTree(tree, reference::FirstWinsParse(body))) std::abort();
  std::unique_ptr<ComplexBase> from_tree;
  bool tree_failed = tree.is_discarded() || !tree.is_object();
  if (!tree_failed) {
    const auto it = tree.find("M");
    try {
      from_tree = JsonToObjetoRO(it == tree.end() ? nullptr : &*it, *cls, Registry());
    } catch (const ContractError&) {
      tree_failed = true;
    }
  }
  if (text_failed != tree_failed) std::abort();
  if (text_failed) return 0;
  if (!from_text != !from_tree) std::abort();
  if (!from_text) return 0;
  const std::string text_form = ObjectBodyText("M", *from_text, false);
  if (text_form != ObjectBodyText("M", *from_tree, false)) std::abort();
  // Dates as text go through the calendar conversion of every date field read.
  ObjectBodyText("M", *from_text, true);
  return 0;
}
