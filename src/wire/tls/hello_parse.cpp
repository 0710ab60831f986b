/*
 * Reads a ClientHello, bare or inside a handshake record, into ParsedHello. The fixed fields are
 * copied out, and each extension is kept undecoded as a (type, body) pair in wire order. The
 * accessors find a body by type and decode it only when asked. They return an empty list when the
 * extension is absent or its outer length block does not fit, and stop at the first entry that
 * does not fit.
 */
#include "wire/tls/hello_parse.h"

#include "wire/tls/hello.h"

namespace sb::wire::tls {

namespace {
// width is the size of the outer length prefix: 2 for groups and signature algorithms, 1 for
// versions and certificate compression. An odd byte left at the end just ends the loop and is not
// reported.
std::vector<uint16_t> List16(const Bytes* b, int width) {
  std::vector<uint16_t> out;
  if (!b) return out;
  Reader r(*b), l;
  if (!r.Block(width, l)) return out;
  uint16_t v;
  while (l.U16(v)) out.push_back(v);
  return out;
}
}  // namespace

// With a repeated extension type, the first occurrence is returned.
const Bytes* ParsedHello::ext(uint16_t type) const {
  for (auto& [t, b] : extensions)
    if (t == type) return &b;
  return nullptr;
}

std::vector<uint16_t> ParsedHello::extensionTypes() const {
  std::vector<uint16_t> out;
  for (auto& e : extensions) out.push_back(e.first);
  return out;
}

std::vector<uint16_t> ParsedHello::groups() const { return List16(ext(ext::kSupportedGroups), 2); }
std::vector<uint16_t> ParsedHello::sigAlgs() const { return List16(ext(ext::kSignatureAlgorithms), 2); }
std::vector<uint16_t> ParsedHello::versions() const { return List16(ext(ext::kSupportedVersions), 1); }
std::vector<uint16_t> ParsedHello::certCompression() const { return List16(ext(ext::kCompressCertificate), 1); }

std::vector<uint16_t> ParsedHello::keyShareGroups() const {
  std::vector<uint16_t> out;
  const Bytes* b = ext(ext::kKeyShare);
  if (!b) return out;
  Reader r(*b), l;
  if (!r.Block(2, l)) return out;
  uint16_t g;
  ByteView data;
  while (l.U16(g) && l.BlockBytes(2, data)) out.push_back(g);
  return out;
}

std::vector<std::string> ParsedHello::alpn() const {
  std::vector<std::string> out;
  const Bytes* b = ext(ext::kALPN);
  if (!b) return out;
  Reader r(*b), l;
  if (!r.Block(2, l)) return out;
  ByteView p;
  while (l.BlockBytes(1, p)) out.emplace_back(p.begin(), p.end());
  return out;
}

Result<ParsedHello> ParseClientHello(ByteView in) {
  Reader r(in);
  // 22 is the handshake record content type. The 5-byte header is skipped without reading its
  // length, so the handshake length below alone bounds the body.
  if (!in.empty() && in[0] == 22) {  // a record: skip its header
    if (!r.Skip(5)) return Error::New("tls: short record");
  }
  uint8_t type;
  uint32_t len;
  // Type 1 is client_hello; the 24-bit length must fit in what is left, and any bytes after the
  // message are ignored.
  if (!r.U8(type) || type != 1 || !r.U24(len) || r.Left() < len) return Error::New("tls: not a client hello");
  ByteView bodyView;
  r.Take(len, bodyView);
  Reader b(bodyView);
  ParsedHello h;
  ByteView rnd, sid, comp;
  Reader suites, exts;
  if (!b.U16(h.legacyVersion) || !b.Take(32, rnd) || !b.BlockBytes(1, sid) || !b.Block(2, suites) ||
      !b.BlockBytes(1, comp))
    return Error::New("tls: malformed client hello");
  h.random.assign(rnd.begin(), rnd.end());
  h.sessionID.assign(sid.begin(), sid.end());
  h.compression.assign(comp.begin(), comp.end());
  uint16_t s;
  while (suites.U16(s)) h.suites.push_back(s);
  if (!suites.Empty()) return Error::New("tls: malformed cipher suite list");
  // A hello that ends after the compression methods is accepted with no extensions; otherwise the
  // extension block must use up the body exactly.
  if (!b.Empty()) {
    if (!b.Block(2, exts) || !b.Empty()) return Error::New("tls: malformed client hello extensions");
    while (!exts.Empty()) {
      uint16_t t;
      ByteView body;
      if (!exts.U16(t) || !exts.BlockBytes(2, body)) return Error::New("tls: malformed client hello extension");
      h.extensions.emplace_back(t, Bytes(body.begin(), body.end()));
    }
  }
  return h;
}

}  // namespace sb::wire::tls
