#include "catalogue/describe.h"

#include <boost/json.hpp>

#include "catalogue/native_json.h"
#include "wire/links/spec_json.h"

namespace sb::catalogue {

std::string Describe(const Catalogue& c) {
  namespace json = boost::json;
  // Reuse the native form for the catalogue's own keys and labels, then add
  // each entry's parsed record.
  json::object in = NativeJSON(c);
  json::object out;
  out["v"] = in["v"];
  out["title"] = in["title"];
  out["probe_urls"] = in["probe_urls"];
  out["control_probes"] = in.contains("control_probes") ? in["control_probes"] : json::array();
  out["priors"] = in["priors"];
  json::array paths;
  json::array& nativePaths = in["paths"].as_array();
  for (size_t i = 0; i < c.Paths.size(); ++i) {
    json::object p = nativePaths[i].as_object();
    p["spec"] = wire::SpecJSON(c.Paths[i].Spec);
    paths.push_back(std::move(p));
  }
  out["paths"] = std::move(paths);
  return json::serialize(out);
}

}  // namespace sb::catalogue
