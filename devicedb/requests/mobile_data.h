#pragma once
// Rules of the mobile terminals' packets that stand apart from the database: the packet order,
// the conversion of a field's text to its column, and a lock per terminal so that two packets
// of one terminal are never checked and stored at the same time.
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace quorvel::devicedb {

// A packet follows the last one stored when its number is the next one, or 0 or 999; after 999
// only a download (`TipoBaixa`) is accepted.
bool PacoteEmSequencia(int64_t IDPacote, int64_t UltimoPacote, bool TipoBaixa);

// A field's text as an integer or a number: blanks around it are ignored, the decimal separator
// may be a comma or a point; none when the text is no such number (infinities and NaN included).
std::optional<int32_t> MobileInteger(const std::string& text);
std::optional<double> MobileDecimal(const std::string& text);

// Blanks removed at both ends.
std::string TrimBlanks(const std::string& text);

// One holder at a time per key; keys nobody holds are forgotten.
class TerminalLocks {
 public:
  class Hold {
   public:
    Hold(TerminalLocks& owner, std::string key);
    ~Hold();
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    TerminalLocks& owner_;
    std::string key_;
  };

  // Keys currently held or waited on.
  std::size_t Size() const;

 private:
  struct Entry {
    bool held = false;
    int users = 0;
  };
  mutable std::mutex mutex_;
  std::condition_variable released_;
  std::map<std::string, Entry> entries_;
};

}  // namespace quorvel::devicedb
