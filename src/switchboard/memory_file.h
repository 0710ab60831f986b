// The memory file: what the brain learned about the paths, kept across
// restarts of the service. Its JSON, reading it back at start, and writing it
// so that no crash or power loss can leave a file that does not load.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "brain/memory.h"
#include "core/log.h"
#include "core/result.h"

namespace sb::switchboard {

// {"v":1,"ctx":{network:{path:{"a","b","fa","fb","cut16","goodput_bps","at_ms"}}}},
// compact, keys in that order; "cut16" and "goodput_bps" are left out when
// false or 0. Fails only for a belief that is not a finite number.
Result<std::string> EncodeMemory(const brain::Memory& m);

// Reads a memory file's text. Fails for text that is not JSON, holds values
// of the wrong type, or has a version other than 1. Keys it does not know
// are ignored.
Result<brain::Memory> DecodeMemory(std::string_view text);

// The memory to start from, pruned as of `now`; none without a file name
// (the brain then keeps no memory). A missing file gives an empty memory
// silently. A file that reads but does not decode is logged ("memory:
// unreadable (...), starting empty") and moved aside to path + ".bad", so
// that the next save cannot destroy what may still be worth a look.
std::optional<brain::Memory> LoadMemory(const std::string& path, int64_t now, const LogFn& log);

// One encoded memory and its place in the order in which snapshots were
// taken (1, 2, ...; 0 for none).
struct MemorySnapshot {
  std::string bytes;
  uint64_t seq = 0;
};

// Writes snapshots to one memory file, one at a time. Snapshots are taken
// under the switchboard's lock but written after it, so they may arrive out
// of order: one older than the file on disk is skipped.
class MemoryWriter {
 public:
  explicit MemoryWriter(std::string path) : path_(std::move(path)) {}

  // Nothing for an empty snapshot or one not newer than the last written.
  // An error leaves the last written sequence as it was (and the file on
  // disk untouched).
  Error Write(const MemorySnapshot& s);
  uint64_t Written();
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
  std::mutex mu_;
  uint64_t written_ = 0;  // under mu_
};

// Writes `bytes` to path + ".tmp" (owner-only, 0600), flushes it to the
// disk and renames it over `path`.
Error WriteFileAtomically(const std::string& path, std::string_view bytes);

}  // namespace sb::switchboard
