// The browser's order of a request's regular header fields.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "wire/http2/header_order.h"

namespace sb::wire::http2 {
namespace {

// Each header becomes "name=value", or the bare name when the value is empty, so one comparison
// checks both the order and which value stayed with which name, e.g. {"x", ""} gives "x".
std::vector<std::string> Names(const std::vector<Header>& hs) {
  std::vector<std::string> out;
  for (const auto& h : hs) out.push_back(h.name + (h.value.empty() ? "" : "=" + h.value));
  return out;
}

// The table shows that only an exact "navigate" sec-fetch-mode picks the navigation list, while
// "Navigate" or no sec-fetch-mode falls to the other list. Listed names come first, and unlisted
// or repeated names keep the caller's relative order.
TEST(OrderHeaders, ByKindOfRequest) {
  struct Case {
    const char* name;
    std::vector<Header> in;
    std::vector<std::string> want;
  } cases[] = {
      {"a navigation follows the navigation list",
       {{"accept-language", "ru"}, {"user-agent", "ua"}, {"sec-fetch-mode", "navigate"}, {"sec-ch-ua", "b"},
        {"upgrade-insecure-requests", "1"}},
       {"sec-ch-ua=b", "upgrade-insecure-requests=1", "user-agent=ua", "sec-fetch-mode=navigate",
        "accept-language=ru"}},
      {"any other request follows the other list",
       {{"user-agent", "ua"}, {"sec-fetch-mode", "cors"}, {"sec-ch-ua-platform", "p"}, {"content-length", "3"}},
       {"content-length=3", "sec-ch-ua-platform=p", "user-agent=ua", "sec-fetch-mode=cors"}},
      {"no sec-fetch-mode at all is not a navigation",
       {{"accept", "*/*"}, {"cookie", "c"}, {"pragma", "no-cache"}},
       {"pragma=no-cache", "accept=*/*", "cookie=c"}},
      {"names on neither list come last in the caller's order",
       {{"x-b", "1"}, {"accept", "a"}, {"x-a", "2"}},
       {"accept=a", "x-b=1", "x-a=2"}},
      {"repeated names keep their order",
       {{"cookie", "2"}, {"x", ""}, {"cookie", "1"}, {"accept", "a"}},
       {"accept=a", "cookie=2", "cookie=1", "x"}},
      {"navigate needs that exact value",
       {{"upgrade-insecure-requests", "1"}, {"sec-fetch-mode", "Navigate"}, {"user-agent", "ua"}},
       {"user-agent=ua", "sec-fetch-mode=Navigate", "upgrade-insecure-requests=1"}},
      {"nothing", {}, {}},
  };
  // OrderHeaders reorders c.in in place, so the case's own input is what gets compared.
  for (auto& c : cases) {
    OrderHeaders(h2Profile(), c.in);
    EXPECT_EQ(Names(c.in), c.want) << c.name;
  }
}

// With both lists emptied no name is listed, so even a navigation keeps the exact input order.
TEST(OrderHeaders, AProfileWithoutListsKeepsTheCallersOrder) {
  Profile p = h2Profile();
  p.navigate.clear();
  p.other.clear();
  std::vector<Header> hs{{"user-agent", "ua"}, {"sec-fetch-mode", "navigate"}, {"sec-ch-ua", "b"}};
  OrderHeaders(p, hs);
  EXPECT_EQ(Names(hs), (std::vector<std::string>{"user-agent=ua", "sec-fetch-mode=navigate", "sec-ch-ua=b"}));
}

}  // namespace
}  // namespace sb::wire::http2
