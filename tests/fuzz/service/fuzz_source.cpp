// The source's parsers on arbitrary input, never a crash or a hang:
//   first byte 0: the user's input as a source, with and without provider
//                 hosts, and the mirror list of what it accepts;
//   first byte 1: a DNS-over-HTTPS JSON answer's TXT text;
//   first byte 2: a signed door list as it comes (signature unchecked first);
//   otherwise:    the rest as a door list payload, signed here with the
//                 harness's own key so that the payload's reading is reached.
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "service/doors.h"
#include "service/source.h"

namespace {

using namespace sb::service;

constexpr int64_t kNow = 1800000000;

EVP_PKEY* HarnessKey() {
  static EVP_PKEY* key = EVP_EC_gen("P-256");
  return key;
}

std::string Base64URL(const std::string& in) {
  std::string out((in.size() + 2) / 3 * 4 + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return out;
}

std::string Signed(const std::string& payload) {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  size_t len = 0;
  std::string sig;
  if (EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, HarnessKey()) == 1 &&
      EVP_DigestSign(md, nullptr, &len, reinterpret_cast<const unsigned char*>(payload.data()), payload.size()) ==
          1) {
    sig.resize(len);
    if (EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &len,
                       reinterpret_cast<const unsigned char*>(payload.data()), payload.size()) == 1)
      sig.resize(len);
    else
      sig.clear();
  }
  EVP_MD_CTX_free(md);
  return Base64URL(payload) + "." + Base64URL(sig);
}

ProviderSettings WithProvider() {
  ProviderSettings ps;
  ps.primaryHost = "solbrent.net";
  ps.secondaryHost = "my.solbrent.net";
  ApplyDoors("door=https://door-a.example/api, door=https://door-b.example/api, host=alt.example", ps);
  return ps;
}

void CheckOrigins(const std::vector<std::string>& doors) {
  for (const auto& d : doors)
    if (d.rfind("https://", 0) != 0 || d.size() <= 8) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0]) {
    case 0: {
      static const ProviderSettings provider = WithProvider();
      static const ProviderSettings none;
      for (const ProviderSettings* ps : {&provider, &none}) {
        auto src = Source(rest, *ps);
        if (!src) {
          if (src.error().message().empty()) std::abort();
          continue;
        }
        // The scheme keeps the letter case the user typed (any case is https).
        if (src->size() < 8 || !std::equal(src->begin(), src->begin() + 8, "https://", [](char a, char b) {
              return std::tolower(static_cast<unsigned char>(a)) == b;
            }))
          std::abort();
        if (Mirrors(*src, *ps).empty()) std::abort();
      }
      break;
    }
    case 1:
      (void)AnswerText(rest);
      break;
    case 2:
      CheckOrigins(verifyDoors(rest, HarnessKey(), kNow));
      break;
    default:
      CheckOrigins(verifyDoors(Signed(std::string(rest)), HarnessKey(), kNow));
      break;
  }
  return 0;
}
