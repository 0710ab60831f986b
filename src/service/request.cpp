/*
 * Decodes one control line with Boost.JSON into a ControlRequest. TakeText fills a member only
 * when its key holds a string, and leaves it empty when the key is absent or null. A key of any
 * other kind makes DecodeRequest return no request; "on" follows the same rule for a boolean.
 */
#include "service/request.h"

#include <boost/json.hpp>

namespace sb::service {
namespace {

namespace json = boost::json;

bool TakeText(const json::object& o, std::string_view key, std::string& out) {
  auto* v = o.if_contains(key);
  if (!v || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = std::string(v->get_string());
  return true;
}

}  // namespace

std::optional<ControlRequest> DecodeRequest(std::string_view line) {
  boost::system::error_code ec;
  json::value v = json::parse(line, ec);
  if (ec || !v.is_object()) return std::nullopt;
  const json::object& o = v.get_object();
  ControlRequest r;
  if (!TakeText(o, "op", r.op) || !TakeText(o, "input", r.input) || !TakeText(o, "source", r.source) ||
      !TakeText(o, "listen", r.listen) || !TakeText(o, "user", r.user) || !TakeText(o, "pass", r.pass)) {
    return std::nullopt;
  }
  if (auto* on = o.if_contains("on"); on && !on->is_null()) {
    if (!on->is_bool()) return std::nullopt;
    r.on = on->get_bool();
  }
  return r;
}

}  // namespace sb::service
