/*
 * Server side of a SOCKS5 handshake: readSocks5 reads the greeting, runs the username/password
 * subexchange through AuthSocks5 when a login is required, then reads the request header, the
 * address in one of three forms, and the port. The two-byte method and auth answers go out through
 * WritePair. The fixed request replies go out through writeSocksReply, and each is written before
 * the matching error is returned. CredentialsMatch decides logins when no authorize callback is
 * given. hostNameBytesOK and routable judge the text of a requested destination.
 */
#include "switchboard/socks5.h"

#include <boost/asio/ip/address.hpp>
#include <vector>

#include "core/format.h"
#include "core/text.h"
#include "switchboard/direct/host.h"
#include "wire/dial/dial_tcp.h"
#include "wire/io.h"

namespace sb::switchboard {

namespace {

// Fills `buf` from the connection or fails with the read error.
Task<Error> ReadFull(Conn& c, std::span<uint8_t> buf) {
  // ConnIO adapts the connection to wire::readFull, so a short read is continued until the whole
  // span is filled or an error comes.
  wire::ConnIO io(c);
  co_return co_await wire::readFull(io, buf);
}

// Two-byte method and auth replies. (Brace lists as coroutine arguments
// trip GCC 12, hence the plain parameters.)
Task<Error> WritePair(Conn& c, uint8_t a, uint8_t b) {
  const uint8_t bytes[2] = {a, b};
  co_return co_await c.write(bytes);
}

Task<Error> AuthSocks5(Conn& c, const std::vector<uint8_t>& methods, const std::string& user,
                       const std::string& pass, const SocksAuthorize& authorize) {
  bool offered = false;
  // Method 2 is username/password; it counts wherever it sits in the list, and duplicates change
  // nothing.
  for (uint8_t m : methods) offered |= (m == 2);
  if (!offered) {
    // The 05 FF refusal is written first; whatever that write returns, the error reported is the
    // refusal itself.
    co_await WritePair(c, 5, 0xFF);
    co_return Error::New("socks: client offers no username/password");
  }
  if (Error e = co_await WritePair(c, 5, 2); e) co_return e;
  uint8_t head[2];
  if (Error e = co_await ReadFull(c, head); e) co_return e;
  if (head[0] != 1) co_return Errorf("socks: auth version %d", static_cast<int>(head[0]));
  // head[1] is the username length, 0 to 255; a zero length gives an empty name.
  std::string gotUser(head[1], '\0');
  if (Error e = co_await ReadFull(c, std::span(reinterpret_cast<uint8_t*>(gotUser.data()), gotUser.size())); e) {
    co_return e;
  }
  uint8_t plen = 0;
  if (Error e = co_await ReadFull(c, std::span(&plen, 1)); e) co_return e;
  std::string gotPass(plen, '\0');
  if (Error e = co_await ReadFull(c, std::span(reinterpret_cast<uint8_t*>(gotPass.data()), gotPass.size())); e) {
    co_return e;
  }
  // A set authorize callback takes precedence: the configured user and pass are then not consulted
  // at all.
  bool ok = authorize ? authorize(gotUser, gotPass) : CredentialsMatch(gotUser, gotPass, user, pass);
  // RFC 1929 reply: version 1, then status 0 for success or a non-zero status (here 1) for
  // failure.
  if (ok) co_return co_await WritePair(c, 1, 0);
  co_await WritePair(c, 1, 1);
  co_return Error::New("socks: bad credentials");
}

}  // namespace

bool hostNameBytesOK(std::string_view name) { return !name.empty() && !HasControl(name); }

std::string SocksRequest::String() const { return wire::JoinHostPort(Host, Port); }

bool CredentialsMatch(std::string_view user, std::string_view pass, std::string_view wantUser,
                      std::string_view wantPass) {
  // Lengths first, then every byte of the shorter span of each pair; the
  // differences are OR-ed so the time does not depend on where they differ.
  unsigned diff = static_cast<unsigned>(user.size() ^ wantUser.size()) |
                  static_cast<unsigned>(pass.size() ^ wantPass.size());
  // Example: "ab" against a wanted "abc" gives a length term of 2 XOR 3 = 1, so diff is already
  // non-zero, and only the first two bytes of each are mixed in.
  auto mix = [&diff](std::string_view a, std::string_view b) {
    size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  };
  mix(user, wantUser);
  mix(pass, wantPass);
  return diff == 0;
}

Task<Result<SocksRequest>> readSocks5(Conn& c, const std::string& user, const std::string& pass,
                                      const SocksAuthorize& authorize) {
  uint8_t hello[2];
  if (Error e = co_await ReadFull(c, hello); e) co_return e;
  if (hello[0] != 5) co_return Errorf("socks: version %d", static_cast<int>(hello[0]));
  // hello[1] is the number of methods offered, 0 to 255, and exactly that many method bytes
  // follow.
  std::vector<uint8_t> methods(hello[1]);
  if (Error e = co_await ReadFull(c, methods); e) co_return e;
  // With neither a user nor a callback, no login is asked and 05 00 is answered whatever methods
  // were offered.
  if (!user.empty() || authorize) {
    if (Error e = co_await AuthSocks5(c, methods, user, pass, authorize); e) co_return e;
  } else if (Error e = co_await WritePair(c, 5, 0); e) {
    co_return e;
  }

  // The four bytes are version, command, reserved byte and address type, in that order.
  uint8_t req[4];
  if (Error e = co_await ReadFull(c, req); e) co_return e;
  // A request that does not keep to the form is refused whole: guessing what
  // a sloppy client meant is how a destination ends up read two ways.
  if (req[0] != 5) {
    co_await writeSocksReply(c, kReplyGeneralFailure);
    co_return Errorf("socks: version %d", static_cast<int>(req[0]));
  }
  if (req[2] != 0) {
    co_await writeSocksReply(c, kReplyGeneralFailure);
    co_return Errorf("socks: reserved byte %d", static_cast<int>(req[2]));
  }
  uint8_t cmd = req[1];
  // Only commands 1 and 5 pass; any other gets reply 7 before failing.
  if (cmd != kCmdConnect && cmd != kCmdUdpInTcp) {
    co_await writeSocksReply(c, kReplyCommandNotSupported);
    co_return Error::New("socks: only CONNECT and UDP-in-TCP are supported");
  }
  std::string host;
  switch (req[3]) {
    // Address type 1: four bytes, turned into dotted text.
    case 1: {
      boost::asio::ip::address_v4::bytes_type b;
      std::span<uint8_t> into(b);
      if (Error e = co_await ReadFull(c, into); e) co_return e;
      host = boost::asio::ip::address_v4(b).to_string();
      break;
    }
    // Address type 3: a length byte, then that many name bytes; the name is judged only after all
    // of it has been read.
    case 3: {
      uint8_t len = 0;
      if (Error e = co_await ReadFull(c, std::span(&len, 1)); e) co_return e;
      host.assign(len, '\0');
      if (Error e = co_await ReadFull(c, std::span(reinterpret_cast<uint8_t*>(host.data()), host.size())); e) {
        co_return e;
      }
      if (!hostNameBytesOK(host)) {
        co_await writeSocksReply(c, kReplyGeneralFailure);
        co_return Error::New("socks: bad host name");
      }
      break;
    }
    // Address type 4: sixteen bytes, given their canonical text.
    case 4: {
      boost::asio::ip::address_v6::bytes_type b;
      std::span<uint8_t> into(b);
      if (Error e = co_await ReadFull(c, into); e) co_return e;
      host = *canonicalIP(boost::asio::ip::address_v6(b).to_string());  // IPv4-mapped prints dotted
      break;
    }
    default:
      co_await writeSocksReply(c, kReplyAddressTypeNotSupported);
      co_return Error::New("socks: address type");
  }
  uint8_t port[2];
  if (Error e = co_await ReadFull(c, port); e) co_return e;
  // The port is big-endian: bytes 0x01 0xBB give 1 × 256 + 187 = 443.
  co_return SocksRequest(cmd, std::move(host), port[0] << 8 | port[1]);
}

Task<Error> writeSocksReply(Conn& c, uint8_t code) {
  // Address type 1 with a zero address and port is sent for every code, success included, so the
  // reply is always ten bytes.
  const uint8_t reply[10] = {5, code, 0, 1, 0, 0, 0, 0, 0, 0};
  co_return co_await c.write(reply);
}

bool routable(std::string_view host) {
  boost::system::error_code ec;
  auto a = boost::asio::ip::make_address(std::string(host), ec);
  // Anything that does not parse as an IP literal counts as a name and is allowed here.
  if (ec) return true;  // a name
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    a = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6());
  }
  if (a.is_v4()) {
    uint32_t v = a.to_v4().to_uint();
    auto in = [v](uint32_t net, int bits) { return (v >> (32 - bits)) == (net >> (32 - bits)); };
    // Global unicast: not unspecified, loopback, link-local, multicast or broadcast.
    if (v == 0 || in(0x7F000000, 8) || in(0xA9FE0000, 16) || in(0xE0000000, 4) || v == 0xFFFFFFFF) return false;
    if (in(0x0A000000, 8) || in(0xAC100000, 12) || in(0xC0A80000, 16)) return false;  // RFC 1918
    if (in(0x64400000, 10)) return false;                                              // 100.64.0.0/10
    if (in(0xC6120000, 15)) return false;                                              // 198.18.0.0/15
    return true;
  }
  auto v6 = a.to_v6();
  auto b = v6.to_bytes();
  if (v6.is_unspecified() || v6.is_loopback() || v6.is_multicast() || v6.is_link_local()) return false;
  // The mask keeps the top seven bits, so first bytes 0xFC and 0xFD both fall in fc00::/7.
  if ((b[0] & 0xFE) == 0xFC) return false;  // fc00::/7
  return true;
}

}  // namespace sb::switchboard
