// UDP sockets for the wires (QUIC obfuscation, relays), opened through the
// dial control hook so they too bypass the tunnel.
#pragma once

#include <boost/asio/ip/udp.hpp>

#include "core/result.h"
#include "wire/env.h"

namespace sb::wire {

// Without the environment's hook: an unbound-equivalent socket on any local
// address and port. With it: a socket opened through the hook and bound to ":0".
Result<boost::asio::ip::udp::socket> ListenUDP(const boost::asio::any_io_executor& ex, const Env& env);
// IPv4 only ("0.0.0.0:0"), for the relay transport.
Result<boost::asio::ip::udp::socket> ListenUDP4(const boost::asio::any_io_executor& ex, const Env& env);

}  // namespace sb::wire
