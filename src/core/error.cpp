/*
 * Builds Error values on shared immutable nodes. Each constructor allocates a fresh node, so
 * identity is the node pointer, and the sentinels are made once during static initialization.
 * message, unwrap, code and is read a node and follow its cause chain; is also searches each
 * node's mark. FromCode folds common std and Boost.Asio codes onto the shared sentinels so callers
 * can test them with is.
 */
#include "core/error.h"

#include <boost/asio/error.hpp>

namespace sb {

struct Error::Node {
  std::string message;
  Error cause;
  std::error_code code;
  Error mark;  // set by Marked
};

namespace errs {
const Error kEOF = Error::New("EOF");
const Error kClosed = Error::New("use of closed connection");
const Error kClosedPipe = Error::New("io: read/write on closed pipe");
const Error kCanceled = Error::New("context canceled");
const Error kDeadlineExceeded = Error::New("context deadline exceeded");
const Error kTimeout = Error::New("i/o timeout");
const Error kUnexpectedEOF = Error::New("unexpected EOF");
}  // namespace errs

Error Error::New(std::string message) {
  return Error(std::make_shared<const Node>(Node{std::move(message), Error(), {}, Error()}));
}

Error Error::Wrapped(std::string message, Error cause) {
  return Error(std::make_shared<const Node>(Node{std::move(message), std::move(cause), {}, Error()}));
}

Error Error::Wrap(std::string_view context, Error cause) {
  std::string msg(context);
  // The cause's text is copied into the new message: Wrap("dial", kEOF) reads "dial: EOF" and
  // still unwraps to kEOF.
  msg += ": ";
  msg += cause.message();
  return Wrapped(std::move(msg), std::move(cause));
}

Error Error::Marked(Error mark, Error cause) {
  std::string msg = cause.message();
  return Error(std::make_shared<const Node>(Node{std::move(msg), std::move(cause), {}, std::move(mark)}));
}

Error Error::FromCode(const std::error_code& code) {
  if (!code) return Error();
  // Both codes are reported as the one kClosed sentinel.
  if (code == std::errc::operation_canceled || code == std::errc::bad_file_descriptor) return errs::kClosed;
  if (code == std::errc::timed_out) return errs::kTimeout;
  return Error(std::make_shared<const Node>(Node{code.message(), Error(), code, Error()}));
}

Error Error::FromCode(const boost::system::error_code& code) {
  if (!code) return Error();
  namespace ae = boost::asio::error;
  if (code == ae::eof) return errs::kEOF;
  if (code == ae::operation_aborted || code == ae::bad_descriptor) return errs::kClosed;
  if (code == ae::timed_out) return errs::kTimeout;
  // Unmapped codes keep their code so that code() can find it through any later wrapping.
  return Error(std::make_shared<const Node>(Node{code.message(), Error(), std::error_code(code), Error()}));
}

const std::string& Error::message() const {
  static const std::string empty;
  return node_ ? node_->message : empty;
}

Error Error::unwrap() const { return node_ ? node_->cause : Error(); }

std::error_code Error::code() const {
  for (const Node* n = node_.get(); n; n = n->cause.node_.get()) {
    if (n->code) return n->code;
  }
  return {};
}

bool Error::is(const Error& target) const {
  // An empty target matches only an empty error.
  if (!target.node_) return !node_;
  for (const Node* n = node_.get(); n; n = n->cause.node_.get()) {
    // Matching is node pointer equality. A mark is searched along its own chain, so a mark nested
    // inside another mark matches too.
    if (n == target.node_.get() || (n->mark && n->mark.is(target))) return true;
  }
  return false;
}

}  // namespace sb
