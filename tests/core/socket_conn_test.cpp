/*
 * Tests connections made by WrapSocket over loopback TCP, once for IPv4 and once for IPv6 through
 * the test parameter. TcpPair connects a client to a fresh acceptor on port 0 and wraps both ends,
 * and each test drives the two inside RunSync on a strand of a two-thread Runtime. Covered are
 * half-close and EOF, read deadlines that end a read or waitReadable with kTimeout and can be
 * cleared, close from a plain thread ending a pending wait as kClosed, the non-waiting readNow,
 * and gather writes far larger than the socket buffers.
 */
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <random>
#include <thread>

#include "core/runtime.h"
#include "core/socket_conn.h"

#include <sys/socket.h>

#include <boost/asio/this_coro.hpp>

namespace sb {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// Views the string's bytes without copying, so the string must outlive the span.
std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// A connected loopback TCP pair, each socket on its own strand.
std::pair<ConnPtr, ConnPtr> TcpPair(Runtime& rt, const tcp::endpoint& where) {
  // Port 0 lets the kernel pick a free port; the acceptor built from an endpoint is already
  // listening, so the blocking connect completes before accept.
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
    // Shutting only the write side sends FIN: the server's loop reads until kEOF while the client
    // can still receive.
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
    // Nothing was sent, so this read can only end by the 30 ms deadline.
    auto timed = co_await c->read(buf);
    EXPECT_TRUE(is(timed.error(), errs::kTimeout));
    // kNoDeadline clears it, and the next read waits for the second answer.
    c->setReadDeadline(kNoDeadline);
    EXPECT_TRUE((co_await s->write(Bytes(resp))).ok());
    auto again = co_await c->read(buf);
    EXPECT_TRUE(again.ok());
  }());

  // A close from a thread outside the runtime must wake the read pending on the strand, which then
  // fails with kClosed rather than kEOF.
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

// Waiting for readability takes nothing, and a read that never waits tells
// "nothing yet" apart from bytes, the end and a reset.
TEST_P(SocketConnTest, WaitReadableTakesNothingAndReadNowNeverWaits) {
  Runtime rt(2);
  struct Case {
    const char* name;
    std::string send;  // what the peer writes first
    enum { kKeep, kFin, kReset } then;
  } cases[] = {
      {"bytes", "hello", Case::kKeep},
      {"bytes then the end", "tail", Case::kFin},
      {"the end alone", "", Case::kFin},
      {"a reset", "", Case::kReset},
  };
  // Each case takes a fresh pair, so a FIN or reset from one cannot reach the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [a, b] = TcpPair(rt, tcp::endpoint(asio::ip::make_address(GetParam()), 0));
    RunSync(rt.strand(), [&]() -> Task<void> {
      std::vector<uint8_t> buf(64);
      // An engaged, ok result with a count of 0 means nothing has arrived yet; the peer has not
      // written at this point.
      auto none = a->readNow(buf);
      EXPECT_TRUE(none && none->ok() && **none == 0) << "nothing has come yet";
      if (!c.send.empty()) {
        Error e = co_await b->write(Bytes(c.send));
        EXPECT_TRUE(e.ok()) << e.message();
      }
      if (c.then == Case::kFin) {
        Error e = co_await b->closeWrite();
        EXPECT_TRUE(e.ok()) << e.message();
      }
      if (c.then == Case::kReset) {
        linger lg{1, 0};  // closing with a zero linger sends a reset
        ::setsockopt(TcpSocketOf(*b)->native_handle(), SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
        b->close();
      }
      // waitReadable only waits: whatever arrived stays queued for the readNow loop below.
      Error w = co_await a->waitReadable();
      EXPECT_TRUE(w.ok()) << w.message();
      std::string got;
      Result<size_t> r = size_t{0};
      // The loop stops at a count of 0 or an error, so r ends holding what followed the bytes; 100
      // rounds bound it.
      for (int i = 0; i < 100; ++i) {  // bytes, then what follows them
        auto now = a->readNow(buf);
        if (!now) break;
        r = std::move(*now);
        if (!r || *r == 0) break;
        got.append(reinterpret_cast<char*>(buf.data()), *r);
      }
      EXPECT_EQ(got, c.send);
      switch (c.then) {
        case Case::kKeep:
          EXPECT_TRUE(r.ok() && *r == 0) << "then nothing again";
          break;
        case Case::kFin:
          EXPECT_TRUE(!r.ok() && is(r.error(), errs::kEOF)) << (r.ok() ? "a count" : r.error().message());
          break;
        case Case::kReset:
          // A reset must surface as an error other than kEOF, kept apart from an orderly end.
          EXPECT_TRUE(!r.ok() && !is(r.error(), errs::kEOF)) << (r.ok() ? "a count" : r.error().message());
          break;
      }
    }());
  }

  // A read deadline ends the wait with a time-out, and closing from another
  // thread ends it as closed.
  auto [a, b] = TcpPair(rt, tcp::endpoint(asio::ip::make_address(GetParam()), 0));
  // waitReadable obeys the read deadline as read does, ending after about 20 ms with kTimeout.
  RunSync(rt.strand(), [&]() -> Task<void> {
    a->setReadDeadline(Clock::now() + 20ms);
    Error e = co_await a->waitReadable();
    EXPECT_TRUE(is(e, errs::kTimeout)) << e.message();
    a->setReadDeadline(kNoDeadline);
  }());
  std::thread closer([&] {
    std::this_thread::sleep_for(20ms);
    a->close();
  });
  RunSync(rt.strand(), [&]() -> Task<void> {
    Error e = co_await a->waitReadable();
    EXPECT_TRUE(is(e, errs::kClosed)) << e.message();
  }());
  closer.join();
}

// Many parts of odd sizes, far more than the socket buffers hold, so that
// writes stop part-way through a part and wait for room.
TEST_P(SocketConnTest, GatherWriteCarriesManyPartsAcrossFullSocketBuffers) {
  Runtime rt(2);
  auto [a, b] = TcpPair(rt, tcp::endpoint(asio::ip::make_address(GetParam()), 0));
  std::mt19937 rng(7);
  std::vector<std::vector<uint8_t>> parts(60);
  std::vector<uint8_t> want;
  for (size_t i = 0; i < parts.size(); ++i) {
    // Parts at indexes with i % 7 == 3 (3, 10, 17...) are empty and the rest hold 1 to 200000
    // random bytes; the fixed seed makes each run send the same stream.
    size_t n = i % 7 == 3 ? 0 : std::uniform_int_distribution<size_t>(1, 200000)(rng);
    parts[i].resize(n);
    for (auto& x : parts[i]) x = static_cast<uint8_t>(rng());
    want.insert(want.end(), parts[i].begin(), parts[i].end());
  }
  std::vector<std::span<const uint8_t>> views(parts.begin(), parts.end());
  // Starts as a failure, so a writer that never finished fails the check below.
  Error werr = errs::kClosed;
  std::vector<uint8_t> got;
  RunSync(rt.strand(), [&]() -> Task<void> {
    Spawn(co_await asio::this_coro::executor,
          [](Conn& c, std::vector<std::span<const uint8_t>>& v, Error& out) -> Task<void> {
            out = co_await c.writeGather(v);
            // closeWrite after the gather gives the reader its EOF and ends its loop.
            co_await c.closeWrite();
          }(*a, views, werr));
    std::vector<uint8_t> buf(50000);
    for (;;) {
      auto r = co_await b->read(buf);
      // Any error, EOF included, ends the loop; the size and byte checks catch a short stream.
      if (!r) break;
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*r));
    }
  }());
  EXPECT_TRUE(werr.ok()) << werr.message();
  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want);
}

// Each test runs once over IPv4 and once over IPv6 loopback.
INSTANTIATE_TEST_SUITE_P(Loopback, SocketConnTest, ::testing::Values("127.0.0.1", "::1"));

}  // namespace
}  // namespace sb
