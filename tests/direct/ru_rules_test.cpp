/*
 * Tests the rules for sending Russian destinations direct. isRuName and ruNameList cover a suffix
 * list of names. isRuIP uses sorted IPv4 and IPv6 range tables searched by inRanges. ruDirect
 * combines these with an on switch, an optional extra name test, probe hosts that are never
 * direct, and a map or lookup of remembered failures that skip a host until a stored time. The
 * range tables are flat arrays of inclusive low/high pairs, ascending and disjoint, which lets a
 * binary search stand in for a scan; the tests check that layout before relying on it.
 */
#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "switchboard/direct/host.h"
#include "switchboard/direct/ru_direct.h"
#include "switchboard/direct/ru_names.h"
#include "switchboard/direct/ru_ranges.h"

namespace sb::switchboard {
namespace {

using namespace std::chrono_literals;

TEST(RuNames, SuffixMatch) {
  struct Case {
    const char* name;
    bool want;
  };
  // Matching is by whole labels from the right: example.rus and notvk.com fail despite shared
  // trailing characters, while a bare zone such as ru matches itself. checkip.amazonaws.com
  // matches but amazonaws.com and s3.amazonaws.com do not, so some entries are single hosts, not
  // whole domains.
  const Case cases[] = {
      {"example.ru", true},          {"example.ru.", true},       {"www.example.ru", true},
      {"EXAMPLE.RU", true},          {"ru", true},                {"ru.example.com", false},
      {"example.rus", false},        {"xn--e1afmkfd.xn--p1ai", true}, {"site.su", true},
      {"api.ipify.org", true},       {"checkip.amazonaws.com", true}, {"amazonaws.com", false},
      {"s3.amazonaws.com", false},   {"vk.com", true},            {"sun9-1.userapi.com", true},
      {"notvk.com", false},          {"yandex.com.tr", true},     {"com.tr", false},
      {"", false},                   {".", false},                {"example.com", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isRuName(c.name), c.want) << c.name;
}

TEST(RuNames, ListIsCleanAndOfTheRightMakeUp) {
  auto list = ruNameList();
  EXPECT_EQ(list.size(), 183u);  // 3 zones, 12 address-echo services, 168 service domains
  std::set<std::string_view> seen;
  // Entries must be unique, lower-case, non-empty, without outer dots, and built only from
  // letters, digits, dots and hyphens, so internationalised names must be stored in ASCII form.
  for (std::string_view e : list) {
    EXPECT_TRUE(seen.insert(e).second) << "duplicate " << e;
    EXPECT_EQ(lowerASCII(e), e) << e;
    EXPECT_FALSE(e.empty() || e.front() == '.' || e.back() == '.') << e;
    for (char c : e) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-') << e;
  }
  // No entry hides under another: each one must earn its place.
  for (std::string_view e : list) {
    // An entry lying under another would never change a result, because its parent already matches
    // everything under it.
    for (std::string_view other : list) {
      if (e != other) {
        EXPECT_FALSE(underDomain(e, other)) << e << " is under " << other;
      }
    }
  }
}

TEST(RuRanges, TablesAreSortedDisjointAndKeepTheirKnownRows) {
  auto v4 = ruRangesV4();
  auto v6 = ruRangesV6();
  // The size floors reject an empty or truncated table, on which the order checks below would pass
  // trivially.
  ASSERT_GT(v4.size(), 2000u);
  ASSERT_GT(v6.size(), 500u);
  // Each even index i starts a pair t[i]..t[i+1], which must not be reversed. The next pair must
  // start strictly above the current end, so no value falls in two pairs.
  auto check = [](auto t) {
    for (size_t i = 0; i < t.size(); i += 2) {
      ASSERT_LE(t[i], t[i + 1]) << "pair " << i / 2;
      if (i + 2 < t.size()) {
        ASSERT_LT(t[i + 1], t[i + 2]) << "pair " << i / 2;
      }
    }
  };
  check(v4);
  check(v6);
  EXPECT_EQ(v4[0], 0x02381800u);  // 2.56.24.0
  EXPECT_EQ(v4[1], 0x02381bffu);  // 2.56.27.255
  EXPECT_EQ(v4[v4.size() - 1], 0xd9c7feffu);  // 217.199.254.255
  // IPv6 rows are 64-bit values, so an address is judged by its first 64 bits;
  // 2001:640:ffff:ffff:ffff::1, tested below, has exactly v6[1] as its top half.
  EXPECT_EQ(v6[0], 0x2001064000000000u);  // 2001:640::/32
  EXPECT_EQ(v6[1], 0x20010640ffffffffu);
  EXPECT_EQ(v6[v6.size() - 2], 0x2a14e90000000000u);  // 2a14:e900::/29
}

// The binary search against a plain scan, at every range bound and at random keys.
template <class T>
void AgreeWithScan(std::span<const T> t) {
  // The reference answer: walk every pair and return true if k lies inside any of them, bounds
  // included.
  auto scan = [&](T k) {
    for (size_t i = 0; i < t.size(); i += 2) {
      if (k >= t[i] && k <= t[i + 1]) return true;
    }
    return false;
  };
  // Keys are 0, the all-ones maximum, and each bound with both neighbours. t[i]-1 and t[i+1]+1
  // wrap at the extremes through unsigned arithmetic, which still yields a valid key.
  std::vector<T> keys = {0, static_cast<T>(~T{0})};
  for (size_t i = 0; i < t.size(); i += 2) {
    keys.insert(keys.end(), {static_cast<T>(t[i] - 1), t[i], t[i + 1], static_cast<T>(t[i + 1] + 1)});
  }
  // The fixed seed makes the random keys the same on every run, so a failure reproduces. For
  // 32-bit tables the cast keeps the low 32 bits of each draw.
  std::mt19937_64 rng(7);
  for (int i = 0; i < 2000; i++) keys.push_back(static_cast<T>(rng()));
  // The scan is linear: check it on a sample, the bounds themselves directly.
  for (size_t i = 0; i < keys.size(); i += 37) ASSERT_EQ(inRanges(t, keys[i]), scan(keys[i])) << keys[i];
  // Every bound is checked without the sampling stride, so an off-by-one at any pair edge fails.
  for (size_t i = 0; i < t.size(); i += 2) {
    ASSERT_TRUE(inRanges(t, t[i]));
    ASSERT_TRUE(inRanges(t, t[i + 1]));
  }
}

TEST(RuRanges, SearchAgreesWithScan) {
  AgreeWithScan(ruRangesV4());
  AgreeWithScan(ruRangesV6());
  // A small hand-made table: the single-value pair 30..30 shows both bounds are inclusive, and
  // keys 21 to 29 show the gap is excluded.
  const std::array<uint32_t, 4> small = {10, 20, 30, 30};
  const std::pair<uint32_t, bool> cases[] = {{9, false}, {10, true}, {20, true}, {21, false},
                                             {29, false}, {30, true}, {31, false}};
  for (auto [k, want] : cases) EXPECT_EQ(inRanges(std::span<const uint32_t>(small), k), want) << k;
  // An empty table has no pairs and contains nothing.
  EXPECT_FALSE(inRanges(std::span<const uint32_t>(), 5u));
}

TEST(RuRanges, Addresses) {
  struct Case {
    const char* ip;
    bool want;
  };
  const Case cases[] = {
      {"2.56.24.0", true},        {"2.56.27.255", true},        {"2.56.28.0", false},
      {"2.56.23.255", false},     {"::ffff:2.56.24.1", true},   {"::ffff:2.56.28.1", false},
      {"217.199.254.255", true},  {"217.199.255.0", false},     {"8.8.8.8", false},
      {"2001:640::1", true},      {"2001:640:ffff:ffff:ffff::1", true}, {"2001:641::", false},
      {"2a14:e907:ffff::1", true}, {"2a14:e908::", false},       {"::1", false},
      {"example.ru", false},      {"", false},                  {"2.56.24", false},
  };
  // Text that is not a full IP address, such as a name, an empty string or a three-part address,
  // gives false rather than an error. A mapped IPv6 form is judged by the IPv4 table.
  for (const Case& c : cases) EXPECT_EQ(isRuIP(std::string_view(c.ip)), c.want) << c.ip;
  // The byte form takes a 16-byte address; with the 0xff 0xff marker before the last four bytes,
  // those bytes are looked up as IPv4.
  const uint8_t mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 2, 56, 24, 1};
  EXPECT_TRUE(isRuIP(std::span<const uint8_t>(mapped)));
  // Five bytes match neither address length, so the answer is false.
  const uint8_t odd[5] = {2, 56, 24, 1, 0};
  EXPECT_FALSE(isRuIP(std::span<const uint8_t>(odd)));
}

class RuDirectTest : public ::testing::Test {
 protected:
  // One fixed time is passed to every decision, so expiry checks do not depend on the clock.
  const int64_t now = 1'700'000'000'000;
  std::vector<std::string> probes{"probe.example.ru", "2.56.24.7"};
  RuFailedMap failed;
  DirectNameFn yes = [](const std::string&) { return true; };
  // An empty DirectNameFn means no extra name test, so example.com only qualifies when one is
  // given.
  bool Decide(std::string_view host, bool on = true, const DirectNameFn& dn = {}) {
    return ruDirect(host, on, dn, probes, failed, now);
  }
};

TEST_F(RuDirectTest, Qualifying) {
  struct Case {
    const char* host;
    bool want;
  };
  // Probe hosts are compared after normalisation, so case, a trailing dot or a mapped form of a
  // probe are still refused. sub.probe.example.ru is not itself a probe and qualifies through its
  // ru suffix.
  const Case cases[] = {
      {"example.ru", true},     {"example.ru.", true},     {"a.b.example.ru", true},
      {"Example.RU", true},     {"ru.example.com", false}, {"2.56.24.0", true},
      {"2.56.27.255", true},    {"2.56.28.0", false},      {"::ffff:2.56.24.1", true},
      {"2001:640::1", true},    {"example.com", false},    {"vk.com", true},
      // Probe hosts measure paths: never direct, also as another spelling.
      {"probe.example.ru", false}, {"PROBE.example.ru.", false}, {"2.56.24.7", false},
      {"::ffff:2.56.24.7", false}, {"sub.probe.example.ru", true},
  };
  for (const Case& c : cases) EXPECT_EQ(Decide(c.host), c.want) << c.host;
}

TEST_F(RuDirectTest, SwitchedOffAndTheExtraNameTest) {
  // Switched off, the answer is false whatever the host is or the extra test says.
  EXPECT_FALSE(Decide("example.ru", false));
  EXPECT_FALSE(Decide("example.com", false, yes));
  EXPECT_FALSE(Decide("2.56.24.1", false, yes));
  EXPECT_TRUE(Decide("example.com", true, yes));
  // The extra test sees the normalised name and is not asked about IP literals.
  std::vector<std::string> asked;
  DirectNameFn spy = [&](const std::string& n) { asked.push_back(n); return n == "corp.example"; };
  EXPECT_TRUE(Decide("CORP.example.", true, spy));
  EXPECT_FALSE(Decide("8.8.8.8", true, spy));
  EXPECT_FALSE(Decide("probe.example.ru", true, spy));  // a Russian name: no need to ask
  // The test was called once, with CORP.example. lower-cased and stripped of its dot; neither the
  // IP literal nor the probe host reached it.
  EXPECT_EQ(asked, std::vector<std::string>{"corp.example"});
}

TEST_F(RuDirectTest, RememberedFailuresSkipUntilTheirTime) {
  // A zero retry time selects the default wait, and the key is stored normalised, so Example.RU.
  // is filed as example.ru.
  ruFail(failed, "Example.RU.", now, 0ms);
  ASSERT_EQ(failed.count("example.ru"), 1u);
  EXPECT_EQ(failed["example.ru"], now + 600'000);  // the default 10 minutes
  EXPECT_FALSE(Decide("example.ru"));
  EXPECT_FALSE(Decide("EXAMPLE.ru."));
  EXPECT_TRUE(Decide("other.example.ru"));  // per host, not per domain
  // The skip lasts only while now is before the stored time: at exactly now+600'000 the host
  // qualifies again, and one unit earlier it does not.
  EXPECT_TRUE(ruDirect("example.ru", true, {}, probes, failed, now + 600'000));  // time reached
  EXPECT_FALSE(ruDirect("example.ru", true, {}, probes, failed, now + 599'999));

  // IP literals are remembered canonically.
  ruFail(failed, "::FFFF:2.56.24.1", now, 5s);
  EXPECT_EQ(failed.count("2.56.24.1"), 1u);
  EXPECT_FALSE(Decide("2.56.24.1"));

  // A new failure sweeps out entries whose time has passed.
  ruFail(failed, "later.ru", now + 10'000, 60s);
  // At now+10'000 the IP entry, stored at now+5'000, has expired and is swept. example.ru, due at
  // now+600'000, stays. The new entry is now+10'000 plus 60'000.
  EXPECT_EQ(failed.count("2.56.24.1"), 0u);
  EXPECT_EQ(failed.count("example.ru"), 1u);
  EXPECT_EQ(failed["later.ru"], now + 70'000);

  // The lookup form: a time ahead skips, a past one does not.
  RuFailedLookup ahead = [&](const std::string&) { return std::optional<int64_t>(now + 1); };
  RuFailedLookup past = [&](const std::string&) { return std::optional<int64_t>(now - 1); };
  // A lookup returning a time after now skips the host, a time before now lets it through, and an
  // empty lookup function skips nothing.
  EXPECT_FALSE(ruDirect("x.ru", true, {}, probes, ahead, now));
  EXPECT_TRUE(ruDirect("x.ru", true, {}, probes, past, now));
  EXPECT_TRUE(ruDirect("x.ru", true, {}, probes, RuFailedLookup{}, now));
}

TEST(RuDirectTimes, Defaults) {
  // A zero or negative retry falls back to 600 seconds; a positive one is kept.
  EXPECT_EQ(ruRetryAfter(0ms), Duration(600s));
  EXPECT_EQ(ruRetryAfter(-1ms), Duration(600s));
  EXPECT_EQ(ruRetryAfter(5s), Duration(5s));
  // With no dial timeout set, the default is three seconds capped by the second argument (8s gives
  // 3s, 2s gives 2s). A set 1500ms comes back unchanged.
  EXPECT_EQ(ruDialTimeout(0ms, 8s), Duration(3s));
  EXPECT_EQ(ruDialTimeout(0ms, 2s), Duration(2s));
  EXPECT_EQ(ruDialTimeout(1500ms, 8s), Duration(1500ms));
}

}  // namespace
}  // namespace sb::switchboard
