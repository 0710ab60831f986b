/*
 * Runs the accept loop: each connection gets its own strand, on which its client is identified,
 * judged by Peers and answered through the shared session.
 */
#include "cmd/service/serve.h"

#include <chrono>

#include "core/runtime.h"
#include "cmd/service/answer.h"

namespace sb::host {
namespace {

Task<void> Admit(ConnPtr c, std::shared_ptr<Peers> peers, std::shared_ptr<Session> session, IdentifyFn identify) {
  ClientId id = identify(*c);
  if (!peers->Admit(id)) {
    c->close();
    co_return;
  }
  Error err = co_await Answer(*c, *session);
  // Only an error showing that the bytes came from a process other than the identified one is
  // reported to Peers as a refusal.
  if (err.is(os::kNotTheClient)) peers->Refuse(id, err);
}

}  // namespace

Task<void> Serve(boost::asio::io_context& io, os::Listener& l, std::shared_ptr<Peers> peers,
                 std::shared_ptr<Session> session, IdentifyFn identify, LogFn logf) {
  for (;;) {
    // A fresh strand for each connection; the accepted socket runs on it, so the Admit task is
    // spawned there too.
    auto strand = boost::asio::make_strand(io);
    Result<ConnPtr> c = co_await l.accept(strand);
    if (!c) {
      if (c.error().is(errs::kClosed)) co_return;
      logf("accept: %v", c.error());
      co_await Sleep(nullptr, std::chrono::milliseconds(100));
      continue;
    }
    Spawn(strand, Admit(std::move(*c), peers, session, identify));
  }
}

}  // namespace sb::host
