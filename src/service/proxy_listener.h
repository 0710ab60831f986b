// The proxy mode's SOCKS5 listener. The session owns it (not a switchboard),
// so a swap of switchboards keeps the port: every accepted connection goes
// to the handler, which picks the switchboard current at that moment.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "core/context.h"
#include "core/log.h"
#include "core/result.h"
#include "service/session.h"

namespace sb::service {

// Whether `addr` is a listen address "host:port" with an IP literal host
// (IPv6 in brackets) and a port from 0 to 65535.
bool ListenAddrOK(const std::string& addr);

class ProxyListener {
 public:
  // Binds `addr` and serves on `ex` until close() or the end of `ctx`.
  // The bind error comes back as "listen tcp <addr>: <cause>".
  static Result<std::shared_ptr<ProxyListener>> Start(const boost::asio::any_io_executor& ex, Ctx ctx,
                                                      const std::string& addr, ConnHandler handler, LogFn logf);
  ~ProxyListener();
  // The bound address (the real port when 0 was asked for).
  const std::string& addr() const { return addr_; }
  // Stops accepting and frees the port; idempotent, any thread.
  void close();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
  std::string addr_;
};

}  // namespace sb::service
