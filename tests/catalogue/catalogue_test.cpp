// Catalogue documents of every shape: the native JSON, link lists with
// directives, base64 bodies and the foreign converters.
#include <gtest/gtest.h>

#include "catalogue/catalogue.h"
#include "catalogue/describe.h"
#include "wire/links/codec.h"

namespace sb::catalogue {
namespace {

using wire::codec::B64Alphabet;
using wire::codec::B64Encode;

// A well-formed UUID for every link and foreign config that needs a user id; the vless reader
// refuses a link without one, as the "missing uuid" error case shows.
const std::string kUUID = "b831381d-6324-4d53-ad4f-8cda48b30811";
// Reality public key text; it appears verbatim in the expected converter output, so each converter
// must pass it through unchanged.
const std::string kPbk = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";

std::string Ids(const Catalogue& c) {
  std::string out;
  for (const auto& e : c.Paths) out += (out.empty() ? "" : ",") + e.ID;
  return out;
}

// Labels in one line: "rail=tls net=mobile white exit=DE ...".
std::string L(const Labels& l) {
  // Rail is always printed, and every other field only when it differs from its default, in this
  // fixed order. Expected strings therefore compare values, not source order. Labels with only
  // Rail "ss" print as "rail=ss".
  std::string out = "rail=" + l.Rail;
  if (!l.Net.empty()) out += " net=" + l.Net;
  if (l.White) out += " white";
  if (!l.Exit.empty()) out += " exit=" + l.Exit;
  if (!l.Group.empty()) out += " group=" + l.Group;
  if (l.BudgetBytes != 0) out += " budget=" + std::to_string(l.BudgetBytes);
  if (l.UDP) out += " udp";
  if (!l.Door.empty()) out += " door=" + l.Door;
  return out;
}

// A failed parse is recorded as a non-fatal failure carrying the parser's message, and an empty
// Catalogue is returned so the test can go on; later size checks then fail visibly rather than
// crash.
Catalogue MustParse(std::string_view doc) {
  auto c = Parse(doc);
  EXPECT_TRUE(c.ok()) << c.error().message();
  return c.ok() ? std::move(*c) : Catalogue{};
}

// Returns the error message, or "parsed: " plus the IDs when parsing succeeds, so an unexpected
// success shows what was read instead of an empty string.
std::string ParseError(std::string_view doc) {
  auto c = Parse(doc);
  return c.ok() ? "parsed: " + Ids(*c) : c.error().message();
}

// --- native JSON -------------------------------------------------------

const std::string kNative = R"({
  "v": 3, "title": "Example VPN", "fingerprint": "fp1",
  "paths": [
    {"id": "de-1", "uri": "vless://)" + kUUID + R"(@de.example:443?security=reality&sni=www.example.org&pbk=)" + kPbk + R"(#ignored",
     "labels": {"net": "mobile", "white": true, "exit": "DE", "group": "eu", "budget_bytes": 1073741824, "udp": true, "door": "d1"}},
    {"uri": "trojan://pw@nl.example:443#From%20Link", "labels": {"rail": "custom"}},
    {"id": "", "uri": "ss://YWVzLTI1Ni1nY206c2VjcmV0@198.51.100.7:8388"}
  ],
  "probe_urls": ["https://probe.example/204", "https://probe2.example/"],
  "priors": {"default": {"de-1": {"a": 2.5, "b": 1}}, "home:wl": {"nl": {"a": 1, "b": 4}}},
  "feedback_url": "https://fb.example/", "refresh_sec": 3600,
  "control_probes": ["https://ctl.example/"],
  "Unknown": {"ignored": [1, 2]}
})";

// One document covers three cases: an explicit id that overrides the link's "#ignored" fragment, a
// missing id that takes the percent-decoded fragment, and an empty id on a link with no fragment,
// which falls back to host:port. The unknown top-level key is skipped without error.
TEST(Native, FullDocument) {
  Catalogue c = MustParse(kNative);
  EXPECT_EQ(c.V, 3);
  EXPECT_EQ(c.Title, "Example VPN");
  EXPECT_EQ(c.Fingerprint, "fp1");
  EXPECT_EQ(c.ProbeURLs, (std::vector<std::string>{"https://probe.example/204", "https://probe2.example/"}));
  EXPECT_EQ(c.FeedbackURL, "https://fb.example/");
  EXPECT_EQ(c.RefreshSec, 3600);
  EXPECT_EQ(c.ControlProbes, std::vector<std::string>{"https://ctl.example/"});
  // JSON integers such as 1 are read as numbers for the b field, so Prior{2.5, 1} matches.
  EXPECT_EQ(c.Priors.at("default").at("de-1"), (Prior{2.5, 1}));
  EXPECT_EQ(c.Priors.at("home:wl").at("nl"), (Prior{1, 4}));
  ASSERT_EQ(c.Paths.size(), 3u);
  // the entry's id names the record; an empty id takes the record's name
  EXPECT_EQ(Ids(c), "de-1,From Link,198.51.100.7:8388");
  // The record's own ID follows the entry's id, not the link fragment "ignored".
  EXPECT_EQ(c.Paths[0].Spec.ID, "de-1");
  EXPECT_EQ(c.Paths[1].Spec.ID, "From Link");
  EXPECT_EQ(L(c.Paths[0].Labels), "rail=reality net=mobile white exit=DE group=eu budget=1073741824 udp door=d1");
  EXPECT_EQ(L(c.Paths[1].Labels), "rail=custom");  // a given rail is kept
  // The ss entry has no labels object, so its rail comes from the link kind alone.
  EXPECT_EQ(L(c.Paths[2].Labels), "rail=ss");
  // The cipher comes out of the base64 userinfo of the ss link.
  EXPECT_EQ(c.Paths[2].Spec.Cipher, "aes-256-gcm");
}

// Marshal is applied twice and its outputs are compared. This only holds if the output is
// deterministic: fixed field order and stable number formatting. The generated ID "From Link" must
// also survive the trip.
TEST(Native, MarshalRoundTrip) {
  Catalogue c = MustParse(kNative);
  Catalogue again = MustParse(Marshal(c));
  EXPECT_EQ(Marshal(again), Marshal(c));
  EXPECT_EQ(Ids(again), Ids(c));
  EXPECT_EQ(again.Paths[0].Labels, c.Paths[0].Labels);
}

TEST(Native, EdgeCases) {
  // no paths is still a catalogue
  Catalogue empty = MustParse(R"({"v":1,"title":"Empty","paths":[]})");
  EXPECT_TRUE(empty.Paths.empty());
  EXPECT_EQ(empty.Title, "Empty");
  // a byte-order mark and blanks in front are ignored
  Catalogue bom = MustParse("\xEF\xBB\xBF \n" + kNative);
  EXPECT_EQ(Ids(bom), "de-1,From Link,198.51.100.7:8388");
  // "outbounds" beside "paths" is still the native format
  Catalogue both = MustParse(R"({"outbounds":[{"protocol":"vless"}],"paths":[{"id":"p","uri":"trojan://pw@t.example:443"}]})");
  EXPECT_EQ(Ids(both), "p");
  // A native document without "v" gets 0, while link lists get 1.
  EXPECT_EQ(both.V, 0);
}

// Native errors name the failing field by its path, such as "paths[0].labels.white", and JSON
// kinds by the words text, number, array and object. The syntax-error offset counts bytes from 0:
// in {"paths":[} the '}' sits at offset 10.
TEST(Native, Errors) {
  struct Case {
    std::string doc, want;
  } cases[] = {
      {R"({"title":"x","servers_list":[]})", "catalogue: JSON of an unknown format"},
      {R"([1,2,3])", "catalogue: JSON of an unknown format"},
      {R"({"paths":[}")", "catalogue json: json: syntax error at offset 10"},
      {R"(["paths"])", "catalogue json: want an object, got array"},
      {R"({"paths":{}})", "catalogue json: paths: want an array, got object"},
      {R"({"v":"1","paths":[]})", "catalogue json: v: want an integer, got text"},
      {R"({"v":1.5,"paths":[]})", "catalogue json: v: want an integer, got number"},
      {R"({"paths":[{"id":"a","uri":"trojan://pw@t.example:443","labels":{"white":"yes"}}]})",
       "catalogue json: paths[0].labels.white: want true or false, got text"},
      {R"({"paths":[],"priors":{"default":{"p":{"a":"x"}}}})", "catalogue json: priors.default.p.a: want a number, got text"},
      // one bad link fails the whole native document
      {R"({"paths":[{"id":"ok","uri":"trojan://pw@t.example:443"},{"id":"p2","uri":"vless://x.example:443"}]})",
       "path p2: vless: missing uuid"},
  };
  // Streaming c.doc attaches the failing document to the assertion message.
  for (const auto& c : cases) EXPECT_EQ(ParseError(c.doc), c.want) << c.doc;
}

// --- link lists ----------------------------------------------------------

const std::string kLinkList =
    "# provider: Example\r\n"
    "#control=https://c1.example/gen_204, ,https://c2.example/generate_204\n"
    "#net=  mobile \n"
    "#exit=de\n"
    "#group=eu\n"
    "#door=d1\n"
    "  #white  \n"
    "#NET=ignored\n"
    "vless://" + kUUID + "@a.example:443?security=tls#N\n"
    "#unknown=1\n"
    "\n"
    "trojan://pw@b.example:443#N\r\n"
    "#exit=nl\n"
    "#white\n"
    "vless://no-port.example\n"
    "trojan://pw@c.example:443#Other\n"
    "hysteria2://pw@h.example:443#N\n"
    "#control=https://c3.example/\n";

TEST(LinkList, DirectivesIdsAndRails) {
  Catalogue c = MustParse(kLinkList);
  EXPECT_EQ(c.V, 1);
  // The failing vless link makes no entry. Repeated names get "#2" and "#3" by occurrence, so the
  // second and fourth kept links become N#2 and N#3.
  EXPECT_EQ(Ids(c), "N,N#2,Other,N#3");
  EXPECT_EQ(c.Paths[1].Spec.ID, "N#2");
  EXPECT_EQ(c.Paths[0].URI, "vless://" + kUUID + "@a.example:443?security=tls#N");
  EXPECT_EQ(L(c.Paths[0].Labels), "rail=tls net=mobile white exit=DE group=eu door=d1");
  // labels apply to the next link only, and a failing link clears them too
  EXPECT_EQ(L(c.Paths[1].Labels), "rail=tls");
  EXPECT_EQ(L(c.Paths[2].Labels), "rail=tls");
  // A hysteria2 link gets rail hy2 and the udp label without any directive.
  EXPECT_EQ(L(c.Paths[3].Labels), "rail=hy2 udp");
  // a later #control= replaces an earlier one
  EXPECT_EQ(c.ControlProbes, std::vector<std::string>{"https://c3.example/"});
}

TEST(LinkList, ControlListDropsEmptyItems) {
  Catalogue c = MustParse("#control=https://c1.example/gen_204, ,https://c2.example/ ,\ntrojan://pw@b.example:443");
  EXPECT_EQ(c.ControlProbes, (std::vector<std::string>{"https://c1.example/gen_204", "https://c2.example/"}));
}

// The third link's fragment decodes to "N#2", a name the second link already took, so it becomes
// "N#2#2". The fourth is the third plain "N" and gets "N#3".
TEST(LinkList, GeneratedIdsStayUnique) {
  Catalogue c = MustParse(
      "trojan://pw@a.example:443#N\ntrojan://pw@b.example:443#N\ntrojan://pw@c.example:443#N%232\n"
      "trojan://pw@d.example:443#N\n");
  EXPECT_EQ(Ids(c), "N,N#2,N#2#2,N#3");
}

TEST(LinkList, Errors) {
  // A comment line holding a URL, plus a broken link, leaves nothing usable. The empty document
  // reports the same error rather than a format error.
  EXPECT_EQ(ParseError("# nothing here but https://example.org\nvless://broken\n"), "catalogue: no supported paths");
  EXPECT_EQ(ParseError(""), "catalogue: no supported paths");
  // Spaces and '!' are outside both base64 alphabets, and the text is neither JSON nor links, so
  // all three readers refuse it.
  EXPECT_EQ(ParseError("not base64 at all!"), "catalogue: neither JSON, nor share links, nor base64");
}

TEST(LinkList, OverlongLineEndsTheList) {
  // After '#' comes a line of 2^20 + 1 = 1048577 characters. Reading stops at that line without an
  // error, so A is kept and B after it is lost.
  std::string doc = "trojan://pw@a.example:443#A\n#" + std::string((1 << 20) + 1, 'x') + "\ntrojan://pw@b.example:443#B\n";
  EXPECT_EQ(Ids(MustParse(doc)), "A");
}

// --- base64 bodies -----------------------------------------------------

std::string Wrap76(const std::string& s) {
  // Splits the text into 76-character lines, each ending in CRLF, as MIME-style base64 is sent.
  // The last chunk may be shorter, and an empty input gives "". The parser must skip these breaks
  // before decoding.
  std::string out;
  for (size_t i = 0; i < s.size(); i += 76) out += s.substr(i, 76) + "\r\n";
  return out;
}

TEST(Base64Body, EveryAlphabetAndPadding) {
  // "?>" and "~" give "+" and "/" in the standard alphabet.
  std::string list = "trojan://pw@a.example:443?sni=s.example&x=?>~~#A\ntrojan://pw@b.example:443#B?";
  // Both alphabets, each with and without padding, must decode to the same list. The fragment "B?"
  // shows that a '?' after '#' belongs to the name, not a query.
  for (auto [alphabet, padded] : {std::pair{B64Alphabet::kStd, true}, std::pair{B64Alphabet::kStd, false},
                                  std::pair{B64Alphabet::kURL, true}, std::pair{B64Alphabet::kURL, false}}) {
    std::string body = B64Encode(list, alphabet, padded);
    // Streaming body prints the encoding that failed.
    EXPECT_EQ(Ids(MustParse(Wrap76(body))), "A,B?") << body;
  }
}

TEST(Base64Body, HoldingAForeignFormat) {
  std::string yaml = "proxies:\n  - {name: y1, type: trojan, server: t.example, port: 443, password: pw}\n";
  // A base64 body is decoded and then detected again, so a Clash YAML document inside it is
  // converted like a plain one.
  EXPECT_EQ(Ids(MustParse(B64Encode(yaml, B64Alphabet::kStd, true))), "y1");
}

// --- foreign formats ------------------------------------------------------

const std::string kClash = R"(mixed-port: 7890
allow-lan: false
proxies:
  - name: "DE reality"
    type: vless
    server: de.example.com
    port: 443
    uuid: )" + kUUID + R"(
    network: tcp
    tls: true
    udp: true
    flow: xtls-rprx-vision
    servername: www.example.org
    client-fingerprint: chrome
    reality-opts:
      public-key: )" + kPbk + R"(
      short-id: 6ba85179
  - name: NL vmess
    type: vmess
    server: nl.example.com
    port: 8443.0
    uuid: )" + kUUID + R"(
    alterId: 0
    cipher: auto
    network: ws
    tls: true
    servername: nl.example.com
    ws-opts:
      path: /ray
      headers:
        Host: cdn.example.com
  - {name: FI trojan, type: trojan, server: 203.0.113.5, port: "443", password: "pa ss", network: grpc, sni: fi.example.com, skip-cert-verify: "true", grpc-opts: {grpc-service-name: tun}}
  - name: ss1
    type: ss
    server: 198.51.100.7
    port: 8388
    cipher: aes-256-gcm
    password: secret
  - name: ss-plugin
    type: ss
    server: 198.51.100.8
    port: 8388
    cipher: aes-256-gcm
    password: secret
    plugin: obfs
    plugin-opts: {mode: tls}
  - name: hy
    type: hysteria2
    server: hy.example.com
    port: 443
    auth: hpw
    sni: hy.example.com
    skip-cert-verify: true
    obfs: salamander
    obfs-password: opw
  - name: wg
    type: wireguard
    server: 198.51.100.9
    port: 51820
    private-key: aaaa
  - name: plain vless
    type: vless
    server: p.example
    port: 443
    uuid: )" + kUUID + R"(
proxy-groups:
  - name: auto
    type: url-test
    proxies: [DE reality, NL vmess]
)";

TEST(Foreign, ClashYAML) {
  // Query keys are emitted in sorted order and names are percent-encoded in the fragment. Port
  // 8443.0 and the quoted "443" both become integers. skip-cert-verify, even as the text "true",
  // becomes allowInsecure=1, or insecure=1 for hysteria2. The ss proxy with a plugin, wireguard
  // and proxy-groups produce no line, and the output has no trailing newline.
  auto links = foreign(kClash);
  ASSERT_TRUE(links.has_value());
  EXPECT_EQ(*links,
            "vless://" + kUUID + "@de.example.com:443?flow=xtls-rprx-vision&fp=chrome&pbk=" + kPbk +
                "&security=reality&sid=6ba85179&sni=www.example.org&type=tcp#DE%20reality\n"
                "vmess://" + kUUID + "@nl.example.com:8443?encryption=auto&host=cdn.example.com&path=%2Fray&security=tls"
                "&sni=nl.example.com&type=ws#NL%20vmess\n"
                "trojan://pa%20ss@203.0.113.5:443?allowInsecure=1&security=tls&serviceName=tun&sni=fi.example.com&type=grpc"
                "#FI%20trojan\n"
                "ss://YWVzLTI1Ni1nY206c2VjcmV0@198.51.100.7:8388#ss1\n"
                "hysteria2://hpw@hy.example.com:443?insecure=1&obfs=salamander&obfs-password=opw&sni=hy.example.com#hy\n"
                "vless://" + kUUID + "@p.example:443?security=none&type=tcp#plain%20vless");
  // the plain vless link is refused by the link reader (no encryption)
  Catalogue c = MustParse(kClash);
  // Five of the six converted links are kept, in document order.
  EXPECT_EQ(Ids(c), "DE reality,NL vmess,FI trojan,ss1,hy");
  // The percent-encoded password "pa%20ss" is decoded back to a space.
  EXPECT_EQ(c.Paths[2].Spec.Password, "pa ss");
  EXPECT_TRUE(c.Paths[2].Spec.Insecure);
  EXPECT_EQ(c.Paths[4].Spec.Auth, "hpw");
  EXPECT_EQ(L(c.Paths[4].Labels), "rail=hy2 udp");
  // The vmess path runs over ws, and its rail names that transport rather than tls.
  EXPECT_EQ(L(c.Paths[1].Labels), "rail=ws");
}

TEST(Foreign, ClashEdgeCases) {
  // an indented "proxies:" is not YAML; the text is then read as a link list
  std::string indented = "mixed-port: 7890\n  proxies:\n    - {name: a, type: trojan, server: t.example, port: 443, password: pw}\n# https://x\n";
  // "proxies:" must be a top-level key. The indented one is not recognised, so the text falls to
  // the link reader, which finds only a comment.
  EXPECT_FALSE(foreign(indented).has_value());
  EXPECT_EQ(ParseError(indented), "catalogue: no supported paths");
  // recognised but empty
  EXPECT_EQ(foreign("proxies:\n"), std::string());
  EXPECT_EQ(ParseError("proxies: []\r\n"), "catalogue: no supported paths");
  // proxies that are not a list of maps: not this format
  EXPECT_FALSE(foreign("proxies: 5\n").has_value());
  EXPECT_FALSE(foreign("proxies:\n  - just text\n").has_value());
  EXPECT_FALSE(foreign("proxies: [unclosed\n").has_value());
  // aliases cannot blow up into unbounded memory
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  for (char n = 'b'; n <= 'j'; ++n) {
    bomb += std::string(1, n) + ": &" + n + " [*" + char(n - 1) + ", *" + char(n - 1) + ", *" + char(n - 1) + ", *" +
            char(n - 1) + ", *" + char(n - 1) + ", *" + char(n - 1) + ", *" + char(n - 1) + ", *" + char(n - 1) +
            ", *" + char(n - 1) + ", *" + char(n - 1) + "]\n";
  }
  bomb += "proxies:\n  - {name: *j, type: trojan}\n";
  EXPECT_FALSE(foreign(bomb).has_value());
}

TEST(Foreign, SingBoxJSON) {
  // Tags become names. tls.enabled given as the text "true" is accepted. alpn is joined with a
  // comma and percent-encoded. Only the first value of the HOST header is used, whatever the
  // header's case. Plugin ss, wireguard, selector and direct outbounds produce no line.
  std::string doc = R"({"log":{"level":"warn"},"outbounds":[
    {"type":"vless","tag":"sb-vless","server":"v.example","server_port":443,"uuid":")" + kUUID + R"(","flow":"xtls-rprx-vision",
     "tls":{"enabled":true,"server_name":"www.example.org","utls":{"enabled":true,"fingerprint":"chrome"},
            "reality":{"enabled":true,"public_key":")" + kPbk + R"(","short_id":"ab12"}}},
    {"type":"vmess","tag":"sb-vmess","server":"m.example","server_port":8443,"uuid":")" + kUUID + R"(","security":"auto",
     "tls":{"enabled":"true","server_name":"m.example","alpn":["h2","http/1.1"],"insecure":true},
     "transport":{"type":"ws","path":"/ws","headers":{"HOST":["cdn.example","other.example"]}}},
    {"type":"trojan","tag":"sb-trojan-plain","server":"t.example","server_port":443,"password":"pw"},
    {"type":"hysteria2","tag":"sb-hy2","server":"h.example","server_port":443,"password":"hp",
     "tls":{"enabled":true,"server_name":"h.example","insecure":"true"},"obfs":{"type":"salamander","password":"op"}},
    {"type":"shadowsocks","tag":"sb-ss","server":"s.example","server_port":8388,"method":"chacha20-ietf-poly1305","password":"pw"},
    {"type":"shadowsocks","tag":"sb-ss-plugin","server":"s.example","server_port":8388,"method":"aes-256-gcm","password":"pw","plugin":"obfs-local"},
    {"type":"wireguard","tag":"wg","server":"w.example","server_port":51820},
    {"type":"selector","tag":"proxy","outbounds":["sb-vless"]},
    {"type":"direct","tag":"direct"}]})";
  auto links = foreign(doc);
  ASSERT_TRUE(links.has_value());
  // The ss userinfo is built with the URL alphabet and no padding, matching the converter without
  // hard-coding encoded text.
  std::string ss = B64Encode("chacha20-ietf-poly1305:pw", B64Alphabet::kURL, false);
  EXPECT_EQ(*links,
            "vless://" + kUUID + "@v.example:443?flow=xtls-rprx-vision&fp=chrome&pbk=" + kPbk +
                "&security=reality&sid=ab12&sni=www.example.org&type=tcp#sb-vless\n"
                "vmess://" + kUUID + "@m.example:8443?allowInsecure=1&alpn=h2%2Chttp%2F1.1&encryption=auto&host=cdn.example"
                "&path=%2Fws&security=tls&sni=m.example&type=ws#sb-vmess\n"
                "trojan://pw@t.example:443?security=none&type=tcp#sb-trojan-plain\n"
                "hysteria2://hp@h.example:443?insecure=1&obfs=salamander&obfs-password=op&sni=h.example#sb-hy2\n"
                "ss://" + ss + "@s.example:8388#sb-ss");
  // the trojan outbound without TLS is refused by the link reader
  EXPECT_EQ(Ids(MustParse(doc)), "sb-vless,sb-vmess,sb-hy2,sb-ss");
}

// The protocol is matched regardless of case ("VLESS"). realitySettings.password becomes pbk and
// spiderX becomes spx. Ports come as "8443" and 443.0. The splithttp network is emitted as
// type=xhttp. freedom and blackhole give no line, and the empty remarks leave the tags as names.
const std::string kXray = R"({"remarks":"","outbounds":[
  {"tag":"proxy","protocol":"VLESS","settings":{"vnext":[{"address":"x.example","port":443,"users":[{"id":")" + kUUID + R"(","encryption":"none","flow":"xtls-rprx-vision"}]}]},
   "streamSettings":{"network":"tcp","security":"reality","realitySettings":{"serverName":"www.example.org","fingerprint":"chrome","password":")" + kPbk + R"(","shortId":"ab","spiderX":"/"}}},
  {"tag":"ws-out","protocol":"vmess","settings":{"vnext":[{"address":"m.example","port":"8443","users":[{"id":")" + kUUID + R"(","security":"aes-128-gcm"}]}]},
   "streamSettings":{"network":"ws","security":"tls","tlsSettings":{"serverName":"m.example","allowInsecure":"1","alpn":["h2"]},"wsSettings":{"path":"/ws","headers":{"host":"cdn.example"}}}},
  {"tag":"sh","protocol":"vless","settings":{"vnext":[{"address":"sh.example","port":443.0,"users":[{"id":")" + kUUID + R"("}]}]},
   "streamSettings":{"network":"splithttp","security":"tls","splithttpSettings":{"path":"/up","host":"sh.example","mode":"packet-up"}}},
  {"tag":"tj","protocol":"trojan","settings":{"servers":[{"address":"t.example","port":443,"password":"pw"}]},
   "streamSettings":{"network":"grpc","security":"tls","grpcSettings":{"serviceName":"svc","authority":"a.example"}}},
  {"tag":"ssx","protocol":"shadowsocks","settings":{"servers":[{"address":"s.example","port":8388,"method":"aes-128-gcm","password":"pw"}]}},
  {"tag":"direct","protocol":"freedom","settings":{}},
  {"tag":"block","protocol":"blackhole"}]})";

TEST(Foreign, XrayJSON) {
  auto links = foreign(kXray);
  ASSERT_TRUE(links.has_value());
  std::string ss = B64Encode("aes-128-gcm:pw", B64Alphabet::kURL, false);
  EXPECT_EQ(*links,
            "vless://" + kUUID + "@x.example:443?flow=xtls-rprx-vision&fp=chrome&pbk=" + kPbk +
                "&security=reality&sid=ab&sni=www.example.org&spx=%2F&type=tcp#proxy\n"
                "vmess://" + kUUID + "@m.example:8443?allowInsecure=1&alpn=h2&encryption=aes-128-gcm&host=cdn.example"
                "&path=%2Fws&security=tls&sni=m.example&type=ws#ws-out\n"
                "vless://" + kUUID + "@sh.example:443?host=sh.example&mode=packet-up&path=%2Fup&security=tls&type=xhttp#sh\n"
                "trojan://pw@t.example:443?authority=a.example&security=tls&serviceName=svc&type=grpc#tj\n"
                "ss://" + ss + "@s.example:8388#ssx");
  Catalogue c = MustParse(kXray);
  EXPECT_EQ(Ids(c), "proxy,ws-out,sh,tj,ssx");
  EXPECT_EQ(c.Paths[0].Labels.Rail, "reality");
  // The 443.0 port from the Xray document is stored as the integer 443.
  EXPECT_EQ(c.Paths[2].Spec.Port, 443);
  EXPECT_EQ(c.Paths[2].Labels.Rail, "xhttp");
}

TEST(Foreign, ArrayOfConfigsNamedByRemarks) {
  std::string one = R"({"remarks":"DE","outbounds":[{"protocol":"trojan","tag":"t","settings":{"servers":[{"address":"a.example","port":443,"password":"pw"}]},"streamSettings":{"security":"tls"}}]})";
  // The string element in the middle is skipped. Each config is named by its remarks rather than
  // the outbound tag "t", and the repeat becomes "DE#2".
  std::string doc = "[" + one + ",\"text\"," + one + "]";
  EXPECT_EQ(Ids(MustParse(doc)), "DE,DE#2");
}

TEST(Foreign, ShadowsocksServerList) {
  // remarks names an entry when present and the id is used otherwise ("srv-2"). The plugin entry,
  // the rc4-md5 cipher and port 0 each yield no path.
  std::string doc = R"({"version":1,"servers":[
    {"id":"27b8a625","remarks":"Server 1","server":"198.51.100.1","server_port":8388,"password":"pw","method":"chacha20-ietf-poly1305"},
    {"id":"srv-2","server":"2001:db8::2","server_port":8389,"password":"pw","method":"aes-256-gcm"},
    {"remarks":"with plugin","server":"198.51.100.3","server_port":443,"password":"pw","method":"aes-256-gcm","plugin":"v2ray-plugin"},
    {"remarks":"old cipher","server":"198.51.100.4","server_port":443,"password":"pw","method":"rc4-md5"},
    {"remarks":"port zero","server":"198.51.100.5","server_port":0,"password":"pw","method":"aes-256-gcm"}]})";
  Catalogue c = MustParse(doc);
  EXPECT_EQ(Ids(c), "Server 1,srv-2");
  // The IPv6 server is stored without brackets.
  EXPECT_EQ(c.Paths[1].Spec.Host, "2001:db8::2");
  EXPECT_EQ(c.Paths[1].Spec.Port, 8389);
}

TEST(Foreign, NotForeign) {
  // "paths" next to "outbounds" makes a document native. An object with neither key, broken JSON
  // and plain link text are all not foreign. An empty outbounds list is recognised but converts to
  // nothing.
  EXPECT_FALSE(foreign(R"({"paths":[],"outbounds":[]})").has_value());
  EXPECT_FALSE(foreign(R"([{"outbounds":[]},{"paths":[]}])").has_value());
  EXPECT_FALSE(foreign(R"({"title":"x"})").has_value());
  EXPECT_FALSE(foreign("{broken").has_value());
  EXPECT_FALSE(foreign("trojan://pw@a.example:443").has_value());
  EXPECT_EQ(foreign(R"({"outbounds":[]})"), std::string());
  EXPECT_EQ(ParseError(R"({"outbounds":[{"type":"direct"}]})"), "catalogue: no supported paths");
}

TEST(Describe, ShowsLabelsAndRecords) {
  Catalogue c = MustParse("#exit=de\ntrojan://pw@t.example:443#T\n");
  // The description adds the parsed record with its defaults filled in (network tcp, spider_x "/",
  // path "/", mode "auto"). It writes empty arrays and objects rather than omitting them. The exit
  // label from "#exit=de" appears uppercased.
  EXPECT_EQ(Describe(c),
            R"({"v":1,"title":"","probe_urls":[],"control_probes":[],"priors":{},"paths":[{"id":"T","uri":"trojan://pw@t.example:443#T","labels":{"rail":"tls","exit":"DE"},"spec":{"id":"T","kind":"trojan","rail":"tls","host":"t.example","port":443,"password":"pw","network":"tcp","security":"tls","spider_x":"/","path":"/","mode":"auto"}}]})");
}

TEST(Describe, NamesThatAreNotUTF8) {
  // Raw bytes in a name survive the native form and the description.
  Catalogue c = MustParse("trojan://pw@t.example:443#%FF\xfe\n");
  ASSERT_EQ(c.Paths.size(), 1u);
  EXPECT_EQ(c.Paths[0].ID, "\xff\xfe");
  EXPECT_EQ(Ids(MustParse(Marshal(c))), "\xff\xfe");
  // Only checks that the two raw bytes appear unescaped somewhere in the description.
  EXPECT_NE(Describe(c).find("\xff\xfe"), std::string::npos);
}

}  // namespace
}  // namespace sb::catalogue
