// Conn over a connected Asio stream socket (TCP or Unix). The socket's
// executor should be the connection's strand. Deadlines end pending
// operations with errs::kTimeout; `close` may be called from any thread.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "core/conn.h"

namespace sb {

ConnPtr WrapSocket(boost::asio::ip::tcp::socket s);
ConnPtr WrapSocket(boost::asio::local::stream_protocol::socket s);

// The underlying socket of a connection made by WrapSocket, else nullptr
// (for socket options and peer credentials).
boost::asio::ip::tcp::socket* TcpSocketOf(Conn& c);
boost::asio::local::stream_protocol::socket* UnixSocketOf(Conn& c);

}  // namespace sb
