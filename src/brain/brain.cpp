// Construction, network contexts, seeding and the read-only views.
#include "brain/brain.h"

#include <algorithm>

#include "core/format.h"

namespace sb::brain {

namespace {

// A memory entry older than this (604800000 ms) is ignored when seeding.
constexpr int64_t kMemoryFreshMs = 604800000;  // 7 days
constexpr std::string_view kRestrictedSuffix = ":wl";

bool endsWith(std::string_view s, std::string_view suffix) {
  // Compares only the tail, so "cell:mts:wl" matches ":wl" and a name shorter than the suffix
  // never does.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string_view withoutWL(std::string_view name) {
  // "cell:mts:wl" becomes "cell:mts"; a name without the suffix comes back unchanged.
  return endsWith(name, kRestrictedSuffix) ? name.substr(0, name.size() - kRestrictedSuffix.size()) : name;
}

// A remembered or catalogue belief made modest: total weight at most 4.
void capTo4(double& a, double& b) {
  // Scales both counts by the same factor, keeping their ratio: a=6, b=2 gives f=0.5, so 3 and 1;
  // a pair summing to 4 or less is left as is.
  if (a + b > 4) {
    const double f = 4 / (a + b);
    a *= f;
    b *= f;
  }
}

}  // namespace

// The per-path vectors are sized from paths_, which is initialised before them because it is
// declared earlier. The constructor does not seed; priors and memory are set afterwards and Seed
// is called separately.
Brain::Brain(std::string ctx, std::vector<PathInfo> paths, uint64_t seed, Config cfg)
    : cfg_(std::move(cfg)),
      ctx_(std::move(ctx)),
      paths_(std::move(paths)),
      st_(paths_.size()),
      lastPick_(paths_.size(), 0),
      trialAt_(paths_.size(), 0),
      diag_(paths_),
      breaker_(cfg_.Breaker, paths_.size()),
      journal_(Journal::kKept),
      rng_(seed),
      asleep_(paths_.size(), false),
      demoted_(paths_.size(), 0) {
  // kind_ has no initialiser, so setCtx derives it from the starting context here.
  setCtx(ctx_);
  TextMap<int> rails, snis, ips;
  // Gives each distinct text the next small number in first-seen order; emplace keeps an existing
  // entry, so rails "", "vkturn", "" get 0, 1, 0.
  auto key = [](TextMap<int>& m, const std::string& s) { return m.emplace(s, int(m.size())).first->second; };
  for (size_t i = 0; i < paths_.size(); i++) {
    // With duplicate IDs emplace keeps the first, so find returns the earliest index.
    idx_.emplace(paths_[i].ID, int(i));
    keys_.push_back(Keys{key(rails, paths_[i].Rail), key(snis, paths_[i].SNI), key(ips, paths_[i].IP)});
    const PathInfo& p = paths_[i];
    kinds_.push_back(Kind{ZoneDoor(p), PaidDoor(p), RelayPath(p), BondPath(p), OpenPath(p), SpecialPath(p)});
    anyZoneDoor_ = anyZoneDoor_ || kinds_.back().zoneDoor;
  }
}

int Brain::find(std::string_view id) const {
  auto it = idx_.find(id);
  // -1 means an unknown id; every caller here checks p < 0 before indexing.
  return it == idx_.end() ? -1 : it->second;
}

std::string_view Brain::idOf(int p) const {
  // -1 (no path, e.g. no leader) gives an empty id in the journal.
  return p < 0 ? std::string_view() : std::string_view(paths_[size_t(p)].ID);
}

void Brain::journal(int64_t now, std::string_view act, std::string why, int path) {
  journal_.Add(now, act, std::move(why), idOf(path));
}

// ---- network kinds ----

void Brain::setCtx(std::string name) {
  ctx_ = std::move(name);
  std::string_view n = withoutWL(ctx_);
  // The kind is the part before the first ':' once ":wl" is removed: "cell:mts:wl" gives "cell"
  // and "default" gives "default".
  kind_ = std::string(n.substr(0, n.find(':')));
}

bool Brain::Restricted() const { return endsWith(ctx_, kRestrictedSuffix); }

bool Brain::Cellular() const { return kind_ == "cell"; }

bool Brain::offNet(const PathInfo& p) const {
  // A path bound to a network is off-net only on a wifi or cell kind (wired counts as wifi) that
  // differs: Net "cell" on "wifi:home" is off-net, but on "default" it is not.
  if (p.Net.empty() || p.Net == "any") return false;
  std::string_view k = kind_;
  if (k == "wired") k = "wifi";
  if (k != "wifi" && k != "cell") return false;
  return p.Net != k;
}

// ---- seeding ----

void Brain::Seed(int64_t now) {
  for (size_t p = 0; p < paths_.size(); p++) seedPath(int(p), now);
}

// Sources in order: a fresh memory entry, then catalogue priors, then the context's defaults; the
// first that applies returns. A negative A or B marks a belief as absent, and a path matched by
// none keeps its current state.
void Brain::seedPath(int p, int64_t now) {
  PathState& s = S(p);
  const PathInfo& info = paths_[size_t(p)];
  if (mem_) {
    if (auto c = mem_->Ctx.find(ctx_); c != mem_->Ctx.end()) {
      if (auto e = c->second.find(info.ID); e != c->second.end() && now - e->second.AtMs <= kMemoryFreshMs) {
        const PathMemory& m = e->second;
        if (m.A >= 0 && m.B >= 0) {
          // Memory counts are halved before capping: A=10, B=2 gives 5 and 1, a sum of 6, capped
          // to about 3.33 and 0.67.
          double a = m.A / 2, b = m.B / 2;
          capTo4(a, b);
          s.priorDelivA = a;
          s.priorDelivB = b;
        }
        if (m.FA >= 0 && m.FB >= 0) {
          double a = m.FA / 2, b = m.FB / 2;
          capTo4(a, b);
          s.priorFbA = a;
          s.priorFbB = b;
        }
        // Cut16 and the goodput are copied even when both beliefs were absent.
        s.Cut16 = m.Cut16;
        s.GoodputBps = m.GoodputBps;
        // A fresh memory entry ends seeding here, so catalogue priors are not consulted for that
        // path.
        return;
      }
    }
  }
  // The exact context name comes first ("cell:mts"), then the kind, with ":wl" added when
  // restricted ("cell" or "cell:wl").
  auto table = priors_.find(ctx_);
  if (table == priors_.end()) {
    std::string k = kind_;
    if (Restricted()) k += kRestrictedSuffix;
    table = priors_.find(k);
  }
  if (table != priors_.end()) {
    if (auto e = table->second.find(info.ID); e != table->second.end() && e->second.A >= 0 && e->second.B >= 0) {
      double a = e->second.A, b = e->second.B;
      capTo4(a, b);
      s.priorDelivA = a;
      s.priorDelivB = b;
      return;
    }
  }
  if (Restricted() && info.White) {
    // Allow-listed paths on a restricted network start hopeful at 3:1; off-net paths start at 0:3.
    s.priorDelivA = 3;
    s.priorDelivB = 1;
  } else if (offNet(info)) {
    s.priorDelivA = 0;
    s.priorDelivB = 3;
  }
}

// ---- sleep ----

void Brain::Sleep(std::string_view path, int64_t now, std::string_view why) {
  const int p = find(path);
  // Unknown paths are ignored; Sleep is journaled, Wake is not.
  if (p < 0) return;
  asleep_[size_t(p)] = true;
  journal(now, act::kSleep, std::string(why), p);
}

void Brain::Wake(std::string_view path) {
  const int p = find(path);
  if (p >= 0) asleep_[size_t(p)] = false;
}

// ---- contexts ----

void Brain::SwitchNetwork(std::string_view name, int64_t now) {
  // The name is compared with and without ":wl", so the same network named while restricted keeps
  // the restricted context.
  if (name.empty() || name == withoutWL(ctx_)) return;
  if (name == ctx_) return;
  enter(std::string(name), now, act::kCtxSwitch, "the network changed");
  // switchedAt_ moves only when the context really changed.
  switchedAt_ = now;
}

void Brain::enter(std::string name, int64_t now, std::string_view act, std::string_view why) {
  std::string old = ctx_;
  // The live state is moved into saved_ under the old name, replacing any earlier copy; the
  // moved-from members must be reassigned in both branches below before use.
  saved_.insert_or_assign(old, CtxState{std::move(st_), leader_, leaderSince_, std::move(breaker_), std::move(diag_)});
  setCtx(std::move(name));

  // The watches and the regime belong to one network: they start over.
  watch_ = {};
  zone_ = {};

  // A restored context is erased from saved_, so a context is either live or saved, never both.
  if (auto it = saved_.find(ctx_); it != saved_.end()) {
    st_ = std::move(it->second.st);
    leader_ = it->second.leader;
    leaderSince_ = it->second.leaderSince;
    breaker_ = std::move(it->second.breaker);
    diag_ = std::move(it->second.diag);
    saved_.erase(it);
  } else {
    // Seed reads ctx_, so setCtx above must run first.
    st_.assign(paths_.size(), PathState{});
    leader_ = -1;
    leaderSince_ = 0;
    breaker_ = Breaker(cfg_.Breaker, paths_.size());
    diag_ = Diagnoser(paths_);
    Seed(now);
  }
  // The journal entry names the restored leader, or no path for a new context.
  journal(now, act, Sprintf("%s: %s → %s", why, old, ctx_), leader_);
}

// ---- views ----

const std::string& Brain::Leader() const {
  // A function-level static gives a reference that stays valid when there is no leader.
  static const std::string kNone;
  return leader_ < 0 ? kNone : paths_[size_t(leader_)].ID;
}

const PathState* Brain::State(std::string_view path) const {
  const int p = find(path);
  return p < 0 ? nullptr : &S(p);
}

bool Brain::Tripped(std::string_view path, int64_t now) const {
  const int p = find(path);
  return p >= 0 && breaker_.Tripped(p, now);
}

BlockSig Brain::TripSig(std::string_view path, int64_t now) const {
  const int p = find(path);
  if (p < 0 || !breaker_.Tripped(p, now)) return BlockSig::None;
  // The signal is the one recorded for the path's rail in the breaker.
  return breaker_.RailOf(p).sig;
}

int64_t Brain::TrippedLeftMs(std::string_view path, int64_t now) const {
  const int p = find(path);
  // Unknown paths report 0 ms left, the same as an untripped one.
  return p < 0 ? 0 : breaker_.TrippedLeft(p, now);
}

bool Brain::Parked(std::string_view path, int64_t now) const {
  const int p = find(path);
  return p >= 0 && diag_.Parked(p, now);
}

bool Brain::Asleep(std::string_view path) const {
  const int p = find(path);
  return p >= 0 && asleep_[size_t(p)];
}

bool Brain::Demoted(std::string_view path, int64_t now) const {
  const int p = find(path);
  return p >= 0 && isDemoted(p, now);
}

bool Brain::LeaderHeld(int64_t now) const {
  if (leader_ < 0) return false;
  // A report counts only if it is within 30000 ms of now and not earlier than leaderSince_: with
  // leaderSince_ 100000 and now 125000, a report at 90000 is ignored.
  return std::any_of(watch_.slowAt.begin(), watch_.slowAt.end(),
                     [&](int64_t t) { return now - t <= 30000 && t >= leaderSince_; });
}

int64_t Brain::ProbeLost(std::string_view path) const {
  const int p = find(path);
  return p < 0 ? 0 : watch_.ProbeLost(p);
}

}  // namespace sb::brain
