// Record opening with fixed keys: every suite, both record formats. Bad
// tags, short bodies and padding-only TLS 1.3 records must be refused cleanly.
#include <cstddef>
#include <cstdint>

#include "wire/tls/record.h"

using namespace sb::wire::tls;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 6) return 0;
  static const uint16_t suites[] = {0x1301, 0x1302, 0x1303, 0xc02b, 0xc030, 0xcca8};
  const Suite* s = FindSuite(suites[data[0] % 6]);
  RecordCipher c;
  Bytes secret(48, 0x42);
  if (s->tls13) {
    c.Init13(*s, ByteView(secret).subspan(0, HashLen(s->md())));
  } else {
    c.Init12(*s, ByteView(secret).subspan(0, s->keyLen), ByteView(secret).subspan(0, s->fixedIVLen));
  }
  ByteView hdr(data + 1, 5);
  Bytes out;
  uint8_t type;
  (void)c.Open(hdr, ByteView(data + 6, size - 6), out, type);
  return 0;
}
