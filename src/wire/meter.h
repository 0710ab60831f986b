// The switchboard's per-flow byte counter, fed by the stream pumps.
#pragma once

#include <cstddef>

namespace sb::wire {

class Meter {
 public:
  virtual ~Meter() = default;
  // Bytes of one upload chunk, just before it is sent to the server.
  virtual void Up(size_t n) = 0;
  // Bytes of one download chunk, just before it is handed to the application.
  virtual void Down(size_t n) = 0;
  // Up and Down may be called from two tasks at the same time.
};

}  // namespace sb::wire
