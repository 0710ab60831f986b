/*
 * Helpers for whole reads over a Reader and for marking an error with kAppGone.
 */
#include "wire/io.h"

#include "wire/errors.h"

namespace sb::wire {

Task<Error> readFull(Reader& r, std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto n = co_await r.read(buf.subspan(got));
    if (!n.ok()) {
      // End of file before any byte gives EOF; after a partial read it gives unexpected EOF. An
      // empty buffer succeeds without reading.
      if (n.error().is(errs::kEOF)) co_return got == 0 ? errs::kEOF : errs::kUnexpectedEOF;
      co_return n.error();
    }
    got += *n;
  }
  co_return Error();
}

Error appGone(Error writeErr) {
  if (!writeErr) writeErr = errs::kClosedPipe;  // a failed write always has a cause
  return Error::Marked(kAppGone, std::move(writeErr));
}

}  // namespace sb::wire
