// Share links: every kind to its record, every malformed form to its exact
// error, and the shared decoders.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <functional>

#include "core/format.h"

#include "wire/links/codec.h"
#include "wire/links/grammar.h"
#include "wire/links/links.h"
#include "wire/links/spec_json.h"

namespace sb::wire {
namespace {

using codec::B64Alphabet;
using codec::B64Encode;

std::string B64URL(std::string_view s) { return B64Encode(s, B64Alphabet::kURL, false); }
std::string B64Std(std::string_view s) { return B64Encode(s, B64Alphabet::kStd, true); }

const std::string kUUID = "b831381d-6324-4d53-ad4f-8cda48b30811";
const std::string kPbk = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";  // bytes 0..31
const std::string kKey64 = std::string(64, 'a');
const std::string kTessA = "tessaron://" + kKey64 + "@a.example:443?sni=front.example#A";
const std::string kTessB = "tessaron://" + kKey64 + "@b.example:8443#B";
const std::string kCreds = R"([{"address":"198.51.100.1:3478","username":"u1","password":"p1"}])";

std::string Record(std::string_view link) {
  auto spec = ParseURI(link);
  if (!spec) return "error: " + spec.error().message();
  return boost::json::serialize(SpecJSON(*spec));
}

struct Good {
  std::string name;
  std::string link;
  std::string want;  // the record as SpecJSON
};

std::vector<Good> GoodLinks() {
  std::string vmessJSON = B64Std(R"({"v":"2","ps":"From JSON","add":"vm.example","port":443,"id":")" + kUUID +
                                 R"(","aid":0,"scy":"","net":"ws","type":"none","host":"cdn.example","path":"/v","tls":"tls","sni":"vm.example"})");
  std::string vmessGrpc = B64URL(R"({"ADD":"2001:db8::5","Port":"8443","id":"x","net":"grpc","type":"multi","path":"svc","host":"auth.example","tls":"reality","pbk":")" +
                                 kPbk + R"(","sni":"r.example","sid":"ab"})");
  return {
      {"vless reality vision",
       "vless://" + kUUID + "@example.com:443?type=tcp&security=reality&pbk=" + kPbk +
           "&sid=6ba85179e30d4fc2&sni=www.example.org&fp=chrome&flow=xtls-rprx-vision#My%20Path",
       R"({"id":"My Path","kind":"vless","rail":"reality","host":"example.com","port":443,"uuid":")" + kUUID +
           R"(","flow":"xtls-rprx-vision","network":"tcp","security":"reality","sni":"www.example.org","fingerprint":"chrome","public_key":")" +
           kPbk + R"(","short_id":"6ba85179e30d4fc2","spider_x":"/","path":"/","mode":"auto"})"},
      {"capital scheme, IPv6, ws, alpn, insecure, no name",
       "VLESS://" + kUUID + "@[2001:db8::1]:8443?type=WS&security=tls&path=%2Fws%3Fed%3D2048&host=cdn.example&alpn=h2,http/1.1&allowInsecure=1",
       R"({"id":"[2001:db8::1]:8443","kind":"vless","rail":"ws","host":"2001:db8::1","port":8443,"uuid":")" + kUUID +
           R"(","network":"ws","security":"tls","alpn":["h2","http/1.1"],"insecure":true,"spider_x":"/","path":"/ws?ed=2048","host_header":"cdn.example","mode":"auto"})"},
      {"splithttp is xhttp, with xquery",
       "vless://" + kUUID + "@x.example:443?type=splithttp&security=tls&mode=packet-up&xquery=1&xsk=s&xqk=q&xpk=p&xct=text/plain"
           "&xsp=cookie&xqp=path&xpp=queryInHeader&xph=X-Pad&xpm=repeat-x&xum=get&xdp=header&xdk=d&xpad=10-200"
           "&xchunk=64&xinfl=4&xdc=1024&xh=Accept:%20*/*%7C%7CX-Trace:%20a:b#x",
       R"({"id":"x","kind":"vless","rail":"xhttp","host":"x.example","port":443,"uuid":")" + kUUID +
           R"(","network":"xhttp","security":"tls","spider_x":"/","path":"/","mode":"packet-up","xquery":true,"xq":{"session_key":"s","seq_key":"q","pad_key":"p","pad_min":10,"pad_max":200,"content_type":"text/plain","chunk_kib":64,"in_flight":4,"sess_place":"cookie","seq_place":"path","pad_place":"queryInHeader","pad_header":"X-Pad","pad_method":"repeat-x","up_method":"GET","data_place":"header","data_key":"d","data_chunk":1024,"headers":[["Accept","*/*"],["X-Trace","a:b"]]}})"},
      {"xquery numbers out of range and a reversed pad pair read as defaults",
       "vless://u@x.example:443?security=tls&xquery=1&xpad=200-10&xchunk=4097&xinfl=0&xdc=63",
       R"({"id":"x.example:443","kind":"vless","rail":"tls","host":"x.example","port":443,"uuid":"u","network":"tcp","security":"tls","spider_x":"/","path":"/","mode":"auto","xquery":true})"},
      {"xquery off unless exactly 1",
       "vless://u@x.example:443?security=tls&xquery=true&xsp=bogus",
       R"({"id":"x.example:443","kind":"vless","rail":"tls","host":"x.example","port":443,"uuid":"u","network":"tcp","security":"tls","spider_x":"/","path":"/","mode":"auto"})"},
      {"vmess URL form",
       "vmess://" + kUUID + "@vm.example:443?security=tls&encryption=AES-128-GCM&type=grpc&serviceName=svc&authority=a.example&mode=multi#vm",
       R"({"id":"vm","kind":"vmess","rail":"grpc","host":"vm.example","port":443,"uuid":")" + kUUID +
           R"(","cipher":"aes-128-gcm","network":"grpc","security":"tls","spider_x":"/","path":"/","mode":"multi","service_name":"svc","authority":"a.example"})"},
      {"vmess JSON form, numeric port, ps as name",
       "vmess://" + vmessJSON,
       R"({"id":"From JSON","kind":"vmess","rail":"ws","host":"vm.example","port":443,"uuid":")" + kUUID +
           R"(","cipher":"auto","network":"ws","security":"tls","sni":"vm.example","spider_x":"/","path":"/v","host_header":"cdn.example","mode":"auto"})"},
      {"vmess JSON form, text port, capital keys, grpc header as mode, link name wins",
       "vmess://" + vmessGrpc + "#Link%20Name",
       R"({"id":"Link Name","kind":"vmess","rail":"grpc","host":"2001:db8::5","port":8443,"uuid":"x","cipher":"auto","network":"grpc","security":"reality","sni":"r.example","public_key":")" +
           kPbk + R"(","short_id":"ab","spider_x":"/","path":"svc","host_header":"auth.example","mode":"multi","service_name":"svc","authority":"auth.example"})"},
      {"vmess JSON form without names is add:port",
       "vmess://" + B64Std(R"({"add":"2001:db8::5","port":"443","id":"x","tls":"tls"})"),
       R"({"id":"[2001:db8::5]:443","kind":"vmess","rail":"tls","host":"2001:db8::5","port":443,"uuid":"x","cipher":"auto","network":"tcp","security":"tls","spider_x":"/","path":"/","mode":"auto"})"},
      {"trojan without query is tls",
       "trojan://secret@t.example:443",
       R"({"id":"t.example:443","kind":"trojan","rail":"tls","host":"t.example","port":443,"password":"secret","network":"tcp","security":"tls","spider_x":"/","path":"/","mode":"auto"})"},
      {"trojan user and password joined, peer as sni",
       "trojan://user:pa%3Ass@t.example:443?peer=p.example#t",
       R"({"id":"t","kind":"trojan","rail":"tls","host":"t.example","port":443,"password":"user:pa:ss","network":"tcp","security":"tls","sni":"p.example","spider_x":"/","path":"/","mode":"auto"})"},
      {"trojan keeps its own sni over peer",
       "trojan://pw@t.example:443?peer=p.example&sni=s.example#t",
       R"({"id":"t","kind":"trojan","rail":"tls","host":"t.example","port":443,"password":"pw","network":"tcp","security":"tls","sni":"s.example","spider_x":"/","path":"/","mode":"auto"})"},
      {"raw UTF-8 and blanks in the name",
       "trojan://pw@t.example:443#Германия 1",
       R"({"id":"Германия 1","kind":"trojan","rail":"tls","host":"t.example","port":443,"password":"pw","network":"tcp","security":"tls","spider_x":"/","path":"/","mode":"auto"})"},
      {"undecodable name falls back to the authority",
       "trojan://pw@t.example:443#100%",
       R"({"id":"t.example:443","kind":"trojan","rail":"tls","host":"t.example","port":443,"password":"pw","network":"tcp","security":"tls","spider_x":"/","path":"/","mode":"auto"})"},
      {"international host name in ASCII form",
       "trojan://pw@пример.рф:443",
       R"({"id":"пример.рф:443","kind":"trojan","rail":"tls","host":"xn--e1afmkfd.xn--p1ai","port":443,"password":"pw","network":"tcp","security":"tls","spider_x":"/","path":"/","mode":"auto"})"},
      {"ss SIP002 with base64 userinfo",
       "ss://YWVzLTI1Ni1nY206c2VjcmV0@198.51.100.7:8388/?outline=1#SS%20One",
       R"({"id":"SS One","kind":"ss","rail":"ss","host":"198.51.100.7","port":8388,"password":"secret","cipher":"aes-256-gcm"})"},
      {"ss SIP002 with percent-encoded userinfo, no name",
       "ss://AES-256-GCM:s%40cret@[2001:db8::7]:8388",
       R"({"id":"[2001:db8::7]:8388","kind":"ss","rail":"ss","host":"2001:db8::7","port":8388,"password":"s@cret","cipher":"aes-256-gcm"})"},
      {"ss legacy form, password with @ and :",
       "ss://Y2hhY2hhMjAtaWV0Zi1wb2x5MTMwNTpwQHNzOncwcmRAMTk4LjUxLjEwMC43OjgzODg=#legacy",
       R"({"id":"legacy","kind":"ss","rail":"ss","host":"198.51.100.7","port":8388,"password":"p@ss:w0rd","cipher":"chacha20-ietf-poly1305"})"},
      {"hysteria2",
       "hysteria2://auth:part@h.example:443/?sni=s.example&insecure=True&obfs=Salamander&obfs-password=op&pinSHA256=abcd#hy",
       R"({"id":"hy","kind":"hysteria2","rail":"hy2","host":"h.example","port":443,"sni":"s.example","insecure":true,"auth":"auth:part","obfs":"salamander","obfs_pass":"op","pin_sha256":"abcd"})"},
      {"hy2 scheme, no auth, unknown boolean stays false",
       "hy2://h.example:443?insecure=yes",
       R"({"id":"h.example:443","kind":"hysteria2","rail":"hy2","host":"h.example","port":443})"},
      {"tessaron defaults",
       "tessaron://" + kKey64 + "@t.example:443",
       R"({"id":"t.example:443","kind":"tessaron","rail":"tessaron","host":"t.example","port":443,"sni":"t.example","fingerprint":"chrome","path":"/connect","key":")" +
           kKey64 + R"("})"},
      {"tessaron with every key",
       "tessaron://" + kKey64 + "@t.example:443/api/v2?sni=s.example&fpc=%20Edge%20&fp=firefox&pad=burst&kid=k1&host=h.example&mode=split-post&ext=js#T",
       R"({"id":"T","kind":"tessaron","rail":"tessaron","host":"t.example","port":443,"sni":"s.example","fingerprint":"edge","path":"/api/v2","host_header":"h.example","mode":"split-post","split_ext":".js","key":")" +
           kKey64 + R"(","pad":"burst","key_id":"k1"})"},
      {"tessaron fp when fpc is not chrome or edge",
       "tessaron://" + kKey64 + "@t.example:443/?fpc=opera&fp=firefox",
       R"({"id":"t.example:443","kind":"tessaron","rail":"tessaron","host":"t.example","port":443,"sni":"t.example","fingerprint":"firefox","path":"/connect","key":")" +
           kKey64 + R"("})"},
      {"tesbond with spare, index beyond the legs ignored",
       "tesbond://bond?leg=" + B64URL(kTessA) + "&leg=" + B64URL(kTessB) + "%3D%3D&spare=1,7,x#Bond",
       R"({"id":"Bond","kind":"tesbond","rail":"tesbond","host":"a.example","port":443,"sni":"front.example","legs":[{"id":"A","kind":"tessaron","rail":"tessaron","host":"a.example","port":443,"sni":"front.example","fingerprint":"chrome","path":"/connect","key":")" +
           kKey64 + R"("},{"id":"B","kind":"tessaron","rail":"tessaron","host":"b.example","port":8443,"sni":"b.example","fingerprint":"chrome","path":"/connect","key":")" +
           kKey64 + R"(","spare":true}]})"},
      {"tesbond with every leg spare clears the flags",
       "tesbond://x?leg=" + B64URL(kTessA) + "&leg=" + B64URL(kTessB) + "&spare=0&spare=1",
       R"({"id":"tesbond","kind":"tesbond","rail":"tesbond","host":"a.example","port":443,"sni":"front.example","legs":[{"id":"A","kind":"tessaron","rail":"tessaron","host":"a.example","port":443,"sni":"front.example","fingerprint":"chrome","path":"/connect","key":")" +
           kKey64 + R"("},{"id":"B","kind":"tessaron","rail":"tessaron","host":"b.example","port":8443,"sni":"b.example","fingerprint":"chrome","path":"/connect","key":")" +
           kKey64 + R"("}]})"},
      {"vkturn with defaults",
       "vkturn://" + std::string(64, 'f') + "@relay.example:9443?inner=" + B64URL("trojan://pw@t.example:443#inner") + "&c=" + B64URL(kCreds),
       R"({"id":"relay.example:9443","kind":"trojan","rail":"vkturn","host":"t.example","port":443,"password":"pw","network":"tcp","security":"tls","spider_x":"/","path":"/","mode":"auto","turn":{"server":"relay.example:9443","psk":")" +
           std::string(64, 'f') + R"(","creds":[{"address":"198.51.100.1:3478","username":"u1","password":"p1"}],"target":"127.0.0.1:2090"}})"},
      {"vkturn with target, creds url and name",
       "vkturn://" + std::string(64, '0') + "@relay.example:9443?inner=" + B64URL(kTessA) + "%3D&c=" + B64URL(kCreds) +
           "&t=10.0.0.1:443&cu=https%3A%2F%2Fcreds.example%2Fget#Relay",
       R"({"id":"Relay","kind":"tessaron","rail":"vkturn","host":"a.example","port":443,"sni":"front.example","fingerprint":"chrome","path":"/connect","key":")" +
           kKey64 + R"(","turn":{"server":"relay.example:9443","psk":")" + std::string(64, '0') +
           R"(","creds":[{"address":"198.51.100.1:3478","username":"u1","password":"p1"}],"target":"10.0.0.1:443","creds_url":"https://creds.example/get"}})"},
      {"olcrtc with options and name",
       "olcrtc://Jitsi?DataChannel<bitrate=1,x=2>@room-7#" + kKey64 + "$My%20Call%20",
       R"({"id":"My Call","kind":"olcrtc","rail":"olcrtc","provider":"jitsi","transport":"datachannel","transport_opts":"bitrate=1,x=2","room":"room-7","key":")" +
           kKey64 + R"("})"},
      {"olcrtc without name",
       "olcrtc://jitsi?dc@room#" + kKey64,
       R"({"id":"jitsi/room","kind":"olcrtc","rail":"olcrtc","provider":"jitsi","transport":"dc","room":"room","key":")" +
           kKey64 + R"("})"},
  };
}

TEST(ParseURI, LinksToRecords) {
  for (const auto& c : GoodLinks()) {
    EXPECT_EQ(Record(c.link), c.want) << c.name << "\n  link: " << c.link;
  }
}

TEST(ParseURI, SurroundingBlanksAreIgnored) {
  EXPECT_EQ(Record("  \ttrojan://pw@t.example:443#t\r\n"), Record("trojan://pw@t.example:443#t"));
}

TEST(ParseURI, LegacyAndSip002FormsAgree) {
  std::string legacy = "ss://" + B64Std("aes-128-gcm:p@ss@ss.example:8388") + "#a";
  std::string sip002 = "ss://" + B64URL("aes-128-gcm:p@ss") + "@ss.example:8388#b";
  auto a = ParseURI(legacy);
  auto b = ParseURI(sip002);
  ASSERT_TRUE(a.ok()) << a.error().message();
  ASSERT_TRUE(b.ok()) << b.error().message();
  a->ID = b->ID;
  EXPECT_EQ(boost::json::serialize(SpecJSON(*a)), boost::json::serialize(SpecJSON(*b)));
}

struct Bad {
  std::string link;
  std::string want;
};

std::vector<Bad> BadLinks() {
  std::string u = "vless://" + kUUID + "@x.example:443?security=tls&xquery=1&";
  std::string vk = "vkturn://" + kKey64 + "@relay.example:9443?";
  std::string inner = "inner=" + B64URL("trojan://pw@t.example:443");
  std::string creds = "&c=" + B64URL(kCreds);
  std::string legA = "leg=" + B64URL(kTessA);
  return {
      // dispatch and the general grammar
      {"http://a.example:80/", "unsupported scheme \"http\""},
      {"Ftp://a.example:21", "unsupported scheme \"Ftp\""},
      {"vless://" + kUUID + "@example.com?security=tls", "host:port: address example.com: missing port in address"},
      {"vless://" + kUUID + "@[2001:db8::1]?security=tls", "host:port: address [2001:db8::1]: missing port in address"},
      {"vless://" + kUUID + "@example.com:?security=tls", "port: parsing \"\": invalid syntax"},
      {"vless://" + kUUID + "@example.com:70000", "port: parsing \"70000\": value out of range"},
      {"vless://" + kUUID + "@:443?security=tls", "host:port: address :443: missing host"},
      {"ss://", "host:port: address : missing port in address"},
      {"vless://u@x.example:443/%zz?security=tls", "invalid link: not a valid URL (invalid)"},
      {"vless://u@[::1:443", "invalid link: not a valid URL (need more)"},
      // vless, vmess, trojan
      {"vless://x.example:443?security=tls", "vless: missing uuid"},
      {"vmess://@x.example:443?security=tls", "vmess: missing uuid"},
      {"trojan://t.example:443", "trojan: missing password"},
      // stream keys
      {"vless://" + kUUID + "@x.example:443?type=ws", "vless: security=none: a path must be encrypted (tls or reality)"},
      {"vmess://" + kUUID + "@x.example:443?security=NONE", "vmess: security=none: a path must be encrypted (tls or reality)"},
      {"trojan://pw@x.example:443?security=none", "trojan: security=none: a path must be encrypted (tls or reality)"},
      {"vless://" + kUUID + "@x.example:443?security=reality&sni=s.example", "reality: pbk and sni are required"},
      {"vless://" + kUUID + "@x.example:443?security=reality&pbk=" + kPbk, "reality: pbk and sni are required"},
      {"vless://" + kUUID + "@x.example:443?security=reality&sni=s&pbk=a!b", "pbk: illegal base64 data at input byte 1"},
      {"vless://" + kUUID + "@x.example:443?security=reality&sni=s&pbk=" + kPbk + "&sid=zz", "sid: invalid hex byte \"z\""},
      {"vless://" + kUUID + "@x.example:443?security=reality&sni=s&pbk=" + kPbk + "&sid=abc", "sid: odd length hex string"},
      // xquery keys
      {u + "xsp=body", "xquery: xsp body"},
      {u + "xqp=body", "xquery: xqp body"},
      {u + "xpp=path", "xquery: xpp path"},
      {u + "xpm=random", "xquery: xpm random"},
      {u + "xum=delete", "xquery: xum DELETE"},
      {u + "xdp=query", "xquery: xdp query"},
      {u + "xsp=a&xqp=b", "xquery: xsp a"},
      {u + "xum=get", "xquery: a GET uplink needs xdp header or cookie"},
      {u + "xum=GET&xdp=body", "xquery: a GET uplink needs xdp header or cookie"},
      {u + "xh=NoColon", "xquery: bad header NoColon"},
      {u + "xh=%3Avalue", "xquery: bad header :value"},
      {u + "xh=Host:%20a", "xquery: bad header Host: a"},
      {u + "xh=HOST:a", "xquery: bad header HOST:a"},
      {u + "xh=X%20Y:a", "xquery: bad header X Y:a"},
      {u + "xh=X-A:a%0D%0Ab", "xquery: bad header X-A:a\r\nb"},
      {u + "xh=X%0AY:a", "xquery: bad header X\nY:a"},
      {u + "xh=A:1%7CB", "xquery: bad header B"},
      // tessaron
      {"tessaron://t.example:443", "tessaron: missing key"},
      {"tessaron://" + kKey64 + "@t.example:443?insecure=1", "tessaron: insecure certificates are not allowed"},
      {"tessaron://" + kKey64 + "@t.example:443?allowInsecure=1", "tessaron: insecure certificates are not allowed"},
      {"tessaron://" + kKey64 + "@t.example:443?mode=turbo", "tessaron: unknown mode turbo"},
      {"tessaron://" + kKey64 + "@t.example:443?ext=toolong", "tessaron: bad ext toolong"},
      {"tessaron://" + kKey64 + "@t.example:443?ext=J", "tessaron: bad ext J"},
      // vmess JSON form
      {"vmess://!!!", "vmess: illegal base64 data at input byte 0"},
      {"vmess://" + B64Std("[1,2]"), "vmess: json: want an object, got array"},
      {"vmess://" + B64Std("{\"add\":"), "vmess: json: incomplete JSON at offset 7"},
      {"vmess://" + B64Std(R"({"add":5,"port":443,"id":"x"})"), "vmess: json: key \"add\": want text, got number"},
      {"vmess://" + B64Std(R"({"add":"a","port":"x443","id":"x"})"), "vmess port: parsing \"x443\": invalid syntax"},
      {"vmess://" + B64Std(R"({"add":"a","port":443.5,"id":"x"})"), "vmess port: parsing \"4.435E2\": invalid syntax"},
      {"vmess://" + B64Std(R"({"add":"a","port":443,"id":"x","net":"tcp","type":"http","tls":"tls"})"),
       "vmess: tcp header \"http\" is not supported"},
      {"vmess://" + B64Std(R"({"add":"a","port":443,"id":"x","type":"http","tls":"tls"})"),
       "vmess: tcp header \"http\" is not supported"},
      {"vmess://" + B64Std(R"({"add":"a","port":443,"net":"ws","tls":"tls"})"), "vmess: missing uuid"},
      {"vmess://" + B64Std(R"({"add":"a","port":443,"id":"x","net":"ws"})"),
       "vmess: security=none: a path must be encrypted (tls or reality)"},
      // shadowsocks
      {"ss://" + B64URL("aes-256-gcm:pw") + "@s.example:8388/?plugin=obfs-local%3Bobfs%3Dhttp", "shadowsocks: plugins are not supported"},
      {"ss://not*base64", "shadowsocks: illegal base64 data at input byte 3"},
      {"ss://" + B64URL("aes-256-gcm:pw"), "shadowsocks: missing host"},
      {"ss://bad*b64@s.example:8388", "shadowsocks userinfo: illegal base64 data at input byte 3"},
      {"ss://" + B64URL("aes-256-gcm") + "@s.example:8388", "shadowsocks: userinfo is not method:password"},
      {"ss://" + B64URL("aes-256-gcm:pw") + "@s.example", "host:port: address s.example: missing port in address"},
      {"ss://" + B64URL("aes-256-gcm:pw") + "@s.example:port", "port: parsing \"port\": invalid syntax"},
      {"ss://" + B64URL("RC4-MD5:pw") + "@s.example:8388", "shadowsocks: method \"RC4-MD5\" is not supported"},
      // tesbond
      {"tesbond://x?" + legA, "tesbond: needs 2 to 4 legs"},
      {"tesbond://x?" + legA + "&" + legA + "&" + legA + "&" + legA + "&" + legA, "tesbond: needs 2 to 4 legs"},
      {"tesbond://x?" + legA + "&leg=***", "tesbond: leg is not base64url"},
      {"tesbond://x?" + legA + "&leg=" + B64URL("tessaron://t.example:443"), "tesbond: leg: tessaron: missing key"},
      {"tesbond://x?" + legA + "&leg=" + B64URL("trojan://pw@t.example:443"), "tesbond: legs must be tessaron"},
      {"tesbond://[x?" + legA, "invalid link: not a valid URL (invalid)"},
      // vkturn
      {"vkturn://" + kKey64 + "@[relay?" + inner + creds, "invalid link: not a valid URL (invalid)"},
      {"vkturn://relay.example:9443?" + inner + creds, "vkturn: missing key"},
      {"vkturn://abcd@relay.example:9443?" + inner + creds, "vkturn: key must be 64 hex"},
      {"vkturn://" + std::string(64, 'g') + "@relay.example:9443?" + inner + creds, "vkturn: key must be 64 hex"},
      {"vkturn://" + kKey64 + "@relay.example?" + inner + creds, "vkturn: host:port: address relay.example: missing port in address"},
      {vk + "inner=***" + creds, "vkturn: inner link is not base64url"},
      {vk + "inner=" + B64URL("ss://" + B64URL("aes-256-gcm:pw") + "@s.example:8388") + creds,
       "vkturn: inner link must be vless, trojan, vmess or tessaron"},
      {vk + "inner=" + B64URL("trojan://t.example:443") + creds, "vkturn: inner: trojan: missing password"},
      {vk + inner + "&c=***", "vkturn: creds are not base64url"},
      {vk + inner + "&c=" + B64URL("[]"), "vkturn: no creds"},
      {vk + inner + "&c=" + B64URL("{\"address\":\"a\"}"), "vkturn: no creds"},
      {vk + inner, "vkturn: no creds"},
      {vk + inner + creds + "&cu=http%3A%2F%2Fcreds.example%2F", "vkturn: creds url must be https"},
      {vk + inner + creds + "&cu=https%3A%2F%2F%2Fpath", "vkturn: creds url must be https"},
      {vk + inner + creds + "&cu=HTTPS%3A%2F%2Fcreds.example%2F", "vkturn: creds url must be https"},
      // olcrtc
      {"olcrtc://jitsi?dc<a=1@room#" + kKey64, "olcrtc: the transport's parameters must end with >"},
      {"olcrtc://jitsi?dc<@room#" + kKey64, "olcrtc: the transport's parameters must end with >"},
      {"olcrtc://jitsi?@room#" + kKey64, "olcrtc: provider, transport and room are required"},
      {"olcrtc://?dc@room#" + kKey64, "olcrtc: provider, transport and room are required"},
      {"olcrtc://jitsi?dc#" + kKey64, "olcrtc: provider, transport and room are required"},
      {"olcrtc://jitsi?dc@room#" + std::string(63, 'a'), "olcrtc: the key must be 64 hex digits"},
      {"olcrtc://jitsi?dc@room#" + std::string(62, 'a'), "olcrtc: the key must be 64 hex digits"},
  };
}

TEST(ParseURI, MalformedLinksGiveExactErrors) {
  for (const auto& c : BadLinks()) {
    auto spec = ParseURI(c.link);
    if (spec.ok()) {
      ADD_FAILURE() << "accepted: " << c.link;
      continue;
    }
    EXPECT_EQ(spec.error().message(), c.want) << "link: " << c.link;
  }
}

// One link of every kind that carries a port, with the port text given.
struct PortLink {
  std::string kind, prefix;  // prefix of the error: "port: " or "vmess port: "
  std::function<std::string(const std::string&)> make;
};

std::vector<PortLink> PortLinks() {
  return {
      {"vless", "port: ", [](const std::string& p) { return "vless://" + kUUID + "@x.example:" + p + "?security=tls#n"; }},
      // (a link's surrounding blanks are trimmed, so something follows the port)
      {"hysteria2 without query", "port: ", [](const std::string& p) { return "hysteria2://h.example:" + p + "#h"; }},
      {"vless with path", "port: ", [](const std::string& p) { return "vless://u@x.example:" + p + "/p?security=tls"; }},
      {"vless IPv6", "port: ", [](const std::string& p) { return "vless://u@[2001:db8::1]:" + p + "?security=tls"; }},
      {"vmess URL", "port: ", [](const std::string& p) { return "vmess://" + kUUID + "@x.example:" + p + "?security=tls"; }},
      {"trojan", "port: ", [](const std::string& p) { return "trojan://pw@t.example:" + p + "#t"; }},
      {"tessaron", "port: ", [](const std::string& p) { return "tessaron://" + kKey64 + "@t.example:" + p + "/"; }},
      {"hysteria2", "port: ", [](const std::string& p) { return "hy2://a@h.example:" + p + "/?sni=s"; }},
      {"ss SIP002", "port: ", [](const std::string& p) { return "ss://" + B64URL("aes-256-gcm:pw") + "@s.example:" + p + "#s"; }},
      {"ss legacy", "port: ", [](const std::string& p) { return "ss://" + B64Std("aes-256-gcm:pw@s.example:" + p); }},
      {"vmess JSON", "vmess port: ",
       [](const std::string& p) {
         return "vmess://" + B64Std(R"({"add":"a.example","port":")" + p + R"(","id":"x","tls":"tls"})");
       }},
  };
}

TEST(ParseURI, PortIsPlainDecimal) {
  // Leading zeros are still a decimal number; signs, blanks, other bases,
  // trailing letters and values past 65535 are not a port.
  const char* accepted[] = {"443", "00443"};
  struct Refused {
    std::string port, why;
  } refused[] = {
      {"12x3", "invalid syntax"}, {"+443", "invalid syntax"}, {" 443", "invalid syntax"},
      {"0x1bb", "invalid syntax"}, {"443 ", "invalid syntax"}, {"", "invalid syntax"},
      {"65536", "value out of range"}, {"-1", "invalid syntax"}, {"44%33", "invalid syntax"},
  };
  for (const auto& k : PortLinks()) {
    for (const char* p : accepted) {
      auto spec = ParseURI(k.make(p));
      ASSERT_TRUE(spec.ok()) << k.kind << " port " << p << ": " << spec.error().message();
      EXPECT_EQ(spec->Port, 443) << k.kind << " port " << p;
    }
    for (const auto& r : refused) {
      std::string link = k.make(r.port);
      auto spec = ParseURI(link);
      if (spec.ok()) {
        ADD_FAILURE() << k.kind << ": port \"" << r.port << "\" accepted as " << spec->Port << " in " << link;
        continue;
      }
      EXPECT_EQ(spec.error().message(), k.prefix + "parsing \"" + r.port + "\": " + r.why) << k.kind << ": " << link;
    }
  }
}

TEST(ParseURI, RelayPortIsPlainDecimal) {
  std::string rest = "?inner=" + B64URL("trojan://pw@t.example:443") + "&c=" + B64URL(kCreds);
  for (std::string p : {"12x3", "+443", "0x1bb", "65536"}) {
    auto spec = ParseURI("vkturn://" + kKey64 + "@relay.example:" + p + rest);
    ASSERT_FALSE(spec.ok()) << p;
    EXPECT_EQ(spec.error().message().rfind("vkturn: port: parsing \"" + p + "\"", 0), 0u) << spec.error().message();
  }
  auto spec = ParseURI("vkturn://" + kKey64 + "@relay.example:09443" + rest);
  ASSERT_TRUE(spec.ok()) << spec.error().message();
  EXPECT_EQ(spec->TURN->Server, "relay.example:09443");
}

TEST(ParseQueryText, FormDecodingDropsOnlyTheBadPair) {
  using links::Query;
  struct Case {
    std::string text;
    Query want;
  } cases[] = {
      {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
      {"a=1&b=%zz&c=3", {{"a", "1"}, {"c", "3"}}},       // bad escape in a value
      {"%zz=1&c=3", {{"c", "3"}}},                        // bad escape in a key
      {"a=%&b=%4&c=%41", {{"c", "A"}}},                   // escapes cut short
      {"sp=a+b%20c&plus=%2B", {{"sp", "a b c"}, {"plus", "+"}}},
      {"path=/a=b?c", {{"path", "/a=b?c"}}},              // only the first "=" cuts
      {"flag&=v&&x=", {{"flag", ""}, {"", "v"}, {"x", ""}}},
      {"h=[::1]&n=%D0%96 raw", {{"h", "[::1]"}, {"n", "\xD0\x96 raw"}}},  // kept as written, not refused
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(links::ParseQueryText(c.text), c.want) << c.text;
}

TEST(ParseURI, QueryPairWithBadEscapeIsDroppedNotTheLink) {
  struct Case {
    std::string link, want;
  } cases[] = {
      // the broken "sni" is dropped; the next one is the first value
      {"trojan://pw@t.example:443?sni=%zz&sni=s.example#t",
       R"({"id":"t","kind":"trojan","rail":"tls","host":"t.example","port":443,"password":"pw","network":"tcp","security":"tls","sni":"s.example","spider_x":"/","path":"/","mode":"auto"})"},
      {"vless://u@x.example:443?path=%zz&security=tls&host=h%2Eexample&alpn=h2%2Chttp%2F1.1",
       R"({"id":"x.example:443","kind":"vless","rail":"tls","host":"x.example","port":443,"uuid":"u","network":"tcp","security":"tls","alpn":["h2","http/1.1"],"spider_x":"/","path":"/","host_header":"h.example","mode":"auto"})"},
      // with its security dropped, a vless link is unencrypted and refused
      {"vless://u@x.example:443?security=tls%", "error: vless: security=none: a path must be encrypted (tls or reality)"},
      {"ss://" + B64URL("aes-256-gcm:pw") + "@s.example:8388/?plugin=%zz#s",
       R"({"id":"s","kind":"ss","rail":"ss","host":"s.example","port":8388,"password":"pw","cipher":"aes-256-gcm"})"},
      {"hy2://h.example:443?sni=%E0%A4%A&obfs=x+y",
       R"({"id":"h.example:443","kind":"hysteria2","rail":"hy2","host":"h.example","port":443,"obfs":"x y"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(Record(c.link), c.want) << c.link;
}

TEST(ParseURI, ControlCharactersInServerNamesAreRefused) {
  // NUL, line breaks, escape and DEL in the address host, "sni", "host",
  // "peer" and "authority", for every kind that carries them.
  std::string rest = "&c=" + B64URL(kCreds);
  auto inner = [](const std::string& l) { return "?inner=" + B64URL(l); };
  for (std::string bad : {std::string("\0", 1), std::string("\r\n"), std::string("\t"), std::string("\x1b"),
                          std::string("\x7f")}) {
    std::string name = "a" + bad + "b.example";
    std::string pct;  // the same name percent-encoded
    for (unsigned char ch : name) {
      static constexpr char kHex[] = "0123456789ABCDEF";
      if (ch < 0x20 || ch == 0x7f) {
        pct += '%';
        pct += kHex[ch >> 4];
        pct += kHex[ch & 15];
      } else {
        pct += static_cast<char>(ch);
      }
    }
    std::string q = sb::Errorf("%q", name).message();
    std::string why = "control character in server name " + q;
    std::string legA = "leg=" + B64URL(kTessA);
    struct Case {
      std::string kind, link, want;
    } cases[] = {
        {"vless host", "vless://u@" + pct + ":443?security=tls", "host:port: " + why},
        {"vless sni", "vless://u@x.example:443?security=tls&sni=" + pct, "sni: " + why},
        {"vless host header", "vless://u@x.example:443?security=tls&type=ws&host=" + pct, "host: " + why},
        {"vless grpc authority", "vless://u@x.example:443?security=tls&type=grpc&authority=" + pct, "authority: " + why},
        {"vmess host", "vmess://u@" + pct + ":443?security=tls", "host:port: " + why},
        {"vmess sni", "vmess://u@x.example:443?security=tls&sni=" + pct, "sni: " + why},
        {"trojan host", "trojan://pw@" + pct + ":443", "host:port: " + why},
        {"trojan peer", "trojan://pw@t.example:443?peer=" + pct, "sni: " + why},
        {"trojan host header", "trojan://pw@t.example:443?host=" + pct, "host: " + why},
        {"tessaron host", "tessaron://" + kKey64 + "@" + pct + ":443", "host:port: " + why},
        {"tessaron sni", "tessaron://" + kKey64 + "@t.example:443?sni=" + pct, "sni: " + why},
        {"tessaron host header", "tessaron://" + kKey64 + "@t.example:443?host=" + pct, "host: " + why},
        {"hysteria2 host", "hy2://" + pct + ":443", "host:port: " + why},
        {"hysteria2 sni", "hy2://h.example:443?sni=" + pct, "sni: " + why},
        {"ss SIP002 host", "ss://" + B64URL("aes-256-gcm:pw") + "@" + name + ":8388", "host:port: " + why},
        {"ss legacy host", "ss://" + B64Std("aes-256-gcm:pw@" + name + ":8388"), "host:port: " + why},
        {"vmess JSON host",
         "vmess://" + B64Std(R"({"add":)" + boost::json::serialize(boost::json::value(name)) + R"(,"port":443,"id":"x","tls":"tls"})"),
         "host:port: " + why},
        {"vmess JSON sni",
         "vmess://" + B64Std(R"({"add":"a.example","port":443,"id":"x","tls":"tls","sni":)" +
                             boost::json::serialize(boost::json::value(name)) + "}"),
         "sni: " + why},
        {"vmess JSON host header",
         "vmess://" + B64Std(R"({"add":"a.example","port":443,"id":"x","tls":"tls","net":"ws","host":)" +
                             boost::json::serialize(boost::json::value(name)) + "}"),
         "host: " + why},
        {"tesbond leg sni", "tesbond://x?" + legA + "&leg=" + B64URL("tessaron://" + kKey64 + "@t.example:443?sni=" + pct),
         "tesbond: leg: sni: " + why},
        {"vkturn relay host", "vkturn://" + kKey64 + "@" + pct + ":9443" + inner("trojan://pw@t.example:443") + rest,
         "vkturn: host:port: " + why},
        {"vkturn target", "vkturn://" + kKey64 + "@r.example:9443" + inner("trojan://pw@t.example:443") + rest + "&t=" + pct + ":80",
         "vkturn: target: control character in server name " + sb::Errorf("%q", name + ":80").message()},
        {"vkturn inner sni", "vkturn://" + kKey64 + "@r.example:9443" + inner("trojan://pw@t.example:443?sni=" + pct) + rest,
         "vkturn: inner: sni: " + why},
    };
    for (const auto& c : cases) {
      auto spec = ParseURI(c.link);
      if (spec.ok()) {
        ADD_FAILURE() << c.kind << " accepted: " << c.link;
        continue;
      }
      EXPECT_EQ(spec.error().message(), c.want) << c.kind << ": " << c.link;
    }
  }
}

TEST(ParseURI, PrefixNeedsSomethingAfterIt) {
  // "olcrtc://" alone is not an olcrtc link; it falls through to the URL grammar.
  auto spec = ParseURI("olcrtc://");
  ASSERT_FALSE(spec.ok());
  EXPECT_EQ(spec.error().message(), "host:port: address : missing port in address");
}

TEST(ParseURI, NestingIsBounded) {
  std::string link = kTessA;
  for (int i = 0; i < 8; ++i) link = "tesbond://x?leg=" + B64URL(link) + "&leg=" + B64URL(kTessB);
  auto spec = ParseURI(link);
  ASSERT_FALSE(spec.ok());
  EXPECT_NE(spec.error().message().find("links nested too deeply"), std::string::npos) << spec.error().message();
}

TEST(DecodeB64, AcceptsEveryAlphabetAndPadding) {
  const std::string want = "\xfb\xff\xfe hello?";
  for (std::string text : {B64Encode(want, B64Alphabet::kStd, true), B64Encode(want, B64Alphabet::kStd, false),
                           B64Encode(want, B64Alphabet::kURL, true), B64Encode(want, B64Alphabet::kURL, false)}) {
    auto got = decodeB64(text);
    ASSERT_TRUE(got.ok()) << text << ": " << got.error().message();
    EXPECT_EQ(std::string(got->begin(), got->end()), want) << text;
  }
  auto bad = decodeB64("ab$d");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "illegal base64 data at input byte 2");
  EXPECT_FALSE(decodeB64("abcde").ok());  // a single trailing sextet holds no byte
  EXPECT_FALSE(decodeB64("ab-/").ok());   // alphabets do not mix
}

std::string UUIDText(const std::array<uint8_t, 16>& b) {
  std::string hex = codec::HexEncode(std::vector<uint8_t>(b.begin(), b.end()));
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

TEST(ParseUUID, HexOrDerived) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {kUUID, kUUID},
      {"B831381D6324-4D53-AD4F-8CDA48B30811", kUUID},
      // name-based: version 5 in the all-zero namespace
      {"hello", "b7502f40-1152-59f2-ba10-69aeed522cdf"},
      {"my-password", "8a085a73-97ad-58a8-aa38-3191d9e383a7"},
      // 32 characters that are not all hexadecimal are a name too
      {std::string(32, 'g'), UUIDText(deriveUUID(std::string(32, 'g')))},
  };
  for (const auto& c : cases) {
    auto got = parseUUID(c.in);
    ASSERT_TRUE(got.ok()) << c.in;
    EXPECT_EQ(UUIDText(*got), c.want) << c.in;
  }
  EXPECT_EQ(UUIDText(*parseUUID("hello"))[14], '5');
  auto empty = parseUUID("");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message(), "vless: empty uuid");
}

}  // namespace
}  // namespace sb::wire
