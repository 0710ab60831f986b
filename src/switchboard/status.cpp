// The status document and receipt views as compact JSON.
#include "switchboard/status.h"

#include "switchboard/json_out.h"

namespace sb::switchboard {

namespace {

// A histogram with no buckets leaves its key out altogether, so "vol" carries only the non-empty
// ones.
void Hist(json::Writer& w, std::string_view key, const std::vector<int64_t>& buckets) {
  if (buckets.empty()) return;
  json::Writer a(w.key(key), '[');
  for (int64_t n : buckets) json::Number(a.item(), n);
  a.close();
}

void VolumeJSON(std::string& out, const Volume& v) {
  json::Writer w(out, '{');
  Hist(w, "flow_reset", v.FlowReset);
  Hist(w, "flow_stall", v.FlowStall);
  Hist(w, "flow_ended", v.FlowEnded);
  Hist(w, "conn_ours", v.ConnOurs);
  Hist(w, "conn_fin", v.ConnFin);
  Hist(w, "conn_reset", v.ConnReset);
  Hist(w, "conn_dead", v.ConnDead);
  Hist(w, "hs_ok", v.HsOK);
  Hist(w, "hs_fail", v.HsFail);
  Hist(w, "hs_timeout", v.HsTimeout);
  w.close();
}

void PathJSON(std::string& out, const PathStatus& p) {
  json::Writer w(out, '{');
  w.text("id", p.ID);
  w.text("rail", p.Rail);
  w.textIf("exit", p.Exit);
  w.text("server", p.Server);
  w.flag("leader", p.Leader);
  w.num("deliv_mean", p.DelivMean);
  w.num("fb_mean", p.FbMean);
  w.num("receipts", p.Receipts);
  w.num("recent_15m", p.Recent15m);
  w.num("p90_first_byte_ms", p.P90FirstByteMs);
  w.flag("cut16", p.Cut16);
  w.flag("parked", p.Parked);
  // "tripped" and "tripped_left_ms" come as a pair, and only when the path is tripped.
  if (!p.Tripped.empty()) {
    w.text("tripped", p.Tripped);
    w.num("tripped_left_ms", p.TrippedLeftMs);
  }
  w.num("served", p.Served);
  w.num("blocked", p.Blocked);
  w.flagIf("asleep", p.Asleep);
  w.num("up_bytes", p.UpBytes);
  w.num("down_bytes", p.DownBytes);
  w.numIf("goodput_bps", p.GoodputBps);
  w.numIf("answer_ms", p.AnswerMs);
  w.numIf("answer_n", p.AnswerN);
  // The nested object goes under "vol" only when some histogram has a bucket; otherwise the key is
  // absent.
  if (!p.Vol.empty()) VolumeJSON(w.key("vol"), p.Vol);
  // "bond" (per-leg statistics of a bonded path) joins here once such a
  // wire exists.
  w.close();
}

void ReceiptJSON(std::string& out, const ReceiptView& v) {
  json::Writer w(out, '{');
  w.num("at_ms", v.At);
  w.text("path", v.Path);
  w.text("end", v.End);
  w.num("wire_ms", v.WireMs);
  w.num("first_byte_ms", v.FbMs);
  w.numIf("answer_ms", v.AnsMs);
  w.num("up", v.Up);
  w.num("down", v.Down);
  w.num("dur_ms", v.DurMs);
  w.num("max_gap_ms", v.GapMs);
  w.num("stalls", v.Stalls);
  w.text("dst", v.Dst);
  w.flag("explore", v.Explore);
  // The key is absent when View left Sig empty for a receipt with no block signature.
  w.textIf("sig", v.Sig);
  w.close();
}

}  // namespace

// Empty only when every histogram is empty; a single bucket in any of them makes "vol" appear.
bool Volume::empty() const {
  for (const auto* h : {&FlowReset, &FlowStall, &FlowEnded, &ConnOurs, &ConnFin, &ConnReset, &ConnDead, &HsOK, &HsFail,
                        &HsTimeout}) {
    if (!h->empty()) return false;
  }
  return true;
}

// Copies the receipt field for field, turning the end kind into its name.
ReceiptView View(const brain::Receipt& r) {
  ReceiptView v;
  v.At = r.AtMs;
  v.Path = r.Path;
  v.End = brain::ToString(r.End);
  v.WireMs = r.WireReadyMs;
  v.FbMs = r.FirstByteMs;
  v.AnsMs = r.AnswerMs;
  v.Up = r.Up;
  v.Down = r.Down;
  v.DurMs = r.DurMs;
  v.GapMs = r.MaxGapMs;
  v.Stalls = r.Stalls;
  v.Dst = r.Dst;
  v.Explore = r.Explore;
  // BlockSig::None leaves Sig empty rather than naming it, which keeps "sig" out of the JSON.
  if (brain::BlockSig sig = r.Sig(); sig != brain::BlockSig::None) v.Sig = brain::ToString(sig);
  return v;
}

// Each nested writer sits in its own block and is closed before the next key of w is written, so
// nested objects and arrays stay whole and follow the order of the fields.
std::string StatusJSON(const Status& s) {
  std::string out;
  json::Writer w(out, '{');
  w.text("version", s.Version);
  w.num("uptime_sec", s.UptimeSec);
  w.text("listen", s.Listen);
  w.text("ctx", s.Ctx);
  w.text("catalogue", s.Catalogue);
  w.text("leader", s.Leader);
  w.num("flows", s.Flows);
  w.num("active", s.Active);
  w.num("retries", s.Retries);
  w.numIf("paced", s.Paced);
  w.numIf("paced_ms", s.PacedMs);
  w.numIf("paced_max_ms", s.PacedMax);
  w.num("udp", s.UDP);
  w.num("direct", s.Direct);
  w.numIf("shed", s.Shed);
  w.num("dropped", s.Dropped);
  w.num("served", s.Served);
  w.num("blocked", s.Blocked);
  w.num("slept", s.Slept);
  {
    // "drops" is always written, with all five counts even when they are zero, unlike the fields
    // written with numIf.
    json::Writer d(w.key("drops"), '{');
    d.num("sleep", s.DropsBy.Sleep);
    d.num("blocked", s.DropsBy.Blocked);
    d.num("netchange", s.DropsBy.NetChange);
    d.num("netdown", s.DropsBy.NetDown);
    d.num("dst", s.DropsBy.Dst);
    d.close();
  }
  w.flagIf("white", s.White);
  w.flagIf("vk_open", s.VKOpen);
  w.textIf("zone_verdict", s.Verdict);
  w.flagIf("cdn_open", s.CDNOpen);
  {
    json::Writer a(w.key("paths"), '[');
    for (const auto& p : s.Paths) PathJSON(a.item(), p);
    a.close();
  }
  {
    // "paths", "skipped" and "recent_receipts" are always present, as empty arrays when there is
    // nothing to list.
    json::Writer a(w.key("skipped"), '[');
    for (const auto& line : s.Skipped) json::Quote(a.item(), line);
    a.close();
  }
  w.num("journal_entries", s.Journal);
  {
    json::Writer a(w.key("recent_receipts"), '[');
    for (const auto& r : s.Recent) ReceiptJSON(a.item(), r);
    a.close();
  }
  w.close();
  return out;
}

// One receipt as a standalone object, in the same form as each entry of "recent_receipts".
std::string ReceiptViewJSON(const ReceiptView& v) {
  std::string out;
  ReceiptJSON(out, v);
  return out;
}

}  // namespace sb::switchboard
