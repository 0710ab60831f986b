#include "cmd/service/answer.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>

#include "core/result.h"

namespace sb::host {
namespace {

// Reads up to and including the first line feed, never taking more than
// kMaxRequest bytes of the stream. Bytes after the line feed that arrived in
// the same read are dropped: they belong to a second request we ignore.
Task<Result<std::string>> ReadLine(Conn& c) {
  std::string line;
  std::array<uint8_t, 4096> buf;
  size_t total = 0;
  while (total < kMaxRequest) {
    size_t room = std::min(buf.size(), kMaxRequest - total);
    Result<size_t> n = co_await c.read(std::span<uint8_t>(buf.data(), room));
    if (!n) co_return n.error();
    total += *n;
    const char* data = reinterpret_cast<const char*>(buf.data());
    const char* lf = std::find(data, data + *n, '\n');
    if (lf != data + *n) {
      line.append(data, lf + 1);
      co_return line;
    }
    line.append(data, *n);
  }
  co_return Error::New("request line too long");
}

}  // namespace

Task<Error> Answer(Conn& c, Session& s) {
  c.setDeadline(Clock::now() + kAnswerDeadline);
  Result<std::string> line = co_await ReadLine(c);
  if (!line) {
    c.close();
    co_return line.error();
  }
  c.setDeadline(kNoDeadline);  // handling has no time limit

  std::string reply = co_await s.Handle(std::move(*line));
  reply += '\n';
  c.setDeadline(Clock::now() + kAnswerDeadline);
  Error err = co_await c.write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(reply.data()), reply.size()));
  if (!err) {
    // Whatever the client still sends is read and dropped until it closes
    // its side or the deadline passes, so that it sees the reply and not a reset.
    std::array<uint8_t, 4096> sink;
    for (;;) {
      Result<size_t> n = co_await c.read(sink);
      if (!n) break;
    }
  }
  c.close();
  co_return Error();
}

}  // namespace sb::host
