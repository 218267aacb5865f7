#pragma once
// A program's broker requests as a table: request name -> handler, the name looked up without
// regard to letter case (StringsIguais). The dispatcher of a program runs the handler of the
// task's request and falls back to the base's "not identified" line for any other name.
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::common {

// The names of a table; a name that equals another one (StringsIguais) is refused with
// std::logic_error, as it could never be reached.
class RequestNames {
 public:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  void Add(std::string name);
  // Index of the name in the order added, or kNone.
  std::size_t Find(std::string_view name) const;
  const std::vector<std::string>& All() const { return names_; }

 private:
  std::vector<std::string> names_;
};

template <class Task>
class RequestTable {
 public:
  using Handler = std::function<void(Task&)>;
  struct Entry {
    std::string name;
    Handler handler;
  };

  RequestTable(std::initializer_list<Entry> entries) {
    for (const Entry& entry : entries) {
      names_.Add(entry.name);
      handlers_.push_back(entry.handler);
    }
  }

  const Handler* Find(std::string_view name) const {
    const std::size_t i = names_.Find(name);
    return i == RequestNames::kNone ? nullptr : &handlers_[i];
  }

  // Runs the handler of the task's request (its Funcao); false when the table has none.
  bool Dispatch(Task& task) const {
    const Handler* handler = Find(task.Funcao());
    if (!handler) return false;
    (*handler)(task);
    return true;
  }

  const std::vector<std::string>& Names() const { return names_.All(); }

 private:
  RequestNames names_;
  std::vector<Handler> handlers_;
};

}  // namespace quorvel::common
