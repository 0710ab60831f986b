// The stream pump: the outcome table of settle, the adaptive download
// buffer, the upload channel, the idle timer, and whole streams over
// in-memory pipes and loopback TCP.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "core/chan.h"
#include "core/pipe.h"
#include "core/runtime.h"
#include "core/socket_conn.h"
#include "wire/flex_buf.h"
#include "wire/pump.h"

namespace sb::wire {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

Runtime& RT() {
  static Runtime* rt = new Runtime(2);
  return *rt;
}

void RunTest(Task<void> t) { RunSync(RT().strand(), std::move(t)); }

std::span<const uint8_t> Bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

Task<std::string> ReadN(Conn& c, size_t n) {
  std::string s(n, '\0');
  ConnIO io(c);
  Error e = co_await readFull(io, std::span<uint8_t>(reinterpret_cast<uint8_t*>(s.data()), n));
  EXPECT_FALSE(e) << e.message();
  co_return s;
}

struct CountMeter final : Meter {
  std::atomic<size_t> up{0}, down{0};
  void Up(std::span<const uint8_t> b) override { up += b.size(); }
  void Down(std::span<const uint8_t> b) override { down += b.size(); }
};

// ---------------------------------------------------------------- settle

struct SettleCase {
  const char* what;
  bool canceledBefore;
  std::vector<std::pair<bool, Error>> reports;  // (upload?, result)
  Outcome want;
  Error wantErr;  // checked with is(); empty: no error
  bool uploadEnded;
};

const Error kReset = Error::New("read tcp: connection reset by peer");
const Error kWriteFail = Error::New("write tcp: broken pipe");

TEST(Settle, OutcomeTable) {
  const SettleCase cases[] = {
      {"server ends first", false, {{false, Error()}}, Outcome::RemoteFin, Error(), false},
      {"server ends with EOF", false, {{false, errs::kEOF}}, Outcome::RemoteFin, Error(), false},
      {"app finishes, then server", false, {{true, errs::kEOF}, {false, Error()}}, Outcome::ClientFin, Error(), true},
      {"upload without error counts as finished", false, {{true, Error()}, {false, errs::kEOF}}, Outcome::ClientFin,
       Error(), true},
      {"upload fails while live", false, {{true, kWriteFail}, {false, errs::kClosed}}, Outcome::Error, kWriteFail,
       false},
      {"upload fails after cancel", true, {{true, errs::kCanceled}, {false, errs::kClosed}}, Outcome::Canceled,
       errs::kCanceled, false},
      {"download fails after cancel", true, {{false, errs::kClosed}}, Outcome::Canceled, errs::kCanceled, false},
      {"app finished, then idle cancel", true, {{true, errs::kEOF}, {false, errs::kClosedPipe}}, Outcome::Canceled,
       errs::kCanceled, true},
      {"clean end wins over cancel", true, {{false, errs::kEOF}}, Outcome::RemoteFin, Error(), false},
      {"app stopped reading", false, {{false, appGone(errs::kClosedPipe)}}, Outcome::ClientFin, Error(), false},
      {"app stopped reading after cancel", true, {{false, appGone(errs::kClosedPipe)}}, Outcome::Canceled,
       errs::kCanceled, false},
      {"server reset", false, {{false, kReset}}, Outcome::Error, kReset, false},
      {"server reset after app finished", false, {{true, errs::kEOF}, {false, kReset}}, Outcome::Error, kReset, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RunTest([](const SettleCase& c) -> Task<void> {
      Ctx ctx = Context::WithCancel(Context::Background());
      if (c.canceledBefore) ctx->cancel();
      PumpResults res;
      for (const auto& [up, err] : c.reports) up ? res.upDone(err) : res.downDone(err);
      int cancels = 0;
      bool uploadEnded = false;
      std::function<void()> cancel = [&] { ++cancels, ctx->cancel(); };
      std::function<void()> onUploadEnd = [&] { uploadEnded = true; };
      RunEnd end = co_await settle(ctx, res, cancel, onUploadEnd);
      EXPECT_EQ(end.outcome, c.want) << ToString(end.outcome);
      if (c.wantErr) {
        EXPECT_TRUE(end.err.is(c.wantErr)) << end.err.message();
      } else {
        EXPECT_FALSE(end.err) << end.err.message();
      }
      EXPECT_EQ(uploadEnded, c.uploadEnded);
      EXPECT_GE(cancels, 1) << "the stream's context is always ended";
      EXPECT_TRUE(ctx->done());
    }(c));
  }
}

// ---------------------------------------------------------------- FlexBuf

TEST(FlexBuf, GrowsOnFullReadsAndShrinksOnShortOnes) {
  FlexBuf b(32768);
  EXPECT_EQ(b.window().size(), 4096u);
  b.Done(100);
  EXPECT_EQ(b.window().size(), 4096u);
  b.Done(4096);
  EXPECT_EQ(b.window().size(), 32768u);
  b.Done(32768);
  EXPECT_EQ(b.window().size(), 32768u);
  b.Done(5000);  // still at least a small window's worth: stays big
  EXPECT_EQ(b.window().size(), 32768u);
  size_t idleBig = BigPool().idle();
  b.Done(4095);
  EXPECT_EQ(BigPool().idle(), idleBig + 1) << "a short read gives the big buffer back";
  EXPECT_EQ(b.window().size(), 4096u);
  b.Release();
}

TEST(FlexBuf, MaximumCapsTheWindow) {
  FlexBuf client(16384);
  client.window();
  client.Done(4096);
  EXPECT_EQ(client.window().size(), 16384u);

  FlexBuf tiny(4096);  // never worth a big buffer
  tiny.window();
  tiny.Done(4096);
  EXPECT_EQ(tiny.window().size(), 4096u);
  EXPECT_FALSE(tiny.big());
}

TEST(FlexBuf, TakeHandsOverTheBufferWithoutCopying) {
  FlexBuf b(32768);
  auto w = b.window();
  std::memcpy(w.data(), "abc", 3);
  Chunk c = b.Take(3);
  b.Done(3);
  EXPECT_EQ(c.bytes().data(), w.data());
  EXPECT_EQ(std::string(c.bytes().begin(), c.bytes().end()), "abc");
  EXPECT_NE(b.window().data(), w.data()) << "the next read needs a buffer of its own";
}

TEST(FlexBuf, ReleaseReturnsBothBuffers) {
  size_t small0 = SmallPool().idle(), big0 = BigPool().idle();
  {
    FlexBuf b(32768);
    b.window();
    b.Done(4096);
    b.window();
  }
  EXPECT_GE(SmallPool().idle(), small0 + (small0 == 0 ? 1 : 0));
  EXPECT_GE(BigPool().idle(), big0 + (big0 == 0 ? 1 : 0));
}

// A server reader that returns scripted read sizes and remembers the window
// it was offered each time.
struct ScriptReader final : Reader {
  std::vector<size_t> sizes;
  std::vector<size_t> windows;
  size_t next = 0;
  Task<Result<size_t>> read(std::span<uint8_t> buf) override {
    windows.push_back(buf.size());
    if (next == sizes.size()) co_return errs::kEOF;
    size_t n = std::min(sizes[next++], buf.size());
    std::memset(buf.data(), 'x', n);
    co_return n;
  }
};

struct Collect final : Writer {
  size_t got = 0;
  Task<Error> write(std::span<const uint8_t> d) override {
    got += d.size();
    co_return Error();
  }
};

TEST(PumpDown, WindowFollowsReadSizes) {
  RunTest([]() -> Task<void> {
    ScriptReader r;
    r.sizes = {10, 4096, 32768, 100, 4096};
    Collect app;
    CountMeter m;
    Error e = co_await pumpDown(r, app, &m, nullptr);
    EXPECT_FALSE(e) << e.message();
    EXPECT_EQ(r.windows, (std::vector<size_t>{4096, 4096, 32768, 32768, 4096, 32768}));
    EXPECT_EQ(app.got, 10u + 4096 + 32768 + 100 + 4096);
    EXPECT_EQ(m.down, app.got);
  }());
}

// Tells a waiting test each time the pump hands bytes to the application.
struct Signal final : Writer {
  Chan<size_t> wrote{64};
  Task<Error> write(std::span<const uint8_t> d) override {
    wrote.trySend(d.size());
    co_return Error();
  }
};

// Between bursts the download pump waits for the server without a buffer:
// the pools' count of buffers in use is back where it started, after a
// small read and after a large one, and when the server closes while the
// stream is quiet. Everything runs on one strand, so the test looks only
// once the pump has gone back to waiting.
TEST(PumpDown, QuietStreamHoldsNoBuffer) {
  RunTest([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::acceptor acc(ex, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    asio::ip::tcp::socket cli(ex);
    co_await cli.async_connect(acc.local_endpoint(), asio::use_awaitable);
    asio::ip::tcp::socket srvSock = co_await acc.async_accept(asio::use_awaitable);
    ConnPtr ours = WrapSocket(std::move(cli));
    ConnPtr server = WrapSocket(std::move(srvSock));
    const size_t small0 = SmallPool().inUse(), big0 = BigPool().inUse();

    ConnIO io(*ours);
    Signal app;
    Chan<Error> ended(1);
    Spawn(ex, [](Reader& r, Writer& w, Chan<Error>& out) -> Task<void> {
      out.trySend(co_await pumpDown(r, w, nullptr, nullptr));
    }(io, app, ended));

    for (size_t burst : {size_t(100), size_t(200000)}) {
      std::vector<uint8_t> bytes(burst, 0x5A);
      Error e = co_await server->write(bytes);
      EXPECT_FALSE(e) << e.message();
      size_t got = 0;
      for (int i = 0; i < 1000 && got < burst; ++i) got += (co_await app.wrote.recv()).value_or(0);
      EXPECT_EQ(got, burst);
      EXPECT_EQ(SmallPool().inUse(), small0) << "after " << burst << " bytes";
      EXPECT_EQ(BigPool().inUse(), big0) << "after " << burst << " bytes";
    }
    server->close();
    Error end = (co_await ended.recv()).value_or(errs::kClosed);
    EXPECT_FALSE(end) << end.message();
    EXPECT_EQ(SmallPool().inUse(), small0);
    EXPECT_EQ(BigPool().inUse(), big0);
  }());
}

// ---------------------------------------------------------------- UploadChan

Task<void> RecvOnce(UploadChan& up, Ctx ctx, Chan<int>& started, Chan<Error>& got) {
  started.trySend(1);
  auto c = co_await up.recv(ctx);
  got.trySend(c ? Error() : c.error());
}

TEST(UploadChan, EndingContextLeavesChunksForTheNextReader) {
  RunTest([]() -> Task<void> {
    UploadChan up(2);
    Ctx ctx = Context::WithCancel(Context::Background());
    Chan<int> started(1);
    Chan<Error> got(1);
    auto ex = co_await asio::this_coro::executor;
    Spawn(ex, RecvOnce(up, ctx, started, got));
    co_await started.recv();
    ctx->cancel();
    auto e = co_await got.recv();
    EXPECT_TRUE(e->is(errs::kCanceled)) << e->message();

    // A chunk that is already queued is not taken once the context has ended.
    Chunk c = Chunk::Copy(Bytes("keep"));
    EXPECT_TRUE(up.trySend(c));
    auto r = co_await up.recv(ctx);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(up.size(), 1u);

    // A fresh reader gets it, then the end once the channel is closed.
    up.close();
    Ctx live = Context::Background();
    auto r2 = co_await up.recv(live);
    EXPECT_TRUE(r2.ok());
    if (r2) {
      EXPECT_EQ(std::string(r2->bytes().begin(), r2->bytes().end()), "keep");
    }
    auto r3 = co_await up.recv(live);
    EXPECT_TRUE(r3.error().is(errs::kEOF));
    EXPECT_FALSE(co_await up.send(Chunk::Copy(Bytes("late"))));
  }());
}

// ---------------------------------------------------------------- idle timer

TEST(IdleTimer, TouchDefersAndSetTimeoutShortens) {
  RunTest([]() -> Task<void> {
    Ctx fired = Context::WithCancel(Context::Background());
    auto t = newIdleTimer(1s, [fired] { fired->cancel(); });
    // Activity every 200 ms for longer than the time-out keeps it from firing.
    for (int i = 0; i < 7; ++i) {
      co_await Sleep(Context::Background(), 200ms);
      t->touch();
      EXPECT_LT(t->since(), 1s);
    }
    EXPECT_FALSE(fired->done());
    t->setTimeout(50ms);
    co_await fired->wait();
    EXPECT_GE(t->since(), 50ms);
    t->stop();
  }());
}

TEST(IdleTimer, StopPreventsExpiry) {
  std::atomic<int> calls{0};
  auto t = newIdleTimer(1ms, [&calls] { ++calls; });
  t->stop();
  RunTest([]() -> Task<void> { co_await Sleep(Context::Background(), 20ms); }());
  EXPECT_EQ(calls.load(), 0);
}

// ---------------------------------------------------------------- whole streams

// One stream: the session's server connection is a pipe whose other end the
// test plays as the server; the application end is a pipe the test reads.
struct Rig {
  ConnPtr sess, server;  // session side, fake server side
  ConnPtr appOut, appIn;  // the session writes appOut, the test reads appIn
  UploadChan up{8};
  CountMeter meter;
  Chan<RunEnd> done{1};

  Rig() {
    std::tie(sess, server) = Pipe();
    std::tie(appOut, appIn) = Pipe();
  }

  // Starts runStream in a task of its own; `w`/`r` replace the server writer
  // and reader when given.
  Task<void> start(Ctx ctx, StreamTimes times, Writer* w = nullptr, Reader* r = nullptr, std::string head = {}) {
    auto ex = co_await asio::this_coro::executor;
    Spawn(ex, run(this, std::move(ctx), times, w, r, std::vector<uint8_t>(head.begin(), head.end())));
  }
  static Task<void> run(Rig* rig, Ctx ctx, StreamTimes times, Writer* w, Reader* r, std::vector<uint8_t> head) {
    ConnIO s(*rig->sess);
    ConnIO a(*rig->appOut);
    RunEnd end = co_await runStream(std::move(ctx), s, w ? *w : s, r ? *r : s, rig->up, a, &rig->meter, times,
                                    std::move(head));
    rig->done.trySend(end);
  }
  Task<RunEnd> result() { co_return *(co_await done.recv()); }

  // The session closed its server connection: the fake server reads the end.
  Task<void> expectServerSeesEnd() {
    uint8_t b;
    auto n = co_await server->read(std::span<uint8_t>(&b, 1));
    EXPECT_FALSE(n.ok());
    if (!n) {
      EXPECT_TRUE(n.error().is(errs::kEOF)) << n.error().message();
    }
  }
};

Ctx Live() { return Context::WithCancel(Context::Background()); }

TEST(RunStream, RemoteFin) {
  RunTest([]() -> Task<void> {
    Rig rig;
    co_await rig.start(Live(), {});
    co_await rig.up.send(Chunk::Copy(Bytes("hello")));
    EXPECT_EQ(co_await ReadN(*rig.server, 5), "hello");
    EXPECT_FALSE(co_await rig.server->write(Bytes("world!")));
    EXPECT_EQ(co_await ReadN(*rig.appIn, 6), "world!");
    rig.server->close();  // the server ends while the application still sends
    RunEnd end = co_await rig.result();
    EXPECT_EQ(end.outcome, Outcome::RemoteFin);
    EXPECT_FALSE(end.err) << end.err.message();
    EXPECT_EQ(rig.meter.up, 5u);
    EXPECT_EQ(rig.meter.down, 6u);
    // Both pumps have ended: a later chunk stays for whoever reads next.
    Chunk c = Chunk::Copy(Bytes("next"));
    EXPECT_TRUE(rig.up.trySend(c));
    EXPECT_EQ(rig.up.size(), 1u);
  }());
}

TEST(RunStream, ClientFin) {
  RunTest([]() -> Task<void> {
    Rig rig;
    co_await rig.start(Live(), {});
    co_await rig.up.send(Chunk::Copy(Bytes("GET /")));
    rig.up.close();
    EXPECT_EQ(co_await ReadN(*rig.server, 5), "GET /");
    EXPECT_FALSE(co_await rig.server->write(Bytes("200 OK")));
    EXPECT_EQ(co_await ReadN(*rig.appIn, 6), "200 OK");
    EXPECT_FALSE(co_await rig.server->closeWrite());
    RunEnd end = co_await rig.result();
    EXPECT_EQ(end.outcome, Outcome::ClientFin);
    EXPECT_FALSE(end.err) << end.err.message();
    co_await rig.expectServerSeesEnd();
  }());
}

TEST(RunStream, CanceledWhenServerSilentAfterUpload) {
  RunTest([]() -> Task<void> {
    Rig rig;
    co_await rig.start(Live(), {.idle = 60s, .afterUpload = 150ms});
    co_await rig.up.send(Chunk::Copy(Bytes("q")));
    rig.up.close();
    EXPECT_EQ(co_await ReadN(*rig.server, 1), "q");
    RunEnd end = co_await rig.result();  // the server never answers
    EXPECT_EQ(end.outcome, Outcome::Canceled);
    EXPECT_TRUE(end.err.is(errs::kCanceled)) << end.err.message();
    co_await rig.expectServerSeesEnd();
  }());
}

TEST(RunStream, CanceledAfterIdleTimeout) {
  RunTest([]() -> Task<void> {
    Rig rig;
    co_await rig.start(Live(), {.idle = 2s, .afterUpload = 4s});
    // Traffic every 250 ms for longer than the time-out keeps the flow up.
    // The gaps are far below the time-out so that a slow machine (sanitizers,
    // a busy CI) does not end the flow between two ticks; should it end
    // anyway, the test stops here instead of waiting for a tick forever.
    for (int i = 0; i < 10; ++i) {
      co_await Sleep(Context::Background(), 250ms);
      if (Error e = co_await rig.server->write(Bytes("tick")); e) {
        ADD_FAILURE() << "tick " << i << " could not be sent: " << e.message();
        break;
      }
      EXPECT_EQ(co_await ReadN(*rig.appIn, 4), "tick");
    }
    EXPECT_EQ(rig.done.size(), 0u) << "ended although traffic kept flowing";
    RunEnd end = co_await rig.result();  // then silence in both directions
    EXPECT_EQ(end.outcome, Outcome::Canceled);
    EXPECT_TRUE(end.err.is(errs::kCanceled)) << end.err.message();
    co_await rig.expectServerSeesEnd();
  }());
}

TEST(RunStream, ClientFinWhenApplicationStopsReading) {
  RunTest([]() -> Task<void> {
    Rig rig;
    co_await rig.start(Live(), {});
    rig.appIn->close();
    EXPECT_FALSE(co_await rig.server->write(Bytes("unwanted")));
    RunEnd end = co_await rig.result();
    EXPECT_EQ(end.outcome, Outcome::ClientFin);
    EXPECT_FALSE(end.err) << end.err.message();
    co_await rig.expectServerSeesEnd();
  }());
}

// Writes to the server fail, as after a reset seen on the write side first.
struct FailingWriter final : Writer {
  Task<Error> write(std::span<const uint8_t>) override { co_return kWriteFail; }
};

TEST(RunStream, ErrorWhenUploadFails) {
  RunTest([]() -> Task<void> {
    Rig rig;
    FailingWriter w;
    co_await rig.start(Live(), {}, &w);
    co_await rig.up.send(Chunk::Copy(Bytes("x")));
    RunEnd end = co_await rig.result();
    EXPECT_EQ(end.outcome, Outcome::Error);
    EXPECT_TRUE(end.err.is(kWriteFail)) << end.err.message();
    co_await rig.expectServerSeesEnd();
  }());
}

// The head leaves before the first chunk and is not metered; when its write
// fails, the stream fails although the application sent nothing.
TEST(RunStream, HeadGoesFirst) {
  RunTest([]() -> Task<void> {
    Rig rig;
    co_await rig.up.send(Chunk::Copy(Bytes("body")));
    co_await rig.start(Live(), {}, nullptr, nullptr, "head:");
    EXPECT_EQ(co_await ReadN(*rig.server, 9), "head:body");
    EXPECT_EQ(rig.meter.up, 4u);
    rig.server->close();
    EXPECT_EQ((co_await rig.result()).outcome, Outcome::RemoteFin);
  }());
  RunTest([]() -> Task<void> {
    Rig rig;
    FailingWriter w;
    co_await rig.start(Live(), {}, &w, nullptr, "head:");
    RunEnd end = co_await rig.result();
    EXPECT_EQ(end.outcome, Outcome::Error);
    EXPECT_TRUE(end.err.is(kWriteFail)) << end.err.message();
    co_await rig.expectServerSeesEnd();
  }());
}

TEST(RunStream, CanceledByCaller) {
  const std::pair<const char*, bool> cases[] = {{"cancel", false}, {"deadline", true}};
  for (const auto& [what, deadline] : cases) {
    SCOPED_TRACE(what);
    RunTest([](bool deadline) -> Task<void> {
      Rig rig;
      Ctx parent = Context::WithCancel(Context::Background());
      Ctx ctx = deadline ? Context::WithTimeout(parent, 100ms) : parent;
      co_await rig.start(ctx, {});
      EXPECT_FALSE(co_await rig.server->write(Bytes("hi")));
      EXPECT_EQ(co_await ReadN(*rig.appIn, 2), "hi");
      if (!deadline) parent->cancel();
      RunEnd end = co_await rig.result();
      EXPECT_EQ(end.outcome, Outcome::Canceled);
      EXPECT_TRUE(end.err.is(deadline ? errs::kDeadlineExceeded : errs::kCanceled)) << end.err.message();
      co_await rig.expectServerSeesEnd();
    }(deadline));
  }
}

// A server reset over real loopback TCP: the server side closes with
// SO_LINGER 0, which sends a reset; the pending read fails and the flow ends
// as a failure of the path.
TEST(RunStream, ErrorOnServerReset) {
  RunTest([]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::acceptor acc(ex, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    asio::ip::tcp::socket cli(ex);
    co_await cli.async_connect(acc.local_endpoint(), asio::use_awaitable);
    asio::ip::tcp::socket srvSock = co_await acc.async_accept(asio::use_awaitable);
    ConnPtr sess = WrapSocket(std::move(cli));
    ConnPtr server = WrapSocket(std::move(srvSock));

    auto [appOut, appIn] = Pipe();
    UploadChan up(8);
    CountMeter meter;
    Chan<RunEnd> done(1);
    Spawn(ex, [](Conn& s, Conn& a, UploadChan& up, Meter& m, Chan<RunEnd>& done) -> Task<void> {
      ConnIO sio(s), aio(a);
      done.trySend(co_await runStream(Context::Background(), sio, sio, sio, up, aio, &m, {}));
    }(*sess, *appOut, up, meter, done));

    co_await up.send(Chunk::Copy(Bytes("ping")));
    EXPECT_EQ(co_await ReadN(*server, 4), "ping");
    EXPECT_FALSE(co_await server->write(Bytes("pong")));
    EXPECT_EQ(co_await ReadN(*appIn, 4), "pong");
    TcpSocketOf(*server)->set_option(asio::socket_base::linger(true, 0));
    server->close();

    RunEnd end = *(co_await done.recv());
    EXPECT_EQ(end.outcome, Outcome::Error);
    EXPECT_EQ(end.err.code(), std::errc::connection_reset) << end.err.message();
  }());
}

}  // namespace
}  // namespace sb::wire
