/*
 * Appends escaped, time-stamped lines to one log file, moving it aside once it has grown past
 * kRotateAbove. Open creates the folder, builds the writer and opens the file; write escapes the
 * message outside the lock, then stamps, rotates if needed and appends under mu_; fn hands out a
 * LogFn that owns a shared_ptr to the writer. fd_ and size_ are shared state guarded by mu_: size_
 * starts from the file's size on open and grows by each write, and fd_ of -1 means messages are
 * dropped.
 */
#include "cmd/service/log_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <system_error>

namespace sb::host {

std::shared_ptr<LogWriter> LogWriter::Open(const std::string& dir, Clock now) {
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) {
    std::filesystem::create_directories(dir, ec);
    // Only a folder this call created is narrowed to owner-only; an existing folder keeps its
    // mode.
    if (!ec) ::chmod(dir.c_str(), 0700);
  }
  if (!now) now = [] { return std::time(nullptr); };
  // The constructor is private, so the writer is built with new rather than make_shared; owning it
  // by shared_ptr is what lets fn call shared_from_this.
  std::shared_ptr<LogWriter> w(new LogWriter((std::filesystem::path(dir) / "service.log").string(), std::move(now)));
  std::lock_guard lk(w->mu_);
  w->openFile();
  return w;
}

LogWriter::LogWriter(std::string path, Clock now) : path_(std::move(path)), now_(std::move(now)) {}

LogWriter::~LogWriter() {
  if (fd_ >= 0) ::close(fd_);
}

void LogWriter::openFile() {
  // O_APPEND puts every write at the end of the file.
  fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  size_ = 0;
  if (fd_ < 0) return;
  struct stat st {};
  if (::fstat(fd_, &st) == 0) size_ = st.st_size;
}

std::string LogWriter::Stamp(std::time_t t) {
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[80];  // room for any int the compiler can imagine
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

namespace {

// The length of the well-formed UTF-8 sequence at the start of `s` and its
// code point, or 0 when it is not one (overlong forms, surrogates and values
// past U+10FFFF included).
size_t DecodeUtf8(std::string_view s, char32_t* cp) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  size_t n;
  char32_t v;
  if (c < 0x80) {
    *cp = c;
    return 1;
  } else if (c >= 0xc2 && c <= 0xdf) {
    n = 2, v = c & 0x1f;
  } else if (c >= 0xe0 && c <= 0xef) {
    n = 3, v = c & 0x0f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    n = 4, v = c & 0x07;
  } else {
    return 0;
  }
  // A sequence cut short by the end of the input is not UTF-8, so only its lead byte gets escaped.
  if (s.size() < n) return 0;
  for (size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xc0) != 0x80) return 0;
    v = (v << 6) | (b(i) & 0x3f);
  }
  // E2 80 A8 gives v = 2, then 0x80, then 0x2028 with n = 3; this check rejects overlong three-
  // and four-byte forms, surrogates, and F4 leads that go past U+10FFFF.
  if ((n == 3 && v < 0x800) || (n == 4 && v < 0x10000) || v > 0x10ffff || (v >= 0xd800 && v <= 0xdfff)) return 0;
  *cp = v;
  return n;
}

bool Invisible(char32_t cp) {
  return (cp >= 0x80 && cp <= 0x9f) || cp == 0x2028 || cp == 0x2029 || (cp >= 0x202a && cp <= 0x202e) ||
         (cp >= 0x2066 && cp <= 0x2069);
}

}  // namespace

std::string LogWriter::Escape(std::string_view m) {
  std::string out;
  out.reserve(m.size());
  char buf[16];
  while (!m.empty()) {
    unsigned char c = static_cast<unsigned char>(m[0]);
    char32_t cp = 0;
    size_t n = DecodeUtf8(m, &cp);
    // An invalid byte consumes only itself, so valid text right after it is still decoded
    // normally.
    if (n == 0) {
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
      n = 1;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else if (Invisible(cp)) {
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
      out += buf;
    } else {
      out.append(m.data(), n);
    }
    m.remove_prefix(n);
  }
  return out;
}

void LogWriter::write(std::string_view message) {
  std::string text = Escape(message);
  std::lock_guard lk(mu_);
  // The stamp is taken under the lock so that times never go backwards in the file.
  std::string line = Stamp(now_());
  line += ' ';
  line += text;
  line += '\n';
  // The size is checked before writing, so the line that crosses the limit still goes to the
  // current file and the next call rotates.
  if (size_ > kRotateAbove) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    std::string old = path_ + ".old";
    ::rename(path_.c_str(), old.c_str());  // replaces an older copy
    openFile();
  }
  if (fd_ < 0) return;  // no file: the message is dropped
  ssize_t n = ::write(fd_, line.data(), line.size());
  // size_ counts only bytes actually written, so a failed write adds nothing.
  if (n > 0) size_ += n;
}

LogFn LogWriter::fn() {
  auto self = shared_from_this();
  return LogFn([self](std::string_view m) { self->write(m); });
}

}  // namespace sb::host
