// Turning solbrent-ctl's arguments into one request line.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace sb::ctl {

// `args` are the words after the options: either one JSON text (a word
// starting with "{" or "["), sent as given so that the service judges it,
// or a shortcut ("state", "import TEXT", "autostart on", ...).
// Returns the line without its line feed, or nothing when the words are not
// a request.
std::optional<std::string> BuildRequest(const std::vector<std::string>& args);

// Why a reply line (without its line feed) says the request failed, or
// nothing when it succeeded. A JSON object whose "ok" is anything but true
// failed, with its "error" text as the reason when it has one; an object
// without "ok" (state, status, version, ...) succeeded; anything that is not
// a JSON object failed.
std::optional<std::string> ReplyFailure(std::string_view reply);

// `mode proxy [--listen A] [--user U [--pass P | --pass-stdin]]` or
// `mode system`, read from the words after "mode".
struct ModeArgs {
  std::string input;  // "proxy" or "system"
  std::string listen;
  std::string user;
  std::string pass;
  bool passStdin = false;   // read the password from standard input
  bool passPrompt = false;  // a user without a password: ask for it
};
std::variant<ModeArgs, std::string> ParseMode(const std::vector<std::string>& args);

// The mode request line; "user" and "pass" only with a user, and only for
// proxy mode. Nothing for an unknown mode.
std::optional<std::string> BuildMode(const ModeArgs& m);

extern const char* const kShortcutHelp;

}  // namespace sb::ctl
