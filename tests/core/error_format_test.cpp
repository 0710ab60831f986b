/*
 * Checks how Error values chain and compare, how Result holds a value or an error, how Sprintf
 * renders each verb and reports bad arguments, and how LogFn forwards or drops lines. Identity
 * belongs to the sentinel object, not to its text: is() follows the chain built by %w in Errorf or
 * by Error::Wrap, while %v copies only the text.
 */
#include <gtest/gtest.h>

#include "core/error.h"
#include "core/format.h"
#include "core/log.h"
#include "core/result.h"

namespace sb {
namespace {

// A sentinel that the tests find again by identity through layers of wrapping.
const Error kHeld = Error::New("wire: handshake held back by pacing");

TEST(Error, WrappingKeepsIdentityAndText) {
  // %w both inserts kHeld's message and records kHeld as the cause, so unwrap() returns it.
  Error e = Errorf("dial %s: %w", "p1", kHeld);
  EXPECT_EQ(e.message(), "dial p1: wire: handshake held back by pacing");
  EXPECT_TRUE(is(e, kHeld));
  EXPECT_EQ(e.unwrap(), kHeld);
  // Wrap prefixes "flow: " and keeps e as the cause, so is() still reaches kHeld two levels down.
  Error outer = Error::Wrap("flow", e);
  EXPECT_EQ(outer.message(), "flow: dial p1: wire: handshake held back by pacing");
  EXPECT_TRUE(is(outer, kHeld));
  // Same text, different identity: not the sentinel.
  EXPECT_FALSE(is(Error::New(kHeld.message()), kHeld));
  // %v formats the text but does not wrap.
  EXPECT_FALSE(is(Errorf("dial: %v", kHeld), kHeld));
  // A default Error is the no-error value: ok, and matching no sentinel.
  EXPECT_TRUE(Error().ok());
  EXPECT_FALSE(is(Error(), kHeld));
}

TEST(Error, SystemCodesMapToSentinels) {
  // timed_out maps to the kTimeout sentinel, while connection_reset keeps its std::error_code and
  // a non-empty system text.
  EXPECT_TRUE(is(Error::FromCode(std::make_error_code(std::errc::timed_out)), errs::kTimeout));
  Error reset = Error::FromCode(std::make_error_code(std::errc::connection_reset));
  EXPECT_EQ(reset.code(), std::make_error_code(std::errc::connection_reset));
  EXPECT_FALSE(reset.message().empty());
  // An empty error_code means success and yields an ok Error.
  EXPECT_TRUE(Error::FromCode(std::error_code()).ok());
}

TEST(Result, ValueOrError) {
  Result<int> good = 7;
  Result<int> bad = Error::New("x");
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 7);
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "x");
  EXPECT_EQ(bad.value_or(3), 3);
}

// A type with a String() member prints through %v.
struct Named {
  std::string String() const { return "named!"; }
};
enum class Color { kRed, kBlue };
// A free ToString for the enum drives %v, while %d prints the underlying value, 1 for kBlue.
std::string ToString(Color c) { return c == Color::kRed ? "red" : "blue"; }

TEST(Format, Verbs) {
  struct Case {
    std::string got, want;
  };
  // Bad calls do not throw: a wrong verb prints %!d(type=value), a missing argument %!s(MISSING)
  // and a spare one %!(EXTRA type=value); %q escapes quotes, backslashes, control and invalid
  // bytes but keeps valid UTF-8.
  const Case cases[] = {
      {Sprintf("pid %d: %s", 42u, "the window, /opt/x"), "pid 42: the window, /opt/x"},
      {Sprintf("%v|%v|%v|%v", 1, -2, true, std::string("s")), "1|-2|true|s"},
      {Sprintf("%q", "a\"b\\c\n\x01"), "\"a\\\"b\\\\c\\n\\x01\""},
      {Sprintf("%q", "\xff" "ok"), "\"\\xffok\""},
      {Sprintf("%q", "привет"), "\"привет\""},
      {Sprintf("%v", Error::New("boom")), "boom"},
      {Sprintf("%v", Named{}), "named!"},
      {Sprintf("%v %d", Color::kBlue, Color::kBlue), "blue 1"},
      {Sprintf("%5d|%-5d|%05d", 42, 42, -42), "   42|42   |-0042"},
      {Sprintf("%x %X %#x", 255, 255, 255), "ff FF 0xff"},
      {Sprintf("%x", std::string("\x01\xab")), "01ab"},
      {Sprintf("%.2f", 3.14159), "3.14"},
      {Sprintf("%v", 0.5), "0.5"},
      {Sprintf("100%%"), "100%"},
      {Sprintf("%d", "text"), "%!d(char [5]=text)"},
      {Sprintf("%s %s", "one"), "one %!s(MISSING)"},
      {Sprintf("%s", "a", 2), "a%!(EXTRA int=2)"},
      {Sprintf("%T", 3), "int"},
      {Sprintf("%T", Named{}), "sb::(anonymous namespace)::Named"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Format, ErrorfWithoutWrapIsLeaf) {
  Error e = Errorf("wire: unsupported kind %s", "zzz");
  EXPECT_EQ(e.message(), "wire: unsupported kind zzz");
  EXPECT_TRUE(e.unwrap().ok());
}

TEST(Log, EmptyLogsNothingAndPrefixWorks) {
  // A default LogFn has no sink, so calling it does nothing.
  LogFn none;
  none("ignored %d", 1);  // must not crash
  std::vector<std::string> lines;
  LogFn log([&](std::string_view m) { lines.emplace_back(m); });
  log("pid %d: %s", 7, "refused, x");
  // Prefixed gives a LogFn that puts the text before each line and sends it to the same sink.
  log.Prefixed("dns policy: ")("%v", Error::New("fail"));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "pid 7: refused, x");
  EXPECT_EQ(lines[1], "dns policy: fail");
}

}  // namespace
}  // namespace sb
