// The accept loop of the control endpoint: every connection is identified,
// judged and, when admitted, answered on a task of its own.
#pragma once

#include <memory>

#include "core/log.h"
#include "core/notifier.h"
#include "cmd/service/peers.h"
#include "cmd/service/platform.h"
#include "cmd/service/session.h"

namespace boost::asio {
class io_context;
}

namespace sb::host {

// How a connection's client is found out; os::Identify in the service.
using IdentifyFn = ClientId (*)(Conn&);

// Accepts until the listener is closed. Other accept errors are logged as
// "accept: %v" and retried after 100 ms. A refused connection is closed at
// once without a word; so is an admitted one whose request turns out not to
// come from the identified client (logged as a refusal). Each connection
// runs on a strand of `io`.
Task<void> Serve(boost::asio::io_context& io, os::Listener& l, std::shared_ptr<Peers> peers,
                 std::shared_ptr<Session> session, IdentifyFn identify, LogFn logf);

}  // namespace sb::host
