// What the memory-file and status tests share: a throw-away folder, a
// catalogue of scripted paths, a switchboard built over it (not serving), a
// log that the tests read, and receipts handed to the switchboard the way a
// flow hands them over.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "scripted_wire.h"
#include "switchboard/switchboard.h"

namespace sb::switchboard::testing {

// A folder under the system's temporary folder, removed with its content.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "sb-board-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

inline std::string ReadText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

inline void WriteText(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
}

// A path of the catalogue: a vless server on loopback unless told otherwise.
inline catalogue::Entry PathEntry(const std::string& id, const std::string& kind = "vless") {
  catalogue::Entry e;
  e.ID = e.Spec.ID = id;
  e.Spec.Kind = kind;
  e.Spec.Host = "127.0.0.1";
  e.Spec.Port = 9;
  return e;
}

inline catalogue::Catalogue Paths(std::vector<catalogue::Entry> entries, std::string title = "test catalogue") {
  catalogue::Catalogue cat;
  cat.Title = std::move(title);
  cat.Paths = std::move(entries);
  return cat;
}

// Log lines, kept for the test to read.
class LogLines {
 public:
  LogFn fn() {
    return LogFn([this](std::string_view m) {
      std::lock_guard lk(mu_);
      lines_.emplace_back(m);
    });
  }
  std::vector<std::string> starting(const std::string& prefix) {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      if (l.rfind(prefix, 0) == 0) out.push_back(l);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// A switchboard over scripted wires that behave as `script` says; not
// serving (receipts are handed in with Feed).
inline std::shared_ptr<Switchboard> Board(const catalogue::Catalogue& cat, Config cfg, WireScript script = {}) {
  auto stats = std::make_shared<WireStats>();
  auto sb = Switchboard::New(cat, std::move(cfg), [=](const wire::PathSpec& s) -> Result<std::shared_ptr<wire::Wire>> {
    return std::shared_ptr<wire::Wire>(std::make_shared<ScriptedWire>(s, script, stats));
  });
  EXPECT_TRUE(sb.ok()) << (sb.ok() ? "" : sb.error().message());
  return sb.ok() ? *sb : nullptr;
}

// A flow's receipt: answered after 40 ms, `down` bytes, ended by the server.
inline brain::Receipt Answered(const std::string& path, int64_t at, int64_t down = 100000) {
  brain::Receipt r;
  r.Path = path;
  r.AtMs = at;
  r.WireReadyMs = 20;
  r.FirstByteMs = 40;
  r.AnswerMs = 40;
  r.Up = 300;
  r.Down = down;
  r.DurMs = 500;
  r.End = brain::End::RemoteFin;
  r.Dst = "example.com";
  r.DstClass = brain::DstClass::Web;
  return r;
}

// A receipt of a dial that timed out before the wire was ready.
inline brain::Receipt DialTimedOut(const std::string& path, int64_t at) {
  brain::Receipt r;
  r.Path = path;
  r.AtMs = at;
  r.DurMs = 8000;
  r.End = brain::End::Timeout;
  r.DownAtFail = 0;
  r.Dst = "example.com";
  r.DstClass = brain::DstClass::Web;
  return r;
}

// Hands a receipt to the switchboard as a flow does at its end.
inline void Feed(Switchboard& sb, const brain::Receipt& r) { static_cast<FlowHost&>(sb).observe(r); }

}  // namespace sb::switchboard::testing
