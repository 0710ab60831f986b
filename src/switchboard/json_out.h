// A small compact JSON writer for the documents the switchboard hands out
// (the status, receipt views, the memory file): keys come out in the order
// they are written, numbers in their shortest exact form ("0.5", "3", not
// "5E-1"), nothing is indented.
#pragma once

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

namespace sb::switchboard::json {

// `s` as a JSON string, quotes included.
inline void Quote(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (u < 0x20) {
          out += "\\u00";
          out += kHex[u >> 4];
          out += kHex[u & 15];
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

inline void Number(std::string& out, int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// The shortest text that reads back as the same double. JSON has no NaN or
// infinity: callers that may hold one check with std::isfinite first; here
// they become 0 so that the document stays valid.
inline void Number(std::string& out, double v) {
  if (!std::isfinite(v)) v = 0;
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Writes one object or array into `out`: open with the constructor, add
// members, end with close(). A nested value is started with key() (or
// item() in an array) and then written with a writer of its own.
class Writer {
 public:
  Writer(std::string& out, char open) : out_(out), close_(open == '{' ? '}' : ']') { out_ += open; }
  void close() { out_ += close_; }

  // Starts a member; its value follows.
  std::string& key(std::string_view k) {
    sep();
    Quote(out_, k);
    out_ += ':';
    return out_;
  }
  // Starts an array element.
  std::string& item() {
    sep();
    return out_;
  }

  void text(std::string_view k, std::string_view v) { Quote(key(k), v); }
  void num(std::string_view k, int64_t v) { Number(key(k), v); }
  void num(std::string_view k, int v) { Number(key(k), int64_t{v}); }
  void num(std::string_view k, double v) { Number(key(k), v); }
  void flag(std::string_view k, bool v) { key(k) += v ? "true" : "false"; }
  // Members left out when empty, zero or false.
  void textIf(std::string_view k, std::string_view v) {
    if (!v.empty()) text(k, v);
  }
  void numIf(std::string_view k, int64_t v) {
    if (v != 0) num(k, v);
  }
  void flagIf(std::string_view k, bool v) {
    if (v) flag(k, true);
  }

 private:
  void sep() {
    if (!first_) out_ += ',';
    first_ = false;
  }
  std::string& out_;
  char close_;
  bool first_ = true;
};

}  // namespace sb::switchboard::json
