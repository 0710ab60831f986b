// The SOCKS5 server side (RFC 1928 with username/password from RFC 1929),
// plus the UDP-in-TCP command 5 extension. Every reply is the fixed 10-byte
// form: 05, code, 00, 01, four zero address bytes, zero port.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/conn.h"
#include "core/result.h"

namespace sb::switchboard {

inline constexpr uint8_t kCmdConnect = 1;
inline constexpr uint8_t kCmdUdpInTcp = 5;

// Reply codes the switchboard uses.
enum ReplyCode : uint8_t {
  kReplySuccess = 0,
  kReplyGeneralFailure = 1,  // shed
  kReplyNotAllowed = 2,      // unroutable destination
  kReplyHostUnreachable = 4, // a direct dial failed
  kReplyCommandNotSupported = 7,
  kReplyAddressTypeNotSupported = 8,
};

struct SocksRequest {
  SocksRequest() = default;
  SocksRequest(uint8_t cmd, std::string host, int port) : Cmd(cmd), Host(std::move(host)), Port(port) {}
  uint8_t Cmd = 0;
  std::string Host;
  int Port = 0;
  // host:port, with an IPv6 host in brackets.
  std::string String() const;
};

// Reads a request, running the username/password exchange when `user` is
// not empty. Errors are the exact "socks: ..." texts; replies that the
// protocol allows (05 FF, 01 01, codes 7 and 8) are written before failing.
// A request whose version is not 5, whose reserved byte is not 0, or whose
// host name fails hostNameBytesOK gets reply 1 and fails.
// When `authorize` is set it decides the login instead (and a login is
// asked for even when `user` is empty).
using SocksAuthorize = std::function<bool(std::string_view user, std::string_view pass)>;
Task<Result<SocksRequest>> readSocks5(Conn& c, const std::string& user, const std::string& pass,
                                      const SocksAuthorize& authorize = {});

// Whether a requested host name may be used at all: not empty, and free of
// NUL and other control bytes. Such bytes make one name read differently by
// the routing rules (which see the whole text) and by the resolver (which
// stops at the NUL), so a name like "blocked.example\0.ru" would pass as
// Russian and be looked up as "blocked.example".
bool hostNameBytesOK(std::string_view name);

// Writes the 10-byte reply with `code`.
Task<Error> writeSocksReply(Conn& c, uint8_t code);

// Compares credentials in time that depends only on the lengths.
bool CredentialsMatch(std::string_view user, std::string_view pass, std::string_view wantUser,
                      std::string_view wantPass);

// Whether a destination may be dialed: names always; IP literals only when
// global unicast, not private, not in 100.64.0.0/10 or 198.18.0.0/15.
bool routable(std::string_view host);

}  // namespace sb::switchboard
