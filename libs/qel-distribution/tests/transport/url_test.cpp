/*
 * Checks how URL text is parsed, normalised, resolved against a base, and converted to and from
 * file paths. Two tables of input and expected text go through one helper that folds a parse
 * result into a single string, so accepted and refused inputs sit side by side. The later tests
 * read the parts of a parsed URL, replace its path, and turn absolute paths into file URLs and
 * back. Expected values are mostly serialized forms, which pin the exact bytes that come out.
 */
#include "qel/distribution/transport/url.hpp"

#include <gtest/gtest.h>

#include "../support/value_of.hpp"

namespace qel::distribution::url {
namespace {

using testing::value_of;

// Folds either outcome into text: the serialization on success, or "error: " followed by the
// error's message. With a null base a relative text yields an error string.
std::string parsed(std::string_view text, const Url* base = nullptr) {
  auto url = Url::parse(text, base);
  return url ? url->as_string() : "error: " + std::string(display(url.error()));
}

TEST(Url, NormalisesLikeTheUrlStandard) {
  struct Case {
    const char* input;
    const char* output;
  } cases[] = {
      {"https://H/repo/", "https://h/repo/"},
      {"HTTPS://Example.COM", "https://example.com/"},
      {"https://h:443/a", "https://h/a"},
      {"https://h:0443/a", "https://h/a"},
      {"https://h:8443/a", "https://h:8443/a"},
      {"https://h:/a", "https://h/a"},
      {"http://h:80/", "http://h/"},
      {"https://h/a/./b/../c", "https://h/a/c"},
      {"https://h/a/%2E/b/%2e%2E/c/..", "https://h/a/"},
      {"https://h/..", "https://h/"},
      {"https://h/a/.", "https://h/a/"},
      {"https:\\\\h\\a\\b", "https://h/a/b"},
      {"https:h/x", "https://h/x"},
      {"https:///h/x", "https://h/x"},
      {"  https://h/a b\t\n  ", "https://h/a%20b"},
      {"https://h/\xC3\xA9{}^`", "https://h/%C3%A9%7B%7D^%60"},
      {"https://h/%zz%41", "https://h/%zz%41"},
      {"https://h/?", "https://h/?"},
      {"https://h/#", "https://h/#"},
      {"https://h/p?a b'#c d`", "https://h/p?a%20b%27#c%20d%60"},
      {"https://u:p@h/", "https://u:p@h/"},
      {"https://u:@h/", "https://u@h/"},
      {"https://:p@h/", "https://:p@h/"},
      {"https://a@b@h/", "https://a%40b@h/"},
      {"https://%41.com/", "https://a.com/"},
      // Internationalised names take their ASCII form, after the UTS #46 mapping.
      {"https://b\xC3\xBC"
       "cher.example/repo/",
       "https://xn--bcher-kva.example/repo/"},
      {"https://B\xC3\x9C"
       "CHER.example/",
       "https://xn--bcher-kva.example/"},
      {"https://%C3%A9.com/", "https://xn--9ca.com/"},
      {"https://\xEF\xBD\x85\xEF\xBD\x98.com/", "https://ex.com/"},
      {"https://fa\xC3\x9F.de/", "https://xn--fa-hia.de/"},
      {"https://127.0.0.1:8443/", "https://127.0.0.1:8443/"},
      {"https://0x7f.1/", "https://127.0.0.1/"},
      {"https://2130706433/", "https://127.0.0.1/"},
      {"https://0177.0.0.1./", "https://127.0.0.1/"},
      {"https://[::1]:8443/", "https://[::1]:8443/"},
      {"https://[0:0:0:0:0:0:0:1]/", "https://[::1]/"},
      {"https://[2001:DB8:0:0:1:0:0:1]/", "https://[2001:db8::1:0:0:1]/"},
      {"https://[::ffff:192.168.0.1]/", "https://[::ffff:c0a8:1]/"},
      // The first longest run of zero pieces is the one compressed, and only a run of two.
      {"https://[::]/", "https://[::]/"},
      {"https://[0::0]/", "https://[::]/"},
      {"https://[1:0::]/", "https://[1::]/"},
      {"https://[1:2:3:4:5:6:7::]/", "https://[1:2:3:4:5:6:7:0]/"},
      {"https://[::1:2:3:4:5:6:7]/", "https://[0:1:2:3:4:5:6:7]/"},
      {"https://[0:0:1:0:0:0:1:0]/", "https://[0:0:1::1:0]/"},
      {"https://[1:0:0:2:0:0:3:4]/", "https://[1::2:0:0:3:4]/"},
      {"https://[1:0:1:0:1:0:1:0]/", "https://[1:0:1:0:1:0:1:0]/"},
      {"https://[00AB:000c::]/", "https://[ab:c::]/"},
      {"https://[::1.2.3.4]/", "https://[::102:304]/"},
      {"https://[1:2:3:4:5:6:1.2.3.4]/", "https://[1:2:3:4:5:6:102:304]/"},
      {"https://[::ffff:0.0.0.0]/", "https://[::ffff:0:0]/"},
      {"https://[]/", "error: invalid IPv6 address"},
      {"https://[:1]/", "error: invalid IPv6 address"},
      {"https://[1:]/", "error: invalid IPv6 address"},
      {"https://[1::2::3]/", "error: invalid IPv6 address"},
      {"https://[12345::]/", "error: invalid IPv6 address"},
      {"https://[1:2:3:4:5:6:7]/", "error: invalid IPv6 address"},
      {"https://[1:2:3:4:5:6:7:1.2.3.4]/", "error: invalid IPv6 address"},
      {"https://[::1.2.3]/", "error: invalid IPv6 address"},
      {"https://[::1.2.3.4.5]/", "error: invalid IPv6 address"},
      {"https://[::1.2.3.]/", "error: invalid IPv6 address"},
      {"https://[::01.2.3.4]/", "error: invalid IPv6 address"},
      {"https://[::256.2.3.4]/", "error: invalid IPv6 address"},
      {"https://[::.1.2.3]/", "error: invalid IPv6 address"},
      {"https://[::1:g]/", "error: invalid IPv6 address"},
      {"file:///srv/repo/", "file:///srv/repo/"},
      {"file://localhost/srv/", "file:///srv/"},
      {"file:/srv/x", "file:///srv/x"},
      {"file:srv", "file:///srv"},
      {"file://host/share", "file://host/share"},
      // Errors.
      {"", "error: relative URL without a base"},
      {"repo/", "error: relative URL without a base"},
      {"not a url", "error: relative URL without a base"},
      {"mailto:x@h", "error: unsupported URL scheme"},
      {"https://", "error: empty host"},
      {"https://u@/", "error: empty host"},
      {"https://h:65536/", "error: invalid port number"},
      {"https://h:8x/", "error: invalid port number"},
      {"https://h h/", "error: invalid domain character"},
      {"https://h%2F/", "error: invalid domain character"},
      {"https://h|/", "error: invalid domain character"},
      {"https://\xE2\x80\x8D.com/", "error: invalid international domain name"},
      {"https://\xCC\x81x.com/", "error: invalid international domain name"},
      {"https://1.2.3.256/", "error: invalid IPv4 address"},
      {"https://1.2.3.4.5/", "error: invalid IPv4 address"},
      {"https://h.09/", "error: invalid IPv4 address"},
      {"https://[::1/", "error: invalid IPv6 address"},
      {"https://[1:2:3:4:5:6:7:8:9]/", "error: invalid IPv6 address"},
      {"https://[::1::]/", "error: invalid IPv6 address"},
      {"file://h:80/", "error: invalid domain character"},
      {"https://h/\xFF", "error: URL is not valid UTF-8"},
  };
  for (const auto& c : cases) EXPECT_EQ(parsed(c.input), c.output) << c.input;
}

// The base has a file name, a query and a fragment, so the rows show which of them a reference
// inherits. An empty reference keeps "?q" but loses "#f", and "y.json" replaces "x.json" and drops
// the query. For "../targets/", "x.json" goes first, then ".." removes "metadata", giving
// "/repo/targets/".
TEST(Url, ResolvesReferencesAgainstABase) {
  auto base = Url::parse("https://h/repo/metadata/x.json?q#f");
  ASSERT_TRUE(base);
  struct Case {
    const char* reference;
    const char* output;
  } cases[] = {
      {"", "https://h/repo/metadata/x.json?q"},
      {"y.json", "https://h/repo/metadata/y.json"},
      {"../targets/", "https://h/repo/targets/"},
      {"/top", "https://h/top"},
      {"//other/p", "https://other/p"},
      {"?n", "https://h/repo/metadata/x.json?n"},
      {"#g", "https://h/repo/metadata/x.json?q#g"},
      {"https:z", "https://h/repo/metadata/z"},
      {"http://e/", "http://e/"},
  };
  // "https:z" is relative here because the base has the same scheme, so it lands beside "x.json".
  // Without a base the same shape names a host, as "https:h/x" does in the table above.
  for (const auto& c : cases) EXPECT_EQ(parsed(c.reference, &*base), c.output) << c.reference;

  auto repo = Url::parse("https://h/repo/");
  ASSERT_TRUE(repo) << display(repo.error());
  EXPECT_EQ(value_of(repo->join("metadata/")).as_string(), "https://h/repo/metadata/");
  auto dir = Url::parse("file:///srv/repo/");
  ASSERT_TRUE(dir) << display(dir.error());
  EXPECT_EQ(value_of(dir->join("targets/")).as_string(), "file:///srv/repo/targets/");
}

TEST(Url, AccessorsViewTheParts) {
  auto url = Url::parse("https://user:pw@H:8443/a/b?c=d#e");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme(), "https");
  EXPECT_EQ(url->username(), "user");
  EXPECT_EQ(url->password(), "pw");
  EXPECT_EQ(url->host(), "h");
  EXPECT_EQ(url->port(), 8443);
  EXPECT_EQ(url->path(), "/a/b");
  EXPECT_EQ(url->query(), "c=d");
  EXPECT_EQ(url->fragment(), "e");

  // The text names port 443, yet port() is empty because that is the default for https;
  // port_or_default() fills it in. An absent password, query or fragment is an empty optional, but
  // an absent username is an empty string.
  auto plain = Url::parse("https://h:443/x");
  ASSERT_TRUE(plain) << display(plain.error());
  EXPECT_EQ(plain->username(), "");
  EXPECT_FALSE(plain->password());
  EXPECT_FALSE(plain->port());
  EXPECT_EQ(plain->port_or_default(), 443);
  EXPECT_FALSE(plain->query());
  EXPECT_FALSE(plain->fragment());
  // A bare "?" or "#" gives a part that is present but empty, which must stay distinct from an
  // absent one because the two serialize differently.
  EXPECT_EQ(value_of(Url::parse("https://h/?#")).query(), "");
  EXPECT_EQ(value_of(Url::parse("https://h/?#")).fragment(), "");
  EXPECT_EQ(value_of(Url::parse("https://h")).path(), "/");

  EXPECT_EQ(plain->origin(), value_of(Url::parse("https://H/other")).origin());
  EXPECT_NE(plain->origin(), value_of(Url::parse("https://h:8443/x")).origin());
  EXPECT_NE(plain->origin(), value_of(Url::parse("http://h:443/x")).origin());

  auto file = Url::parse("file:///srv/a%20b/");
  ASSERT_TRUE(file) << display(file.error());
  EXPECT_FALSE(file->host());
  EXPECT_FALSE(file->port_or_default());
  EXPECT_EQ(file->to_file_path(), "/srv/a b/");
}

// "/c/d.e" is two characters longer than "/a/b", so the query and fragment move within the text.
// Reading them after the change shows that the accessors follow.
TEST(Url, WithPathReplacesOnlyThePath) {
  auto url = Url::parse("https://u@h:8443/a/b?q#f");
  ASSERT_TRUE(url) << display(url.error());
  auto changed = url->with_path("/c/d.e");
  EXPECT_EQ(changed.as_string(), "https://u@h:8443/c/d.e?q#f");
  EXPECT_EQ(changed.path(), "/c/d.e");
  EXPECT_EQ(changed.query(), "q");
  EXPECT_EQ(changed.fragment(), "f");
}

// The second path holds characters a URL reads differently: a bare "#" or "?" would end the path,
// a backslash would become a slash, and "%41" would come back as "A" unless its percent sign is
// escaped.
TEST(Url, FilePathsRoundTrip) {
  for (const char* path : {"/srv/repo/", "/srv/a b/%41/#?\\x/\xC3\xA9", "/"}) {
    auto url = Url::from_file_path(path);
    ASSERT_TRUE(url) << path;
    EXPECT_EQ(url->to_file_path(), path);
    EXPECT_EQ(Url::parse(url->as_string()), *url) << url->as_string();
  }
  EXPECT_EQ(value_of(Url::from_file_path("/srv/a b/")).as_string(), "file:///srv/a%20b/");
  EXPECT_EQ(Url::from_file_path("relative").error(), UrlError::NotAFilePath);
  // Parsing would resolve ".." away, so such a path could not come back unchanged and is refused.
  EXPECT_EQ(Url::from_file_path("/a/../b").error(), UrlError::NotAFilePath);
  // The explicit length keeps the NUL inside the view; the bare literal would stop at "/a", which
  // is a valid path.
  EXPECT_EQ(Url::from_file_path(std::string_view("/a\0b", 4)).error(), UrlError::NotAFilePath);
  // Decoding "%2F" would split one segment into two, and "%00" would put a NUL into the path, so
  // neither URL has a file path.
  EXPECT_FALSE(value_of(Url::parse("file:///a%2Fb")).to_file_path());
  EXPECT_FALSE(value_of(Url::parse("file:///a%00b")).to_file_path());
  EXPECT_FALSE(value_of(Url::parse("file://host/a")).to_file_path());
  EXPECT_FALSE(value_of(Url::parse("https://h/a")).to_file_path());
}

}  // namespace
}  // namespace qel::distribution::url
