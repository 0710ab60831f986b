#include <gtest/gtest.h>

#include "wire/http2/frames.h"
#include "wire/http2/priority.h"

namespace sb::wire::http2 {
namespace {

// The browser's priority fields: weight by urgency, and the dependency on the
// latest open stream of the same or a more urgent class.
TEST(Priority, WeightsAndDependencies) {
  struct Case {
    const char* priority;  // nullptr: no header
    int urgency;
    int weight;
  };
  const Case cases[] = {{"u=0, i", 0, 256}, {"u=1", 1, 220}, {"i, u=2", 2, 183}, {nullptr, 3, 147},
                        {"u=4", 4, 110},    {"u=5", 5, 74},  {"u=6", 6, 37},     {"u=7", 7, 1},
                        {"u=8", 3, 147},    {"u=", 3, 147},  {" u=1 ", 1, 220}};
  for (const auto& c : cases) {
    std::vector<Header> h{{"accept", "*/*"}};
    if (c.priority) h.emplace_back("priority", c.priority);
    EXPECT_EQ(Urgency(h), c.urgency) << (c.priority ? c.priority : "none");
    PriorityTree t;
    EXPECT_EQ(t.next(1, Urgency(h)).weight, c.weight);
  }
  PriorityTree t;
  auto a = t.next(1, 0);
  EXPECT_EQ(a.dependency, 0);
  EXPECT_TRUE(a.exclusive);
  t.opened(1, 0);
  EXPECT_EQ(t.next(3, 0).dependency, 1);  // same class: on the latest
  t.opened(3, 0);
  EXPECT_EQ(t.next(5, 3).dependency, 3);  // no u=3 open: the latest more urgent
  t.opened(5, 3);
  EXPECT_EQ(t.next(7, 3).dependency, 5);
  EXPECT_EQ(t.next(7, 1).dependency, 3);
  t.closed(3);
  EXPECT_EQ(t.next(7, 0).dependency, 1);
  t.closed(1);
  t.closed(5);
  EXPECT_EQ(t.next(7, 7).dependency, 0);
}

TEST(Frames, BadInputIsAnErrorNotACrash) {
  const std::vector<std::vector<uint8_t>> inputs = {
      {0, 0, 5, 4, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5},                // SETTINGS of 5 bytes
      {0, 0, 3, 8, 0, 0, 0, 0, 0, 1, 2, 3},                      // short WINDOW_UPDATE
      {0, 0, 2, 1, 0x20, 0, 0, 0, 1, 0, 0},                      // priority fields cut short
      {0, 0, 2, 1, 0x08, 0, 0, 0, 1, 9, 0},                      // padding beyond the payload
      {0, 0, 1, 9, 0x04, 0, 0, 0, 1, 0x82},                      // CONTINUATION without HEADERS
      {0, 0, 2, 1, 0x04, 0, 0, 0, 1, 0xff, 0xff},                // a broken header block
  };
  for (const auto& in : inputs) {
    auto f = SplitFrames(in, false);
    ASSERT_TRUE(f.ok());
    EXPECT_FALSE(DescribeFrames(*f).ok());
  }
  EXPECT_FALSE(SplitFrames(std::vector<uint8_t>{1, 2, 3}, true).ok());
}

}  // namespace
}  // namespace sb::wire::http2
