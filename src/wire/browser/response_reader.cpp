/*
 * Turns raw HTTP/1.1 response bytes into a status, headers and decoded body by driving a
 * Boost.Beast response parser. feed appends bytes to the in_ buffer and pump pushes them through
 * the parser. The parser's callbacks write the status and fields into the reader, and body bytes
 * go to whatever string pump set as sink_. A 1xx head other than 101 resets the parser so the next
 * head is read. Bytes the parser has not consumed stay in in_ and, once the response is done,
 * become rest().
 */
#include "wire/browser/response_reader.h"

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

namespace sb::wire::browser {

namespace http = boost::beast::http;
using boost::beast::error_code;
using boost::beast::string_view;

namespace {
// Long enough for provider headers carrying base64 texts.
constexpr uint32_t kHeaderLimit = 64 * 1024;
}  // namespace

// basic_parser<false> parses responses; its callbacks write straight into the owning reader's
// fields.
class ResponseReader::Parser : public http::basic_parser<false> {
 public:
  explicit Parser(ResponseReader& r) : r_(r) {
    header_limit(kHeaderLimit);
    body_limit(boost::none);  // the caller decides how much of a body it reads
    // Eager mode lets one put call go on past the head into body bytes instead of stopping once
    // the head is done.
    eager(true);
  }

 private:
  void on_request_impl(http::verb, string_view, string_view, int, error_code& ec) override {
    // A request start line is never valid here and is refused.
    ec = http::error::bad_method;
  }
  void on_response_impl(int code, string_view, int version, error_code&) override {
    r_.status_ = code;
    r_.version_ = version;
  }
  void on_field_impl(http::field, string_view name, string_view value, error_code&) override {
    r_.headers_.add(std::string(name), std::string(value));
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  size_t on_body_impl(string_view body, error_code&) override {
    // sink_ is set only while pump runs, and body callbacks only fire inside put calls made by
    // pump.
    r_.sink_->append(body.data(), body.size());
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code&) override {
    r_.sink_->append(body.data(), body.size());
    return body.size();
  }
  void on_finish_impl(error_code&) override {}

  ResponseReader& r_;
};

ResponseReader::ResponseReader(bool noBody) : noBody_(noBody) { restart(); }
ResponseReader::~ResponseReader() = default;

void ResponseReader::restart() {
  // A fresh parser per head clears all parse state after an interim answer. Skip mode makes the
  // parser expect a head only, as for a HEAD request.
  parser_ = std::make_unique<Parser>(*this);
  if (noBody_) parser_->skip(true);
  headers_ = Headers();
  status_ = 0;
}

// False until the whole response has been parsed.
bool ResponseReader::keepAlive() const { return done_ && parser_->keep_alive(); }

Error ResponseReader::pump(std::string& body) {
  sink_ = &body;
  size_t off = 0;
  Error out;
  while (!done_ && off < in_.size()) {
    error_code ec;
    size_t n = parser_->put(boost::asio::const_buffer(in_.data() + off, in_.size() - off), ec);
    off += n;
    // need_more means the parser wants more input; the bytes it has not taken stay in in_ for the
    // next feed.
    if (ec == http::error::need_more) break;
    if (ec) {
      out = Error::New("http: malformed response: " + ec.message());
      break;
    }
    if (parser_->is_header_done() && !headDone_) {
      // 101 ends the exchange like a final answer, so it is not skipped.
      if (status_ >= 100 && status_ < 200 && status_ != 101) {
        // An interim answer: the real response follows.
        restart();
        continue;
      }
      headDone_ = true;
    }
    if (parser_->is_done()) done_ = true;
    // A put that consumed nothing would repeat forever, so the loop stops.
    if (n == 0) break;
  }
  // Only consumed bytes are erased; whatever follows the end of the response stays as rest().
  in_.erase(0, off);
  sink_ = nullptr;
  return out;
}

Error ResponseReader::feed(std::string_view in, std::string& body) {
  // After the response is done, bytes are only stored, for the next response on the connection.
  if (done_) {
    in_.append(in);
    return Error();
  }
  in_.append(in);
  return pump(body);
}

Error ResponseReader::feedEOF() {
  if (done_) return Error();
  // Unconsumed bytes mean the parser was still waiting for more in the middle of the head or body.
  if (!in_.empty()) return errs::kUnexpectedEOF;
  error_code ec;
  // put_eof completes a body that runs to the end of the stream; a head or a body of known length
  // that is still incomplete ends in an error.
  parser_->put_eof(ec);
  if (ec) return errs::kUnexpectedEOF;
  if (parser_->is_header_done()) headDone_ = true;
  done_ = parser_->is_done();
  return done_ ? Error() : errs::kUnexpectedEOF;
}

}  // namespace sb::wire::browser
