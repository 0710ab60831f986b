// An in-memory, unbuffered, full-duplex connection pair: a write on one end
// completes only once the other end has read all of it (like a socket pair
// with no buffer). Used for in-process SOCKS5 hand-over and in tests.
//
// Ends of stream: `closeWrite` on one end makes the other end read errs::kEOF
// once it has taken everything written. `close` on one end makes its own reads
// and writes fail with errs::kClosedPipe, the other end's reads see errs::kEOF
// and its writes fail with errs::kClosedPipe.
#pragma once

#include <utility>

#include "core/conn.h"

namespace sb {

std::pair<ConnPtr, ConnPtr> Pipe();

}  // namespace sb
