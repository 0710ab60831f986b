/*
 * Tests the rules that turn user entries into host names for direct connection. directName reduces
 * one piece (a link, host:port, wildcard, IP literal or internationalised name) to a lower-case
 * ASCII host, or to empty when the piece is dropped. DirectNames splits a list on commas,
 * semicolons and whitespace, then drops and deduplicates entries while keeping first-seen order.
 * isDirect matches a host against such a list, including subdomains. canonicalIP, normalizeHost
 * and underDomain are tested directly as well.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "switchboard/direct/direct_names.h"
#include "switchboard/direct/host.h"

namespace sb::switchboard {
namespace {

using Names = std::vector<std::string>;

TEST(DirectName, OnePieceGivesItsHost) {
  struct Case {
    const char* piece;
    const char* want;  // "" = dropped
  };
  // Results are compared as text, so IP answers must be in canonical form: hex lower-cased, zero
  // groups collapsed to ::, and IPv4-mapped addresses shown as IPv4.
  const Case cases[] = {
      // Links: scheme, user, port, path, query and fragment fall away.
      {"https://user:pw@Example.COM:8443/a/b?q=1#f", "example.com"},
      {"http://example.com", "example.com"},
      {"example.com:443", "example.com"},
      {"example.com:", "example.com"},
      {"example.com/path", "example.com"},
      {"example.com?x", "example.com"},
      {"example.com#x", "example.com"},
      {"a@b@example.com", "example.com"},
      // Wildcards and outer dots.
      {"*.example.com", "example.com"},
      {"*.example.com.", "example.com"},
      {"..example.com..", "example.com"},
      {"*", ""},
      {"*.", ""},
      // Internationalised names come out in ASCII, lower-cased.
      {"Пример.РФ", "xn--e1afmkfd.xn--p1ai"},
      {"https://ПРИМЕР.рф/путь", "xn--e1afmkfd.xn--p1ai"},
      {"bücher.example", "xn--bcher-kva.example"},
      {"faß.de", "xn--fa-hia.de"},
      // The mapping itself can make outer dots or an address: settled afterwards.
      {"ｅｘａｍｐｌｅ．ｃｏｍ．", "example.com"},
      {"：：ｆｆｆｆ：１．２．３．４", "1.2.3.4"},
      // IP literals in canonical text; IPv4-mapped as IPv4.
      {"[::ffff:1.2.3.4]", "1.2.3.4"},
      {"[::ffff:1.2.3.4]:443", "1.2.3.4"},
      {"::ffff:1.2.3.4", "1.2.3.4"},
      {"[2001:DB8:0::1]:80", "2001:db8::1"},
      {"2001:db8:0:0:0:0:0:1", "2001:db8::1"},
      {"socks5://10.0.0.1:1080", "10.0.0.1"},
      {"[1.2.3.4]", "1.2.3.4"},
      // Dropped: a single label, nothing left, invalid IDNA.
      {"localhost", ""},
      {"LOCALHOST.", ""},
      {"https://intranet/x", ""},
      {"", ""},
      {"https://", ""},
      {"xn--zz.com", ""},
      {"-bad.example.com", ""},
      {"\xff\xfe.com", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(directName(c.piece), c.want) << "piece " << c.piece;
  }
  // An embedded NUL never reaches the IDNA step.
  EXPECT_EQ(directName(std::string_view("a\0b.example.com", 15)), "");
}

TEST(DirectNames, SplitsDeduplicatesAndKeepsOrder) {
  // The second example.com, after the semicolon, is dropped; only the first occurrence keeps its
  // place.
  EXPECT_EQ(DirectNames("example.com,example.org;example.com"), (Names{"example.com", "example.org"}));
  // Separators alone yield an empty list, never empty entries.
  EXPECT_EQ(DirectNames(" \t\r\n,;"), Names{});
  EXPECT_EQ(DirectNames(""), Names{});
  EXPECT_EQ(DirectNames("b.example\na.example\r\n*.B.example. https://a.example/x localhost"),
            (Names{"b.example", "a.example"}));
  EXPECT_EQ(DirectNames("[::ffff:2.56.24.1],2.56.24.1\t10.0.0.1"), (Names{"2.56.24.1", "10.0.0.1"}));
}

TEST(IsDirect, MatchesEntriesAndTheirSubdomains) {
  const Names list = DirectNames("*.example.com, 10.0.0.1; [2001:db8::1]");
  struct Case {
    const char* host;
    bool want;
  };
  const Case cases[] = {
      {"example.com", true},      {"EXAMPLE.com.", true},     {"a.b.example.com", true},
      {"badexample.com", false},  {"example.com.evil", false}, {"com", false},
      {"10.0.0.1", true},         {"::ffff:10.0.0.1", true},  {"10.0.0.2", false},
      {"2001:db8:0::1", true},    {"2001:db8::2", false},      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isDirect(list, c.host), c.want) << c.host;
  // An empty list matches nothing.
  EXPECT_FALSE(isDirect({}, "example.com"));
}

TEST(Host, CanonicalIPAndNormalise) {
  EXPECT_EQ(canonicalIP("::FFFF:2.56.24.1").value_or("-"), "2.56.24.1");
  EXPECT_EQ(canonicalIP("2001:0DB8::0001").value_or("-"), "2001:db8::1");
  EXPECT_FALSE(canonicalIP("1.2.3").has_value());
  EXPECT_FALSE(canonicalIP("01.2.3.4x").has_value());
  EXPECT_FALSE(canonicalIP("example.com").has_value());
  EXPECT_FALSE(canonicalIP("").has_value());
  EXPECT_EQ(normalizeHost("Example.COM."), "example.com");
  EXPECT_EQ(normalizeHost("example.com.."), "example.com.");  // one dot only
  EXPECT_EQ(normalizeHost("::ffff:10.0.0.1"), "10.0.0.1");
  EXPECT_TRUE(underDomain("a.example.com", "example.com"));
  // The match needs a label boundary: aexample.com ends with example.com but is not under it.
  EXPECT_FALSE(underDomain("aexample.com", "example.com"));
  // An empty parent matches nothing.
  EXPECT_FALSE(underDomain("example.com", ""));
}

}  // namespace
}  // namespace sb::switchboard
