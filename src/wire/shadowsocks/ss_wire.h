// The Shadowsocks AEAD wire: a salt, then length-prefixed AEAD chunks
// straight over TCP. No TLS, no UDP, nothing pooled.
#pragma once

#include <memory>

#include "core/result.h"
#include "wire/path_spec.h"
#include "wire/pump.h"
#include "wire/wire.h"

namespace sb::wire {

// Fails with "shadowsocks: method %q is not supported" or
// "shadowsocks: missing password". The wire dials through `env`.
Result<std::shared_ptr<Wire>> newShadowsocks(const PathSpec& spec, StreamTimes times = {}, Env env = DefaultEnv());

}  // namespace sb::wire
