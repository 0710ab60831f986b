/*
 * Tests the server side of the SOCKS5 handshake, readSocks5, along with the helpers
 * hostNameBytesOK and routable. Play runs a client coroutine that writes scripted bytes into an
 * in-memory pipe and collects every reply. Meanwhile readSocks5 runs to completion on the other
 * end. Each table case then checks either the parsed target and command or the exact error
 * message, and always the exact bytes the server wrote.
 */
#include <gtest/gtest.h>

#include "core/pipe.h"
#include "core/runtime.h"
#include "switchboard/socks5.h"

namespace sb::switchboard {
namespace {

using Bytes = std::vector<uint8_t>;

struct Exchange {
  // Starting as an error means a case in which readSocks5 never produced a result is reported as
  // "not run" instead of passing silently.
  Result<SocksRequest> req = Error::New("not run");
  Bytes replies;  // everything the server wrote
};

// Plays `client` bytes into readSocks5 over a pipe and collects the replies.
Exchange Play(const Bytes& client, const std::string& user = "", const std::string& pass = "") {
  Runtime rt(2);
  auto [cli, srv] = Pipe();
  Exchange ex;
  // The client is spawned before RunSync starts the server, so writing and parsing run at the same
  // time.
  Spawn(rt.strand(), [](Conn& c, Bytes out, Bytes& replies) -> Task<void> {
    // Write everything, reading replies as they come.
    Spawn(co_await boost::asio::this_coro::executor, [](Conn& c, Bytes& replies) -> Task<void> {
      Bytes buf(256);
      for (;;) {
        // The loop ends on the first failed read, which happens once the server closes its end.
        auto r = co_await c.read(buf);
        if (!r) co_return;
        replies.insert(replies.end(), buf.begin(), buf.begin() + *r);
      }
    }(c, replies));
    co_await c.write(out);
    // Closing the write side lets the server see end of input, so a truncated request ends in an
    // error instead of a wait that never finishes.
    co_await c.closeWrite();
  }(*cli, client, ex.replies));
  RunSync(rt.strand(), [&]() -> Task<void> {
    ex.req = co_await readSocks5(*srv, user, pass);
    // Closing the server end is what stops the client's reply reader.
    srv->close();
  }());
  cli->close();
  rt.stop();
  return ex;
}

TEST(Socks5, Requests) {
  // In these cases the port is the last two bytes, high byte first: 1,187 gives 1*256+187 = 443.
  // Successful cases expect only the method choice {5,0} (or the auth exchange) in the replies.
  // Refused requests expect a further 10-byte reply whose second byte is 7 for the bind command, 8
  // for the unknown address type and 1 otherwise.
  struct Case {
    const char* name;
    Bytes client;
    std::string user, pass;
    std::string wantErr;  // empty: success
    std::string wantTarget;
    uint8_t wantCmd;
    Bytes wantReplies;
  } cases[] = {
      {"connect by name", {5, 1, 0, 5, 1, 0, 3, 11, 'e', 'x', 'a', 'm', 'p', 'l', 'e', '.', 'c', 'o', 'm', 1, 187},
       "", "", "", "example.com:443", 1, {5, 0}},
      {"connect IPv4", {5, 1, 0, 5, 1, 0, 1, 1, 2, 3, 4, 0, 80}, "", "", "", "1.2.3.4:80", 1, {5, 0}},
      {"connect IPv6", {5, 1, 0, 5, 1, 0, 4, 0x20, 1, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 53},
       "", "", "", "[2001:db8::1]:53", 1, {5, 0}},
      {"IPv4-mapped IPv6 prints dotted", {5, 1, 0, 5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1, 0, 22},
       "", "", "", "10.0.0.1:22", 1, {5, 0}},
      {"udp-in-tcp", {5, 1, 0, 5, 5, 0, 1, 0, 0, 0, 0, 0, 0}, "", "", "", "0.0.0.0:0", 5, {5, 0}},
      {"no auth configured, only method 2 offered", {5, 1, 2, 5, 1, 0, 1, 1, 1, 1, 1, 0, 1}, "", "", "", "1.1.1.1:1", 1,
       {5, 0}},
      {"bad version", {4, 1, 0}, "", "", "socks: version 4", "", 0, {}},
      {"bind refused", {5, 1, 0, 5, 2, 0, 1, 1, 1, 1, 1, 0, 1}, "", "",
       "socks: only CONNECT and UDP-in-TCP are supported", "", 0, {5, 0, 5, 7, 0, 1, 0, 0, 0, 0, 0, 0}},
      {"address type 5", {5, 1, 0, 5, 1, 0, 5}, "", "", "socks: address type", "", 0,
       {5, 0, 5, 8, 0, 1, 0, 0, 0, 0, 0, 0}},
      {"auth: only method 0 offered", {5, 1, 0}, "u", "p", "socks: client offers no username/password", "", 0,
       {5, 0xFF}},
      {"auth: good", {5, 1, 2, 1, 1, 'u', 2, 'p', 'w', 5, 1, 0, 3, 1, 'h', 0, 80}, "u", "pw", "", "h:80", 1,
       {5, 2, 1, 0}},
      {"auth: last byte differs", {5, 1, 2, 1, 1, 'u', 2, 'p', 'x'}, "u", "pw", "socks: bad credentials", "", 0,
       {5, 2, 1, 1}},
      {"auth: longer password", {5, 1, 2, 1, 1, 'u', 3, 'p', 'w', 'w'}, "u", "pw", "socks: bad credentials", "", 0,
       {5, 2, 1, 1}},
      {"auth: version 2", {5, 1, 2, 2, 1}, "u", "pw", "socks: auth version 2", "", 0, {5, 2}},
      {"empty name refused", {5, 1, 0, 5, 1, 0, 3, 0, 0, 80}, "", "", "socks: bad host name", "", 0,
       {5, 0, 5, 1, 0, 1, 0, 0, 0, 0, 0, 0}},
      {"name with NUL refused", {5, 1, 0, 5, 1, 0, 3, 4, 'a', 0, 'r', 'u', 0, 80}, "", "", "socks: bad host name", "",
       0, {5, 0, 5, 1, 0, 1, 0, 0, 0, 0, 0, 0}},
      {"request version 4 refused", {5, 1, 0, 4, 1, 0, 1, 1, 1, 1, 1, 0, 1}, "", "", "socks: version 4", "", 0,
       {5, 0, 5, 1, 0, 1, 0, 0, 0, 0, 0, 0}},
      {"reserved byte set refused", {5, 1, 0, 5, 1, 1, 1, 1, 1, 1, 1, 0, 1}, "", "", "socks: reserved byte 1", "", 0,
       {5, 0, 5, 1, 0, 1, 0, 0, 0, 0, 0, 0}},
      {"name with high bytes is kept", {5, 1, 0, 5, 1, 0, 3, 3, 'a', 0xC3, 0xA9, 0, 80}, "", "", "", "a\xC3\xA9:80", 1,
       {5, 0}},
  };
  // The cases share nothing, because each one gets its own runtime and pipe through Play.
  for (const auto& c : cases) {
    Exchange ex = Play(c.client, c.user, c.pass);
    if (c.wantErr.empty()) {
      ASSERT_TRUE(ex.req.ok()) << c.name << ": " << ex.req.error().message();
      EXPECT_EQ(ex.req->String(), c.wantTarget) << c.name;
      EXPECT_EQ(ex.req->Cmd, c.wantCmd) << c.name;
    } else {
      ASSERT_FALSE(ex.req.ok()) << c.name;
      EXPECT_EQ(ex.req.error().message(), c.wantErr) << c.name;
    }
    // The replies are compared even on failure, which pins down which refusals send a failure
    // reply and which do not.
    EXPECT_EQ(ex.replies, c.wantReplies) << c.name;
  }
}

TEST(Socks5, TruncatedRequestIsAnErrorWithoutReply) {
  // The name claims 10 bytes but only one follows, so input ends mid-request and only the method
  // choice has been written.
  Exchange ex = Play({5, 1, 0, 5, 1, 0, 3, 10, 'a'});
  EXPECT_FALSE(ex.req.ok());
  EXPECT_EQ(ex.replies, (Bytes{5, 0}));
}

TEST(Socks5, HostNameBytes) {
  using namespace std::string_literals;
  struct Case {
    std::string name;
    bool want;
  } cases[] = {
      {"example.com", true},     {"xn--e1afmkfd.xn--p1ai", true}, {"a b", true},
      {"", false},               {"blocked.example\0.ru"s, false}, {"a\tb", false},
      {"line\nbreak.ru", false}, {"del\x7f.com", false},         {"\x1f", false},
  };
  // A space is accepted, but the empty name, NUL, tab, newline, 0x1f and DEL are all refused.
  for (const auto& c : cases) EXPECT_EQ(hostNameBytesOK(c.name), c.want) << c.name;
}

TEST(Socks5, Routability) {
  struct Case {
    const char* host;
    bool want;
  } cases[] = {
      {"10.0.0.1", false},        {"100.64.1.1", false},   {"198.18.0.5", false}, {"::ffff:192.168.1.1", false},
      {"172.16.5.4", false},      {"127.0.0.1", false},    {"0.0.0.0", false},    {"224.0.0.1", false},
      {"169.254.1.1", false},     {"fd00::1", false},      {"::1", false},        {"fe80::1", false},
      {"8.8.8.8", true},          {"100.128.0.1", true},   {"198.20.0.1", true},  {"2a00:1450::1", true},
      {"example.com", true},      {"localhost", true},     {"::ffff:8.8.8.8", true},
  };
  for (const auto& c : cases) EXPECT_EQ(routable(c.host), c.want) << c.host;
}

}  // namespace
}  // namespace sb::switchboard
