// The pieces behind source.h, exposed for their tests: the doors
// configuration text, the door test, the signed mirror list, the TXT lookup
// through a DNS-over-HTTPS JSON resolver and the check of a signed door list.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/result.h"
#include "service/source.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace sb::wire::browser {
class BrowserTransport;
}

namespace sb::service {

// Applies a doors configuration text ("door=https://h/api, host=x.example,
// txt=_d.example, key=BASE64") to `ps`: doors and hosts are appended, the
// TXT name and key replaced. Unknown keys and items without "=" are ignored.
void ApplyDoors(std::string_view config, ProviderSettings& ps);

// Whether `address` lies below one of the provider's doors.
bool isDoor(const std::string& address, const ProviderSettings& ps);

// The doors of the signed list as addresses of `source`: empty unless the
// source is a provider subscription link; door hosts already among `tried`
// are left out.
Task<std::vector<std::string>> signedMirrors(Ctx ctx, std::string source, DoorsFn doors,
                                             std::vector<std::string> tried, ProviderSettings ps);

// An ECDSA public key from the standard base64 of its DER SubjectPublicKeyInfo.
struct PKeyFree {
  void operator()(EVP_PKEY* k) const;
};
using PublicKey = std::unique_ptr<EVP_PKEY, PKeyFree>;
PublicKey DoorKey(std::string_view b64);

// The door origins of a signed list ("payload.signature"), checked with `key`
// at Unix time `now` (seconds). Empty when anything is wrong with it.
std::vector<std::string> verifyDoors(std::string_view text, EVP_PKEY* key, int64_t now);

// The TXT text of `name` as `resolver` (a whole https address) gives it in
// the JSON DNS format: the data of every type-16 record, quotes and blanks
// removed, concatenated. Empty on any failure.
// The TXT data of a JSON DNS answer (every type-16 record's data, quotes and
// blanks removed, concatenated); empty when the document is not one.
std::string AnswerText(std::string_view doc);

Task<std::string> txt(Ctx ctx, wire::browser::BrowserTransport& client, std::string resolver, std::string name);

}  // namespace sb::service
