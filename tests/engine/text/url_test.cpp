/*
 * Checks URL parsing by writing the parsed result out again, by the wording of each refusal, and
 * by looking at host and path directly. Query strings are tested apart, through form_pairs, which
 * takes the bare text after the question mark.
 */
#include "engine/text/url.hpp"

#include "tests/testing.hpp"

namespace tavrine {
namespace {

using testing::error_text;

// The second case shows several steps at once: scheme and host go to lower case, port 443 is
// dropped as the https default, "." vanishes and ".." takes b with it, leaving /a/c.
TEST(Url, ParsesAndWritesOutAbsoluteUrls) {
  struct Case {
    const char* text;
    const char* serialized;
  } cases[] = {
      {"https://tavrine.app", "https://tavrine.app/"},
      {"HTTPS://TAVRINE.APP:443/a/./b/../c?x=1#top", "https://tavrine.app/a/c?x=1#top"},
      {"  https://tavrine.app/\tdocs\n ", "https://tavrine.app/docs"},
      {"https:tavrine.app/help", "https://tavrine.app/help"},
      {"https://evil.example\\@tavrine.app/", "https://evil.example/@tavrine.app/"},
      {"https://user:pw@tavrine.app:8443/a b?q=a b's#f g", "https://user:pw@tavrine.app:8443/a%20b?q=a%20b%27s#f%20g"},
      {"https://xn--mnchen-3ya.de/", "https://xn--mnchen-3ya.de/"},
      {"https://M\xC3\xBCnchen.de/", "https://xn--mnchen-3ya.de/"},
      {"https://0x7f.1/", "https://127.0.0.1/"},
      {"tavrine://Last/Text/?q=1", "tavrine://Last/Text/?q=1"},
      {"tavrine:open", "tavrine:open"},
      {"tavrine://", "tavrine://"},
      {"mailto:someone@tavrine.app", "mailto:someone@tavrine.app"},
  };
  for (const auto& c : cases) {
    auto u = url::parse(c.text);
    ASSERT_TRUE(u) << c.text << ": " << error_text(u);
    EXPECT_EQ(url::serialize(*u), c.serialized) << c.text;
  }
}

// A scheme cannot start with a digit, so 1https counts as having none. Ports end at 65535 and IPv4
// parts at 255.
TEST(Url, RefusesWhatIsNoAbsoluteUrl) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"tavrine.app/help", "relative URL without a base"},
      {"", "relative URL without a base"},
      {"1https://tavrine.app", "relative URL without a base"},
      {"https://", "empty host"},
      {"https://tavrine.app:99999/", "invalid port number"},
      {"https://tavrine.app:8a/", "invalid port number"},
      {"https://tav rine.app/", "invalid domain character"},
      {"https://256.1.1.1/", "invalid IPv4 address"},
      {"tavrine://a b/", "invalid host character"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_text(url::parse(c.text)), c.error) << c.text;
}

TEST(Url, HostsAndPathsOfOtherSchemesKeepTheirCase) {
  auto u = ASSERT_OK(url::parse("tavrine://OPEN/Path"));
  EXPECT_EQ(u.host, "OPEN");
  EXPECT_EQ(u.path, "/Path");
  auto opaque = ASSERT_OK(url::parse("tavrine:open"));
  // With no slashes after the scheme there is no host at all, and the path has no leading slash.
  EXPECT_FALSE(opaque.host);
  EXPECT_EQ(opaque.path, "open");
}

TEST(Url, FormPairsDecodePlusPercentAndInvalidUtf8) {
  auto pairs = url::form_pairs("x=1&q=a+b%20c&&q=two&bad=%FF%41&lone=%4&novalue");
  // The empty piece between the two ampersands yields no pair, and the repeated q stays as two.
  ASSERT_EQ(pairs.size(), 6u);
  EXPECT_EQ(pairs[1], (std::pair<std::string, std::string>{"q", "a b c"}));
  EXPECT_EQ(pairs[2].second, "two");
  // The literal is split because A is a hex digit and would otherwise join the escape before it.
  EXPECT_EQ(pairs[3].second,
            "\xEF\xBF\xBD"
            "A");
  EXPECT_EQ(pairs[4].second, "%4");
  EXPECT_EQ(pairs[5], (std::pair<std::string, std::string>{"novalue", ""}));
}

}  // namespace
}  // namespace tavrine
