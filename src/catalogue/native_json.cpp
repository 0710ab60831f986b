/*
 * Decodes the native catalogue JSON into a Catalogue field by field, and writes a Catalogue back
 * out as JSON. Decoding walks each object with Fields, which lower-cases keys and builds a dotted
 * location such as "paths[2].labels.udp". Typed Read overloads then check the JSON type and return
 * an error naming that location and the type found. NativeJSON writes every top-level field, while
 * labels leave out their default values.
 */
#include "catalogue/native_json.h"

#include <limits>

#include <boost/json.hpp>

#include "core/format.h"
#include "wire/links/codec.h"
#include "wire/links/json_text.h"

namespace sb::catalogue {
namespace {

namespace json = boost::json;
using wire::codec::Lower;

Error Want(const std::string& where, const char* want, const json::value& v) {
  return Errorf("%s: want %s, got %s", where, want, wire::jsontext::TypeName(v));
}

// Null is accepted by every Read and leaves the target unchanged, so a null field keeps its
// default.
Error Read(const json::value& v, std::string& out, const std::string& where) {
  if (v.is_null()) return {};
  if (!v.is_string()) return Want(where, "text", v);
  out = std::string(v.get_string());
  return {};
}

Error Read(const json::value& v, bool& out, const std::string& where) {
  if (v.is_null()) return {};
  if (!v.is_bool()) return Want(where, "true or false", v);
  out = v.get_bool();
  return {};
}

// Accepts JSON integers stored signed or unsigned; an unsigned value above INT64_MAX and any
// fractional number are rejected rather than truncated.
Error Read(const json::value& v, int64_t& out, const std::string& where) {
  if (v.is_null()) return {};
  if (v.is_int64()) {
    out = v.get_int64();
    return {};
  }
  if (v.is_uint64() && v.get_uint64() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    out = static_cast<int64_t>(v.get_uint64());
    return {};
  }
  return Want(where, "an integer", v);
}

Error Read(const json::value& v, double& out, const std::string& where) {
  if (v.is_null()) return {};
  if (!v.is_number()) return Want(where, "a number", v);
  // Any numeric kind converts, so an integer such as 3 reads as 3.0.
  out = v.to_number<double>();
  return {};
}

Error Read(const json::value& v, std::vector<std::string>& out, const std::string& where) {
  if (v.is_null()) return {};
  if (!v.is_array()) return Want(where, "an array", v);
  // The array replaces earlier content, and each element error names its index, e.g.
  // "probe_urls[1]".
  out.clear();
  size_t i = 0;
  for (const auto& item : v.get_array()) {
    out.emplace_back();
    if (Error err = Read(item, out.back(), Sprintf("%s[%d]", where, i++))) return err;
  }
  return {};
}

// Calls `field(lower-cased key, value, where)` for every key of an object.
template <class F>
Error Fields(const json::value& v, const std::string& where, F field) {
  if (v.is_null()) return {};
  if (!v.is_object()) return Want(where, "an object", v);
  for (const auto& kv : v.get_object()) {
    std::string_view key(kv.key().data(), kv.key().size());
    // At the top level where is empty, so keys appear bare ("title"); below that they appear as
    // "where.key".
    std::string at = where.empty() ? std::string(key) : where + "." + std::string(key);
    // Keys are lower-cased before matching, so "Title" and "TITLE" fill the same field, while the
    // location keeps the key as written; the first failing field stops the walk.
    if (Error err = field(Lower(key), kv.value(), at)) return err;
  }
  return {};
}

Error Read(const json::value& v, Prior& out, const std::string& where) {
  return Fields(v, where, [&](const std::string& key, const json::value& val, const std::string& at) -> Error {
    if (key == "a") return Read(val, out.A, at);
    if (key == "b") return Read(val, out.B, at);
    return {};
  });
}

Error Read(const json::value& v, Labels& out, const std::string& where) {
  return Fields(v, where, [&](const std::string& key, const json::value& val, const std::string& at) -> Error {
    if (key == "rail") return Read(val, out.Rail, at);
    if (key == "net") return Read(val, out.Net, at);
    if (key == "white") return Read(val, out.White, at);
    if (key == "exit") return Read(val, out.Exit, at);
    if (key == "group") return Read(val, out.Group, at);
    if (key == "budget_bytes") return Read(val, out.BudgetBytes, at);
    if (key == "udp") return Read(val, out.UDP, at);
    if (key == "door") return Read(val, out.Door, at);
    return {};
  });
}

Error Read(const json::value& v, Entry& out, const std::string& where) {
  return Fields(v, where, [&](const std::string& key, const json::value& val, const std::string& at) -> Error {
    if (key == "id") return Read(val, out.ID, at);
    if (key == "uri") return Read(val, out.URI, at);
    if (key == "labels") return Read(val, out.Labels, at);
    return {};
  });
}

// Declared before ReadMap because the call in ReadMap passes std types, so argument-dependent
// lookup at instantiation would not find this overload; ordinary lookup at the template's
// definition must already see it.
Error Read(const json::value& v, std::map<std::string, Prior>& out, const std::string& where);

template <class T>
Error ReadMap(const json::value& v, std::map<std::string, T>& out, const std::string& where) {
  if (v.is_null()) return {};
  if (!v.is_object()) return Want(where, "an object", v);
  // Unlike Fields, map keys keep their case, and entries merge into the map rather than replacing
  // it; a key already present is read over.
  for (const auto& kv : v.get_object()) {
    std::string key(kv.key().data(), kv.key().size());
    if (Error err = Read(kv.value(), out[key], where + "." + key)) return err;
  }
  return {};
}

// Lets the outer ReadMap (net to per-path priors) recurse into the inner one (path id to Prior).
Error Read(const json::value& v, std::map<std::string, Prior>& out, const std::string& where) {
  return ReadMap(v, out, where);
}

}  // namespace

Error DecodeNative(const json::value& doc, Catalogue& c) {
  if (!doc.is_object()) return Errorf("want an object, got %s", wire::jsontext::TypeName(doc));
  return Fields(doc, "", [&](const std::string& key, const json::value& val, const std::string& at) -> Error {
    if (key == "v") return Read(val, c.V, at);
    if (key == "title") return Read(val, c.Title, at);
    if (key == "fingerprint") return Read(val, c.Fingerprint, at);
    // Paths are read here because Entry arrays have no Read overload; like other arrays they
    // replace earlier entries.
    if (key == "paths") {
      if (val.is_null()) return {};
      if (!val.is_array()) return Want(at, "an array", val);
      c.Paths.clear();
      size_t i = 0;
      for (const auto& item : val.get_array()) {
        c.Paths.emplace_back();
        if (Error err = Read(item, c.Paths.back(), Sprintf("%s[%d]", at, i++))) return err;
      }
      return {};
    }
    if (key == "probe_urls") return Read(val, c.ProbeURLs, at);
    if (key == "priors") return ReadMap(val, c.Priors, at);
    if (key == "feedback_url") return Read(val, c.FeedbackURL, at);
    if (key == "refresh_sec") return Read(val, c.RefreshSec, at);
    if (key == "control_probes") return Read(val, c.ControlProbes, at);
    return {};
  });
}

namespace {

// False, zero and empty labels are omitted, and an omitted key leaves the decoder's field as it
// is.
json::object LabelsJSON(const Labels& l) {
  json::object o;
  if (!l.Rail.empty()) o["rail"] = l.Rail;
  if (!l.Net.empty()) o["net"] = l.Net;
  if (l.White) o["white"] = true;
  if (!l.Exit.empty()) o["exit"] = l.Exit;
  if (!l.Group.empty()) o["group"] = l.Group;
  if (l.BudgetBytes != 0) o["budget_bytes"] = l.BudgetBytes;
  if (l.UDP) o["udp"] = true;
  if (!l.Door.empty()) o["door"] = l.Door;
  return o;
}

json::array Texts(const std::vector<std::string>& v) {
  json::array a;
  for (const auto& s : v) a.push_back(json::string(s));
  return a;
}

}  // namespace

// Each entry is written as id, uri and labels only; its parsed Spec is not written and must be
// rebuilt from the uri when read. control_probes is written only when non-empty.
json::object NativeJSON(const Catalogue& c) {
  json::object o;
  o["v"] = c.V;
  o["title"] = c.Title;
  o["fingerprint"] = c.Fingerprint;
  json::array paths;
  for (const auto& e : c.Paths) {
    json::object p;
    p["id"] = e.ID;
    p["uri"] = e.URI;
    p["labels"] = LabelsJSON(e.Labels);
    paths.push_back(std::move(p));
  }
  o["paths"] = std::move(paths);
  o["probe_urls"] = Texts(c.ProbeURLs);
  json::object priors;
  for (const auto& [net, byPath] : c.Priors) {
    json::object inner;
    for (const auto& [id, prior] : byPath) inner[id] = json::object{{"a", prior.A}, {"b", prior.B}};
    priors[net] = std::move(inner);
  }
  o["priors"] = std::move(priors);
  o["feedback_url"] = c.FeedbackURL;
  o["refresh_sec"] = c.RefreshSec;
  if (!c.ControlProbes.empty()) o["control_probes"] = Texts(c.ControlProbes);
  return o;
}

std::string Marshal(const Catalogue& c) { return json::serialize(NativeJSON(c)); }

}  // namespace sb::catalogue
