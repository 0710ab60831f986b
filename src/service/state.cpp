/*
 * Turns a session's published state and its proving result into JSON text. StateJSON always writes
 * the state name, writes other fields only when set, and nests the proof object under "proof".
 */
#include "service/state.h"

#include <boost/json.hpp>

namespace sb::service {
namespace json = boost::json;

namespace {

json::object ProofObject(const Proof& p) {
  json::object o;
  o["ok"] = p.OK;
  o["bytes"] = p.Bytes;
  o["ms"] = p.Ms;
  o["first_byte_ms"] = p.FirstByteMs;
  if (!p.Path.empty()) o["path"] = p.Path;
  if (!p.Rail.empty()) o["rail"] = p.Rail;
  if (!p.Error.empty()) o["error"] = p.Error;
  return o;
}

}  // namespace

std::string ProofJSON(const Proof& p) { return json::serialize(ProofObject(p)); }

std::string StateJSON(const State& s) {
  json::object o;
  o["state"] = s.Name;
  if (s.Attempt != 0) o["attempt"] = s.Attempt;
  if (!s.Error.empty()) o["error"] = s.Error;
  // The nested proof is built by the same ProofObject as ProofJSON, so both carry identical keys
  // and omissions.
  if (s.Proof_) o["proof"] = ProofObject(*s.Proof_);
  if (s.SinceMs != 0) o["since_ms"] = s.SinceMs;
  if (s.FromSaved) o["from_saved"] = true;
  if (!s.Reason.empty()) o["reason"] = s.Reason;
  if (!s.Detail.empty()) o["detail"] = s.Detail;
  return json::serialize(o);
}

}  // namespace sb::service
