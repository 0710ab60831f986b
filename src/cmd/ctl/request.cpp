/*
 * Turns the words after solbrent-ctl's options into one JSON request line, and judges the
 * service's reply lines. BuildRequest covers the shortcuts and raw JSON. For mode, ParseMode
 * checks the options and decides whether to ask for a password; once main has read it, BuildMode
 * serializes the request. ReplyFailure is what main's Report and Check use to choose between exit
 * codes 0 and 3.
 */
#include "cmd/ctl/request.h"

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace sb::ctl {

// Printed by Usage as its list of requests, one shortcut or family of shortcuts a line.
const char* const kShortcutHelp =
    "  connect [--timeout SECONDS]   connect and follow the steps until on or failed\n"
    "  status [--json]               the paths as a table (the JSON when not on a terminal)\n"
    "  state | progress | prefs | version | disconnect | refresh\n"
    "  import [--save] TEXT          an access code or subscription address; --save also adopts it\n"
    "  save SOURCE | direct NAME... | autostart on|off\n"
    "  mode proxy [--listen ADDR] [--user USER [--pass PASS | --pass-stdin]] | mode system\n"
    "  or a JSON object such as '{\"op\":\"state\"}'\n";

std::optional<std::string> BuildRequest(const std::vector<std::string>& args) {
  if (args.empty()) return std::nullopt;
  const std::string& op = args[0];
  // Only a single word starting with { or [ is passed through; followed by more words it is taken
  // as an op name and rejected below.
  if (args.size() == 1 && !op.empty() && (op.front() == '{' || op.front() == '[')) {
    // Sent as typed; the service judges it. A line feed inside would split it.
    if (op.find('\n') != std::string::npos) return std::nullopt;
    return op;
  }
  boost::json::object req;
  req["op"] = op;
  if (op == "state" || op == "status" || op == "progress" || op == "version" || op == "prefs" ||
      op == "connect" || op == "disconnect" || op == "refresh") {
    if (args.size() != 1) return std::nullopt;
  } else if (op == "import") {
    if (args.size() != 2) return std::nullopt;
    req["input"] = args[1];
  } else if (op == "direct") {
    // Several names are one list, a name a line; one word is sent as typed.
    if (args.size() < 2) return std::nullopt;
    // Example: `direct a.com b.com` becomes the input a.com, a line feed, b.com; serialize writes
    // that line feed as an escape, so the request sent is still one line.
    std::string input = args[1];
    for (size_t i = 2; i < args.size(); ++i) input += "\n" + args[i];
    req["input"] = input;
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

std::optional<std::string> BuildMode(const ModeArgs& m) {
  if (m.input != "proxy" && m.input != "system") return std::nullopt;
  boost::json::object req;
  req["op"] = "mode";
  req["input"] = m.input;
  if (m.input == "proxy") {
    if (!m.listen.empty()) req["listen"] = m.listen;
    if (!m.user.empty()) {
      req["user"] = m.user;
      req["pass"] = m.pass;
    }
  }
  return boost::json::serialize(req);
}

std::variant<ModeArgs, std::string> ParseMode(const std::vector<std::string>& args) {
  ModeArgs m;
  if (args.empty()) return std::string("mode needs proxy or system");
  m.input = args[0];
  if (m.input != "proxy" && m.input != "system") return "unknown mode " + m.input + " (proxy or system)";
  bool passGiven = false;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (m.input == "system") return "mode system takes no options";
    if (a == "--pass-stdin") {
      m.passStdin = true;
      continue;
    }
    // A value is taken only when a word follows, so a trailing `--user` ends as unexpected; a
    // repeated option keeps its last value.
    if ((a == "--listen" || a == "--user" || a == "--pass") && i + 1 < args.size()) {
      const std::string& v = args[++i];
      if (a == "--listen") m.listen = v;
      if (a == "--user") m.user = v;
      if (a == "--pass") {
        m.pass = v;
        // Tracked apart from m.pass so that `--pass` with an empty word still counts as given.
        passGiven = true;
      }
      continue;
    }
    return "unexpected " + a;
  }
  if (m.user.empty() && (passGiven || m.passStdin)) return std::string("a password needs --user");
  if (passGiven && m.passStdin) return std::string("--pass and --pass-stdin exclude each other");
  // Example: `proxy --user u` sets passPrompt, so main asks on the terminal; `proxy --user u
  // --pass-stdin` reads standard input instead.
  m.passPrompt = !m.user.empty() && !passGiven && !m.passStdin;
  return m;
}

std::optional<std::string> ReplyFailure(std::string_view reply) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(reply, ec);
  if (ec || !v.is_object()) return std::string("the reply is not a JSON object");
  const boost::json::object& o = v.get_object();
  const boost::json::value* ok = o.if_contains("ok");
  // A missing "ok" means success; a false or non-boolean "ok", such as 1 or "yes", means failure.
  if (!ok || (ok->is_bool() && ok->get_bool())) return std::nullopt;
  const boost::json::value* err = o.if_contains("error");
  if (err && err->is_string() && !err->get_string().empty()) return std::string(err->get_string());
  // Used when the failure has no error text or only an empty one.
  return std::string("the reply says \"ok\": false");
}

}  // namespace sb::ctl
