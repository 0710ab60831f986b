// The HTTP/1.1 response codec on arbitrary bytes: never crashes, and feeding
// the input in two pieces (split where the first byte says) and then the end
// of the stream gives the same outcome as feeding it whole. (Without the end
// of the stream, a bad start line may be seen before or only after the rest
// of the head has arrived, depending on how the bytes came in.)
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "wire/browser/response_reader.h"

namespace {

struct Outcome {
  bool failed = false;
  bool headDone = false;
  bool done = false;
  int status = 0;
  std::string body;
  size_t fields = 0;
};

Outcome Run(std::string_view in, size_t split) {
  sb::wire::browser::ResponseReader r;
  Outcome o;
  sb::Error e = r.feed(in.substr(0, split), o.body);
  if (!e) e = r.feed(in.substr(split), o.body);
  if (!e) e = r.feedEOF();
  o.failed = static_cast<bool>(e);
  o.headDone = r.headDone();
  o.done = r.done();
  o.status = r.status();
  o.fields = r.headers().size();
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  size_t split = in.empty() ? 0 : data[0] % (in.size() + 1);
  Outcome whole = Run(in, in.size());
  Outcome parts = Run(in, split);
  if (whole.failed != parts.failed) std::abort();
  if (!whole.failed) {
    if (whole.body != parts.body || whole.status != parts.status || whole.done != parts.done ||
        whole.headDone != parts.headDone || whole.fields != parts.fields)
      std::abort();
  }
  return 0;
}
