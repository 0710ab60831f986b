// The HTTP/1.1 response codec: bytes in, the status, the header fields and
// the decoded body out (content length, chunked, or up to the end of the
// stream). It does no I/O; the transport moves bytes between it and the
// connection. Interim 1xx answers are skipped.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/result.h"
#include "wire/browser/headers.h"

namespace sb::wire::browser {

class ResponseReader {
 public:
  // `noBody`: the answer to a HEAD request, which has a head only.
  explicit ResponseReader(bool noBody = false);
  ~ResponseReader();
  ResponseReader(const ResponseReader&) = delete;
  ResponseReader& operator=(const ResponseReader&) = delete;

  // Takes in bytes from the connection. Body bytes decoded from them are
  // appended to `body`. Bytes that arrive after the end of the response are
  // kept in `rest()` (they belong to the next response on the connection).
  Error feed(std::string_view in, std::string& body);
  // The connection ended: completes a body that runs to the end of the
  // stream, or fails with errs::kUnexpectedEOF inside the head or a body of
  // known length.
  Error feedEOF();

  bool headDone() const { return headDone_; }
  bool done() const { return done_; }
  int status() const { return status_; }
  int version() const { return version_; }  // 10 or 11
  const Headers& headers() const { return headers_; }
  // True when the connection may carry another request after this response.
  bool keepAlive() const;
  const std::string& rest() const { return in_; }

 private:
  class Parser;
  void restart();
  Error pump(std::string& body);

  bool noBody_;
  std::unique_ptr<Parser> parser_;
  std::string in_;  // unconsumed input
  bool headDone_ = false;
  bool done_ = false;
  int status_ = 0;
  int version_ = 11;
  Headers headers_;
  std::string* sink_ = nullptr;
};

}  // namespace sb::wire::browser
