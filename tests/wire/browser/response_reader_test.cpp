// The HTTP/1.1 response codec, fed whole, one byte at a time and split at
// every point.
#include "wire/browser/response_reader.h"

#include <gtest/gtest.h>

namespace sb::wire::browser {
namespace {

struct Parsed {
  Error err;
  int status = 0;
  Headers headers;
  std::string body;
  bool done = false;
  bool keepAlive = false;
  std::string rest;
};

// Feeds the pieces in order, with body bytes appended to `p.body`. On the first error it returns
// at once, so status, headers and the rest of the result keep their defaults. With `eof` it then
// signals end of input. `noBody` is for answers to requests such as HEAD.
Parsed Feed(const std::vector<std::string>& pieces, bool eof, bool noBody = false) {
  ResponseReader r(noBody);
  Parsed p;
  for (const auto& piece : pieces) {
    p.err = r.feed(piece, p.body);
    if (p.err) return p;
  }
  if (eof) p.err = r.feedEOF();
  p.status = r.status();
  p.headers = r.headers();
  p.done = r.done();
  p.keepAlive = r.keepAlive();
  p.rest = r.rest();
  return p;
}

// Every way of cutting `msg` in two, and byte by byte.
std::vector<std::vector<std::string>> Splits(const std::string& msg) {
  std::vector<std::vector<std::string>> out;
  out.push_back({msg});
  for (size_t i = 1; i < msg.size(); ++i) out.push_back({msg.substr(0, i), msg.substr(i)});
  std::vector<std::string> bytes;
  for (char c : msg) bytes.emplace_back(1, c);
  out.push_back(bytes);
  return out;
}

TEST(ResponseReader, BodiesOfEveryFramingAtEverySplit) {
  struct Case {
    const char* name;
    std::string msg;
    bool eof;
    int status;
    std::string body;
    bool keepAlive;
  } cases[] = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-A: 1\r\n\r\nhello", false, 200, "hello", true},
      {"chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n4;ext=1\r\ndefg\r\n0\r\nT: x\r\n\r\n",
       false, 200, "abcdefg", true},
      {"to the end", "HTTP/1.1 404 Not Found\r\nConnection: close\r\n\r\nno_such_code", true, 404, "no_such_code",
       false},
      {"http/1.0", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", false, 200, "ok", false},
      {"interim first", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 204 No Content\r\n\r\n", false, 204, "", true},
      {"empty", "HTTP/1.1 302 Found\r\nLocation: /x\r\nContent-Length: 0\r\n\r\n", false, 302, "", true},
  };
  for (const auto& c : cases) {
    for (const auto& pieces : Splits(c.msg)) {
      auto p = Feed(pieces, c.eof);
      ASSERT_FALSE(p.err) << c.name << ": " << p.err.message();
      EXPECT_TRUE(p.done) << c.name;
      EXPECT_EQ(p.status, c.status) << c.name;
      EXPECT_EQ(p.body, c.body) << c.name << " split " << pieces.size();
      EXPECT_EQ(p.keepAlive, c.keepAlive) << c.name;
    }
  }
}

// Lookups ignore the case of names, duplicates keep their order, and stored names keep their
// original spelling.
TEST(ResponseReader, KeepsFieldsInOrderWithDuplicates) {
  auto p = Feed({"HTTP/1.1 200 OK\r\nProfile-Title: base64:SGk=\r\nSet-Cookie: a\r\nset-cookie: b\r\n"
                 "Content-Length: 0\r\n\r\n"},
                false);
  ASSERT_FALSE(p.err);
  EXPECT_EQ(p.headers.get("profile-title"), "base64:SGk=");
  EXPECT_EQ(p.headers.values("Set-Cookie"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(p.headers.fields()[0].first, "Profile-Title");
}

// Bytes past the Content-Length go to `rest`, not the body, so they can start the next response.
TEST(ResponseReader, BytesAfterTheResponseAreKept) {
  auto p = Feed({"HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nxHTTP/1.1"}, false);
  ASSERT_FALSE(p.err);
  EXPECT_EQ(p.body, "x");
  EXPECT_EQ(p.rest, "HTTP/1.1");
}

// With `noBody`, Content-Length 100 is ignored and the response is done right after the head.
TEST(ResponseReader, HeadAnswerHasNoBody) {
  auto p = Feed({"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n"}, false, true);
  ASSERT_FALSE(p.err);
  EXPECT_TRUE(p.done);
  EXPECT_EQ(p.body, "");
}

TEST(ResponseReader, FailsOnBrokenInput) {
  struct Case {
    const char* name;
    std::string msg;
    bool eof;
  } cases[] = {
      {"not http", "SSH-2.0-OpenSSH\r\n\r\n", false},
      {"bad length", "HTTP/1.1 200 OK\r\nContent-Length: x\r\n\r\n", false},
      {"bad chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", false},
      {"cut in the head", "HTTP/1.1 200 OK\r\nContent-Le", true},
      {"cut in a known length", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", true},
      {"cut in a chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", true},
      {"head too long", "HTTP/1.1 200 OK\r\nX: " + std::string(70000, 'a') + "\r\n\r\n", false},
  };
  for (const auto& c : cases) {
    // Each broken input must end in an error, either from a feed call or, for the cut inputs, from
    // feedEOF.
    auto p = Feed({c.msg}, c.eof);
    EXPECT_TRUE(p.err) << c.name;
  }
}

}  // namespace
}  // namespace sb::wire::browser
