// The service log: `service.log` in the state folder, one writer under one
// lock, every line "YYYY-MM-DD hh:mm:ss message\n" in local time. A file that
// has grown past 2 MiB is moved to `service.log.old` before the next line.
//
// Messages carry text from outside (client program paths, names,
// destinations), so the writer escapes every message: each call is exactly
// one line, and no control character reaches the file (see Escape).
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/log.h"

namespace sb::host {

class LogWriter : public std::enable_shared_from_this<LogWriter> {
 public:
  // A file larger than this is rotated; exactly this size is not.
  static constexpr int64_t kRotateAbove = 2097152;
  using Clock = std::function<std::time_t()>;

  // Creates the folder (owner-only) if missing and opens the log for
  // appending. When the file cannot be opened the writer drops every message.
  static std::shared_ptr<LogWriter> Open(const std::string& dir, Clock now = {});

  ~LogWriter();
  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;

  // Writes one line; write errors are ignored.
  void write(std::string_view message);
  // A log function that writes here and keeps the writer alive.
  LogFn fn();

  // "2024-03-09 07:05:01": year-month-day hours:minutes:seconds, local time.
  static std::string Stamp(std::time_t t);

  // `message` with control characters written as escapes: line feed, carriage
  // return and tab as \n, \r and \t, other C0 bytes and DEL as \xNN; C1
  // controls, the line and paragraph separators and the bidirectional
  // overrides and isolates as \uNNNN; bytes that are not UTF-8 as \xNN.
  // Other text, Cyrillic included, is kept as it is.
  static std::string Escape(std::string_view message);

 private:
  LogWriter(std::string path, Clock now);
  void openFile();  // with mu_ held

  const std::string path_;
  const Clock now_;
  std::mutex mu_;
  int fd_ = -1;
  int64_t size_ = 0;
};

}  // namespace sb::host
