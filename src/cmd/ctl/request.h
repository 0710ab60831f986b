// Turning solbrent-ctl's arguments into one request line.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sb::ctl {

// `args` are the words after the options: either one JSON object, sent as
// given, or a shortcut ("state", "import TEXT", "autostart on", ...).
// Returns the line without its line feed, or nothing when the words are not
// a request.
std::optional<std::string> BuildRequest(const std::vector<std::string>& args);

// Why a reply line (without its line feed) says the request failed, or
// nothing when it succeeded. A JSON object whose "ok" is anything but true
// failed, with its "error" text as the reason when it has one; an object
// without "ok" (state, status, version, ...) succeeded; anything that is not
// a JSON object failed.
std::optional<std::string> ReplyFailure(std::string_view reply);

extern const char* const kShortcutHelp;

}  // namespace sb::ctl
