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
    if (!ec) ::chmod(dir.c_str(), 0700);
  }
  if (!now) now = [] { return std::time(nullptr); };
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

void LogWriter::write(std::string_view message) {
  std::lock_guard lk(mu_);
  // The stamp is taken under the lock so that times never go backwards in the file.
  std::string line = Stamp(now_());
  line += ' ';
  line += message;
  line += '\n';
  if (size_ > kRotateAbove) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    std::string old = path_ + ".old";
    ::rename(path_.c_str(), old.c_str());  // replaces an older copy
    openFile();
  }
  if (fd_ < 0) return;  // no file: the message is dropped
  ssize_t n = ::write(fd_, line.data(), line.size());
  if (n > 0) size_ += n;
}

LogFn LogWriter::fn() {
  auto self = shared_from_this();
  return LogFn([self](std::string_view m) { self->write(m); });
}

}  // namespace sb::host
