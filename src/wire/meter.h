// The switchboard's per-flow byte counter, fed by the stream pumps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace sb::wire {

class Meter {
 public:
  virtual ~Meter() = default;
  // One upload chunk, just before it is sent to the server. The meter sees
  // the bytes themselves: before the first answer they are kept for a
  // replay on another path.
  virtual void Up(std::span<const uint8_t> chunk) = 0;
  // One download chunk, just before it is handed to the application; the
  // meter follows TLS record framing in it.
  virtual void Down(std::span<const uint8_t> chunk) = 0;
  // Up and Down may be called from two tasks at the same time.
};

}  // namespace sb::wire
