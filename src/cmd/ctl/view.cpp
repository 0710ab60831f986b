/*
 * Renders the service's JSON replies as terminal text: the state line, the phase the connect loop
 * waits on, the status table, the import summary, the preferences and a progress bar. Every read
 * goes through the Field, Text, Int, Num and Bool helpers. They give empty, none or false for a
 * missing key, a non-object or a value of another type, so an unexpected reply still renders with
 * defaults.
 */
#include "cmd/ctl/view.h"

#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace sb::ctl {
namespace json = boost::json;

namespace {

std::string Fmt(const char* f, double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, f, v);
  return buf;
}

const json::value* Field(const json::value& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  return v.get_object().if_contains(key);
}

std::string Text(const json::value& v, std::string_view key) {
  const json::value* f = Field(v, key);
  if (f && f->is_string()) return std::string(f->get_string());
  return {};
}

// Accepts any JSON number; a double is truncated toward zero, so 2.9 gives 2.
std::optional<int64_t> Int(const json::value& v, std::string_view key) {
  const json::value* f = Field(v, key);
  if (!f) return std::nullopt;
  if (f->is_int64()) return f->get_int64();
  if (f->is_uint64()) return static_cast<int64_t>(f->get_uint64());
  if (f->is_double()) return static_cast<int64_t>(f->get_double());
  return std::nullopt;
}

std::optional<double> Num(const json::value& v, std::string_view key) {
  const json::value* f = Field(v, key);
  if (!f) return std::nullopt;
  if (f->is_double()) return f->get_double();
  if (f->is_int64()) return static_cast<double>(f->get_int64());
  if (f->is_uint64()) return static_cast<double>(f->get_uint64());
  return std::nullopt;
}

bool Bool(const json::value& v, std::string_view key) {
  const json::value* f = Field(v, key);
  return f && f->is_bool() && f->get_bool();
}

std::string Num2(const json::value& v, std::string_view key) {
  auto n = Num(v, key);
  return n ? Fmt("%.2f", *n) : "-";
}

// Left-aligned columns separated by two blanks; trailing blanks trimmed.
std::string Columns(const std::vector<std::vector<std::string>>& rows) {
  // Each column is as wide as its widest cell over all rows, whatever their lengths. Example: rows
  // {a, bb} and {ccc, d} give widths 3 and 2 and the lines "a    bb" and "ccc  d".
  std::vector<size_t> width;
  for (const auto& r : rows)
    for (size_t i = 0; i < r.size(); ++i) {
      if (width.size() <= i) width.push_back(0);
      width[i] = std::max(width[i], r[i].size());
    }
  std::string out;
  for (const auto& r : rows) {
    std::string line;
    for (size_t i = 0; i < r.size(); ++i) {
      line += r[i];
      if (i + 1 < r.size()) line.append(width[i] - r[i].size() + 2, ' ');
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line + "\n";
  }
  return out;
}

}  // namespace

std::string HumanBytes(int64_t n) {
  if (n < 0) n = 0;
  if (n < 1024) return std::to_string(n) + " B";
  static const char* const kUnits[] = {"KiB", "MiB", "GiB", "TiB"};
  double v = static_cast<double>(n);
  int u = -1;
  // The first pass always runs since n is at least 1024, so u is a valid index; past TiB the
  // number just grows, 5 PiB reading as 5120 TiB.
  while (v >= 1024 && u < 3) {
    v /= 1024;
    ++u;
  }
  // One decimal below 10: 1536 gives 1.5 KiB, 10240 gives 10 KiB.
  return Fmt(v < 10 ? "%.1f" : "%.0f", v) + " " + kUnits[u];
}

std::string ProgressLine(int64_t read, int64_t total, int width) {
  if (read < 0) read = 0;
  // Without a known total there is no bar, only the count read.
  if (total <= 0) return HumanBytes(read) + " read";
  if (width < 1) width = 1;
  // The bar and percentage stop at full even when more than the total was read, while the text
  // shows the real count. Example: 512 of 1024 with width 20 gives 10 hashes, 10 dots, then 50%
  // 512 B of 1.0 KiB.
  int64_t shown = std::min(read, total);
  int filled = static_cast<int>(shown * width / total);
  int pct = static_cast<int>(shown * 100 / total);
  std::string bar = "[" + std::string(static_cast<size_t>(filled), '#') +
                    std::string(static_cast<size_t>(width - filled), '.') + "]";
  return bar + " " + std::to_string(pct) + "% " + HumanBytes(read) + " of " + HumanBytes(total);
}

std::optional<Progress> ParseProgress(const std::string& text) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec || !v.is_object()) return std::nullopt;
  auto b = Int(v, "bytes");
  auto t = Int(v, "total");
  // Both counts must be present; otherwise Show prints the raw reply line and Connect adds no
  // progress.
  if (!b || !t) return std::nullopt;
  return Progress{*b, *t};
}

std::string StateLine(const json::value& state) {
  const json::value* s = Field(state, "state");
  if (!s || !s->is_string()) return json::serialize(state);
  std::string name(s->get_string());
  if (name == "loading") return "loading the catalogue";
  if (name == "proving") {
    std::string line = "proving a path, attempt " + std::to_string(Int(state, "attempt").value_or(1));
    std::string err = Text(state, "error");
    if (!err.empty()) line += " (last error: " + err + ")";
    return line;
  }
  if (name == "on") {
    std::string line = "on";
    const json::value* proof = Field(state, "proof");
    if (proof && proof->is_object()) {
      std::string path = Text(*proof, "path");
      std::string rail = Text(*proof, "rail");
      line += ": path " + (path.empty() ? std::string("(unknown)") : path);
      if (!rail.empty()) line += " (" + rail + ")";
      line += ", " + std::to_string(Int(*proof, "first_byte_ms").value_or(0)) + " ms to the first byte, " +
              std::to_string(Int(*proof, "bytes").value_or(0)) + " bytes";
    }
    if (Bool(state, "from_saved")) line += ", from the saved catalogue";
    return line;
  }
  if (name == "failed") {
    std::string line = "failed: " + Text(state, "reason");
    std::string detail = Text(state, "detail");
    if (!detail.empty()) line += ": " + detail;
    return line;
  }
  // Other names, such as off, are returned as they are.
  return name;
}

Phase PhaseOf(const json::value& state) {
  std::string s = Text(state, "state");
  if (s == "on") return Phase::On;
  // Off ends the connect loop like a failure; loading, proving, an unknown or a missing state all
  // keep it polling until its deadline.
  if (s == "failed" || s == "off") return Phase::Failed;
  return Phase::Pending;
}

std::string StatusTable(const json::value& status, int ends) {
  const json::value* paths = Field(status, "paths");
  // A non-object or an empty object means no connection.
  if (!status.is_object() || status.get_object().empty()) return "not connected\n";
  std::string out = "catalogue " + (Text(status, "catalogue").empty() ? "(untitled)" : Text(status, "catalogue"));
  out += ", network " + (Text(status, "ctx").empty() ? "-" : Text(status, "ctx"));
  out += ", leader " + (Text(status, "leader").empty() ? "none" : Text(status, "leader"));
  out += ", flows " + std::to_string(Int(status, "flows").value_or(0)) + ", active " +
         std::to_string(Int(status, "active").value_or(0)) + "\n";

  // The ends of each path's receipts, oldest first as the document keeps them.
  std::vector<std::pair<std::string, std::vector<std::string>>> ended;
  if (const json::value* rec = Field(status, "recent_receipts"); rec && rec->is_array())
    for (const json::value& r : rec->get_array()) {
      std::string id = Text(r, "path");
      auto it = std::find_if(ended.begin(), ended.end(), [&](const auto& e) { return e.first == id; });
      // Groups receipts by path in the order the paths first appear, each list keeping the
      // document's order, found by a linear search.
      if (it == ended.end()) it = ended.insert(ended.end(), {id, {}});
      it->second.push_back(Text(r, "end"));
    }

  std::vector<std::vector<std::string>> rows = {
      {" ", "ID", "RAIL", "SERVER", "DELIV", "FB", "RECEIPTS", "TRIPPED", "LAST ENDS"}};
  if (paths && paths->is_array())
    for (const json::value& p : paths->get_array()) {
      std::string id = Text(p, "id");
      std::string last;
      auto it = std::find_if(ended.begin(), ended.end(), [&](const auto& e) { return e.first == id; });
      if (it != ended.end()) {
        // Keeps the last `ends` entries: with ends 3 and 5 receipts, from is 2 and entries 2 to 4
        // are shown; with ends 0 none are, and the cell shows a dash.
        size_t n = it->second.size(), from = n > static_cast<size_t>(std::max(ends, 0)) ? n - ends : 0;
        for (size_t i = from; i < n; ++i) last += (i > from ? " " : "") + it->second[i];
      }
      std::string tripped = Text(p, "tripped");
      if (!tripped.empty())
        if (auto left = Int(p, "tripped_left_ms")) tripped += " (" + std::to_string((*left + 999) / 1000) + " s)";
      rows.push_back({Bool(p, "leader") ? "*" : " ", id, Text(p, "rail"), Text(p, "server"), Num2(p, "deliv_mean"),
                      Num2(p, "fb_mean"), std::to_string(Int(p, "receipts").value_or(0)),
                      tripped.empty() ? "-" : tripped, last.empty() ? "-" : last});
    }
  out += Columns(rows);
  if (rows.size() == 1) out += "(no paths)\n";
  return out;
}

std::string ImportSummary(const json::value& reply, const std::string& ctl, bool saving) {
  std::string source = Text(reply, "source");
  std::string title = Text(reply, "title");
  std::string out = "catalogue: " + (title.empty() ? std::string("(untitled)") : title) + "\n";
  out += "usable paths: " + std::to_string(Int(reply, "paths").value_or(0)) + "\n";
  if (const json::value* prov = Field(reply, "provider"); prov && prov->is_object() && !prov->get_object().empty()) {
    out += "provider:\n";
    for (const auto& kv : prov->get_object()) {
      // Strings are shown bare, other values as their JSON, in the object's own key order.
      std::string val = kv.value().is_string() ? std::string(kv.value().get_string()) : json::serialize(kv.value());
      out += "  " + std::string(kv.key()) + ": " + val + "\n";
    }
  }
  out += "source: " + source + "\n";
  // The source is shell-quoted so the printed command can be pasted as it is.
  if (!saving) out += "to adopt it: " + ctl + " save " + ShellQuote(source) + "\n";
  return out;
}

std::string PrefsText(const json::value& prefs) {
  std::vector<std::vector<std::string>> rows;
  static const char* const kKeys[] = {"source", "title",  "paths",      "updatedMs", "autostart",
                                      "direct", "mode",   "listen",     "proxy_user", "provider"};
  for (const char* k : kKeys) {
    const json::value* f = Field(prefs, k);
    if (!f) continue;
    std::string val = f->is_string() ? std::string(f->get_string()) : json::serialize(*f);
    if (val.empty()) val = "-";
    // Line feeds become blanks so that a multi-line value stays on its one row.
    for (char& c : val)
      if (c == '\n') c = ' ';
    rows.push_back({std::string(k) + ":", val});
  }
  return Columns(rows);
}

std::string ShellQuote(const std::string& s) {
  // An empty string is never plain, so it comes out as two quotes.
  bool plain = !s.empty();
  for (char c : s)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || std::string_view("-_./:=@%+,").find(c) != std::string_view::npos))
      plain = false;
  if (plain) return s;
  std::string out = "'";
  for (char c : s) {
    // Each single quote is written as close quote, backslash-quote, reopen: it's becomes
    // 'it'\''s'.
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

}  // namespace sb::ctl
