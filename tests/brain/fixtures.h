// Small builders shared by the brain's tests.
#pragma once

#include <string>
#include <vector>

#include "brain/brain.h"

namespace sb::brain::testing {

// A plausible wall-clock start, so that 0 keeps meaning "never".
inline constexpr int64_t kT0 = 1'700'000'000'000;

inline PathInfo Path(std::string id, std::string sni = "", std::string ip = "", std::string rail = "tcp") {
  PathInfo p;
  p.ID = std::move(id);
  p.SNI = sni.empty() ? p.ID + ".example" : std::move(sni);
  p.IP = ip.empty() ? "addr-" + p.ID : std::move(ip);
  p.Rail = std::move(rail);
  return p;
}

inline std::vector<PathInfo> Paths(std::initializer_list<const char*> ids) {
  std::vector<PathInfo> out;
  for (const char* id : ids) out.push_back(Path(id));
  return out;
}

// A flow that answered and delivered `down` bytes, ending cleanly.
inline Receipt Delivered(std::string path, int64_t at, int64_t down = 50000, int64_t answerMs = 100) {
  Receipt r;
  r.Path = std::move(path);
  r.AtMs = at;
  r.DurMs = 800;
  r.WireReadyMs = 50;
  r.FirstByteMs = answerMs + 50;
  r.AnswerMs = answerMs;
  r.Up = 600;
  r.Down = down;
  r.End = End::RemoteFin;
  r.Dst = "site.example";
  r.DstClass = DstClass::Web;
  return r;
}

// A flow reset by the network after `down` bytes had arrived.
inline Receipt ResetAfter(std::string path, int64_t at, int64_t down) {
  Receipt r = Delivered(std::move(path), at, down);
  r.End = End::WireReset;
  r.DownAtFail = down;
  return r;
}

// A dial that never became ready.
inline Receipt DialFailed(std::string path, int64_t at, End end = End::WireReset, int64_t durMs = 300) {
  Receipt r;
  r.Path = std::move(path);
  r.AtMs = at;
  r.DurMs = durMs;
  r.End = end;
  r.DownAtFail = 0;
  r.Dst = "site.example";
  r.DstClass = DstClass::Web;
  return r;
}

// A ready wire on which nothing came back before the deadline.
inline Receipt Silent(std::string path, int64_t at, std::string dst = "site.example") {
  Receipt r;
  r.Path = std::move(path);
  r.AtMs = at;
  r.DurMs = 4000;
  r.WireReadyMs = 60;
  r.Up = 600;
  r.End = End::Timeout;
  r.DownAtFail = 0;
  r.Dst = std::move(dst);
  r.DstClass = DstClass::Web;
  return r;
}

}  // namespace sb::brain::testing
