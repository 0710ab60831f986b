// The default environment and fresh ones.
#include "wire/env.h"

#include <mutex>

#include "wire/dial/dial_tcp.h"
#include "wire/tls/gate.h"

namespace sb::wire {

namespace {

struct DefaultSlot {
  std::mutex mu;
  Env env = NewEnv();
};

DefaultSlot& Default() {
  // Allocated and never deleted, so the default environment is never destroyed while static
  // destructors might still reach it.
  static DefaultSlot* slot = new DefaultSlot();  // lives for the process
  return *slot;
}

}  // namespace

void Env::forgetServers() const {
  if (addrs) addrs->clear();
  if (gate) gate->forget();
}

Env NewEnv() {
  Env env;
  env.addrs = std::make_shared<AddrCache>();
  env.gate = std::make_shared<HsGate>();
  env.handshakes = std::make_shared<HandshakeWatch>();
  return env;
}

Env DefaultEnv() {
  auto& d = Default();
  std::lock_guard lk(d.mu);
  // Returns a copy under the lock; its shared_ptr members still point to the process-wide cache,
  // gate and watch.
  return d.env;
}

void SetDialControl(DialControl control) {
  auto& d = Default();
  std::lock_guard lk(d.mu);
  d.env.dialControl = std::move(control);
}

void SetRealityHandshake(RealityFn fn) {
  auto& d = Default();
  std::lock_guard lk(d.mu);
  d.env.reality = std::move(fn);
}

// A copy is enough, because its watch slot is the shared instance, so wires built earlier hear the
// new watcher.
void WatchHandshakes(HandshakeWatcher fn) { DefaultEnv().handshakes->set(std::move(fn)); }

}  // namespace sb::wire
