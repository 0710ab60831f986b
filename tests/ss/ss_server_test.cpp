// The Shadowsocks wire against the real ss-server (shadowsocks-libev) on
// loopback, carrying a stream to a local server and back.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/write.hpp>
#include <random>

#include "core/runtime.h"
#include "core/socket_conn.h"
#include "process.h"
#include "wire/shadowsocks/ss_wire.h"

namespace sb::wire {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// A destination that echoes exactly `total` bytes, then closes.
class EchoN {
 public:
  // Binding to port 0 lets the OS choose a free port, read back through port().
  EchoN(Runtime& rt, size_t total) : acc_(rt.io(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    Spawn(rt.strand(), serve(acc_, total));
  }
  int port() const { return acc_.local_endpoint().port(); }

 private:
  // Accepts a single connection and echoes every read back until total bytes have been seen or an
  // error occurs. It then closes, which is what ends the tunnel with a remote FIN.
  static Task<void> serve(tcp::acceptor& acc, size_t total) {
    auto [ec, s] = co_await acc.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    std::vector<uint8_t> buf(65536);
    size_t seen = 0;
    while (seen < total) {
      auto [rec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (rec) break;
      seen += n;
      auto [wec, w] = co_await asio::async_write(s, asio::buffer(buf.data(), n), asio::as_tuple(asio::use_awaitable));
      if (wec) break;
    }
    boost::system::error_code ignored;
    s.close(ignored);
  }
  tcp::acceptor acc_;
};

// Stands in for the application side and keeps every byte the session delivers.
class Collect final : public Writer {
 public:
  Task<Error> write(std::span<const uint8_t> d) override {
    got.insert(got.end(), d.begin(), d.end());
    co_return Error();
  }
  std::vector<uint8_t> got;
};

// Our method name and the name ss-server expects, which differ for chacha20-poly1305.
struct Method {
  const char* ours;
  const char* server;
};

class SsServerTest : public ::testing::TestWithParam<Method> {};

TEST_P(SsServerTest, StreamRoundTripsThroughRealServer) {
  // Skips rather than fails when the external server binary is absent.
  if (!sb::testing::HaveProgram("ss-server")) GTEST_SKIP() << "ss-server not installed";
  Runtime rt(2);
  const size_t total = 1 << 20;
  EchoN echo(rt, total);
  int port = sb::testing::FreePort();
  sb::testing::Child server({"ss-server", "-s", "127.0.0.1", "-p", std::to_string(port), "-k", "test-pass", "-m",
                             GetParam().server, "-t", "10"});
  // The client must not dial before ss-server is listening.
  ASSERT_TRUE(sb::testing::WaitForPort(port));

  PathSpec spec;
  spec.ID = "ss1";
  spec.Kind = "ss";
  spec.Host = "127.0.0.1";
  spec.Port = port;
  spec.Cipher = GetParam().ours;
  spec.Password = "test-pass";
  auto wire = newShadowsocks(spec);
  ASSERT_TRUE(wire.ok()) << wire.error().message();

  // Shared with the sending task, which may outlive a run that fails early.
  auto data = std::make_shared<std::vector<uint8_t>>(total);
  std::mt19937 rng(42);
  for (auto& b : *data) b = static_cast<uint8_t>(rng());

  Collect app;
  RunEnd end;
  RunSync(rt.strand(), [&]() -> Task<void> {
    auto ctx = Context::WithTimeout(Context::Background(), std::chrono::seconds(30));
    auto sess = co_await (*wire)->Dial(ctx);
    EXPECT_TRUE(sess.ok()) << sess.error().message();
    if (!sess) co_return;
    auto up = std::make_shared<UploadChan>(8);
    // The first bytes ride with the header; the rest follow as chunks.
    std::span<const uint8_t> first = std::span<const uint8_t>(*data).first(1000);
    Spawn(co_await asio::this_coro::executor,
          [](std::shared_ptr<UploadChan> up, std::shared_ptr<std::vector<uint8_t>> data) -> Task<void> {
            std::span<const uint8_t> rest = std::span<const uint8_t>(*data).subspan(1000);
            // Sends the rest in 50000-byte pieces; a false from send means the channel was closed,
            // so the sender stops.
            for (size_t at = 0; at < rest.size(); at += 50000) {
              if (!co_await up->send(Chunk::Copy(rest.subspan(at, std::min<size_t>(50000, rest.size() - at))))) {
                co_return;
              }
            }
          }(up, data));
    Target dest{"127.0.0.1", echo.port()};
    // Run carries the first 1000 bytes alongside the target, then forwards the upload channel and
    // writes replies into app.
    end = co_await (*sess)->Run(ctx, dest, first, *up, app, nullptr);
    up->close();  // a sender still waiting for room gives up
  }());
  // RemoteFin is expected because the echo server closes after returning exactly total bytes.
  EXPECT_EQ(end.outcome, Outcome::RemoteFin) << end.err.message();
  EXPECT_TRUE(app.got == *data) << "got " << app.got.size() << " bytes";
}

INSTANTIATE_TEST_SUITE_P(Methods, SsServerTest,
                         ::testing::Values(Method{"aes-128-gcm", "aes-128-gcm"}, Method{"aes-256-gcm", "aes-256-gcm"},
                                           Method{"chacha20-ietf-poly1305", "chacha20-ietf-poly1305"},
                                           Method{"chacha20-poly1305", "chacha20-ietf-poly1305"},
                                           Method{"xchacha20-ietf-poly1305", "xchacha20-ietf-poly1305"}),
                         [](const auto& info) {
                           // gtest parameter names may contain only letters, digits and
                           // underscores, so the dashes are replaced.
                           std::string n = info.param.ours;
                           for (auto& c : n) if (c == '-') c = '_';
                           return n;
                         });

}  // namespace
}  // namespace sb::wire
