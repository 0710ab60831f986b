// Framing of the control endpoint: one request line per connection, one
// reply line, then the connection is drained and closed.
#pragma once

#include <chrono>
#include <cstddef>

#include "core/conn.h"
#include "core/notifier.h"
#include "cmd/service/session.h"

namespace sb::host {

// At most this many bytes are read looking for the line feed.
inline constexpr size_t kMaxRequest = 1048576;
// Reading the request, and writing the reply plus draining, each get this long.
inline constexpr std::chrono::seconds kAnswerDeadline{5};

// Answers one request on `c` with `s` and closes `c` on every way out. A
// request that does not arrive whole in time, or does not end with a line
// feed within the limit, closes the connection without a reply; the error
// that ended the reading is returned then (no error otherwise).
Task<Error> Answer(Conn& c, Session& s);

}  // namespace sb::host
