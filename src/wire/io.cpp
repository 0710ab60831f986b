#include "wire/io.h"

namespace sb::wire {

Task<Error> readFull(Reader& r, std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto n = co_await r.read(buf.subspan(got));
    if (!n.ok()) {
      if (n.error().is(errs::kEOF)) co_return got == 0 ? errs::kEOF : errs::kUnexpectedEOF;
      co_return n.error();
    }
    got += *n;
  }
  co_return Error();
}

// The core Error has no type tags, so an appGone wrapper is recognised by its
// shape: a node that repeats its cause's message word for word. Ordinary
// wrapping always adds context in front, so it never has that shape.
Error appGone(Error writeErr) {
  if (!writeErr) writeErr = errs::kClosedPipe;  // a failed write always has a cause
  std::string msg = writeErr.message();
  return Error::Wrapped(std::move(msg), std::move(writeErr));
}

bool isAppGone(const Error& err) {
  for (Error cur = err; cur; cur = cur.unwrap()) {
    Error cause = cur.unwrap();
    if (cause && cur.message() == cause.message()) return true;
  }
  return false;
}

}  // namespace sb::wire
