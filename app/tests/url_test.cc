// Addresses as the machine's node parses them, the argument's kinds and the share text.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include <nlohmann/json.hpp>

#include "capture.h"
#include "veltrane/app/args.h"
#include "veltrane/app/url.h"

namespace veltrane::app {
namespace {

using Kind = Argument::Kind;

// What node's URL class shows of an address: href, hostname, pathname, search, hash; "fail" when
// it throws.
nlohmann::json ours(const std::string& input) {
  auto u = url::parse(input);
  if (!u) return "fail";
  // An absent port prints as an empty string and a present one as ":444", the same form the node
  // script builds, so a scheme's default port that parsing drops compares equal on both sides.
  auto port = u->port ? ":" + std::to_string(*u->port) : std::string();
  // A present but empty query or fragment prints as nothing, since node's search and hash are
  // empty for a bare "?" or "#". Only href can tell that case from a missing part.
  return nlohmann::json::array({u->href(), u->host.value_or(""), port, u->pathname(),
                                u->query && !u->query->empty() ? "?" + *u->query : "",
                                u->fragment && !u->fragment->empty() ? "#" + *u->fragment : ""});
}

// The whole table goes through one node process and comes back as an array in the same order, so
// results are matched by index.
TEST(Url, CaseTableMatchesNode) {
  const std::vector<std::string> cases = {
      "veltrane://auth?state=0a1b&grant=g%2Bh+i",
      "VELTRANE://auth?state=x",
      "VelTrane://AUTH?state=x",
      "veltrane://s#store-share:v1:abc",
      "veltrane://s#store-share%3Av1%3Aabc",
      "veltrane://s/#a b<c>\"d`e",
      "veltrane://s?q=a b\"#'<>&x#frag",
      "veltrane://s?it's",
      "  veltrane://auth?state=x \n",
      "veltr\tane://au\nth?st\rate=1",
      "veltrane:auth?state=x",
      "veltrane:/auth",
      "veltrane:///auth",
      "veltrane://",
      "veltrane://us%zzer@host:99/p",
      "veltrane://user:pa:ss@host/p",
      "veltrane://@host",
      "veltrane://h:70000",
      "veltrane://h:",
      "veltrane://:80",
      "veltrane://h%41st/a/./b/../c/%2e%2E/d",
      "veltrane://h/a\\b",
      "veltrane://h/{x}`y`?z",
      "veltrane://h st",
      "veltrane://h|st",
      "veltrane://h%st",
      "veltrane://[::1]:8080/x",
      "veltrane://héllo/ü?ü#ü",
      "veltrane:x ?a",
      "veltrane:\x01\x7f",
      "http://127.0.0.1:8080/en/connect",
      "HTTP://Example.COM:80/A/../b?x'y#z",
      "https://example.com:443",
      "https://example.com:444/",
      "http:\\\\example.com\\a\\b",
      "http:example.com/x",
      "http://0x7f.1/",
      "http://127.1",
      "http://1.2.3.4.5/",
      "http://256.0.0.1/",
      "http://ex%41mple.com/",
      "http://exa mple.com/",
      "http://ex%25ample.com/",
      "http://héllo.com/",
      "http://",
      "http://u@/",
      "https://veltrane.example/en/connect?a=1",
      "ftp://h:21/x",
      "file:///tmp/a b",
      "file://localhost/tmp",
      "mailto:someone@example.com",
      "1abc:x",
      "a+b-c.d:x",
      "no-colon",
      "",
      ":x",
      "store-share:v1:abc",
  };
  const std::string node = "node";
  // A nonzero status means the shell found no node, and the test is then skipped rather than
  // failed.
  if (std::system("command -v node >/dev/null 2>&1") != 0) GTEST_SKIP() << "no node";
  auto dir = veltrane::testing::fresh_dir("url");
  const auto input = dir / "cases.json";
  // The cases travel in a file so that their quotes, backslashes and newlines never meet the
  // shell. The temporary stream closes at the end of this statement, so the file is complete
  // before node opens it.
  std::ofstream(input) << nlohmann::json(cases).dump();
  // The script sits inside double quotes on the command line, so it may hold only single quotes
  // and no dollar sign or backtick. With -e there is no script path in argv, which makes argv[1]
  // the input file.
  const std::string script =
      "const c=JSON.parse(require('fs').readFileSync(process.argv[1],'utf8'));"
      "console.log(JSON.stringify(c.map(s=>{try{const u=new URL(s);"
      "return [u.href,u.hostname,u.port?':'+u.port:'',u.pathname,u.search,u.hash]}catch(e){return 'fail'}})))";
  const auto command = node + " -e \"" + script + "\" " + input.string();
  std::FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_TRUE(pipe);
  std::string out;
  char buf[4096];
  while (auto n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  // A script that throws ends with a nonzero status and stops the test here, before its partial
  // output is parsed.
  ASSERT_EQ(::pclose(pipe), 0);
  auto theirs = nlohmann::json::parse(out);
  ASSERT_EQ(theirs.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // International domain names are left to the browser; ours refuses them.
    if (cases[i] == "http://héllo.com/") {
      // Node would turn this host into its ASCII form and succeed, so the expected value is
      // written out instead of taken from node.
      EXPECT_EQ(ours(cases[i]), "fail");
      continue;
    }
    // Each side is either an array of six strings or the string "fail", so one comparison covers
    // both outcomes.
    EXPECT_EQ(ours(cases[i]), theirs[i]) << cases[i];
  }
}

TEST(Url, FormDecodingAndAppendedParameters) {
  // A plus becomes a space and %2B a plus, while broken escapes such as %zz and the cut-off %4
  // stay as written.
  EXPECT_EQ(url::form_decode("a+b%20c%2Bd%zz%4"), "a b c+d%zz%4");
  // The lone byte 0xFF is not valid UTF-8 and comes out as the replacement character U+FFFD.
  EXPECT_EQ(url::form_decode("%ff"), "\xEF\xBF\xBD");
  // Empty pieces between ampersands are skipped, which leaves four pairs. Each splits at its first
  // equals sign, so "a=2=3" gives the value "2=3", and the repeated name "a" is kept.
  auto pairs = url::form_pairs("&a=1&&b&=c&a=2=3");
  ASSERT_EQ(pairs.size(), 4u);
  EXPECT_EQ(pairs[1], (std::pair<std::string, std::string>{"b", ""}));
  EXPECT_EQ(pairs[2], (std::pair<std::string, std::string>{"", "c"}));
  EXPECT_EQ(pairs[3], (std::pair<std::string, std::string>{"a", "2=3"}));

  auto u = url::parse("http://127.0.0.1:8080/en/connect");
  ASSERT_TRUE(u);
  url::append_query(*u, "user", "ab");
  // The space becomes a plus, the literal plus %2B, and é its two UTF-8 bytes %C3%A9. The tilde is
  // escaped too, but the asterisk is not.
  url::append_query(*u, "state", "x y+z/é~*");
  url::append_query(*u, "device", "Мой ПК");
  EXPECT_EQ(u->href(),
            "http://127.0.0.1:8080/en/connect?user=ab&state=x+y%2Bz%2F%C3%A9%7E*"
            "&device=%D0%9C%D0%BE%D0%B9+%D0%9F%D0%9A");
  // An existing query is written anew, as a browser's search parameters do.
  auto q = url::parse("http://h/p?a=%41 b#f");
  // The old query is decoded and encoded again along with the new pair, so "%41 b" turns into
  // "A+b". The fragment stays at the end.
  url::append_query(*q, "c", "d");
  EXPECT_EQ(q->href(), "http://h/p?a=A+b&c=d#f");
}

TEST(Arguments, Kinds) {
  const struct {
    std::string text;
    Kind kind;
  } cases[] = {
      {"", Kind::Show},
      {"--background", Kind::Background},
      {"--Background", Kind::NotAddress},
      {"just words", Kind::NotAddress},
      {"https://veltrane.example/s", Kind::ForeignScheme},
      {"VELTRANE://auth?state=1", Kind::Auth},
      {"veltrane://AUTH?state=1", Kind::NotParsed},
      {"veltrane://S#store-share:v1:x", Kind::NotParsed},
      {"veltrane://s#store-share:v1:x", Kind::Link},
      {"veltrane:auth", Kind::NotParsed},
      {"veltrane:///auth", Kind::NotParsed},
      {"veltrane://other", Kind::NotParsed},
  };
  for (const auto& c : cases) {
    auto a = read_argument(c.text);
    EXPECT_EQ(a.kind, c.kind) << c.text;
    // Only Auth carries the parsed address; even a recognized Link leaves it empty.
    EXPECT_EQ(a.address.has_value(), c.kind == Kind::Auth) << c.text;
  }
}

// The share text may be the bare argument, trimmed of outer white space including the no-break
// space, or the percent-decoded fragment of an address with host s. A query is never searched for
// it, and a space decoded from %20 is not trimmed, so that case is refused.
TEST(Arguments, ShareText) {
  const std::string text = "store-share:v1:AbC-_9";
  const struct {
    std::string arg;
    std::optional<std::string> share;
  } cases[] = {
      {"  " + text + "\u00a0\n", text},
      {"veltrane://s#" + text, text},
      {"veltrane://s#store-share%3Av1%3aAbC-_9", text},
      {"VELTRANE://s/#" + text, text},
      {"veltrane://s#store-share:v1:%zz", std::nullopt},
      {"veltrane://s#store-share:v1:%4", "store-share:v1:%4"},
      {"veltrane://s#store-share:v1:a%", "store-share:v1:a%"},
      {"veltrane://s#store-share:v1:a+b", "store-share:v1:a+b"},
      {"veltrane://s#store-share:v1:%ff", std::nullopt},
      {"veltrane://s?" + text, std::nullopt},
      {"veltrane://s", std::nullopt},
      {"veltrane://s#store-share:v1", std::nullopt},
      {"veltrane://s#%20" + text, std::nullopt},
      {"not an address", std::nullopt},
  };
  // A complete but invalid escape such as %zz, or one that decodes to bad UTF-8 such as %ff,
  // refuses the whole text. An escape cut short at the end is kept as it stands, and a plus stays
  // a plus.
  for (const auto& c : cases) EXPECT_EQ(share_text_from_arg(c.arg), c.share) << c.arg;
}

}  // namespace
}  // namespace veltrane::app
