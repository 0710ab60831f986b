// The browser this system's own HTTP requests present themselves as: Chrome
// on Windows, its major version moving with the calendar, its client hints
// with the browser's brand-list rules, and the header set a browser sends for
// each kind of request.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "wire/browser/headers.h"

namespace sb::wire::browser {

// 157 plus the whole 14-day periods from 2026-11-03 00:00 UTC to `t`, the
// count held to 0..26 (so 157 before that day and at most 183).
int chromeMajorAt(std::chrono::system_clock::time_point t);
// chromeMajorAt(now), computed once on first use and kept for the process.
int chromeMajor();

// The User-Agent text for `major` / for chromeMajor().
std::string chromeUAFor(int major);
std::string chromeUA();
// The Sec-CH-UA brand list for `major` / for chromeMajor().
std::string chromeUACHFor(int major);
std::string chromeUACH();

// Sets `name` only when `h` has no non-empty value for it, so what the caller
// set always wins.
void setIfAbsent(Headers& h, std::string_view name, std::string value);

// Fills the headers a browser sends with a request of `kind`: "navigate",
// "fetch", "ws", "style", "script", "image", "favicon"; any other kind gets
// the common ones only. Every value is set only if absent.
void browserHeaders(Headers& h, std::string_view kind);

}  // namespace sb::wire::browser
