// ParseURI and the shared decoders on arbitrary text: an error or a record,
// never a crash, a hang or unbounded memory.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <algorithm>

#include <boost/json/serialize.hpp>

#include "wire/links/links.h"
#include "wire/links/spec_json.h"

namespace {

bool HasControl(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// No server name of an accepted record carries a control character.
bool CleanNames(const sb::wire::PathSpec& s) {
  if (HasControl(s.Host) || HasControl(s.SNI) || HasControl(s.HostHeader) || HasControl(s.Authority)) return false;
  if (s.TURN && (HasControl(s.TURN->Server) || HasControl(s.TURN->Target))) return false;
  return std::all_of(s.Legs.begin(), s.Legs.end(), CleanNames);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto spec = sb::wire::ParseURI(text);
  if (spec) {
    // Every accepted link names itself and has a port that fits.
    if (spec->ID.empty() || spec->Port < 0 || spec->Port > 65535) std::abort();
    if (!CleanNames(*spec)) std::abort();
    (void)boost::json::serialize(sb::wire::SpecJSON(*spec));
    (void)spec->ServerSNI();
    (void)spec->HTTPLike();
  } else if (spec.error().message().empty()) {
    std::abort();
  }
  (void)sb::wire::decodeB64(text);
  (void)sb::wire::parseUUID(text);
  return 0;
}
