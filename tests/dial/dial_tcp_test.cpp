#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include "core/runtime.h"
#include "wire/dial/dial_tcp.h"
#include "wire/dial/record_conn.h"

namespace sb::wire {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// A listener that accepts (and holds) every connection on one address.
class Listener {
 public:
  Listener(Runtime& rt, const std::string& ip) : acc_(rt.io(), tcp::endpoint(asio::ip::make_address(ip), 0)) {
    acc_.listen();
  }
  int port() const { return acc_.local_endpoint().port(); }

 private:
  tcp::acceptor acc_;
};

struct FakeWall {
  std::chrono::system_clock::time_point now = std::chrono::system_clock::time_point() + 1000h;
};

class DialTest : public ::testing::Test {
 protected:
  Runtime rt{2};
  FakeWall wall;
  AddrCache cache{[this] { return wall.now; }};

  Result<ConnPtr> Dial(const std::string& host, int port) {
    Result<ConnPtr> out = Error::New("not run");
    RunSync(rt.strand(), [&]() -> Task<void> {
      out = co_await dialTCPWith(Context::Background(), host, port, cache, DialSettings{});
    }());
    return out;
  }
};

TEST_F(DialTest, IPLiteralsConnectWrappedAndAreNotCached) {
  Listener v4(rt, "127.0.0.1");
  auto c = Dial("127.0.0.1", v4.port());
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_NE(dynamic_cast<RecordConn*>(c->get()), nullptr);
  EXPECT_EQ(cache.get("127.0.0.1"), "");

  Listener v6(rt, "::1");
  auto c6 = Dial("::1", v6.port());
  ASSERT_TRUE(c6.ok()) << c6.error().message();
  EXPECT_EQ(cache.get("::1"), "");
  EXPECT_EQ(JoinHostPort("::1", 443), "[::1]:443");
}

TEST_F(DialTest, NameIsCachedAndCachedAddressIsUsedUntilExpiry) {
  Listener l(rt, "127.0.0.1");
  ASSERT_TRUE(Dial("localhost", l.port()).ok());
  EXPECT_EQ(cache.get("localhost"), "127.0.0.1");

  // Only 127.0.0.3 listens on this port: a dial that succeeds went to the
  // cached address, not to what "localhost" resolves to.
  Listener other(rt, "127.0.0.3");
  cache.clear();
  cache.put("localhost", "127.0.0.3");
  auto viaCache = Dial("localhost", other.port());
  ASSERT_TRUE(viaCache.ok()) << viaCache.error().message();
  EXPECT_EQ((*viaCache)->remoteAddress(), "127.0.0.3:" + std::to_string(other.port()));

  wall.now += 300s;  // expired: resolved again, and nothing answers there
  EXPECT_FALSE(Dial("localhost", other.port()).ok());
  EXPECT_EQ(cache.get("localhost"), "");
}

TEST_F(DialTest, RefusingCachedAddressFallsBackToNameAndIsReplaced) {
  Listener l(rt, "127.0.0.1");
  cache.put("localhost", "127.0.0.9");  // nothing listens there
  auto c = Dial("localhost", l.port());
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(cache.get("localhost"), "127.0.0.1");
}

TEST(AddrCache, PutKeepsTimeDropNeedsSameAddressExpiryBoundary) {
  FakeWall wall;
  AddrCache cache([&] { return wall.now; });
  cache.put("n", "1.1.1.1");
  wall.now += 200s;
  cache.put("n", "1.1.1.1");  // same address: the time is not renewed
  wall.now += 99s;
  EXPECT_EQ(cache.get("n"), "1.1.1.1");
  wall.now += 1s;  // 300 s after the first put
  EXPECT_EQ(cache.get("n"), "");
  cache.put("n", "2.2.2.2");
  cache.drop("n", "1.1.1.1");  // a newer address survives
  EXPECT_EQ(cache.get("n"), "2.2.2.2");
  cache.drop("n", "2.2.2.2");
  EXPECT_EQ(cache.get("n"), "");
}

TEST_F(DialTest, RefusedAndCanceledDialsFail) {
  Listener l(rt, "127.0.0.1");
  int closedPort = l.port();
  {
    tcp::acceptor probe(rt.io(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    closedPort = probe.local_endpoint().port();
  }
  auto refused = Dial("127.0.0.1", closedPort);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().message().find("dial tcp 127.0.0.1:"), std::string::npos);

  auto ctx = Context::WithCancel(Context::Background());
  ctx->cancel();
  Result<ConnPtr> out = Error::New("not run");
  RunSync(rt.strand(), [&]() -> Task<void> {
    out = co_await dialTCPWith(ctx, "127.0.0.1", l.port(), cache, DialSettings{});
  }());
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(is(out.error(), errs::kCanceled));
}

}  // namespace
}  // namespace sb::wire
