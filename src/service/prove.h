// Proving: a real HTTPS download made through the switchboard itself, in
// process, over an in-memory SOCKS5 connection.
#pragma once

#include <string>

#include "core/conn.h"
#include "core/result.h"

namespace sb::service {

extern const Error kProbeNotHTTPS;  // "probe url must be https"

// The client side of a SOCKS5 CONNECT over `c`: no login when `user` is
// empty, else username and password. Errors name what went wrong
// ("socks: ..."). On success `c` carries the stream to host:port.
Task<Error> SocksOpen(Conn& c, const std::string& user, const std::string& pass, const std::string& host,
                      int port);

}  // namespace sb::service
