// http2_download URL CA_FILE: downloads URL over BrowserTransport (trusting
// the CA in CA_FILE), drops the body, and prints "BYTES SECONDS PROTO".
#include <chrono>
#include <cstdio>
#include <vector>

#include "core/runtime.h"
#include "wire/browser/transport.h"
#include "wire/tls/cert.h"

// Exits with 2 on wrong usage and 1 if the CA file fails to load, the request fails, the body read
// fails or the status is not 200; it exits with 0 only after the whole body was read with status
// 200.
int main(int argc, char** argv) {
  using namespace sb;
  if (argc != 3) {
    std::fprintf(stderr, "usage: http2_download URL CA_FILE\n");
    return 2;
  }
  auto roots = wire::tls::TrustStore::FromPEMFile(argv[2]);
  if (!roots) {
    std::fprintf(stderr, "%s\n", roots.error().message().c_str());
    return 1;
  }
  Runtime rt(1);
  // rc starts at 1, so any early co_return inside the coroutine leaves the run marked failed;
  // RunSync runs the task on the one-thread runtime and returns when it ends.
  int rc = 1;
  RunSync(rt.strand(), [&]() -> Task<void> {
    wire::browser::BrowserTransport t;
    t.RootCAs = *roots;
    // The clock starts before RoundTrip and stops after Shutdown, so SECONDS covers connecting,
    // the handshake and closing as well as the transfer.
    auto start = std::chrono::steady_clock::now();
    auto r = co_await t.RoundTrip(wire::browser::Request("GET", argv[1]));
    if (!r) {
      std::fprintf(stderr, "%s\n", r.error().message().c_str());
      co_return;
    }
    std::vector<uint8_t> buf(256 * 1024);
    uint64_t total = 0;
    for (;;) {
      auto n = co_await r->body->read(buf);
      // kEOF ends the loop normally; any other read error aborts without printing a result line.
      if (!n) {
        if (!n.error().is(errs::kEOF)) {
          std::fprintf(stderr, "%s\n", n.error().message().c_str());
          co_return;
        }
        break;
      }
      total += *n;
    }
    r->body->close();
    co_await t.Shutdown();
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%llu %.6f %s\n", static_cast<unsigned long long>(total), secs, r->proto.c_str());
    // The status is judged only after the body has been drained, so a non-200 reply still prints
    // its byte count.
    rc = r->status == 200 ? 0 : 1;
  }());
  return rc;
}
