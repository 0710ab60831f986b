// The proxy listener's password: kept only as a salted PBKDF2-HMAC-SHA256
// hash, "pbkdf2-sha256$<iterations>$<salt b64>$<hash b64>".
#pragma once

#include <mutex>
#include <string>
#include <string_view>

namespace sb::service {

inline constexpr int kPasswordIterations = 100000;

// A new hash of `pass` with a fresh random salt.
std::string HashPassword(std::string_view pass, int iterations = kPasswordIterations);
// Whether `pass` matches the stored hash; a malformed hash matches nothing.
bool VerifyPassword(std::string_view stored, std::string_view pass);

// Checks logins against one user name and stored hash. The last pair that
// verified is remembered, so only the first connection pays for the key
// derivation; every comparison takes time that depends only on lengths.
class LoginCheck {
 public:
  LoginCheck(std::string user, std::string hash) : user_(std::move(user)), hash_(std::move(hash)) {}
  bool operator()(std::string_view user, std::string_view pass);

 private:
  const std::string user_;
  const std::string hash_;
  std::mutex mu_;
  std::string lastPass_;  // guarded by mu_
  bool haveLast_ = false;
};

}  // namespace sb::service
