#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <future>
#include <string>

#include "core/pipe.h"
#include "core/runtime.h"
#include "core/socket_conn.h"
#include "switchboard/direct/pipe_direct.h"

namespace sb::switchboard {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Reads until the end of the stream or an error.
Task<std::pair<std::string, Error>> ReadAll(Conn& c) {
  std::string got;
  std::vector<uint8_t> buf(7000);
  for (;;) {
    auto r = co_await c.read(buf);
    if (!r) co_return std::make_pair(got, r.error());
    got.append(reinterpret_cast<char*>(buf.data()), *r);
  }
}

Task<std::string> ReadN(Conn& c, size_t n) {
  std::string got;
  std::vector<uint8_t> buf(4096);
  while (got.size() < n) {
    auto r = co_await c.read(std::span(buf).first(std::min(buf.size(), n - got.size())));
    if (!r) break;
    got.append(reinterpret_cast<char*>(buf.data()), *r);
  }
  co_return got;
}

std::string Pattern(size_t n, char seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>(seed + i * 31 % 251);
  return s;
}

// A real loopback TCP server: `server` is its accepted end, `dialed` the
// connection the direct pipe gets (as a direct dial would make it).
// The application speaks to the client pipe through `app`.
class PipeDirectTest : public ::testing::TestWithParam<const char*> {
 protected:
  Runtime rt{2};
  ConnPtr server, dialed, app, client;
  std::promise<void> ended;

  void SetUp() override {
    tcp::acceptor acc(rt.io(), tcp::endpoint(asio::ip::make_address(GetParam()), 0));
    tcp::socket d(rt.strand());
    d.connect(acc.local_endpoint());
    tcp::socket s(rt.strand());
    acc.accept(s);
    dialed = WrapSocket(std::move(d));
    server = WrapSocket(std::move(s));
    std::tie(app, client) = Pipe();
  }

  // Starts the pipe in its own task; `ended` is fulfilled when it returns.
  void StartPipe(Ctx ctx, Duration idle = 300s) {
    client->setDeadline(Clock::now() + 1ms);  // stale SOCKS deadline: must be cleared
    Spawn(rt.strand(), pipeDirect(std::move(ctx), *client, std::move(dialed), idle),
          [this] { ended.set_value(); });
  }
  bool PipeEnded() { return ended.get_future().wait_for(20s) == std::future_status::ready; }
};

TEST_P(PipeDirectTest, HalfCloseReachesServerAndAnswerStillFlows) {
  auto ctx = Context::WithCancel(Context::Background());
  StartPipe(ctx);
  const std::string request = Pattern(300'000, 'a');
  const std::string answer = Pattern(500'000, 'z');
  RunSync(rt.strand(), [&]() -> Task<void> {
    // The application sends a large request and finishes sending.
    Spawn(co_await asio::this_coro::executor, [](Conn& app, std::string req) -> Task<void> {
      EXPECT_TRUE((co_await app.write(Bytes(req))).ok());
      EXPECT_TRUE((co_await app.closeWrite()).ok());
    }(*app, request));
    // The server reads all of it and then the end of the stream: the half-close.
    auto [got, err] = co_await ReadAll(*server);
    EXPECT_EQ(got.size(), request.size());
    EXPECT_TRUE(got == request);
    EXPECT_TRUE(is(err, errs::kEOF)) << err.message();
    // Its answer still reaches the application, then the end.
    EXPECT_TRUE((co_await server->write(Bytes(answer))).ok());
    server->close();
    auto [back, err2] = co_await ReadAll(*app);
    EXPECT_EQ(back.size(), answer.size());
    EXPECT_TRUE(back == answer);
    EXPECT_TRUE(is(err2, errs::kEOF)) << err2.message();
  }());
  EXPECT_TRUE(PipeEnded());
  EXPECT_FALSE(ctx->done());
}

TEST_P(PipeDirectTest, ContextEndClosesBothSides) {
  auto ctx = Context::WithCancel(Context::Background());
  StartPipe(ctx);
  RunSync(rt.strand(), [&]() -> Task<void> {
    // Traffic flows both ways while the context lives (past the stale deadline).
    std::string ping = "ping", pong = "pong";
    EXPECT_TRUE((co_await app->write(Bytes(ping))).ok());
    EXPECT_EQ(co_await ReadN(*server, 4), ping);
    EXPECT_TRUE((co_await server->write(Bytes(pong))).ok());
    EXPECT_EQ(co_await ReadN(*app, 4), pong);
  }());
  ctx->cancel();
  EXPECT_TRUE(PipeEnded());
  RunSync(rt.strand(), [&]() -> Task<void> {
    // The server sees its connection end; the application sees its pipe end.
    auto [s, serr] = co_await ReadAll(*server);
    EXPECT_EQ(s, "");
    EXPECT_TRUE(is(serr, errs::kEOF)) << serr.message();
    auto [a, aerr] = co_await ReadAll(*app);
    EXPECT_EQ(a, "");
    EXPECT_TRUE(is(aerr, errs::kEOF)) << aerr.message();
  }());
}

TEST_P(PipeDirectTest, AlreadyEndedContextEndsAtOnce) {
  auto ctx = Context::WithCancel(Context::Background());
  ctx->cancel();
  StartPipe(ctx);
  EXPECT_TRUE(PipeEnded());
  RunSync(rt.strand(), [&]() -> Task<void> {
    auto [s, serr] = co_await ReadAll(*server);
    EXPECT_TRUE(is(serr, errs::kEOF)) << serr.message();
  }());
}

TEST_P(PipeDirectTest, ServerEndingFirstEndsThePipeWhileTheClientIsSilent) {
  auto ctx = Context::WithCancel(Context::Background());
  StartPipe(ctx);
  RunSync(rt.strand(), [&]() -> Task<void> {
    std::string bye = "bye";
    EXPECT_TRUE((co_await server->write(Bytes(bye))).ok());
    server->close();
    auto [a, aerr] = co_await ReadAll(*app);
    EXPECT_EQ(a, bye);
    EXPECT_TRUE(is(aerr, errs::kEOF)) << aerr.message();
  }());
  // The upload was waiting on the client; the pipe still returns.
  EXPECT_TRUE(PipeEnded());
}

TEST_P(PipeDirectTest, QuietPipeIsCutAfterTheIdleTime) {
  auto ctx = Context::WithCancel(Context::Background());
  StartPipe(ctx, 100ms);
  RunSync(rt.strand(), [&]() -> Task<void> {
    std::string ping = "ping";
    EXPECT_TRUE((co_await app->write(Bytes(ping))).ok());
    EXPECT_EQ(co_await ReadN(*server, 4), ping);
    // Then nothing moves either way: both ends are closed for it.
    auto [s, serr] = co_await ReadAll(*server);
    EXPECT_EQ(s, "");
    EXPECT_TRUE(is(serr, errs::kEOF)) << serr.message();
    auto [a, aerr] = co_await ReadAll(*app);
    EXPECT_EQ(a, "");
    EXPECT_TRUE(is(aerr, errs::kEOF)) << aerr.message();
  }());
  EXPECT_TRUE(PipeEnded());
  EXPECT_FALSE(ctx->done());
}

INSTANTIATE_TEST_SUITE_P(Loopback, PipeDirectTest, ::testing::Values("127.0.0.1", "::1"));

}  // namespace
}  // namespace sb::switchboard
