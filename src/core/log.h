// The log function handed down from the service process to every subsystem.
// It is printf-style (see format.h); an empty LogFn logs nothing. Copies are
// cheap and share the same sink. Secrets never go into a log call.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/format.h"

namespace sb {

class LogFn {
 public:
  using Sink = std::function<void(std::string_view message)>;

  LogFn() = default;
  explicit LogFn(Sink sink) : sink_(std::make_shared<Sink>(std::move(sink))) {}

  explicit operator bool() const { return sink_ != nullptr; }

  template <class... A>
  void operator()(std::string_view fmt, const A&... args) const {
    if (sink_) (*sink_)(Sprintf(fmt, args...));
  }

  // A log function that puts `prefix` in front of every message.
  LogFn Prefixed(std::string prefix) const {
    if (!sink_) return {};
    auto inner = sink_;
    return LogFn([inner, prefix = std::move(prefix)](std::string_view m) {
      std::string line = prefix;
      line += m;
      (*inner)(line);
    });
  }

 private:
  std::shared_ptr<Sink> sink_;
};

}  // namespace sb
