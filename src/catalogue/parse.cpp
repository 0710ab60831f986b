// Parse: one catalogue document of any supported shape to one Catalogue.
#include <set>

#include "catalogue/catalogue.h"
#include "catalogue/native_json.h"
#include "core/format.h"
#include "wire/links/codec.h"
#include "wire/links/json_text.h"
#include "wire/links/links.h"

namespace sb::catalogue {
namespace {

using wire::codec::TrimSpace;

// Longest line the link-list reader accepts: 1 MiB (1 << 20 bytes).
constexpr size_t kMaxLine = 1 << 20;

Result<Catalogue> parseNative(std::string_view text) {
  // A cheap text search keeps JSON without a "paths" key out of the typed decoder and gives it its
  // own error.
  if (text.find("\"paths\"") == std::string_view::npos) {
    return Error::New("catalogue: JSON of an unknown format");
  }
  Catalogue c;
  auto doc = wire::jsontext::Parse(text);
  if (!doc) return Errorf("catalogue json: %w", doc.error());
  if (Error err = DecodeNative(*doc, c)) return Errorf("catalogue json: %w", err);
  for (Entry& e : c.Paths) {
    auto spec = wire::ParseURI(e.URI);
    if (!spec) return Errorf("path %s: %w", e.ID, spec.error());
    // The entry id wins over the id in the URI, and an empty one is taken from the URI, so the
    // Spec and the entry always agree.
    if (e.ID.empty()) {
      e.ID = spec->ID;
    } else {
      spec->ID = e.ID;
    }
    e.Spec = std::move(*spec);
    // Rail comes from the parsed URI unless the document set one.
    if (e.Labels.Rail.empty()) e.Labels.Rail = e.Spec.Rail();
  }
  return c;
}

// A body without any "://" must be base64 in one of its four spellings.
Result<std::string> decodeBody(std::string_view text) {
  std::string compact;
  compact.reserve(text.size());
  for (char ch : text) {
    if (ch != '\n' && ch != '\r' && ch != ' ' && ch != '\t') compact += ch;
  }
  using wire::codec::B64Alphabet;
  // Tried in order standard padded, standard unpadded, URL-safe padded, URL-safe unpadded; the
  // first that decodes wins.
  for (auto [alphabet, padded] : {std::pair{B64Alphabet::kStd, true}, std::pair{B64Alphabet::kStd, false},
                                  std::pair{B64Alphabet::kURL, true}, std::pair{B64Alphabet::kURL, false}}) {
    auto decoded = wire::codec::B64Decode(compact, alphabet, padded);
    if (decoded) return decoded;
  }
  return Error::New("catalogue: neither JSON, nor share links, nor base64");
}

// Labels set by directives, waiting for the next link line; they apply to that one link only.
struct Pending {
  std::string net, exit, group, door;
  bool white = false;
};

// Gives every entry an id of its own: the second link named N becomes N#2,
// the third N#3; a generated id that is already taken moves on to the next
// number so that ids stay unique.
class IDs {
 public:
  // Example: links named A, A and A#2 get A, A#2 and then A#2#2, because A#2 is already used when
  // the third link asks for it.
  std::string Take(const std::string& id) {
    int& n = counts_[id];
    std::string out;
    do {
      ++n;
      out = n == 1 ? id : Sprintf("%s#%d", id, n);
    } while (used_.count(out) != 0);
    used_.insert(out);
    return out;
  }

 private:
  std::map<std::string, int> counts_;
  std::set<std::string> used_;
};

Result<Catalogue> readLinkList(std::string_view text) {
  Catalogue c;
  c.V = 1;
  Pending pending;
  IDs ids;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view raw = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (raw.size() > kMaxLine) break;  // an absurd line ends the list, as a line reader with a bound would
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    std::string_view line = TrimSpace(raw);

    auto directive = [&](std::string_view prefix, std::string_view& value) {
      if (!line.starts_with(prefix)) return false;
      value = TrimSpace(line.substr(prefix.size()));
      return true;
    };
    std::string_view value;
    if (directive("#net=", value)) {
      pending.net = std::string(value);
    } else if (directive("#exit=", value)) {
      // Exit codes are stored upper-cased.
      pending.exit = wire::codec::Upper(value);
    } else if (directive("#group=", value)) {
      pending.group = std::string(value);
    } else if (directive("#door=", value)) {
      pending.door = std::string(value);
    } else if (line.starts_with("#control=")) {
      std::string_view list = line.substr(9);
      c.ControlProbes.clear();
      while (true) {
        size_t comma = list.find(',');
        std::string_view item = TrimSpace(list.substr(0, comma));
        if (!item.empty()) c.ControlProbes.emplace_back(item);
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
      }
    } else if (line == "#white") {
      pending.white = true;
    } else if (line.empty() || line.starts_with("#")) {
      // a comment or an unknown directive: pending labels stay
    } else {
      auto spec = wire::ParseURI(line);
      // The pending labels are taken even when the URI does not parse, so labels never carry over
      // to the following link.
      Pending labels = std::move(pending);
      pending = Pending{};
      if (!spec) continue;
      Entry e;
      e.ID = ids.Take(spec->ID);
      spec->ID = e.ID;
      e.URI = std::string(line);
      e.Labels.Rail = spec->Rail();
      e.Labels.Net = std::move(labels.net);
      e.Labels.White = labels.white;
      e.Labels.Exit = std::move(labels.exit);
      e.Labels.Group = std::move(labels.group);
      e.Labels.Door = std::move(labels.door);
      // Only hysteria2 links are marked as carrying UDP.
      e.Labels.UDP = spec->Kind == "hysteria2";
      e.Spec = std::move(*spec);
      c.Paths.push_back(std::move(e));
    }
  }
  // A list in which no line parses, including an empty one, is an error rather than an empty
  // catalogue.
  if (c.Paths.empty()) return kNoSupportedPaths;
  return c;
}

}  // namespace

const Error kNoSupportedPaths = Error::New("catalogue: no supported paths");

Result<Catalogue> Parse(std::string_view bytes) {
  std::string_view text = bytes;
  // A leading UTF-8 byte order mark is dropped before trimming.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  text = TrimSpace(text);

  std::string owned;
  // Order matters: foreign formats are tried first, then JSON-looking text goes to the native
  // reader, then text without any "://" is decoded as base64, and whatever remains is read as a
  // link list.
  if (auto links = foreign(text)) {
    owned = std::move(*links);
    text = owned;
  } else if (text.starts_with("{") || text.starts_with("[")) {
    return parseNative(text);
  } else if (!text.empty() && text.find("://") == std::string_view::npos) {
    auto decoded = decodeBody(text);
    if (!decoded) return decoded.error();
    // The decoded body may itself be a foreign format; otherwise it is read as a link list, never
    // as native JSON.
    std::string_view body = TrimSpace(*decoded);
    if (auto links = foreign(body)) {
      owned = std::move(*links);
    } else {
      owned = std::string(body);
    }
    text = owned;
  }
  return readLinkList(text);
}

}  // namespace sb::catalogue
