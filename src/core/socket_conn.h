// Conn over a connected Asio stream socket (TCP or Unix). The socket's
// executor should be the connection's strand. Deadlines end pending
// operations with errs::kTimeout; `close` may be called from any thread.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <utility>

#include "core/conn.h"

namespace sb {

ConnPtr WrapSocket(boost::asio::ip::tcp::socket s);
ConnPtr WrapSocket(boost::asio::local::stream_protocol::socket s);

// The underlying socket of a connection made by WrapSocket, else nullptr
// (for socket options and peer credentials).
boost::asio::ip::tcp::socket* TcpSocketOf(Conn& c);
boost::asio::local::stream_protocol::socket* UnixSocketOf(Conn& c);

// Sockets with close-on-exec descriptors. Asio's own open and accept ask the
// system for plain descriptors, which every program the service starts would
// inherit (a listener held by a child keeps its port taken, a connection held
// by a child stays open after we close it). These ask for SOCK_CLOEXEC
// atomically instead, so no fork in another thread sees the descriptor bare.
boost::system::error_code OpenCloexec(boost::asio::ip::tcp::socket& s, const boost::asio::ip::tcp& proto);
boost::system::error_code OpenCloexec(boost::asio::ip::tcp::acceptor& a, const boost::asio::ip::tcp& proto);
boost::system::error_code OpenCloexec(boost::asio::ip::udp::socket& s, const boost::asio::ip::udp& proto);

// Accepts one connection from `a` onto `ex` (accept4 with SOCK_CLOEXEC once
// the listener is readable). The error is the system's (EMFILE, ECONNABORTED,
// operation_aborted when the listener was closed ...), with an unopened
// socket beside it. For TCP and Unix stream listeners.
template <class Protocol>
Task<std::pair<boost::system::error_code, typename Protocol::socket>> AcceptCloexec(
    boost::asio::basic_socket_acceptor<Protocol>& a, boost::asio::any_io_executor ex);

}  // namespace sb
