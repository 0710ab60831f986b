// solbrent-ctl: the service's control client. Every request is one JSON line
// over the control socket; for a person some commands read better:
// `connect` follows the steps until the state is on or failed, `status`
// draws a table, `import` shows what a source holds. Exit codes: 0 done,
// 1 no reply (service not running, or not answering this user), 2 usage,
// 3 the service says the request failed (or the connection failed),
// 4 `connect` gave up waiting.
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "cmd/ctl/client.h"
#include "cmd/ctl/request.h"
#include "cmd/ctl/view.h"

namespace {

namespace json = boost::json;
using Clock = std::chrono::steady_clock;
using sb::ctl::Phase;

constexpr const char* kDefaultSocket = "/run/solbrent/control.sock";
constexpr int kExitNoReply = 1;
constexpr int kExitUsage = 2;
constexpr int kExitFailed = 3;
constexpr int kExitTimedOut = 4;

int Usage() {
  std::fprintf(stderr,
               "usage: solbrent-ctl [-s SOCKET] [-t SECONDS] [--json] REQUEST\n"
               "REQUEST is one of:\n%s"
               "SOCKET defaults to $SOLBRENT_CONTROL_SOCKET, else %s; SECONDS (default 120) bounds the wait for "
               "each reply.\n"
               "--json prints the service's replies as they are, also on a terminal.\n"
               "Exit codes: 0 done, 1 no reply, 2 usage, 3 the request or the connection failed, 4 connect timed "
               "out.\n",
               sb::ctl::kShortcutHelp, kDefaultSocket);
  return kExitUsage;
}

int Fail(const std::string& msg, int code) {
  std::fprintf(stderr, "solbrent-ctl: %s\n", msg.c_str());
  return code;
}

struct Options {
  std::string socket;
  int waitSec = 120;
  bool json = false;
  bool terminal = false;  // standard output is a terminal: show the person's face
};

// One request; prints nothing. On failure `code` is the exit code to use.
struct Answer {
  int code = 0;
  std::string line;  // the reply line without its line feed
  json::value v;     // the reply parsed (null when it is not JSON)
};

Answer Ask(const Options& o, const std::string& request) {
  auto r = sb::ctl::Call(o.socket, request, Clock::now() + std::chrono::seconds(o.waitSec));
  if (!r.error.empty()) {
    Fail(r.error, kExitNoReply);
    return {kExitNoReply, {}, {}};
  }
  Answer a{0, r.line, {}};
  boost::system::error_code ec;
  a.v = json::parse(a.line, ec);
  if (ec) a.v = nullptr;
  return a;
}

// Prints the reply line and says on standard error why it failed, if it did.
int Report(const Answer& a) {
  if (a.code) return a.code;
  std::printf("%s\n", a.line.c_str());
  std::fflush(stdout);
  if (auto why = sb::ctl::ReplyFailure(a.line)) return Fail("the request failed: " + *why, kExitFailed);
  return 0;
}

// The failure of a reply, reported on standard error; 0 when it succeeded.
int Check(const Answer& a) {
  if (a.code) return a.code;
  if (auto why = sb::ctl::ReplyFailure(a.line)) return Fail("the request failed: " + *why, kExitFailed);
  return 0;
}

std::string TextOf(const json::value& v) {
  if (const json::value* t = v.is_object() ? v.get_object().if_contains("text") : nullptr; t && t->is_string())
    return std::string(t->get_string());
  return {};
}

json::value ParseText(const std::string& s) {
  boost::system::error_code ec;
  json::value v = json::parse(s, ec);
  return ec ? json::value(nullptr) : v;
}

// `connect`: send it, then follow state and progress until on, failed or the
// time-out. A terminal gets one line redrawn in place; anything else gets a
// plain line whenever the step changes.
int Connect(const Options& o, int timeoutSec) {
  Answer a = Ask(o, R"({"op":"connect"})");
  if (int rc = Check(a)) {
    if (!a.line.empty()) std::printf("%s\n", a.line.c_str());
    return rc;
  }
  const auto deadline = Clock::now() + std::chrono::seconds(timeoutSec);
  std::string shown;  // the last line printed
  bool redrawn = false;
  auto show = [&](const std::string& line, bool final) {
    if (o.terminal) {
      if (line != shown || final) std::printf("\r\033[K%s%s", line.c_str(), final ? "\n" : "");
      redrawn = !final;
    } else if (line != shown) {
      std::printf("%s\n", line.c_str());
    }
    shown = line;
    std::fflush(stdout);
  };
  for (;;) {
    Answer s = Ask(o, R"({"op":"state"})");
    if (s.code) return s.code;
    if (!s.v.is_object()) return Fail("the state reply is not a JSON object: " + s.line, kExitFailed);
    std::string line = sb::ctl::StateLine(s.v);
    switch (sb::ctl::PhaseOf(s.v)) {
      case Phase::On:
        show(line, true);
        return 0;
      case Phase::Failed:
        show(line, true);
        return kExitFailed;
      case Phase::Pending:
        break;
    }
    // While proving, the download's progress; on a pipe only the step lines,
    // since a byte count would print a new line at every poll.
    if (o.terminal && line.starts_with("proving")) {
      Answer p = Ask(o, R"({"op":"progress"})");
      if (p.code) return p.code;
      if (auto pr = sb::ctl::ParseProgress(TextOf(p.v)); pr && (pr->read > 0 || pr->total > 0))
        line += "  " + sb::ctl::ProgressLine(pr->read, pr->total);
    }
    show(line, false);
    if (Clock::now() >= deadline) {
      if (redrawn) std::printf("\n");
      return Fail("gave up after " + std::to_string(timeoutSec) + " s; the service keeps trying (" +
                      "solbrent-ctl disconnect stops it)",
                  kExitTimedOut);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(o.terminal ? 200 : 500));
  }
}

int Status(const Options& o) {
  Answer a = Ask(o, R"({"op":"status"})");
  if (a.code || sb::ctl::ReplyFailure(a.line)) return Report(a);
  std::string text = TextOf(a.v);
  if (o.json || !o.terminal) {
    std::printf("%s\n", text.c_str());
    return 0;
  }
  std::fputs(sb::ctl::StatusTable(ParseText(text)).c_str(), stdout);
  return 0;
}

// The password for proxy mode: from standard input (first line) or typed at
// the terminal without echo.
bool ReadPassword(bool prompt, std::string& out) {
  if (!prompt) return static_cast<bool>(std::getline(std::cin, out));
  FILE* tty = std::fopen("/dev/tty", "r+");
  if (!tty) return false;
  std::fputs("password for the SOCKS5 listener: ", tty);
  std::fflush(tty);
  termios old{};
  bool restore = ::tcgetattr(fileno(tty), &old) == 0;
  if (restore) {
    termios quiet = old;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
    ::tcsetattr(fileno(tty), TCSAFLUSH, &quiet);
  }
  char buf[1024];
  bool ok = std::fgets(buf, sizeof buf, tty) != nullptr;
  if (restore) ::tcsetattr(fileno(tty), TCSAFLUSH, &old);
  std::fclose(tty);
  if (!ok) return false;
  out = buf;
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return true;
}

int Mode(const Options& o, const std::vector<std::string>& args) {
  auto parsed = sb::ctl::ParseMode(args);
  if (auto* why = std::get_if<std::string>(&parsed)) {
    std::fprintf(stderr, "solbrent-ctl: %s\n", why->c_str());
    return Usage();
  }
  auto m = std::get<sb::ctl::ModeArgs>(parsed);
  if ((m.passStdin || m.passPrompt) && !ReadPassword(m.passPrompt, m.pass))
    return Fail("no password read", kExitUsage);
  if (!m.user.empty() && m.pass.empty()) return Fail("the password is empty", kExitUsage);
  return Report(Ask(o, *sb::ctl::BuildMode(m)));
}

int Import(const Options& o, std::vector<std::string> args) {
  bool save = false;
  std::erase_if(args, [&](const std::string& a) { return a == "--save" ? (save = true) : false; });
  if (args.size() != 1) return Usage();
  Answer a = Ask(o, *sb::ctl::BuildRequest({"import", args[0]}));
  if (o.json || !o.terminal)
    std::printf("%s\n", a.line.c_str());
  else if (!a.code && !sb::ctl::ReplyFailure(a.line))
    std::fputs(sb::ctl::ImportSummary(a.v, "solbrent-ctl", save).c_str(), stdout);
  if (int rc = Check(a)) return rc;
  if (!save) return 0;
  std::string source;
  if (const json::value* s = a.v.get_object().if_contains("source"); s && s->is_string())
    source = std::string(s->get_string());
  Answer s = Ask(o, *sb::ctl::BuildRequest({"save", source}));
  if (o.json || !o.terminal)
    std::printf("%s\n", s.line.c_str());
  else if (!s.code && !sb::ctl::ReplyFailure(s.line))
    std::printf("saved: the next connect uses it\n");
  return Check(s);
}

// Commands whose reply reads better as text on a terminal.
int Show(const Options& o, const std::string& request, const std::string& op) {
  Answer a = Ask(o, request);
  if (a.code || o.json || !o.terminal || sb::ctl::ReplyFailure(a.line)) return Report(a);
  if (op == "state") std::printf("%s\n", sb::ctl::StateLine(a.v).c_str());
  if (op == "prefs") std::fputs(sb::ctl::PrefsText(a.v).c_str(), stdout);
  if (op == "version") std::printf("%s\n", TextOf(a.v).c_str());
  if (op == "progress") {
    auto pr = sb::ctl::ParseProgress(TextOf(a.v));
    std::printf("%s\n", pr ? sb::ctl::ProgressLine(pr->read, pr->total).c_str() : a.line.c_str());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (const char* env = std::getenv("SOLBRENT_CONTROL_SOCKET"); env && *env) o.socket = env;
  if (o.socket.empty()) o.socket = kDefaultSocket;
  o.terminal = ::isatty(STDOUT_FILENO) == 1;
  std::vector<std::string> words;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (words.empty() && a == "--json") {
      o.json = true;
      continue;
    }
    if ((a == "-s" || a == "-t") && i + 1 < argc && words.empty()) {
      std::string v = argv[++i];
      if (a == "-s") {
        o.socket = v;
      } else {
        char* end = nullptr;
        long t = std::strtol(v.c_str(), &end, 10);
        if (!end || *end || t <= 0 || t > 86400) return Usage();
        o.waitSec = static_cast<int>(t);
      }
      continue;
    }
    words.push_back(a);
  }
  if (words.empty()) return Usage();
  const std::string op = words[0];
  std::vector<std::string> rest(words.begin() + 1, words.end());
  // --json after the command word, for the commands that have a face.
  auto takeJson = [&] {
    std::erase_if(rest, [&](const std::string& a) { return a == "--json" ? (o.json = true) : false; });
  };

  if (op == "connect") {
    int timeoutSec = 120;
    if (rest.size() == 2 && rest[0] == "--timeout") {
      char* end = nullptr;
      long t = std::strtol(rest[1].c_str(), &end, 10);
      if (!end || *end || t <= 0 || t > 86400) return Usage();
      timeoutSec = static_cast<int>(t);
    } else if (!rest.empty()) {
      return Usage();
    }
    return Connect(o, timeoutSec);
  }
  if (op == "status") {
    takeJson();
    if (!rest.empty()) return Usage();
    return Status(o);
  }
  if (op == "mode") return Mode(o, rest);
  if (op == "import") {
    takeJson();
    return Import(o, rest);
  }
  if (op == "state" || op == "prefs" || op == "version" || op == "progress") {
    takeJson();
    auto line = sb::ctl::BuildRequest({op});
    if (!line || !rest.empty()) return Usage();
    return Show(o, *line, op);
  }
  auto line = sb::ctl::BuildRequest(words);
  if (!line) return Usage();
  return Report(Ask(o, *line));
}
