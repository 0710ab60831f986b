// Reading a ClientHello back into its fields: for comparisons with real
// browsers' hellos, for tests of our shapes, and for the fuzz harness.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "core/result.h"
#include "wire/tls/bytes.h"
#include "wire/tls/hello.h"

namespace sb::wire::tls {

struct ParsedHello {
  uint16_t legacyVersion = 0;
  Bytes random;
  Bytes sessionID;
  std::vector<uint16_t> suites;
  Bytes compression;
  std::vector<std::pair<uint16_t, Bytes>> extensions;  // in order

  const Bytes* ext(uint16_t type) const;
  std::vector<uint16_t> extensionTypes() const;
  std::vector<uint16_t> groups() const;
  std::vector<uint16_t> keyShareGroups() const;
  std::vector<uint16_t> sigAlgs() const;
  std::vector<uint16_t> versions() const;
  std::vector<uint16_t> certCompression() const;
  std::vector<std::string> alpn() const;
};

// Accepts a handshake message (type 1) or a record holding one.
Result<ParsedHello> ParseClientHello(ByteView in);

}  // namespace sb::wire::tls
