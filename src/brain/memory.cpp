// Condensing what the brain learned into its memory, and keeping that memory
// small: a week of history and the sixteen most recently used networks.
#include "brain/memory.h"

#include <algorithm>
#include <vector>

#include "brain/brain.h"

namespace sb::brain {

void Memory::Prune(int64_t now) {
  for (auto net = Ctx.begin(); net != Ctx.end();) {
    std::erase_if(net->second, [&](const auto& e) { return now - e.second.AtMs > kKeepMs; });
    net = net->second.empty() ? Ctx.erase(net) : std::next(net);
  }
  if (Ctx.size() <= kNetworksKept) return;
  std::vector<std::pair<int64_t, std::string>> byNewest;
  for (const auto& [name, entries] : Ctx) {
    int64_t newest = INT64_MIN;
    for (const auto& [id, m] : entries) newest = std::max(newest, m.AtMs);
    byNewest.emplace_back(newest, name);
  }
  // Newest first; among equals the name decides, so pruning is repeatable.
  std::sort(byNewest.begin(), byNewest.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second < b.second;
  });
  for (size_t i = kNetworksKept; i < byNewest.size(); i++) Ctx.erase(byNewest[i].second);
}

void Brain::rememberCtx(const std::string& name, const std::vector<PathState>& st) {
  std::map<std::string, PathMemory>* entries = nullptr;
  for (size_t p = 0; p < st.size() && p < paths_.size(); p++) {
    const PathState& s = st[p];
    if (s.LastEvidenceMs == 0) continue;  // nothing new: the old entry stays
    if (!entries) entries = &mem_->Ctx[name];
    (*entries)[paths_[p].ID] = PathMemory{s.priorDelivA + s.evDelivA, s.priorDelivB + s.evDelivB,
                                          s.priorFbA + s.evFbA,       s.priorFbB + s.evFbB,
                                          s.Cut16,                    s.GoodputBps,
                                          s.LastEvidenceMs};
  }
}

const Memory* Brain::Remember(int64_t now) {
  if (!mem_) return nullptr;
  rememberCtx(ctx_, st_);
  for (const auto& [name, saved] : saved_) rememberCtx(name, saved.st);
  mem_->Prune(now);
  return &*mem_;
}

}  // namespace sb::brain
