/*
 * Hashes and checks the proxy listener's password with PBKDF2-HMAC-SHA256 through OpenSSL, in the
 * four-field text form. HashPassword draws a random salt, derives the key and writes the fields.
 * VerifyPassword parses the fields back, derives again with the stored salt and iteration count,
 * and compares in constant time. LoginCheck puts VerifyPassword behind a cache of the last
 * password that verified.
 */
#include "service/password.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <charconv>
#include <vector>

#include "switchboard/socks5.h"

namespace sb::service {
namespace {

constexpr std::string_view kScheme = "pbkdf2-sha256";
constexpr size_t kSaltBytes = 16;
constexpr size_t kHashBytes = 32;

// Produces four characters for each started group of three bytes, padded with '=': 16 salt bytes
// give 24 characters and 32 hash bytes give 44.
std::string B64(const std::vector<unsigned char>& in) {
  std::string out(4 * ((in.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), in.data(), static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// EVP_DecodeBlock counts padding as decoded zero bytes, so each trailing '=' is taken off: "QQ=="
// decodes to 3 bytes, minus 2 for padding, leaving one.
bool UnB64(std::string_view in, std::vector<unsigned char>& out) {
  if (in.empty() || in.size() % 4 != 0) return false;
  out.assign(3 * in.size() / 4, 0);
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  if (n < 0) return false;
  size_t pad = 0;
  if (in.back() == '=') ++pad;
  if (in.size() >= 2 && in[in.size() - 2] == '=') ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return true;
}

bool Derive(std::string_view pass, const std::vector<unsigned char>& salt, int iterations,
            std::vector<unsigned char>& out) {
  out.assign(kHashBytes, 0);
  return PKCS5_PBKDF2_HMAC(pass.data(), static_cast<int>(pass.size()), salt.data(), static_cast<int>(salt.size()),
                           iterations, EVP_sha256(), static_cast<int>(out.size()), out.data()) == 1;
}

}  // namespace

std::string HashPassword(std::string_view pass, int iterations) {
  std::vector<unsigned char> salt(kSaltBytes), hash;
  // An empty result signals failure, either because no randomness was available or because the
  // derivation failed. Callers test for it.
  if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1) return {};
  if (!Derive(pass, salt, iterations, hash)) return {};
  std::string out(kScheme);
  out += "$" + std::to_string(iterations) + "$" + B64(salt) + "$" + B64(hash);
  OPENSSL_cleanse(hash.data(), hash.size());
  return out;
}

bool VerifyPassword(std::string_view stored, std::string_view pass) {
  std::string_view parts[4];
  // Splits at the first three '$'. The hash field takes all the rest, and a missing separator
  // rejects the hash.
  for (int i = 0; i < 3; ++i) {
    size_t at = stored.find('$');
    if (at == std::string_view::npos) return false;
    parts[i] = stored.substr(0, at);
    stored.remove_prefix(at + 1);
  }
  parts[3] = stored;
  if (parts[0] != kScheme) return false;
  int iterations = 0;
  auto [end, ec] = std::from_chars(parts[1].data(), parts[1].data() + parts[1].size(), iterations);
  // The count must be all digits and at least one, so "0" or "12x" matches nothing.
  if (ec != std::errc() || end != parts[1].data() + parts[1].size() || iterations < 1) return false;
  std::vector<unsigned char> salt, want, got;
  if (!UnB64(parts[2], salt) || !UnB64(parts[3], want) || want.size() != kHashBytes) return false;
  if (!Derive(pass, salt, iterations, got)) return false;
  // Compares all 32 bytes in constant time, and the derived copy is wiped whatever the outcome.
  bool same = CRYPTO_memcmp(got.data(), want.data(), kHashBytes) == 0;
  OPENSSL_cleanse(got.data(), got.size());
  return same;
}

bool LoginCheck::operator()(std::string_view user, std::string_view pass) {
  // An empty user or an empty hash rejects every login.
  if (user_.empty() || hash_.empty()) return false;
  {
    std::lock_guard lk(mu_);
    // After one success, logins are compared with the remembered pair, with no key derivation.
    if (haveLast_) return switchboard::CredentialsMatch(user, pass, user_, lastPass_);
  }
  // The user name is compared first, with empty passwords, so a wrong name costs no key
  // derivation. Two first logins at the same time may both derive and then store the same
  // password.
  if (!switchboard::CredentialsMatch(user, "", user_, "") || !VerifyPassword(hash_, pass)) return false;
  std::lock_guard lk(mu_);
  lastPass_ = std::string(pass);
  haveLast_ = true;
  return true;
}

}  // namespace sb::service
