// The provider headers: every reading rule as a table of cases, the JSON
// record, and the user-facing explanations.
#include "catalogue/provider.h"

#include <gtest/gtest.h>

#include "catalogue/catalogue.h"
#include "core/format.h"

namespace sb::catalogue {
namespace {

// Standard base64 with '=' padding, so tests can build "base64:" header values from readable text;
// an empty input gives "".
std::string B64(std::string_view s) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // The bound is written as i + 2 < size so the unsigned subtraction never wraps, and each pass
  // takes one whole group of three bytes.
  for (; i + 2 < s.size(); i += 3) {
    // Each char goes through uint8_t before widening, so bytes such as \xff do not sign-extend
    // into the upper bits of v.
    uint32_t v = uint32_t(uint8_t(s[i])) << 16 | uint32_t(uint8_t(s[i + 1])) << 8 | uint8_t(s[i + 2]);
    for (int k = 3; k >= 0; --k) out += a[(v >> (6 * k)) & 63];
  }
  // One byte left over gives two characters and "==". For example "H" leaves i at 0 with one byte
  // remaining.
  if (s.size() - i == 1) {
    uint32_t v = uint32_t(uint8_t(s[i])) << 16;
    out += a[(v >> 18) & 63];
    out += a[(v >> 12) & 63];
    out += "==";
  } else if (s.size() - i == 2) {
    uint32_t v = uint32_t(uint8_t(s[i])) << 16 | uint32_t(uint8_t(s[i + 1])) << 8;
    out += a[(v >> 18) & 63];
    out += a[(v >> 12) & 63];
    out += a[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// Counts copies, not bytes: Repeat("т", 100) is 100 characters but 200 bytes of UTF-8, which is
// what the length-cut cases rely on.
std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// One header in, the JSON of the record out ("" for no record).
std::string From(std::string name, std::string value) {
  // Only the single given header is passed, so any rule that rejects its value leaves no record
  // and shows up as "".
  auto p = ProviderFrom({{std::move(name), std::move(value)}});
  return p ? ProviderJSON(*p) : "";
}

// Each case sends one header and compares the whole JSON record, so the output names the key each
// header maps to and shows that nothing else is set.
TEST(ProviderFrom, EveryHeaderRule) {
  // The expected output is 60 copies of "т" (120 bytes), so the cut counts characters, not bytes.
  const std::string title100 = Repeat("т", 100);
  // The accepted form for every link header. The cases reject plain http, an upper-case scheme, an
  // empty host and a space in the host.
  const std::string ok = "https://my.example/x";
  // json "" means ProviderFrom returned no record. sub-info-text alone also adds info_color
  // "blue", while sub-info-color alone gives nothing.
  struct Case {
    const char* what;
    std::string name, value, json;
  } cases[] = {
      // Texts.
      {"plain title", "profile-title", "  My VPN \t", R"({"title":"My VPN"})"},
      {"name in any case", "Profile-TITLE", "Mine", R"({"title":"Mine"})"},
      {"base64 title", "profile-title", "base64:" + B64("Мой сервис"), R"({"title":"Мой сервис"})"},
      {"base64 trimmed both sides", "profile-title", "base64:  " + B64("  Hi  ") + " ", R"({"title":"Hi"})"},
      {"base64 without padding", "profile-title", "base64:" + std::string("SGk"), R"({"title":"Hi"})"},
      {"base64 with stray padding", "profile-title", "base64:SGk===", R"({"title":"Hi"})"},
      {"invalid base64", "profile-title", "base64:%%%not", ""},
      {"base64 of bad UTF-8", "profile-title", "base64:" + B64("\xff\xfe"), ""},
      {"base64 of an overlong form", "profile-title", "base64:" + B64("\xc0\xaf"), ""},
      {"bad UTF-8 given raw", "profile-title", "a\xff" "b", "{\"title\":\"a\xEF\xBF\xBD" "b\"}"},
      {"control characters dropped", "profile-title", "a\x01" "b\x7f" "c\td", R"({"title":"abcd"})"},
      {"line feed kept in announce", "announce", "one\ntwo\r\nthree", R"({"announce":"one\ntwo\nthree"})"},
      {"title cut to 60 characters", "profile-title", title100, "{\"title\":\"" + Repeat("т", 60) + "\"}"},
      {"announce cut to 400", "announce", Repeat("a", 401), "{\"announce\":\"" + Repeat("a", 400) + "\"}"},
      {"info text cut to 200", "sub-info-text", Repeat("b", 250),
       "{\"info_text\":\"" + Repeat("b", 200) + "\",\"info_color\":\"blue\"}"},
      {"button text cut to 25", "sub-info-button-text", Repeat("ж", 30),
       "{\"info_button_text\":\"" + Repeat("ж", 25) + "\"}"},
      {"blank title", "profile-title", " \t ", ""},
      // Links.
      {"support https", "support-url", " " + ok + " ", "{\"support_url\":\"" + ok + "\"}"},
      {"support http dropped", "support-url", "http://my.example/x", ""},
      {"scheme case matters", "support-url", "HTTPS://my.example/x", ""},
      {"no host", "support-url", "https:///path", ""},
      {"not a URL", "support-url", "https://exa mple/", ""},
      {"web page", "profile-web-page-url", ok, "{\"web_url\":\"" + ok + "\"}"},
      {"renew", "renew-url", ok, "{\"renew_url\":\"" + ok + "\"}"},
      {"expire button", "sub-expire-button-link", ok, "{\"renew_url\":\"" + ok + "\"}"},
      {"info button link", "sub-info-button-link", ok, "{\"info_button_url\":\"" + ok + "\"}"},
      {"invite", "invite-url", ok, "{\"invite_url\":\"" + ok + "\"}"},
      // Access code.
      {"code", "access-code", " AB-12-cd ", R"({"code":"AB-12-cd"})"},
      {"code of 40", "access-code", Repeat("A", 40), "{\"code\":\"" + Repeat("A", 40) + "\"}"},
      {"code of 41", "access-code", Repeat("A", 41), ""},
      {"code with a blank", "access-code", "AB 12", ""},
      {"code with an underscore", "access-code", "AB_12", ""},
      {"code with a Cyrillic letter", "access-code", "АB12", ""},
      // subscription-userinfo.
      {"userinfo", "subscription-userinfo", "upload=1; download=2; total=3; expire=0",
       R"({"upload":1,"download":2,"total":3})"},
      {"userinfo keys in any case, spaces", "subscription-userinfo", " UPLOAD = 5 ;Total=9;;",
       R"({"upload":5,"total":9})"},
      {"later duplicate wins", "subscription-userinfo", "upload=1;upload=7", R"({"upload":7})"},
      {"negative skipped", "subscription-userinfo", "upload=-1;download=4", R"({"download":4})"},
      {"unparsable skipped", "subscription-userinfo", "upload=1x;download=0x10;total=4;expire", R"({"total":4})"},
      {"explicit plus", "subscription-userinfo", "total=+12", R"({"total":12})"},
      {"too large skipped", "subscription-userinfo", "total=9223372036854775808;upload=9223372036854775807",
       R"({"upload":9223372036854775807})"},
      {"other keys ignored", "subscription-userinfo", "foo=1", ""},
      {"cut at the first equals sign", "subscription-userinfo", "upload==3;download=4=5", ""},
      // Meters.
      {"month meter", "month-traffic", "used=10; cap=100", R"({"month":{"used":10,"cap":100}})"},
      {"month without cap", "month-traffic", "used=10", R"({"month":{"used":10,"cap":0}})"},
      {"month without used", "month-traffic", "cap=100; slow=1", ""},
      {"month slowed", "month-traffic", "used=1;cap=2;slow=1", R"({"month":{"used":1,"cap":2,"spent":true}})"},
      {"month slow other than 1", "month-traffic", "used=1;slow=2", R"({"month":{"used":1,"cap":0}})"},
      {"month ignores paused", "month-traffic", "used=1;paused=1", R"({"month":{"used":1,"cap":0}})"},
      {"white paused", "white-traffic", "used=0;cap=5;paused=1", R"({"white":{"used":0,"cap":5,"spent":true}})"},
      {"white ignores slow", "white-traffic", "used=0;slow=1", R"({"white":{"used":0,"cap":0}})"},
      // Numbers.
      {"invite bonus", "invite-bonus", " 30 ", R"({"invite_days":30})"},
      {"invite bonus 3650", "invite-bonus", "3650", R"({"invite_days":3650})"},
      {"invite bonus 3651", "invite-bonus", "3651", ""},
      {"invite bonus 0", "invite-bonus", "0", ""},
      {"invite bonus text", "invite-bonus", "7d", ""},
      {"update interval", "profile-update-interval", " 12 ", R"({"update_hours":12})"},
      {"update interval negative", "profile-update-interval", "-5", ""},
      {"update interval text", "profile-update-interval", "soon", ""},
      // Colors.
      {"color without text", "sub-info-color", "red", ""},
      // Nothing.
      {"unrelated header", "content-type", "text/plain", ""},
  };
  // Further rules visible in the table: renew-url and sub-expire-button-link both fill renew_url;
  // access codes allow at most 40 ASCII letters, digits and hyphens; invite-bonus must be 1 to
  // 3650; "expire=0" in userinfo does not appear in the output.
  for (const auto& c : cases) {
    // Without the label, a failure would show only the two JSON strings and not which case
    // produced them.
    EXPECT_EQ(From(c.name, c.value), c.json) << c.what;
  }
}

// The color is trimmed and lower-cased. Only red, green and blue survive; anything else, including
// an empty value, becomes blue.
TEST(ProviderFrom, InfoColor) {
  struct Case {
    const char* color;
    const char* want;
  } cases[] = {{"red", "red"}, {" GREEN ", "green"}, {"Red", "red"}, {"yellow", "blue"}, {"", "blue"},
               {"blue", "blue"}};
  for (const auto& c : cases) {
    // The text header is needed, since a color with no text gives no record at all.
    auto p = ProviderFrom({{"sub-info-text", "Renew soon"}, {"sub-info-color", c.color}});
    // ASSERT returns from the whole test, so a failure here skips the remaining colors.
    ASSERT_TRUE(p) << c.color;
    EXPECT_EQ(p->InfoColor, c.want) << c.color;
  }
}

// The order of the two headers does not decide which link wins.
TEST(ProviderFrom, RenewURLFallsBackOnlyWhenTheButtonLinkGaveNothing) {
  // renew-url is listed first, yet the valid button link wins.
  auto both = ProviderFrom({{"renew-url", "https://b.example/"}, {"sub-expire-button-link", "https://a.example/"}});
  ASSERT_TRUE(both);
  EXPECT_EQ(both->RenewURL, "https://a.example/");
  // The button link is plain http and is rejected, so renew-url fills the slot.
  auto bad = ProviderFrom({{"sub-expire-button-link", "http://a.example/"}, {"renew-url", "https://b.example/"}});
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->RenewURL, "https://b.example/");
}

// Names match regardless of case, so these are one name given twice. The first field is kept,
// unlike userinfo keys inside one value, where the later one wins.
TEST(ProviderFrom, FirstFieldOfANameCounts) {
  auto p = ProviderFrom({{"Profile-Title", "one"}, {"profile-title", "two"}});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Title, "one");
}

// No record at all unless some provider header yields a value.
TEST(ProviderFrom, NoneWithoutProviderHeaders) {
  EXPECT_FALSE(ProviderFrom({}));
  EXPECT_FALSE(ProviderFrom({{"Content-Type", "text/plain"}, {"Server", "nginx"}}));
  // Both headers are provider headers, but both values are rejected, which still means no record.
  EXPECT_FALSE(ProviderFrom({{"profile-title", "base64:!!"}, {"support-url", "http://x/"}}));
}

// Setting every field pins the key order and spelling of the JSON and checks that ProviderFromJSON
// reads back an equal Provider.
TEST(ProviderJSON, EveryKeyAndRoundTrip) {
  Provider p;
  p.Title = "T";
  p.Upload = 1;
  p.Download = 2;
  p.Total = 3;
  p.Expire = 4;
  p.UpdateHours = 5;
  p.SupportURL = "https://s/";
  p.WebURL = "https://w/";
  p.Announce = "A";
  p.RenewURL = "https://r/";
  p.InfoText = "I";
  p.InfoColor = "red";
  p.InfoButtonText = "B";
  p.InfoButtonURL = "https://b/";
  p.InviteURL = "https://i/";
  p.InviteDays = 6;
  p.Code = "C";
  // The output shows the order as used, cap, spent. "spent" appears only when true.
  p.Month = Meter{7, 8, true};
  // An all-zero meter is still written as "white" with used and cap, so being set, not the value,
  // decides whether it appears.
  p.White = Meter{0, 0, false};
  const std::string want =
      R"({"title":"T","upload":1,"download":2,"total":3,"expire":4,"update_hours":5,"support_url":"https://s/",)"
      R"("web_url":"https://w/","announce":"A","renew_url":"https://r/","info_text":"I","info_color":"red",)"
      R"("info_button_text":"B","info_button_url":"https://b/","invite_url":"https://i/","invite_days":6,)"
      R"("code":"C","month":{"used":7,"cap":8,"spent":true},"white":{"used":0,"cap":0}})";
  EXPECT_EQ(ProviderJSON(p), want);
  // The result carries an error, whose message is printed if the parse fails.
  auto back = ProviderFromJSON(want);
  ASSERT_TRUE(back) << back.error().message();
  // Needs Provider's operator==, so every field must survive the round trip.
  EXPECT_EQ(*back, p);
  // A default Provider writes no keys at all.
  EXPECT_EQ(ProviderJSON(Provider()), "{}");
  // A value of the wrong JSON type is rejected, not coerced.
  EXPECT_FALSE(ProviderFromJSON(R"({"title":5})"));
  EXPECT_FALSE(ProviderFromJSON("[]"));
}

// Explain turns refusals into user-facing text. HTTP 404, 403 and 409 get fixed sentences that end
// with the account-page suffix; other statuses, transport errors and an empty Error give nullopt.
TEST(Explain, RefusalsAndNoPaths) {
  // Every refusal ends with this suffix, built from AccountPage().
  const std::string cabinet = " Кабинет: " + AccountPage();
  // Pins AccountPage() so the suffix in every expectation below is known.
  EXPECT_EQ(AccountPage(), "my.solbrent.net/cabinet");
  // A catalogue whose only line is unusable fails to parse. Its error is the "no supported paths"
  // sentinel used by the second loop.
  auto noPaths = Parse("vless://broken\n");
  ASSERT_FALSE(noPaths);
  struct Case {
    const char* what;
    Error err;
    std::optional<std::string> want;
  } cases[] = {
      {"404", Error::New("catalogue: HTTP 404"), "Такого кода нет или он отключён. Проверьте код." + cabinet},
      {"404 with a word", Error::New("catalogue: HTTP 404: no_such_code"),
       "Такого кода нет или он отключён. Проверьте код." + cabinet},
      {"403 wrapped", Errorf("fetch main: %w", Error::New("catalogue: HTTP 403: expired")),
       "Тариф по этому коду закончился или исчерпан лимит трафика." + cabinet},
      {"409", Error::New("catalogue: HTTP 409"), "На этом коде заняты все устройства." + cabinet},
      {"500", Error::New("catalogue: HTTP 500"), std::nullopt},
      {"transport", Error::New("dial tcp 1.2.3.4:443: connection refused"), std::nullopt},
      {"none", Error(), std::nullopt},
  };
  // The status is found after a trailing word (": no_such_code") and inside a %w wrap, so matching
  // looks inside the wrapped error, not only at the whole text.
  for (const auto& c : cases) EXPECT_EQ(Explain(c.err), c.want) << c.what;
  // No supported paths, also when wrapped; the text is ours, the account page is named last.
  for (const Error& e : {noPaths.error(), Errorf("import: %w", noPaths.error())}) {
    // The wrapped copy must be recognized just like the bare error.
    auto text = Explain(e);
    ASSERT_TRUE(text);
    EXPECT_TRUE(text->ends_with(cabinet)) << *text;
    // Checks that there is real text of its own in front of the suffix, not only the suffix.
    EXPECT_GT(text->size(), cabinet.size() + 10);
  }
  // The same words without the sentinel are not that error.
  EXPECT_FALSE(Explain(Error::New("catalogue: no supported paths")));
}

}  // namespace
}  // namespace sb::catalogue
