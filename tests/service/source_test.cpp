// The user's input as a catalogue address, the mirror order, definitive
// answers, the doors configuration and the provider file.
#include "service/source.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "service/doors.h"
#include "peers.h"

namespace sb::service {
namespace {

namespace fs = std::filesystem;

// Every refused input in CheckSources must produce exactly this message, not merely some error.
const char* const kRefusal = "На компьютере работают только код доступа и ссылка Lumit.";

// ApplyDoors removes the trailing slash from door2 and lowercases Extra.Example. The Mirrors
// expectations below are built on those normalised forms.
ProviderSettings Provider() {
  ProviderSettings ps;
  ps.primaryHost = "primary.example";
  ps.secondaryHost = "account.example";
  ApplyDoors("door=https://door1.example/api, door=https://door2.example:8443/api/, host=Extra.Example", ps);
  return ps;
}

struct SourceCase {
  const char* name;
  std::string input;
  // A null `want` marks a case that must be refused.
  const char* want;  // nullptr: refused
};

void CheckSources(const std::vector<SourceCase>& cases, const ProviderSettings& ps) {
  for (const auto& c : cases) {
    // The error message is streamed only when an assertion fails, so *got is dereferenced only
    // when Source returned a value.
    auto got = Source(c.input, ps);
    if (c.want) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.name;
    } else {
      // ASSERT stops the loop at the first case with the wrong outcome; EXPECT on the message lets
      // the remaining cases run.
      ASSERT_FALSE(got) << c.name << ": accepted as " << *got;
      EXPECT_EQ(got.error().message(), kRefusal) << c.name;
    }
  }
}

TEST(Source, WithProviderFile) {
  // Every accepted access code becomes the prefixed form under /hsub/ on the primary host,
  // whatever case, separators, look-alike letters or invisible characters were typed.
  const char* code = "https://primary.example/hsub/LUMIT-ABCDE-12345";
  CheckSources(
      {
          {"clean code", "ABCDE-12345", code},
          {"halves joined", "ABCDE12345", code},
          {"lower case, Cyrillic look-alikes, en dash", "\u0430b\u0441d\u0435\u201312345", code},
          {"every dash-like character", "ABCDE\u2010\u2011\u2012\u2013\u2014\u2015\u221212345", code},
          {"blanks and underscores between halves", "ABCDE _-_ 12345", code},
          {"invisible characters", "\u200bAB\u00adCDE\u200d-\u206012345\ufeff", code},
          {"white space around", " \t\u00a0ABCDE-12345\u3000\n", code},
          {"LUMIT prefix", "LUMIT-ABCDE-12345", code},
          {"LUMIT prefix in lower case, mixed separators", "lumit_- _ABCDE 12345", code},
          {"LUMIT prefix joined", "LUMITABCDE12345", code},
          {"Cyrillic LUMIT prefix", "LU\u041cI\u0422-\u0410\u0412\u0421D\u0415-12345", code},
          {"the look-alike table", "\u0410\u0412\u0415\u041a\u041c-\u041d\u041e\u0420\u0421\u0422",
           "https://primary.example/hsub/LUMIT-ABEKM-HOPCT"},
          {"the look-alike table, rest", "\u0443\u0445\u0430\u0435\u0435-12345",
           "https://primary.example/hsub/LUMIT-YXAEE-12345"},
          {"first half spells LUMIT", "LUMIT-12345", nullptr},
          {"first half spells LUMIT, joined", "LUMITABCDE", nullptr},
          {"a Cyrillic letter without a Latin twin", "ABCD\u0416-12345", nullptr},
          {"four characters", "ABCD-12345", nullptr},
          {"six characters", "ABCDE-123456", nullptr},
          {"other separator", "ABCDE.12345", nullptr},
          {"empty", "  ", nullptr},
          {"provider link unchanged", "https://primary.example/sub/aB3", "https://primary.example/sub/aB3"},
          {"www and capitals kept", " https://www.PRIMARY.Example/HSUB/x-y ", "https://www.PRIMARY.Example/HSUB/x-y"},
          {"secondary host", "https://account.example/sub/x", "https://account.example/sub/x"},
          {"extra host", "https://extra.example/hsub/x", "https://extra.example/hsub/x"},
          {"invisible characters in a link", "https://primary.example/sub/\u200bx", "https://primary.example/sub/x"},
          {"not a subscription path", "https://primary.example/cabinet", nullptr},
          {"subscription path too deep", "https://primary.example/sub/a/b", nullptr},
          {"subscription path with a query", "https://primary.example/sub/a?x=1", nullptr},
          {"subscription path without a name", "https://primary.example/sub/", nullptr},
          {"other host", "https://other.example/sub/abc", nullptr},
          {"host as a prefix of another", "https://primary.example.other.example/sub/abc", nullptr},
          {"plain http", "http://primary.example/sub/abc", nullptr},
      },
      Provider());
}

TEST(Source, WithoutProviderFile) {
  // Without a provider file, any https address with a host is passed through after cleaning, and a
  // scheme in capitals is accepted. Access codes are refused, because nothing can turn them into
  // an address.
  CheckSources(
      {
          {"any https address", "https://my.example/any/path?x=1", "https://my.example/any/path?x=1"},
          {"cleaned", " \u200bhttps://my.example:8443/s\u00ad \n", "https://my.example:8443/s"},
          {"scheme in capitals", "HTTPS://My.Example/x", "HTTPS://My.Example/x"},
          {"access code", "ABCDE-12345", nullptr},
          {"access code with prefix", "LUMIT-ABCDE-12345", nullptr},
          {"plain http", "http://my.example/x", nullptr},
          {"no host", "https:///x", nullptr},
          {"no scheme", "my.example/x", nullptr},
          {"blank inside", "https://my.example/a b", nullptr},
      },
      ProviderSettings{});
}

TEST(Mirrors, Order) {
  const ProviderSettings ps = Provider();
  struct Case {
    const char* name;
    std::string address;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"subscription link: doors, extra host, then the main hosts",
       " https://www.Primary.example/hsub/LUMIT-ABCDE-12345 ",
       {"https://door1.example/api/hsub/LUMIT-ABCDE-12345", "https://door2.example:8443/api/hsub/LUMIT-ABCDE-12345",
        "https://extra.example/hsub/LUMIT-ABCDE-12345", "https://account.example/hsub/LUMIT-ABCDE-12345",
        "https://primary.example/hsub/LUMIT-ABCDE-12345"}},
      {"query kept", "https://extra.example/sub/x?fmt=json",
       {"https://door1.example/api/sub/x?fmt=json", "https://door2.example:8443/api/sub/x?fmt=json",
        "https://extra.example/sub/x?fmt=json", "https://account.example/sub/x?fmt=json",
        "https://primary.example/sub/x?fmt=json"}},
      {"other provider path: the main hosts only", "https://account.example/cabinet",
       {"https://account.example/cabinet", "https://primary.example/cabinet"}},
      {"other host: itself", "https://other.example/sub/x", {"https://other.example/sub/x"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Mirrors(c.address, ps), c.want) << c.name;
  // With empty settings, even the primary host's link is not expanded.
  EXPECT_EQ(Mirrors("https://primary.example/sub/x", ProviderSettings{}),
            std::vector<std::string>{"https://primary.example/sub/x"});
  // Doors and other hosts without a primary host are no provider either.
  ProviderSettings partial = ps;
  // Doors and extra hosts remain in `partial`, but once primaryHost is cleared only the cleaned
  // address itself comes back.
  partial.primaryHost.clear();
  EXPECT_EQ(Mirrors(" https://extra.example/sub/x", partial), std::vector<std::string>{"https://extra.example/sub/x"});
}

TEST(Mirrors, DoorTest) {
  const ProviderSettings ps = Provider();
  EXPECT_TRUE(isDoor("https://door1.example/api/sub/x", ps));
  EXPECT_TRUE(isDoor("https://door2.example:8443/api/hsub/x", ps));
  // A door matches only when its whole prefix is followed by a further path. The bare prefix and a
  // longer segment such as "apiary" both fail.
  EXPECT_FALSE(isDoor("https://door1.example/api", ps));
  EXPECT_FALSE(isDoor("https://door1.example/apiary/sub/x", ps));
  EXPECT_FALSE(isDoor("https://primary.example/sub/x", ps));
}

TEST(Settled, Statuses) {
  struct Case {
    std::string message;
    bool want;
  };
  // The first "HTTP " followed by three digits decides the result. It is settled for 400–499
  // except 408, 425 and 429; 399, 500, 503, "HTTP 4" and messages with no such status are not. In
  // "HTTP x HTTP 404" the first "HTTP " has no digits, so the 404 is used.
  const std::vector<Case> cases = {
      {"catalogue: HTTP 404", true},
      {"catalogue: HTTP 404: no_such_code", true},
      {"catalogue: HTTP 400", true},
      {"catalogue: HTTP 403", true},
      {"catalogue: HTTP 409", true},
      {"catalogue: HTTP 499", true},
      {"catalogue: HTTP 408", false},
      {"catalogue: HTTP 425", false},
      {"catalogue: HTTP 429: slow_down", false},
      {"catalogue: HTTP 500", false},
      {"catalogue: HTTP 503", false},
      {"catalogue: HTTP 399", false},
      {"catalogue: stopped after 10 redirects", false},
      {"dial tcp 127.0.0.1:1: connection refused", false},
      {"HTTP 4", false},
      {"HTTP x HTTP 404", true},          // the first "HTTP " with three digits
      {"HTTP 500 after HTTP 404", false},  // only the first counts
  };
  for (const auto& c : cases) EXPECT_EQ(Settled(Error::New(c.message)), c.want) << c.message;
  // Wrapping the error keeps the status in the message, so the wrapped error is still settled.
  EXPECT_TRUE(Settled(Error::Wrap("fetch https://a.example/sub/x", Error::New("catalogue: HTTP 403"))));
  // A default-constructed Error carries no message and so is never settled.
  EXPECT_FALSE(Settled(Error()));
}

TEST(Doors, Configuration) {
  ProviderSettings ps;
  // ApplyDoors splits this text on commas and trims each item. Unknown keys, bare words and empty
  // items are ignored. Repeated slashes at the end of a door are removed, and hosts are
  // lowercased.
  ApplyDoors(" door=https://d1.example/api// ,host=X.Example, txt=_doors.example ,key=QUJD, colour=red, bare,"
             " door=https://d2.example/api,,",
             ps);
  EXPECT_EQ(ps.doors, (std::vector<std::string>{"https://d1.example/api", "https://d2.example/api"}));
  EXPECT_EQ(ps.extraHosts, std::vector<std::string>{"x.example"});
  EXPECT_EQ(ps.txtName, "_doors.example");
  EXPECT_EQ(ps.keyB64, "QUJD");
  // A later call changes only the keys it names; the two doors from the first call survive.
  ApplyDoors("txt=_other.example", ps);  // replaces the name, keeps the rest
  EXPECT_EQ(ps.txtName, "_other.example");
  EXPECT_EQ(ps.doors.size(), 2u);
}

class ProviderFile : public ::testing::Test {
 protected:
  // mkdtemp gives each test its own fresh directory, and TearDown removes it with everything
  // written there.
  void SetUp() override {
    char tmpl[] = "/tmp/sb-provider-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string write(const std::string& text, const std::string& name = "provider.json") {
    std::string path = dir_ + "/" + name;
    std::ofstream(path) << text;
    return path;
  }
  std::string dir_;
};

TEST_F(ProviderFile, AllKeys) {
  // extra_roots is given as a relative "ca.pem". Loading succeeds because that path is resolved
  // beside the provider file, where the CA was copied.
  fs::copy_file(wire::tls::testing::TestPKI::Get().path("ca.pem"), dir_ + "/ca.pem");
  auto path = write(R"({
    "primary_host": "Primary.Example", "secondary_host": "127.0.0.1:8443",
    "doors": "door=https://d.example/api/, host=x.example, txt=_d.example, key=QUJD",
    "resolvers": ["https://127.0.0.1:1/dns-query", "https://127.0.0.1:2/resolve"],
    "extra_roots": "ca.pem",
    "probe_download": "https://127.0.0.1:3/down", "probe_no_content": "https://127.0.0.1:3/204",
    "something_new": {"ignored": true}
  })");
  // The unknown "something_new" key must be ignored rather than rejected, and the primary host
  // comes back lowercased.
  auto ps = LoadProviderSettings(path);
  ASSERT_TRUE(ps) << ps.error().message();
  EXPECT_TRUE(ps->present());
  EXPECT_EQ(ps->primaryHost, "primary.example");
  EXPECT_EQ(ps->secondaryHost, "127.0.0.1:8443");
  EXPECT_EQ(ps->doors, std::vector<std::string>{"https://d.example/api"});
  EXPECT_EQ(ps->extraHosts, std::vector<std::string>{"x.example"});
  EXPECT_EQ(ps->txtName, "_d.example");
  EXPECT_EQ(ps->keyB64, "QUJD");
  EXPECT_EQ(ps->resolvers, (std::vector<std::string>{"https://127.0.0.1:1/dns-query", "https://127.0.0.1:2/resolve"}));
  EXPECT_NE(ps->roots, nullptr);
  EXPECT_EQ(ps->probeDownload, "https://127.0.0.1:3/down");
  EXPECT_EQ(ps->probeNoContent, "https://127.0.0.1:3/204");
  // A link on the secondary host with a port is the provider's own.
  auto src = Source("https://127.0.0.1:8443/sub/abc", *ps);
  ASSERT_TRUE(src);
  EXPECT_EQ(*src, "https://127.0.0.1:8443/sub/abc");
}

TEST_F(ProviderFile, MissingFileIsNoProvider) {
  // A missing file is not an error. It yields settings that are not present: no doors, no extra
  // roots, and the default probe addresses.
  auto ps = LoadProviderSettings(dir_ + "/none.json");
  ASSERT_TRUE(ps) << ps.error().message();
  EXPECT_FALSE(ps->present());
  EXPECT_TRUE(ps->doors.empty());
  EXPECT_EQ(ps->roots, nullptr);
  EXPECT_EQ(ps->probeDownload, kDefaultProbeDownload);
  EXPECT_EQ(ps->probeNoContent, kDefaultProbeNoContent);
}

TEST_F(ProviderFile, FileWithoutPrimaryHostIsNoProvider) {
  auto ps = LoadProviderSettings(write(R"({"secondary_host": "account.example", "probe_download": ""})"));
  ASSERT_TRUE(ps) << ps.error().message();
  EXPECT_FALSE(ps->present());
  // An empty probe_download leaves the default in place instead of clearing it.
  EXPECT_EQ(ps->probeDownload, kDefaultProbeDownload);  // empty: the default stays
}

TEST_F(ProviderFile, ErrorsNameTheFileAndTheProblem) {
  struct Case {
    const char* name;
    std::string text;
    std::string problem;
  };
  // The resolver, probe and roots cases have no primary_host. Those values are validated even in a
  // file that would not count as a provider.
  const std::vector<Case> cases = {
      {"not JSON", "{\"primary_host\": ", "not JSON"},
      {"not an object", "[1, 2]", "not a JSON object"},
      {"host not a text", R"({"primary_host": 5})", "\"primary_host\" is not a text"},
      {"host with a path", R"({"primary_host": "a.example/sub"})", "is not a host"},
      {"resolvers not a list", R"({"primary_host": "a.example", "resolvers": "https://x"})",
       "\"resolvers\" is not a list"},
      {"resolver not https", R"({"resolvers": ["http://127.0.0.1/dns-query"]})", "https address"},
      {"probe not https", R"({"probe_download": "ftp://x/y"})", "\"probe_download\" is not an https address"},
      {"missing roots file", R"({"extra_roots": "/nonexistent/ca.pem"})", "extra roots /nonexistent/ca.pem"},
  };
  for (const auto& c : cases) {
    auto path = write(c.text);
    auto ps = LoadProviderSettings(path);
    ASSERT_FALSE(ps) << c.name;
    // Each error must name the file as "provider file <path>: " and must also contain the specific
    // problem.
    EXPECT_NE(ps.error().message().find("provider file " + path + ": "), std::string::npos)
        << c.name << ": " << ps.error().message();
    EXPECT_NE(ps.error().message().find(c.problem), std::string::npos) << c.name << ": " << ps.error().message();
  }
}

TEST(ProviderFilePath, EnvironmentThenBesideTheExecutable) {
  // The current value is copied into `saved`, because a later setenv may invalidate the pointer
  // getenv returned.
  const char* old = getenv("SOLBRENT_PROVIDER_FILE");
  std::string saved = old ? old : "";
  setenv("SOLBRENT_PROVIDER_FILE", "/etc/solbrent/p.json", 1);
  // The environment variable takes precedence over the default location.
  EXPECT_EQ(ProviderFilePath(), "/etc/solbrent/p.json");
  unsetenv("SOLBRENT_PROVIDER_FILE");
  // Without the variable, the path is provider.json in the directory of the running executable,
  // found through /proc/self/exe.
  EXPECT_EQ(ProviderFilePath(), (fs::read_symlink("/proc/self/exe").parent_path() / "provider.json").string());
  // The original value is restored only if one existed; otherwise the variable is left unset, as
  // it was before the test.
  if (old) setenv("SOLBRENT_PROVIDER_FILE", saved.c_str(), 1);
}

}  // namespace
}  // namespace sb::service
