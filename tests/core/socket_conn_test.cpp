#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <thread>

#include "core/runtime.h"
#include "core/socket_conn.h"

namespace sb {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// A connected loopback TCP pair, each socket on its own strand.
std::pair<ConnPtr, ConnPtr> TcpPair(Runtime& rt, const tcp::endpoint& where) {
  tcp::acceptor acc(rt.io(), where);
  tcp::socket client(rt.strand());
  client.connect(acc.local_endpoint());
  tcp::socket server(rt.strand());
  acc.accept(server);
  return {WrapSocket(std::move(client)), WrapSocket(std::move(server))};
}

class SocketConnTest : public ::testing::TestWithParam<const char*> {};

TEST_P(SocketConnTest, HalfCloseDeadlineAndCloseFromAnotherThread) {
  Runtime rt(2);
  auto [c, s] = TcpPair(rt, tcp::endpoint(asio::ip::make_address(GetParam()), 0));
  EXPECT_FALSE(c->remoteAddress().empty());
  RunSync(rt.strand(), [&]() -> Task<void> {
    std::string req = "request";
    EXPECT_TRUE((co_await c->write(Bytes(req))).ok());
    EXPECT_TRUE((co_await c->closeWrite()).ok());
    std::vector<uint8_t> buf(64);
    std::string got;
    for (;;) {
      auto r = co_await s->read(buf);
      if (!r) {
        EXPECT_TRUE(is(r.error(), errs::kEOF));
        break;
      }
      got.append(reinterpret_cast<char*>(buf.data()), *r);
    }
    EXPECT_EQ(got, req);
    // The half-closed client still reads the answer.
    std::string resp = "answer";
    EXPECT_TRUE((co_await s->write(Bytes(resp))).ok());
    auto r = co_await c->read(buf);
    EXPECT_TRUE(r.ok());
    if (!r.ok()) co_return;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.data()), *r), resp);

    // A read deadline ends a pending read with a time-out; cleared, reads work.
    c->setReadDeadline(Clock::now() + 30ms);
    auto timed = co_await c->read(buf);
    EXPECT_TRUE(is(timed.error(), errs::kTimeout));
    c->setReadDeadline(kNoDeadline);
    EXPECT_TRUE((co_await s->write(Bytes(resp))).ok());
    auto again = co_await c->read(buf);
    EXPECT_TRUE(again.ok());
  }());

  std::thread closer([&] {
    std::this_thread::sleep_for(30ms);
    c->close();
  });
  RunSync(rt.strand(), [&]() -> Task<void> {
    std::vector<uint8_t> buf(8);
    auto r = co_await c->read(buf);
    EXPECT_TRUE(is(r.error(), errs::kClosed));
  }());
  closer.join();
}

INSTANTIATE_TEST_SUITE_P(Loopback, SocketConnTest, ::testing::Values("127.0.0.1", "::1"));

}  // namespace
}  // namespace sb
