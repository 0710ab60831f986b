/*
 * Maps a fingerprint name to a ClientHello description, and edits a description in place so that
 * its ALPN offers only HTTP/1.1.
 */
#include "wire/tls/shape.h"

#include <cctype>
#include <string>

#include "wire/tls/presets.h"

namespace sb::wire::tls {

Result<ClientHelloSpec> ShapeFor(std::string_view fp, bool resumable) {
  std::string f(fp);
  // Case is folded so that "Chrome" and "CHROME" pick the same shape; the cast keeps tolower
  // defined for bytes above 127.
  for (auto& c : f) c = char(std::tolower(static_cast<unsigned char>(c)));
  Result<ClientHelloSpec> spec = Error::New("unset");
  if (f == "edge") {
    spec = chromiumSpec(false);
  } else if (f == "firefox") {
    spec = firefoxAutoSpec();
  } else if (f.empty() || f == "chrome") {
    spec = chromiumSpec(true);
  } else {
    return SpecFor(clientHello(f));
  }
  if (!spec) return spec;
  if (resumable) spec->extensions.push_back(Extension{ExtKind::kPreSharedKey});
  return spec;
}

void ForceHTTP11(ClientHelloSpec& spec) {
  if (auto* a = spec.find(ExtKind::kALPN)) {
    a->protos = {"http/1.1"};
    return;
  }
  Extension e{ExtKind::kALPN};
  e.protos = {"http/1.1"};
  // Stay in front of a trailing pre-shared-key extension, which must be last.
  auto at = spec.extensions.end();
  // With the extensions [A, PSK], the new ALPN goes between them, giving [A, ALPN, PSK].
  if (!spec.extensions.empty() && spec.extensions.back().kind == ExtKind::kPreSharedKey) --at;
  spec.extensions.insert(at, std::move(e));
}

}  // namespace sb::wire::tls
