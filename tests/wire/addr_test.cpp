// The two destination encodings: appending, classification edge cases, and
// reading back from memory (at every split point) and from a stream.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/pipe.h"
#include "core/runtime.h"
#include "wire/addr.h"

namespace sb::wire {
namespace {

using Bytes = std::vector<uint8_t>;

// Parses IPv6 text into its 16 network-order bytes. If parsing fails, the EXPECT flags it and the
// bytes stay zero.
Bytes V6(const char* text) {
  Bytes b(16);
  EXPECT_EQ(inet_pton(AF_INET6, text, b.data()), 1) << text;
  return b;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Builds a length-prefixed name: one length byte, then the text. The length byte wraps above 255,
// so only names that fit are built through this helper.
Bytes Name(const std::string& s) {
  Bytes b(1 + s.size());
  b[0] = uint8_t(s.size());
  std::copy(s.begin(), s.end(), b.begin() + 1);
  return b;
}

// One row drives both encodings. In the port-address codes, the rows use 1 for IPv4, 2 for a name
// and 3 for IPv6; SocksType maps these codes to the SOCKS ones.
struct EncodeCase {
  const char* what;
  std::string host;
  int port;
  // Expected type (under port-address codes) and address bytes; empty `err`
  // means success.
  int portAddrType;
  Bytes addr;
  std::string readBack;  // host text read back from the encoding
  std::string err;
};

// 255 bytes is the longest name a one-byte length can carry; 256 is the first length that must be
// refused.
const std::string k255(255, 'a');
const std::string k256(256, 'a');

std::vector<EncodeCase> EncodeCases() {
  // The rows show several edge cases. Brackets and zones are stripped, and an IPv4-mapped IPv6
  // address encodes as 4 IPv4 bytes. Text that is not strictly an address falls back to a name.
  // The last row shows that the port is checked before the host.
  return {
      {"ipv4", "1.2.3.4", 80, 1, {1, 2, 3, 4}, "1.2.3.4", ""},
      {"ipv4 edge ports", "10.0.0.1", 0, 1, {10, 0, 0, 1}, "10.0.0.1", ""},
      {"port 65535", "10.0.0.1", 65535, 1, {10, 0, 0, 1}, "10.0.0.1", ""},
      {"ipv6", "2001:db8::1", 443, 3, V6("2001:db8::1"), "2001:db8::1", ""},
      {"ipv6 in brackets", "[2001:db8::1]", 443, 3, V6("2001:db8::1"), "2001:db8::1", ""},
      {"ipv6 loopback in brackets", "[::1]", 8080, 3, V6("::1"), "::1", ""},
      {"ipv6 with zone", "fe80::1%eth0", 22, 3, V6("fe80::1"), "fe80::1", ""},
      {"ipv4-mapped ipv6", "::ffff:10.1.2.3", 53, 1, {10, 1, 2, 3}, "10.1.2.3", ""},
      {"ipv4-mapped ipv6 in brackets", "[::ffff:192.168.0.1]", 53, 1, {192, 168, 0, 1}, "192.168.0.1", ""},
      {"name", "example.com", 443, 2, Name("example.com"), "example.com", ""},
      {"one-byte name", "x", 1, 2, Name("x"), "x", ""},
      {"255-byte name", k255, 443, 2, Name(k255), k255, ""},
      {"almost ipv4 is a name", "1.2.3", 80, 2, Name("1.2.3"), "1.2.3", ""},
      {"leading zeros are not ipv4", "01.2.3.4", 80, 2, Name("01.2.3.4"), "01.2.3.4", ""},
      {"lone bracket is a name", "[", 80, 2, Name("["), "[", ""},
      {"empty brackets are a name", "[]", 80, 2, Name("[]"), "[]", ""},
      {"empty zone is not an address", "fe80::1%", 80, 2, Name("fe80::1%"), "fe80::1%", ""},
      {"256-byte name", k256, 443, 0, {}, "", "wire: bad destination host \"" + k256 + "\""},
      {"empty host", "", 443, 0, {}, "", "wire: bad destination host \"\""},
      {"port 65536", "1.2.3.4", 65536, 0, {}, "", "wire: port out of range"},
      {"port -1", "example.com", -1, 0, {}, "", "wire: port out of range"},
      {"bad port before bad host", "", 70000, 0, {}, "", "wire: port out of range"},
  };
}

// Maps port-address codes to SOCKS codes: 1 becomes 1, 2 becomes 3, and anything else becomes 4.
// For example, IPv6 is 3 in the port-address codes and 4 in SOCKS.
int SocksType(int portAddrType) { return portAddrType == 1 ? 1 : portAddrType == 2 ? 3 : 4; }

TEST(AddrEncode, BothEncodingsTable) {
  for (const auto& c : EncodeCases()) {
    SCOPED_TRACE(c.what);
    // Both encoders write after a two-byte prefix. This proves they append rather than overwrite,
    // and that a failure leaves the prefix alone.
    const Bytes prefix{0xEE, 0xFF};
    Bytes pa = prefix, sa = prefix;
    Error e1 = appendPortAddr(pa, c.host, c.port);
    Error e2 = appendSocksAddr(sa, c.host, c.port);
    if (!c.err.empty()) {
      EXPECT_EQ(e1.message(), c.err);
      EXPECT_EQ(e2.message(), c.err);
      EXPECT_EQ(pa, prefix) << "nothing may be appended on failure";
      EXPECT_EQ(sa, prefix);
      continue;
    }
    ASSERT_FALSE(e1) << e1.message();
    ASSERT_FALSE(e2) << e2.message();
    // The port is big-endian: 443 is {0x01, 0xBB} and 65535 is {0xFF, 0xFF}.
    Bytes port{uint8_t(c.port >> 8), uint8_t(c.port)};
    // The port-address layout is port, type, address; the SOCKS layout is type, address, port.
    EXPECT_EQ(pa, Cat({prefix, port, {uint8_t(c.portAddrType)}, c.addr}));
    EXPECT_EQ(sa, Cat({prefix, {uint8_t(SocksType(c.portAddrType))}, c.addr, port}));

    // The read starts past the prefix and must consume exactly what was appended, leaving nothing
    // over.
    ByteReader r1(std::span<const uint8_t>(pa).subspan(2));
    auto t1 = readPortAddr(r1);
    ASSERT_TRUE(t1.ok()) << t1.error().message();
    EXPECT_EQ(*t1, (Target{c.readBack, c.port}));
    EXPECT_EQ(r1.remaining(), 0u);

    ByteReader r2(std::span<const uint8_t>(sa).subspan(2));
    auto t2 = readSocksAddr(r2);
    ASSERT_TRUE(t2.ok()) << t2.error().message();
    EXPECT_EQ(*t2, (Target{c.readBack, c.port}));
    EXPECT_EQ(r2.remaining(), 0u);
  }
}

TEST(AddrEncode, BadHostLeavesBufferUntouched) {
  Bytes b{1, 2, 3};
  // The message embeds the host, so only its fixed 27-character start is compared.
  EXPECT_EQ(appendAddr(b, std::string(300, 'z'), kSocksAddrCodes).message().substr(0, 27),
            "wire: bad destination host ");
  EXPECT_EQ(b, (Bytes{1, 2, 3}));
}

TEST(AddrKind, Classifies) {
  struct Case {
    std::string host;
    AddrKind kind;
  } cases[] = {
      {"127.0.0.1", AddrKind::IPv4},     {"::ffff:127.0.0.1", AddrKind::IPv4},
      {"[::ffff:1.1.1.1]", AddrKind::IPv4}, {"::1", AddrKind::IPv6},
      {"[fe80::1%25en0]", AddrKind::IPv6}, {"localhost", AddrKind::Name},
      {"256.0.0.1", AddrKind::Name},
  };
  for (const auto& c : cases) {
    auto k = addrKind(c.host);
    ASSERT_TRUE(k.ok()) << c.host;
    EXPECT_EQ(k->kind, c.kind) << c.host;
  }
}

TEST(AddrRead, UnknownTypeCodes) {
  struct Case {
    Bytes in;
    AddrCodes codes;
    std::string err;
  } cases[] = {
      {{2, 1, 'a'}, kSocksAddrCodes, "wire: unknown address type 2"},
      {{4, 0, 0, 0, 0}, kPortAddrCodes, "wire: unknown address type 4"},
      {{0}, kSocksAddrCodes, "wire: unknown address type 0"},
      {{255}, kPortAddrCodes, "wire: unknown address type 255"},
  };
  for (const auto& c : cases) {
    ByteReader r(c.in);
    auto a = readAddr(r, c.codes);
    ASSERT_FALSE(a.ok());
    EXPECT_EQ(a.error().message(), c.err);
  }
}

// A SOCKS IPv6 entry (type 4) that holds an IPv4-mapped address reads back as dotted IPv4 text.
TEST(AddrRead, MappedIPv6ReadsAsIPv4) {
  Bytes in = Cat({{4}, V6("::ffff:8.8.4.4")});
  ByteReader r(in);
  auto a = readAddr(r, kSocksAddrCodes);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(*a, "8.8.4.4");
}

TEST(AddrRead, EveryTruncationFailsWithShortRead) {
  const std::pair<std::string, bool> hosts[] = {{"1.2.3.4", true}, {"2001:db8::5", true}, {"example.org", true}};
  for (const auto& [host, _] : hosts) {
    for (bool socks : {false, true}) {
      Bytes full;
      ASSERT_FALSE(socks ? appendSocksAddr(full, host, 443) : appendPortAddr(full, host, 443));
      // Every proper prefix, from empty up to one byte short, must fail with a short-read error
      // and never succeed on partial data.
      for (size_t cut = 0; cut < full.size(); ++cut) {
        SCOPED_TRACE(host + " cut at " + std::to_string(cut));
        ByteReader r(std::span<const uint8_t>(full).first(cut));
        auto t = socks ? readSocksAddr(r) : readPortAddr(r);
        ASSERT_FALSE(t.ok());
        EXPECT_TRUE(t.error().is(errs::kEOF) || t.error().is(errs::kUnexpectedEOF)) << t.error().message();
      }
    }
  }
}

// The input is a SOCKS name (type 3) of length 0, followed by port 0x01BB, which is 443. Reading
// accepts an empty host even though appending refuses one.
TEST(AddrRead, ZeroLengthNameReadsEmpty) {
  Bytes in{3, 0, 0x01, 0xbb};
  ByteReader r(in);
  auto t = readSocksAddr(r);
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(*t, (Target{"", 443}));
}

TEST(IPv6Text, CanonicalForm) {
  const std::pair<const char*, const char*> cases[] = {
      {"::", "::"},
      {"::1", "::1"},
      {"1::", "1::"},
      {"2001:0DB8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      {"1:0:0:1:0:0:0:1", "1:0:0:1::1"},       // the longer run wins
      {"1:0:0:2:0:0:3:4", "1::2:0:0:3:4"},     // the first of equal runs wins
      {"1:0:2:3:4:5:6:7", "1:0:2:3:4:5:6:7"},  // a single zero group stays
      {"::ffff:1.2.3.4", "1.2.3.4"},
      {"::1.2.3.4", "::102:304"},
      {"fe80::abcd:ef01", "fe80::abcd:ef01"},
  };
  for (const auto& [in, want] : cases) {
    Bytes b = V6(in);
    EXPECT_EQ(IPv6Text(std::span<const uint8_t, 16>(b.data(), 16)), want) << in;
  }
}

// Reading from a stream: the exact bytes of one address are consumed, and a
// stream that ends inside the address fails with a short-read error.
TEST(AddrRead, FromStream) {
  Runtime rt(1);
  RunSync(rt.executor(), []() -> Task<void> {
    auto [a, b] = Pipe();
    // The stream carries a SOCKS address, a port-address and one '!' byte, then a SOCKS name cut
    // short, then a close. Reading the '!' intact proves that the first two reads took no extra
    // byte.
    Bytes msg;
    EXPECT_FALSE(appendSocksAddr(msg, "[2001:db8::7]", 8443));
    EXPECT_FALSE(appendPortAddr(msg, "host.example", 80));
    msg.push_back('!');
    Bytes cut;
    EXPECT_FALSE(appendSocksAddr(cut, "example.net", 1));
    // Dropping 3 bytes removes the 2-byte port and the last character of the name.
    cut.resize(cut.size() - 3);

    Conn* writer = a.get();
    auto ex = co_await boost::asio::this_coro::executor;
    // The writer runs as its own coroutine; `m` and `c` are by-value parameters, so they live in
    // its frame. The final closeWrite is what lets the reader see the end of the stream.
    Spawn(ex, [](Conn* w, Bytes m, Bytes c) -> Task<void> {
      EXPECT_FALSE(co_await w->write(m));
      EXPECT_FALSE(co_await w->write(c));
      EXPECT_FALSE(co_await w->closeWrite());
    }(writer, msg, cut));

    ConnIO io(*b);
    auto t1 = co_await readSocksAddr(io);
    EXPECT_TRUE(t1.ok());
    if (t1) {
      EXPECT_EQ(*t1, (Target{"2001:db8::7", 8443}));
    }
    auto t2 = co_await readPortAddr(io);
    EXPECT_TRUE(t2.ok());
    if (t2) {
      EXPECT_EQ(*t2, (Target{"host.example", 80}));
    }
    uint8_t bang = 0;
    EXPECT_FALSE(co_await readFull(io, std::span<uint8_t>(&bang, 1)));
    EXPECT_EQ(bang, '!');
    auto t3 = co_await readSocksAddr(io);
    EXPECT_FALSE(t3.ok());
    // The stream ends inside the address, so the read gets an unexpected EOF.
    EXPECT_TRUE(t3.error().is(errs::kUnexpectedEOF)) << t3.error().message();
    auto t4 = co_await readSocksAddr(io);
    // Nothing is left to read, so this read gets a plain EOF and not an unexpected one.
    EXPECT_TRUE(t4.error().is(errs::kEOF)) << t4.error().message();
  }());
}

}  // namespace
}  // namespace sb::wire
