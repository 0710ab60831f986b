// Feeds arbitrary server bytes to a client that has sent its hello: records,
// alerts, ServerHello / HelloRetryRequest, and the whole plaintext TLS 1.2
// flight (certificates, key exchange). Byte 0 picks the shape, byte 1 the
// split size, so reassembly across reads is exercised too.
#include <cstddef>
#include <cstdint>

#include "wire/tls/engine.h"
#include "wire/tls/shape.h"

using namespace sb::wire::tls;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static const char* fps[] = {"chrome", "firefox", "360", "safari"};
  auto spec = ShapeFor(fps[data[0] % 4], false);
  if (!spec) return 0;
  Config cfg;
  cfg.serverName = "example.com";
  // Accept any chain so the fuzzer gets past the certificate to what follows.
  cfg.verifyPeer = [](const std::vector<Bytes>&) { return sb::Error(); };
  Engine e(cfg, std::move(*spec));
  if (e.Start()) return 0;
  size_t step = size_t(data[1]) + 1;
  for (size_t at = 2; at < size; at += step) {
    size_t n = std::min(step, size - at);
    if (e.Feed(ByteView(data + at, n))) break;
  }
  return 0;
}
