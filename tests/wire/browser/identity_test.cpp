// The browser identity: the calendar rule of the major version, the brand
// list with its placeholder, and the header sets per kind of request.
#include "wire/browser/identity.h"

#include <gtest/gtest.h>

#include <chrono>

namespace sb::wire::browser {
namespace {

using namespace std::chrono;

// Returns midnight UTC of the date plus `h` hours, as a system_clock time point.
system_clock::time_point At(year_month_day d, hours h = hours(0)) { return sys_days(d) + h; }

TEST(ChromeMajor, FollowsTheCalendar) {
  struct Case {
    system_clock::time_point at;
    int major;
  } cases[] = {
      {At(2020y / January / 1), 157},
      {At(2026y / November / 2), 157},
      {At(2026y / November / 3), 157},
      {At(2026y / November / 16, hours(23)), 157},
      {At(2026y / November / 17), 158},
      {At(2026y / December / 1), 159},
      {At(2027y / December / 1), 183},
      {At(2028y / June / 1), 183},
      {At(2040y / January / 1), 183},
  };
  for (const auto& c : cases) {
    // On failure, the time is printed as seconds since the epoch.
    EXPECT_EQ(chromeMajorAt(c.at), c.major) << duration_cast<seconds>(c.at.time_since_epoch()).count();
  }
}

// The major is fixed once for the process, and the UA and UA-CH strings are built from that same
// value.
TEST(ChromeMajor, IsKeptForTheProcess) {
  EXPECT_EQ(chromeMajor(), chromeMajor());
  EXPECT_GE(chromeMajor(), 157);
  EXPECT_LE(chromeMajor(), 183);
  EXPECT_EQ(chromeUA(), chromeUAFor(chromeMajor()));
  EXPECT_EQ(chromeUACH(), chromeUACHFor(chromeMajor()));
}

TEST(ChromeIdentity, UserAgent) {
  EXPECT_EQ(chromeUAFor(157),
            "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/157.0.0.0 "
            "Safari/537.36");
}

// Each expected brand list holds three brands, and only the placeholder brand's characters and
// version and the order of the three change with the major.
TEST(ChromeIdentity, BrandList) {
  struct Case {
    int major;
    const char* want;
  } cases[] = {
      // 157: characters "-" and ".", version "99", order (0,2,1).
      {157, R"("Not-A.Brand";v="99", "Google Chrome";v="157", "Chromium";v="157")"},
      // 158: "." and "/", version "24", order (1,0,2).
      {158, R"("Chromium";v="158", "Not.A/Brand";v="24", "Google Chrome";v="158")"},
      // 162 mod 11 = 8 ("=" then "?"), mod 3 = 0 ("8"), mod 6 = 0: in order.
      {162, R"("Not=A?Brand";v="8", "Chromium";v="162", "Google Chrome";v="162")"},
      // 164 mod 11 = 10: the characters wrap ("_" then " "); mod 3 = 2, mod 6 = 2.
      {164, R"("Chromium";v="164", "Not_A Brand";v="24", "Google Chrome";v="164")"},
      // 161 mod 6 = 5: (2,1,0).
      {161, R"("Google Chrome";v="161", "Chromium";v="161", "Not;A=Brand";v="24")"},
  };
  for (const auto& c : cases) EXPECT_EQ(chromeUACHFor(c.major), c.want) << c.major;
}

// Lists field names in stored order and with their stored spelling, so the test checks order and
// case, not just presence.
std::vector<std::string> Names(const Headers& h) {
  std::vector<std::string> out;
  for (const auto& f : h.fields()) out.push_back(f.first);
  return out;
}

// Every kind first gets the same five common fields, then its own fields in a fixed order. An
// unknown kind such as "other" gets only the common five.
TEST(BrowserHeaders, SetsPerKindInOrder) {
  const std::vector<std::string> common = {"User-Agent", "Sec-CH-UA", "Sec-CH-UA-Mobile", "Sec-CH-UA-Platform",
                                           "Accept-Language"};
  struct Case {
    const char* kind;
    std::vector<std::pair<std::string, std::string>> added;
  } cases[] = {
      {"navigate",
       {{"Upgrade-Insecure-Requests", "1"},
        {"Accept",
         "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,image/apng,*/*;q=0.8,"
         "application/signed-exchange;v=b3;q=0.7"},
        {"Sec-Fetch-Site", "none"},
        {"Sec-Fetch-Mode", "navigate"},
        {"Sec-Fetch-User", "?1"},
        {"Sec-Fetch-Dest", "document"},
        {"Accept-Encoding", "gzip, deflate, br, zstd"},
        {"Priority", "u=0, i"}}},
      {"fetch",
       {{"Sec-Fetch-Mode", "cors"},
        {"Sec-Fetch-Dest", "empty"},
        {"Sec-Fetch-Site", "same-origin"},
        {"Priority", "u=1, i"},
        {"Cache-Control", "no-cache"},
        {"Pragma", "no-cache"},
        {"Accept", "*/*"}}},
      {"ws",
       {{"Sec-Fetch-Mode", "websocket"},
        {"Sec-Fetch-Dest", "empty"},
        {"Sec-Fetch-Site", "same-origin"},
        {"Cache-Control", "no-cache"},
        {"Pragma", "no-cache"},
        {"Accept", "*/*"}}},
      {"style",
       {{"Accept", "text/css,*/*;q=0.1"},
        {"Sec-Fetch-Site", "same-origin"},
        {"Sec-Fetch-Mode", "no-cors"},
        {"Sec-Fetch-Dest", "style"},
        {"Accept-Encoding", "gzip, deflate, br, zstd"},
        {"Priority", "u=0"}}},
      {"script",
       {{"Accept", "*/*"},
        {"Sec-Fetch-Site", "same-origin"},
        {"Sec-Fetch-Mode", "no-cors"},
        {"Sec-Fetch-Dest", "script"},
        {"Accept-Encoding", "gzip, deflate, br, zstd"},
        {"Priority", "u=1"}}},
      {"image",
       {{"Accept", "image/avif,image/webp,image/apng,image/svg+xml,image/*,*/*;q=0.8"},
        {"Sec-Fetch-Site", "same-origin"},
        {"Sec-Fetch-Mode", "no-cors"},
        {"Sec-Fetch-Dest", "image"},
        {"Accept-Encoding", "gzip, deflate, br, zstd"},
        {"Priority", "u=2, i"}}},
      {"favicon",
       {{"Accept", "image/avif,image/webp,image/apng,image/svg+xml,image/*,*/*;q=0.8"},
        {"Sec-Fetch-Site", "same-origin"},
        {"Sec-Fetch-Mode", "no-cors"},
        {"Sec-Fetch-Dest", "image"},
        {"Accept-Encoding", "gzip, deflate, br, zstd"},
        {"Priority", "u=1, i"}}},
      {"other", {}},
  };
  for (const auto& c : cases) {
    Headers h;
    browserHeaders(h, c.kind);
    auto want = common;
    for (const auto& [n, v] : c.added) want.push_back(n);
    EXPECT_EQ(Names(h), want) << c.kind;
    EXPECT_EQ(h.get("User-Agent"), chromeUA());
    EXPECT_EQ(h.get("Sec-CH-UA"), chromeUACH());
    EXPECT_EQ(h.get("Sec-CH-UA-Mobile"), "?0");
    EXPECT_EQ(h.get("Sec-CH-UA-Platform"), "\"Windows\"");
    EXPECT_EQ(h.get("Accept-Language"), "en-US,en;q=0.9");
    for (const auto& [n, v] : c.added) EXPECT_EQ(h.get(n), v) << c.kind << " " << n;
  }
}

// browserHeaders fills only absent fields and matches names without regard to case. The caller's
// "accept" and "User-Agent" keep their values, no second Accept is added, and the caller's field
// stays first.
TEST(BrowserHeaders, CallerValuesWin) {
  Headers h;
  h.add("accept", "application/json");
  h.add("User-Agent", "mine/1");
  browserHeaders(h, "navigate");
  EXPECT_EQ(h.get("Accept"), "application/json");
  EXPECT_EQ(h.values("accept").size(), 1u);
  EXPECT_EQ(h.get("user-agent"), "mine/1");
  // The caller's field keeps its place and its spelling.
  EXPECT_EQ(h.fields()[0].first, "accept");
}

TEST(BrowserHeaders, EmptyValueCountsAsAbsent) {
  Headers h;
  h.add("Accept", "");
  h.add("Accept", "");
  setIfAbsent(h, "accept", "*/*");
  EXPECT_EQ(h.values("Accept"), std::vector<std::string>{"*/*"});
  setIfAbsent(h, "ACCEPT", "text/html");
  EXPECT_EQ(h.get("Accept"), "*/*");
}

}  // namespace
}  // namespace sb::wire::browser
