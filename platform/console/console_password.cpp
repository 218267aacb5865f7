/*
 * Turns a password into one self-describing line of text and checks later attempts against it.
 * Hashing draws a random salt, derives a key and writes scheme, iteration count, salt and key
 * joined by "$". Checking parses that text, derives again from the attempt with the salt and count
 * found in it, and compares the two keys. Since the cost travels with each hash, a new default
 * count leaves the hashes already stored usable. No state is kept between calls.
 */
#include "platform/console/console_password.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <charconv>
#include <optional>
#include <stdexcept>
#include <vector>

namespace quorvel::platform {
namespace {

// First field of the stored text; Parse refuses any other scheme, so changing this makes the
// existing hashes unreadable.
constexpr std::string_view kScheme = "pbkdf2-sha256";
// Used only for new hashes; Parse takes a salt of any length above zero, so this can change
// without breaking stored ones.
constexpr std::size_t kSaltBytes = 16;
// Length of the derived key, and the only hash length Parse accepts. Unlike the salt size,
// changing it invalidates the stored hashes.
constexpr std::size_t kHashBytes = 32;
// Bounds the work one check can cost, as the count is read from stored text and each attempt pays
// for it in full.
constexpr int kMaxIterations = 10'000'000;

std::string ToHex(const std::vector<unsigned char>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (const unsigned char byte : bytes) {
    // High half first, so 0x3f becomes "3f"; FromHex reads pairs in the same order.
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0x0f];
  }
  return text;
}

// Reverses ToHex and takes upper-case digits as well. Empty text, an odd length or any character
// that is not a hex digit gives nullopt, never a partial result.
std::optional<std::vector<unsigned char>> FromHex(std::string_view text) {
  if (text.empty() || text.size() % 2 != 0) return std::nullopt;
  std::vector<unsigned char> bytes(text.size() / 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    unsigned value = 0;
    const char* begin = text.data() + 2 * i;
    const auto [end, error] = std::from_chars(begin, begin + 2, value, 16);
    // from_chars succeeds on a leading valid digit, so "4g" yields 4 without an error; only the
    // end position shows that the second character was not used.
    if (error != std::errc() || end != begin + 2) return std::nullopt;
    bytes[i] = static_cast<unsigned char>(value);
  }
  return bytes;
}

// The one place where keys are made, shared by hashing and checking so that both always use the
// same digest and length. The result depends on nothing but the arguments.
std::vector<unsigned char> Derive(std::string_view password, const std::vector<unsigned char>& salt,
                                  int iterations) {
  std::vector<unsigned char> hash(kHashBytes);
  // OpenSSL reports success as 1; any other result leaves the buffer unfit to use, so it must not
  // be returned as a key.
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                        static_cast<int>(salt.size()), iterations, EVP_sha256(),
                        static_cast<int>(hash.size()), hash.data()) != 1) {
    throw std::runtime_error("PBKDF2 failed");
  }
  return hash;
}

// The fields of a stored hash after Parse has checked them: a count from 1 to kMaxIterations, a
// salt that is not empty and a hash of kHashBytes bytes.
struct ParsedHash {
  int iterations = 0;
  std::vector<unsigned char> salt;
  std::vector<unsigned char> hash;
};

// Splits the text at each "$" and checks every field before returning anything, so callers need no
// checks of their own. Malformed text gives nullopt rather than an exception.
std::optional<ParsedHash> Parse(std::string_view stored) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const auto separator = stored.find('$', start);
    // At the last field `separator` is npos, and substr cuts the oversized length down to what is
    // left. Text without a "$", even empty text, therefore gives one part.
    parts.push_back(stored.substr(start, separator - start));
    if (separator == std::string_view::npos) break;
    start = separator + 1;
  }
  // The count is tested first, so parts[0] to parts[3] exist from here on; a trailing "$" makes a
  // fifth, empty part and is refused.
  if (parts.size() != 4 || parts[0] != kScheme) return std::nullopt;
  ParsedHash parsed;
  const auto [end, error] =
      std::from_chars(parts[1].data(), parts[1].data() + parts[1].size(), parsed.iterations);
  // The whole field must be a number: "1000x" stops early and is refused. A value too large for
  // int sets the error, and "-5" parses but fails the lower bound.
  if (error != std::errc() || end != parts[1].data() + parts[1].size() || parsed.iterations < 1 ||
      parsed.iterations > kMaxIterations) {
    return std::nullopt;
  }
  auto salt = FromHex(parts[2]);
  auto hash = FromHex(parts[3]);
  // The exact hash length matters to VerifyConsolePassword, which compares kHashBytes bytes
  // without looking at the size again.
  if (!salt || !hash || hash->size() != kHashBytes) return std::nullopt;
  parsed.salt = std::move(*salt);
  parsed.hash = std::move(*hash);
  return parsed;
}

}  // namespace

std::string HashConsolePassword(std::string_view password, int iterations) {
  // The same range Parse accepts, so a hash made here can always be read back.
  if (iterations < 1 || iterations > kMaxIterations) throw std::invalid_argument("iterations");
  std::vector<unsigned char> salt(kSaltBytes);
  // A fresh salt for each call makes two hashes of the same password differ, so stored texts
  // cannot be compared to tell whether passwords match.
  if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1) {
    throw std::runtime_error("no random salt available");
  }
  return std::string(kScheme) + "$" + std::to_string(iterations) + "$" + ToHex(salt) + "$" +
         ToHex(Derive(password, salt, iterations));
}

bool IsConsolePasswordHash(std::string_view stored) { return Parse(stored).has_value(); }

// An unusable stored text, the empty one included, is answered false before any derivation. With a
// valid one the call costs a full derivation, and throws if that derivation fails.
bool VerifyConsolePassword(std::string_view stored, std::string_view attempt) {
  const auto parsed = Parse(stored);
  if (!parsed) return false;
  const auto derived = Derive(attempt, parsed->salt, parsed->iterations);
  // Takes the same time wherever the first difference lies, which an ordinary comparison would
  // not. Both buffers hold kHashBytes bytes: Derive sizes one and Parse has checked the other.
  return CRYPTO_memcmp(derived.data(), parsed->hash.data(), kHashBytes) == 0;
}

}  // namespace quorvel::platform
