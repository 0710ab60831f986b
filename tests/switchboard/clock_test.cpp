#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <string>

#include "core/chan.h"
#include "core/runtime.h"
#include "switchboard/clock.h"

namespace sb::switchboard {
namespace {

namespace asio = boost::asio;

// The system clock's timer: a call runs at its time on the timer's executor;
// a call replaced by a later one, or stopped, never runs; a time already
// passed runs soon. Each case ends with a marker call set after the others,
// so "never ran" is seen once the marker has run.
TEST(SystemClockTimer, RunsTheLastCallSetUnlessStopped) {
  Runtime rt(1);
  RunSync(rt.strand(), []() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    auto clock = SystemClock();
    Chan<std::string> ran(8);
    auto note = [&ran](std::string what) { return [&ran, what] { ran.trySend(what); }; };
    auto t = clock->timer(ex);
    auto marker = clock->timer(ex);

    int64_t now = clock->nowMs();
    t->at(now + 20, note("first"));
    EXPECT_EQ(*(co_await ran.recv()), "first");

    now = clock->nowMs();
    t->at(now + 10, note("replaced"));
    t->at(now + 30, note("replacing"));
    marker->at(now + 60, note("marker"));
    EXPECT_EQ(*(co_await ran.recv()), "replacing");
    EXPECT_EQ(*(co_await ran.recv()), "marker");

    now = clock->nowMs();
    t->at(now + 10, note("stopped"));
    t->stop();
    marker->at(now + 40, note("marker"));
    EXPECT_EQ(*(co_await ran.recv()), "marker");

    t->at(clock->nowMs() - 1000, note("late"));
    EXPECT_EQ(*(co_await ran.recv()), "late");
    EXPECT_EQ(ran.size(), 0u);
  }());
}

}  // namespace
}  // namespace sb::switchboard
