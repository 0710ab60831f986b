/*
 * Presents requests as a browser. The browser's major version is derived from the clock once per
 * process, and it feeds both the User-Agent text and the client-hint brand list. browserHeaders
 * fills the common fields and then those for the request kind, all through setIfAbsent, so values
 * the caller already set stay. Fields that are newly added go to the end in call order, which is
 * the order HTTP/1.1 sends them.
 */
#include "wire/browser/identity.h"

#include <algorithm>
#include <array>

namespace sb::wire::browser {

int chromeMajorAt(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  constexpr sys_days kStart = year(2026) / November / 3;
  constexpr auto kPeriod = days(14);
  int64_t periods = 0;
  // Whole periods come from integer division of seconds: 20 days past the start gives 1,728,000 /
  // 1,209,600 = 1, so the result is 158. A time at or before the start leaves periods at 0.
  if (t > kStart) periods = duration_cast<seconds>(t - kStart).count() / duration_cast<seconds>(kPeriod).count();
  return 157 + static_cast<int>(std::clamp<int64_t>(periods, 0, 26));
}

int chromeMajor() {
  // A function-local static is initialised once, with thread-safe initialisation, so the version
  // stays fixed for the process.
  static const int major = chromeMajorAt(std::chrono::system_clock::now());
  return major;
}

std::string chromeUAFor(int major) {
  return "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/" +
         std::to_string(major) + ".0.0.0 Safari/537.36";
}

std::string chromeUA() { return chromeUAFor(chromeMajor()); }

// The major version chooses the placeholder's two separator characters (m % 11 and (m + 1) % 11),
// its version (m % 3) and the brand order (m % 6). For 157 this gives "Not-A.Brand" with v="99"
// and the order {0, 2, 1}: the placeholder first, then Google Chrome, then Chromium.
std::string chromeUACHFor(int major) {
  static constexpr std::array<char, 11> kChars = {' ', '(', ':', '-', '.', '/', ')', ';', '=', '?', '_'};
  static constexpr std::array<const char*, 3> kVersions = {"8", "99", "24"};
  static constexpr std::array<std::array<int, 3>, 6> kOrders = {
      {{0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}}};
  const unsigned m = static_cast<unsigned>(major);
  std::string placeholder = "\"Not";
  placeholder += kChars[m % 11];
  placeholder += 'A';
  placeholder += kChars[(m + 1) % 11];
  placeholder += "Brand\";v=\"";
  placeholder += kVersions[m % 3];
  placeholder += '"';
  const std::string v = std::to_string(major);
  std::array<std::string, 3> slots;
  const auto& order = kOrders[m % 6];
  slots[order[0]] = placeholder;
  slots[order[1]] = "\"Chromium\";v=\"" + v + "\"";
  slots[order[2]] = "\"Google Chrome\";v=\"" + v + "\"";
  // Each order is a permutation of 0..2, so every slot is filled exactly once.
  return slots[0] + ", " + slots[1] + ", " + slots[2];
}

std::string chromeUACH() { return chromeUACHFor(chromeMajor()); }

void setIfAbsent(Headers& h, std::string_view name, std::string value) {
  // A field present with an empty value counts as absent. Since set is used, any duplicates of
  // that name are also collapsed into one field.
  if (h.get(name).empty()) h.set(name, std::move(value));
}

namespace {

constexpr const char* kEncodings = "gzip, deflate, br, zstd";
constexpr const char* kImageAccept = "image/avif,image/webp,image/apng,image/svg+xml,image/*,*/*;q=0.8";

// The fields shared by style, script, image and favicon requests, differing only in Accept,
// destination and priority.
void subresource(Headers& h, const char* accept, const char* dest, const char* priority) {
  setIfAbsent(h, "Accept", accept);
  setIfAbsent(h, "Sec-Fetch-Site", "same-origin");
  setIfAbsent(h, "Sec-Fetch-Mode", "no-cors");
  setIfAbsent(h, "Sec-Fetch-Dest", dest);
  setIfAbsent(h, "Accept-Encoding", kEncodings);
  setIfAbsent(h, "Priority", priority);
}

}  // namespace

void browserHeaders(Headers& h, std::string_view kind) {
  setIfAbsent(h, "User-Agent", chromeUA());
  setIfAbsent(h, "Sec-CH-UA", chromeUACH());
  setIfAbsent(h, "Sec-CH-UA-Mobile", "?0");
  setIfAbsent(h, "Sec-CH-UA-Platform", "\"Windows\"");
  setIfAbsent(h, "Accept-Language", "en-US,en;q=0.9");
  // Kinds are compared exactly and case-sensitively; an unmatched kind gets only the five common
  // fields set above.
  if (kind == "navigate") {
    setIfAbsent(h, "Upgrade-Insecure-Requests", "1");
    setIfAbsent(h, "Accept",
                "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,image/apng,*/*;q=0.8,"
                "application/signed-exchange;v=b3;q=0.7");
    setIfAbsent(h, "Sec-Fetch-Site", "none");
    setIfAbsent(h, "Sec-Fetch-Mode", "navigate");
    setIfAbsent(h, "Sec-Fetch-User", "?1");
    setIfAbsent(h, "Sec-Fetch-Dest", "document");
    setIfAbsent(h, "Accept-Encoding", kEncodings);
    setIfAbsent(h, "Priority", "u=0, i");
  } else if (kind == "fetch" || kind == "ws") {
    // A "ws" request gets no Priority field; only "fetch" does.
    setIfAbsent(h, "Sec-Fetch-Mode", kind == "fetch" ? "cors" : "websocket");
    setIfAbsent(h, "Sec-Fetch-Dest", "empty");
    setIfAbsent(h, "Sec-Fetch-Site", "same-origin");
    if (kind == "fetch") setIfAbsent(h, "Priority", "u=1, i");
    setIfAbsent(h, "Cache-Control", "no-cache");
    setIfAbsent(h, "Pragma", "no-cache");
    setIfAbsent(h, "Accept", "*/*");
  } else if (kind == "style") {
    subresource(h, "text/css,*/*;q=0.1", "style", "u=0");
  } else if (kind == "script") {
    subresource(h, "*/*", "script", "u=1");
  } else if (kind == "image") {
    subresource(h, kImageAccept, "image", "u=2, i");
  } else if (kind == "favicon") {
    subresource(h, kImageAccept, "image", "u=1, i");
  }
}

}  // namespace sb::wire::browser
