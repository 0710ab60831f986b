// Feeds arbitrary server bytes to an HTTP/2 client connection with two open
// requests: frames, header blocks, flow control, GOAWAY, resets. Byte 0 picks
// the piece size, so frames split across reads are exercised too.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "../../wire/http2/server_bytes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  if (!sb::wire::http2::testing::FeedServerBytes(data + 1, size - 1, size_t(data[0]) + 1)) std::abort();
  return 0;
}
