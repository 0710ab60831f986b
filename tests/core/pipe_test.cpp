#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>

#include "core/pipe.h"
#include "core/runtime.h"

namespace sb {
namespace {

using namespace std::chrono_literals;

std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Reads until the end of the stream or an error; returns text and the final error.
Task<std::pair<std::string, Error>> ReadAll(Conn& c, size_t chunk = 3) {
  std::string got;
  std::vector<uint8_t> buf(chunk);
  for (;;) {
    auto r = co_await c.read(buf);
    if (!r) co_return std::make_pair(got, r.error());
    got.append(reinterpret_cast<char*>(buf.data()), *r);
  }
}

class PipeTest : public ::testing::Test {
 protected:
  Runtime rt{2};
  void Run(Task<void> t) { RunSync(rt.strand(), std::move(t)); }
};

TEST_F(PipeTest, WriteCompletesOnlyWhenReadFullyThenHalfCloseGivesEOF) {
  auto [a, b] = Pipe();
  std::atomic<bool> written{false};
  Spawn(rt.strand(), [](Conn& a, std::atomic<bool>& written) -> Task<void> {
    std::string msg = "hello, pipe";
    EXPECT_TRUE((co_await a.write(Bytes(msg))).ok());
    written = true;
    EXPECT_TRUE((co_await a.closeWrite()).ok());
  }(*a, written));
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(written.load());  // nobody has read yet: the write is still pending
  Run([&]() -> Task<void> {
    auto [text, err] = co_await ReadAll(*b, 4);  // small reads: the write spans several
    EXPECT_EQ(text, "hello, pipe");
    EXPECT_TRUE(is(err, errs::kEOF));
    // The half-closed end still reads what the other side sends.
    Spawn(co_await boost::asio::this_coro::executor, [](Conn& b) -> Task<void> {
      std::string back = "reply";
      EXPECT_TRUE((co_await b.write(Bytes(back))).ok());
      b.close();
    }(*b));
    auto [reply, err2] = co_await ReadAll(*a);
    EXPECT_EQ(reply, "reply");
    EXPECT_TRUE(is(err2, errs::kEOF));
  }());
  EXPECT_TRUE(written.load());
}

TEST_F(PipeTest, CloseSemanticsOnBothEnds) {
  auto [a, b] = Pipe();
  a->close();
  Run([&]() -> Task<void> {
    std::vector<uint8_t> buf(8);
    std::string x = "x";
    auto mine = co_await a->read(buf);
    EXPECT_TRUE(is(mine.error(), errs::kClosedPipe));
    EXPECT_TRUE(is(co_await a->write(Bytes(x)), errs::kClosedPipe));
    auto theirs = co_await b->read(buf);
    EXPECT_TRUE(is(theirs.error(), errs::kEOF));
    EXPECT_TRUE(is(co_await b->write(Bytes(x)), errs::kClosedPipe));
  }());
}

// The reader takes everything and closes its end before the writer has
// been resumed: the bytes were delivered, so the write succeeds.
TEST_F(PipeTest, WriteReadInFullSucceedsThoughTheReaderClosedRightAfter) {
  auto [a, b] = Pipe();
  Run([&]() -> Task<void> {
    Spawn(co_await boost::asio::this_coro::executor, [](Conn& b) -> Task<void> {
      std::vector<uint8_t> buf(16);
      auto r = co_await b.read(buf);
      EXPECT_EQ(r.ok() ? *r : 0, 5u);
      b.close();  // on the same strand, before the writer runs again
    }(*b));
    std::string msg = "whole";
    EXPECT_FALSE(co_await a->write(Bytes(msg)));
    EXPECT_TRUE(is(co_await a->write(Bytes(msg)), errs::kClosedPipe));  // nobody reads any more
  }());
}

TEST_F(PipeTest, CloseEndsPendingReadAndWriteFromAnotherThread) {
  auto [a, b] = Pipe();
  std::thread closer([&] {
    std::this_thread::sleep_for(30ms);
    b->close();
  });
  Run([&]() -> Task<void> {
    std::vector<uint8_t> buf(8);
    auto r = co_await b->read(buf);  // ends when b closes
    EXPECT_TRUE(is(r.error(), errs::kClosedPipe));
    std::string x = "stuck";
    EXPECT_TRUE(is(co_await a->write(Bytes(x)), errs::kClosedPipe));
  }());
  closer.join();
}

TEST_F(PipeTest, DeadlinesTimeOutAndCanBeCleared) {
  auto [a, b] = Pipe();
  // The writer below resumes after the reader has its bytes: the pipe ends
  // must outlive it.
  std::promise<void> wrote;
  Run([&]() -> Task<void> {
    std::vector<uint8_t> buf(8);
    b->setReadDeadline(Clock::now() + 30ms);
    auto r = co_await b->read(buf);
    EXPECT_TRUE(is(r.error(), errs::kTimeout));
    std::string x = "late";
    a->setWriteDeadline(Clock::now() + 30ms);
    EXPECT_TRUE(is(co_await a->write(Bytes(x)), errs::kTimeout));
    // Cleared deadlines: the pipe works again.
    b->setReadDeadline(kNoDeadline);
    a->setWriteDeadline(kNoDeadline);
    Spawn(co_await boost::asio::this_coro::executor,
          [](Conn& a, std::string x) -> Task<void> { EXPECT_TRUE((co_await a.write(Bytes(x))).ok()); }(*a, x),
          [&wrote] { wrote.set_value(); });
    auto ok = co_await b->read(buf);
    EXPECT_TRUE(ok.ok());
    if (!ok.ok()) co_return;
    EXPECT_EQ(*ok, 4u);
  }());
  EXPECT_EQ(wrote.get_future().wait_for(10s), std::future_status::ready);
}

}  // namespace
}  // namespace sb
