// Errors as values: a message plus an optional wrapped cause.
//
// Copies of an Error share one immutable node, so a sentinel error keeps its
// identity through any number of wrappings and `is` can find it again:
//
//   const Error kHeld = Error::New("wire: handshake held back by pacing");
//   Error e = Errorf("dial %s: %w", id, kHeld);   // see format.h
//   e.message() == "dial p1: wire: handshake held back by pacing"; is(e, kHeld)
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <system_error>

namespace boost::system {
class error_code;
}

namespace sb {

class Error {
 public:
  // The empty value means "no error".
  Error() = default;

  // A new error with its own identity; use it for sentinels and leaf errors.
  static Error New(std::string message);
  // A new error whose message is already complete and which wraps `cause`.
  static Error Wrapped(std::string message, Error cause);
  // Context in front of a cause: "<context>: <cause message>".
  static Error Wrap(std::string_view context, Error cause);
  // `cause` tagged with the sentinel `mark`: reads as the cause and unwraps
  // to it, and `is(mark)` holds as well, so a layer can say what an error
  // means to it without changing its text.
  static Error Marked(Error mark, Error cause);
  // A system error. Well-known codes map to the shared sentinels below
  // (end of stream, closed, canceled, timed out); others keep their code.
  static Error FromCode(const std::error_code& code);
  static Error FromCode(const boost::system::error_code& code);

  explicit operator bool() const { return node_ != nullptr; }
  bool ok() const { return node_ == nullptr; }

  // The full message; empty for no error.
  const std::string& message() const;
  // The wrapped cause, or no error.
  Error unwrap() const;
  // The system error code carried by this error or the first cause that has one.
  std::error_code code() const;

  // True when this error or any cause is `target`, or carries it as a mark
  // (identity, not text).
  bool is(const Error& target) const;

  // Identity comparison.
  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  struct Node;
  explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  std::shared_ptr<const Node> node_;
};

inline bool is(const Error& err, const Error& target) { return err.is(target); }

// Sentinels shared by every layer.
namespace errs {
extern const Error kEOF;              // "EOF": the stream ended cleanly
extern const Error kClosed;           // "use of closed connection"
extern const Error kClosedPipe;       // "io: read/write on closed pipe"
extern const Error kCanceled;         // "context canceled"
extern const Error kDeadlineExceeded; // "context deadline exceeded"
extern const Error kTimeout;          // "i/o timeout": a connection deadline passed
extern const Error kUnexpectedEOF;    // "unexpected EOF": the stream ended inside a record
}  // namespace errs

}  // namespace sb
