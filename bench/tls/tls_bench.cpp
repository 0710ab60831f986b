// tls_bench [seconds] [MiB]: handshakes per second and bulk download speed
// of our client against openssl s_server, and of openssl's s_time/s_client
// against the same server in the same run; prints the ratios.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "core/runtime.h"
#include "core/socket_conn.h"
#include "peers.h"
#include "wire/tls/tls_conn.h"

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace sb;
using namespace sb::wire::tls;
using Sec = std::chrono::duration<double>;

namespace {

// Blocking connect to loopback on the runtime's strand; no_delay sends small handshake records at
// once instead of holding them back for coalescing.
ConnPtr Dial(Runtime& rt, int port) {
  tcp::socket s(rt.strand());
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), uint16_t(port)));
  s.set_option(tcp::no_delay(true));
  return WrapSocket(std::move(s));
}

// One client config shared by every connection in this file: the name "localhost" with insecure
// set.
Config Insecure() {
  Config c;
  c.serverName = "localhost";
  c.insecure = true;
  return c;
}

// Handshakes run one after another, each on a new TCP connection, until the deadline passes; the
// rate divides the count by the real elapsed time, so the last handshake that overran the deadline
// is counted in both. fp names the client fingerprint passed to uClient, and any handshake error
// ends the whole process with status 1.
double OurHandshakes(Runtime& rt, int port, double seconds, const char* fp) {
  auto end = std::chrono::steady_clock::now() + Sec(seconds);
  int n = 0;
  auto t0 = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < end) {
    auto c = std::move(*uClient(Dial(rt, port), Insecure(), fp));
    Error err;
    RunSync(rt.strand(), [&]() -> Task<void> { err = co_await c->handshake(Context::Background()); }());
    if (err) {
      std::fprintf(stderr, "handshake: %s\n", err.message().c_str());
      std::exit(1);
    }
    c->close();
    n++;
  }
  return n / Sec(std::chrono::steady_clock::now() - t0).count();
}

// Runs openssl s_time with -new for `seconds`, wrapped in timeout seconds+20 so a stuck openssl
// cannot block the run; returns 0 when no summary line matched, which main prints as a ratio of 0.
double OpenSSLHandshakes(int port, int seconds) {
  std::string cmd = "timeout " + std::to_string(seconds + 20) + " openssl s_time -connect 127.0.0.1:" +
                    std::to_string(port) + " -new -time " + std::to_string(seconds) + " </dev/null 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  char line[512];
  double rate = 0;
  while (fgets(line, sizeof line, p)) {
    int conns;
    double secs;
    // A line such as "1200 connections in 3.00 real seconds" gives 400 per second; a later
    // matching line overwrites an earlier one.
    if (std::sscanf(line, "%d connections in %lf real seconds", &conns, &secs) == 2 && secs > 0) rate = conns / secs;
  }
  pclose(p);
  return rate;
}

// MB/s of one download of /big.bin.
double OurDownload(Runtime& rt, int port, size_t expect) {
  // The timing includes the handshake and the request, not just the transfer; a failed handshake
  // returns with got at 0 and is caught by the short-download check.
  auto c = std::move(*uClient(Dial(rt, port), Insecure(), "chrome"));
  size_t got = 0;
  auto t0 = std::chrono::steady_clock::now();
  RunSync(rt.strand(), [&]() -> Task<void> {
    if (co_await c->handshake(Context::Background())) co_return;
    // HTTP/1.0, so the server closes after the body and the read loop ends on the first failed
    // read, whether end of stream or error.
    std::string req = "GET /big.bin HTTP/1.0\r\n\r\n";
    co_await c->write(std::span(reinterpret_cast<const uint8_t*>(req.data()), req.size()));
    std::vector<uint8_t> buf(64 * 1024);
    for (;;) {
      auto n = co_await c->read(buf);
      if (!n) break;
      got += *n;
    }
  }());
  double s = Sec(std::chrono::steady_clock::now() - t0).count();
  // got counts everything the server sent, headers included, so expect is only a lower bound.
  if (got < expect) {
    std::fprintf(stderr, "short download: %zu of %zu\n", got, expect);
    std::exit(1);
  }
  // Decimal megabytes: 256 MiB in 0.5 s is 268435456 / 0.5 / 1e6, about 537 MB/s.
  return got / s / 1e6;
}

// Counts the bytes s_client prints with wc -c; the time includes starting the processes. A short
// or failed download returns 0 rather than exiting, so main still prints a result with a ratio of
// 0.
double OpenSSLDownload(int port, size_t expect) {
  std::string cmd = "printf 'GET /big.bin HTTP/1.0\\r\\n\\r\\n' | timeout 60 openssl s_client -connect 127.0.0.1:" +
                    std::to_string(port) + " -quiet 2>/dev/null | wc -c";
  auto t0 = std::chrono::steady_clock::now();
  FILE* p = popen(cmd.c_str(), "r");
  size_t got = 0;
  if (std::fscanf(p, "%zu", &got) != 1) got = 0;
  pclose(p);
  double s = Sec(std::chrono::steady_clock::now() - t0).count();
  if (got < expect) {
    std::fprintf(stderr, "openssl short download: %zu\n", got);
    return 0;
  }
  return got / s / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  // Line buffering makes each result line appear as soon as it is printed, even when stdout is a
  // pipe.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  int seconds = argc > 1 ? std::atoi(argv[1]) : 3;
  // Defaults are 3 seconds and 256 MiB; atoi turns a non-number into 0.
  size_t mib = argc > 2 ? size_t(std::atoi(argv[2])) : 256;
  auto& pki = testing::TestPKI::Get();
  std::string dir = pki.dir + "/www";
  // mib << 20 is the size in bytes (256 << 20 = 268435456); big.bin is that many zero bytes in the
  // www folder that the servers are started in.
  std::string mk = "mkdir -p " + dir + " && head -c " + std::to_string(mib << 20) + " /dev/zero > " + dir + "/big.bin && echo small-page > " + dir + "/i.html";
  if (std::system(mk.c_str()) != 0) return 1;
  Runtime rt(1);
  // Each suite gets its own pair of servers, limited by -ciphersuites; both are destroyed at the
  // end of the iteration because the unique_ptrs live in the loop body.
  for (const char* suite : {"TLS_AES_128_GCM_SHA256", "TLS_CHACHA20_POLY1305_SHA256"}) {
    // One server answers handshakes (-www), one serves the big file (-WWW).
    auto start = [&](const char* mode, std::unique_ptr<testing::Process>& p) {
      // Port 0 lets the system choose; the port is read back from the ACCEPT line the server
      // prints.
      p = std::make_unique<testing::Process>(
          std::vector<std::string>{"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", pki.path("ec.pem"),
                                   "-key", pki.path("ec.key"), mode, "-ciphersuites", suite},
          dir);
      std::string line = p->waitLine("ACCEPT");
      p->drain();
      return std::atoi(line.c_str() + line.rfind(':') + 1);
    };
    std::unique_ptr<testing::Process> hsSrv, bulkSrv;
    int port = start("-www", hsSrv);
    int bulkPort = start("-WWW", bulkSrv);
    std::printf("== %s, openssl s_server on 127.0.0.1\n", suite);
    double ourX = OurHandshakes(rt, port, seconds, "hellofirefox_120");
    double ourPQ = OurHandshakes(rt, port, seconds, "chrome");
    double theirs = OpenSSLHandshakes(port, seconds);
    std::printf("handshakes/s: ours %.0f (X25519 share only), ours %.0f (chrome: +ML-KEM-768 share), "
                "openssl s_time %.0f; ratios %.2f, %.2f\n",
                ourX, ourPQ, theirs, theirs > 0 ? ourX / theirs : 0, theirs > 0 ? ourPQ / theirs : 0);
    double ourBulk = OurDownload(rt, bulkPort, mib << 20);
    double theirBulk = OpenSSLDownload(bulkPort, mib << 20);
    std::printf("bulk download of %zu MiB: ours %.0f MB/s, openssl s_client %.0f MB/s; ratio %.2f\n", mib, ourBulk,
                theirBulk, theirBulk > 0 ? ourBulk / theirBulk : 0);
  }
  return 0;
}
