// Hosted-call paths: olcrtc://provider?transport<opts>@room#key$name.
#include "core/format.h"
#include "wire/links/codec.h"
#include "wire/links/grammar.h"

namespace sb::wire::links {

Result<PathSpec> parseOlcrtc(std::string_view rest) {
  // Splits at the first "?", then the first "@", then "#", then "$":
  // "Foo?ws<x=1>@room1#<key>$My%20Call" gives provider "foo", transport "ws", options "x=1", room
  // "room1" and name "My Call"; without "?", the transport and room are empty and the link is
  // refused.
  size_t qmark = rest.find('?');
  std::string_view provider = rest.substr(0, qmark);
  std::string_view after = qmark == std::string_view::npos ? std::string_view() : rest.substr(qmark + 1);
  size_t at = after.find('@');
  std::string_view transport = after.substr(0, at);
  std::string_view roomPart = at == std::string_view::npos ? std::string_view() : after.substr(at + 1);

  PathSpec s;
  size_t lt = transport.find('<');
  // Everything after "<" must end with ">", and the text between is stored raw, without decoding.
  if (lt != std::string_view::npos) {
    std::string_view opts = transport.substr(lt + 1);
    if (opts.empty() || opts.back() != '>') {
      return Error::New("olcrtc: the transport's parameters must end with >");
    }
    s.TransportOpts = std::string(opts.substr(0, opts.size() - 1));
    transport = transport.substr(0, lt);
  }
  size_t hash = roomPart.find('#');
  std::string_view room = roomPart.substr(0, hash);
  std::string_view keyPart = hash == std::string_view::npos ? std::string_view() : roomPart.substr(hash + 1);
  size_t dollar = keyPart.find('$');
  std::string_view key = keyPart.substr(0, dollar);
  std::string_view name = dollar == std::string_view::npos ? std::string_view() : keyPart.substr(dollar + 1);

  s.Kind = "olcrtc";
  s.Provider = codec::Lower(provider);
  s.Transport = codec::Lower(transport);
  s.Room = std::string(room);
  s.Key = std::string(key);
  if (s.Provider.empty() || s.Transport.empty() || s.Room.empty()) {
    return Error::New("olcrtc: provider, transport and room are required");
  }
  // The key is only validated as 64 hex digits; Key keeps it as written, not decoded.
  auto bytes = codec::HexDecode(key);
  if (!bytes || bytes->size() != 32) return Error::New("olcrtc: the key must be 64 hex digits");
  // The name is percent-decoded when valid, else taken raw, then trimmed; when empty, it becomes
  // "provider/room".
  std::string decoded = codec::PctDecode(name).value_or(std::string(name));
  s.ID = std::string(codec::TrimSpace(decoded));
  if (s.ID.empty()) s.ID = s.Provider + "/" + s.Room;
  return s;
}

}  // namespace sb::wire::links
