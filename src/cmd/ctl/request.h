// Turning solbrent-ctl's arguments into one request line.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace sb::ctl {

// `args` are the words after the options: either one JSON object, sent as
// given, or a shortcut ("state", "import TEXT", "autostart on", ...).
// Returns the line without its line feed, or nothing when the words are not
// a request.
std::optional<std::string> BuildRequest(const std::vector<std::string>& args);

extern const char* const kShortcutHelp;

}  // namespace sb::ctl
