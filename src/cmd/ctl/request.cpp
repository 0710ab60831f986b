#include "cmd/ctl/request.h"

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace sb::ctl {

const char* const kShortcutHelp =
    "  state | status | progress | version | prefs | connect | disconnect\n"
    "  import TEXT | save SOURCE | direct TEXT | autostart on|off\n"
    "  or a JSON object such as '{\"op\":\"state\"}'\n";

std::optional<std::string> BuildRequest(const std::vector<std::string>& args) {
  if (args.empty()) return std::nullopt;
  const std::string& op = args[0];
  if (args.size() == 1 && !op.empty() && op.front() == '{') {
    // Sent as typed; the service judges it. A line feed inside would split it.
    if (op.find('\n') != std::string::npos) return std::nullopt;
    return op;
  }
  boost::json::object req;
  req["op"] = op;
  if (op == "state" || op == "status" || op == "progress" || op == "version" || op == "prefs" ||
      op == "connect" || op == "disconnect") {
    if (args.size() != 1) return std::nullopt;
  } else if (op == "import" || op == "direct") {
    if (args.size() != 2) return std::nullopt;
    req["input"] = args[1];
  } else if (op == "save") {
    if (args.size() != 2) return std::nullopt;
    req["source"] = args[1];
  } else if (op == "autostart") {
    if (args.size() != 2 || (args[1] != "on" && args[1] != "off")) return std::nullopt;
    req["on"] = args[1] == "on";
  } else {
    return std::nullopt;
  }
  return boost::json::serialize(req);
}

std::optional<std::string> ReplyFailure(std::string_view reply) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(reply, ec);
  if (ec || !v.is_object()) return std::string("the reply is not a JSON object");
  const boost::json::object& o = v.get_object();
  const boost::json::value* ok = o.if_contains("ok");
  if (!ok || (ok->is_bool() && ok->get_bool())) return std::nullopt;
  const boost::json::value* err = o.if_contains("error");
  if (err && err->is_string() && !err->get_string().empty()) return std::string(err->get_string());
  return std::string("the reply says \"ok\": false");
}

}  // namespace sb::ctl
