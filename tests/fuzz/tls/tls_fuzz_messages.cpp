// The message parsers that run on decrypted server bytes: TLS 1.3
// Certificate, CompressedCertificate (zlib, brotli, zstd), chain checks and
// signatures over the parsed leaf, and our own ClientHello reader.
#include <cstddef>
#include <cstdint>

#include "wire/tls/cert.h"
#include "wire/tls/engine.h"
#include "wire/tls/hello_parse.h"

using namespace sb::wire::tls;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  ByteView in(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0: {
      auto chain = Engine::ParseCertificate13(in);
      if (chain && !chain->empty()) {
        (void)VerifyChain(*chain, "example.com", *TrustStore::System());
        (void)VerifySignature((*chain)[0], 0x0804, in, in, true);
      }
      break;
    }
    case 1: {
      auto plain = Engine::DecompressCertificate(in, {1, 2, 3});
      if (plain) (void)Engine::ParseCertificate13(*plain);
      break;
    }
    case 2:
      (void)VerifySignature(in, 0x0403, in, in, false);
      break;
    case 3:
      (void)ParseClientHello(in);
      break;
  }
  return 0;
}
