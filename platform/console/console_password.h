#pragma once
// The console password is stored only as a salted PBKDF2-HMAC-SHA256 hash:
// "pbkdf2-sha256$<iterations>$<salt, hex>$<hash, hex>". There is no built-in password.
#include <string>
#include <string_view>

namespace quorvel::platform {

inline constexpr int kConsolePasswordIterations = 100'000;

// A new hash with a random salt. Throws std::runtime_error when no random salt can be drawn.
std::string HashConsolePassword(std::string_view password,
                                int iterations = kConsolePasswordIterations);

// Whether `stored` is a hash in the form above.
bool IsConsolePasswordHash(std::string_view stored);

// True only when `stored` is a valid hash of `attempt`; compares in constant time.
bool VerifyConsolePassword(std::string_view stored, std::string_view attempt);

}  // namespace quorvel::platform
