/*
 * Feeds request paths to ClassifyRdapRequest and checks the kind of query, the HTTP status, and
 * either the decoded name, handle or search pattern or the texts of an error. Nothing is sent or
 * looked up; the tables describe how a path is split, percent-decoded and turned into a lower-case
 * A-label name. Searches depend on a third argument that is off unless passed. The last test
 * covers RequestUrlPath, which takes the same raw paths but decodes nothing and escapes what a URL
 * cannot hold.
 */
#include "rdap/rdap_request.h"

#include <gtest/gtest.h>

#include <string>

namespace vireod {
namespace {

// 63 octets is the longest label DNS allows. This string has to be defined before kLongest, which
// reads it during static initialization, and that follows the order of definition within a file.
const std::string kLabel63(63, 'a');
// Comes to 3 * 63 + 3 dots + 61 = 253 characters. The last label stops at 61, so one more 'b'
// gives 254 in total with no label over 63, and the refusal tested further down can come from the
// total alone.
const std::string kLongest =
    kLabel63 + "." + kLabel63 + "." + kLabel63 + "." + std::string(61, 'b');

TEST(RdapRequestTest, DomainLookups) {
  // name keeps the case the client sent, with escapes decoded and the root dot cut; ldh_name is
  // the mapped A-label form; unicode_name stays empty where there is no Unicode form to show. For
  // /domain/M%C3%9CNCHEN.DE the three are MÜNCHEN.DE, xn--mnchen-3ya.de and münchen.de.
  const struct {
    std::string path, name, ldh_name, unicode_name;
  } cases[] = {
      {"/domain/example.com", "example.com", "example.com", ""},
      {"/domain/Example.COM", "Example.COM", "example.com", ""},
      {"/domain/example.com.", "example.com", "example.com", ""},   // root dot dropped
      {"/domain/example.com/", "example.com", "example.com", ""},   // trailing slash
      {"//domain//example.com", "example.com", "example.com", ""},  // doubled slashes
      {"domain/example.com", "example.com", "example.com", ""},
      {"/%64omain/example%2Ecom", "example.com", "example.com", ""},
      {"/domain/m%C3%BCnchen.de", "münchen.de", "xn--mnchen-3ya.de", "münchen.de"},
      {"/domain/m%c3%bcnchen.de", "münchen.de", "xn--mnchen-3ya.de", "münchen.de"},
      {"/domain/M%C3%9CNCHEN.DE", "MÜNCHEN.DE", "xn--mnchen-3ya.de", "münchen.de"},
      {"/domain/münchen.de", "münchen.de", "xn--mnchen-3ya.de", "münchen.de"},  // raw UTF-8
      {"/domain/XN--MNCHEN-3YA.de", "XN--MNCHEN-3YA.de", "xn--mnchen-3ya.de", "münchen.de"},
      // An invalid A-label is still looked up as sent, without a Unicode form.
      {"/domain/xn--a.de", "xn--a.de", "xn--a.de", ""},
      // The IDNA mapping, not the C library's lower case: İ is i + U+0307;
      // a name that maps to ASCII has no Unicode form.
      {"/domain/%C4%B0bm.example", "İbm.example", "xn--ibm-8dc.example", "i̇bm.example"},
      {"/domain/%EF%BC%A9%EF%BC%A2%EF%BC%AD.example", "ＩＢＭ.example", "ibm.example", ""},
      {"/domain/a-b.x-y.de", "a-b.x-y.de", "a-b.x-y.de", ""},
      {"/domain/0.9.de", "0.9.de", "0.9.de", ""},
      {"/domain/" + kLongest, kLongest, kLongest, ""},  // 253 in labels of 63
      {"/domain/" + kLongest + ".", kLongest, kLongest, ""},
  };
  for (const auto& c : cases) {
    const RdapRequest request = ClassifyRdapRequest(c.path);
    EXPECT_EQ(request.query, RdapQuery::kDomain) << c.path << ": " << request.description;
    EXPECT_EQ(request.status, 200) << c.path;
    EXPECT_EQ(request.name, c.name) << c.path;
    EXPECT_EQ(request.ldh_name, c.ldh_name) << c.path;
    EXPECT_EQ(request.unicode_name, c.unicode_name) << c.path;
  }
}

// Name servers and entities are looked up as domains are; searches take
// one parameter of their path, and answer 501 when they are off.
TEST(RdapRequestTest, NameserverEntityAndSearchRequests) {
  const RdapRequest ns = ClassifyRdapRequest("/nameserver/NS1.M%C3%BCnchen.de.");
  EXPECT_EQ(ns.query, RdapQuery::kNameserver);
  EXPECT_EQ(ns.ldh_name, "ns1.xn--mnchen-3ya.de");
  EXPECT_EQ(ns.unicode_name, "ns1.münchen.de");
  // The path is cut at its slashes before escapes are decoded, so %2F ends up inside the handle.
  // In a domain name the same escape is refused, since a '/' has no place there.
  const RdapRequest entity = ClassifyRdapRequest("/entity/R-1%2F2");
  EXPECT_EQ(entity.query, RdapQuery::kEntity);
  EXPECT_EQ(entity.handle, "R-1/2");

  const struct {
    std::string path;
    // Name and value pairs, the values still percent-encoded. A name may occur twice, which the
    // last row needs to send two cursors.
    RdapParameters parameters;
    int status;
    SearchKind kind;
    std::string pattern, cursor;
  } cases[] = {
      {"/domains", {{"name", "ab%2A"}}, 200, SearchKind::kDomainsByName, "ab*", ""},
      {"/domains",
       {{"nsLdhName", "ns1.x.de"}, {"count", "1"}},
       200,
       SearchKind::kDomainsByNsLdhName,
       "ns1.x.de",
       ""},
      {"/domains",
       {{"nsIp", "192.0.2.1"}, {"cursor", "d-YWI"}},
       200,
       SearchKind::kDomainsByNsIp,
       "192.0.2.1",
       "d-YWI"},
      {"/nameservers", {{"name", "ns*"}}, 200, SearchKind::kNameserversByName, "ns*", ""},
      {"/nameservers",
       {{"ip", "2001:db8::1"}},
       200,
       SearchKind::kNameserversByIp,
       "2001:db8::1",
       ""},
      {"/entities", {{"fn", "Acme%20Inc"}}, 200, SearchKind::kEntitiesByFn, "Acme Inc", ""},
      {"/entities", {{"handle", "R*"}}, 501, {}, "", ""},
      {"/domains", {}, 400, {}, "", ""},
      {"/domains", {{"ip", "192.0.2.1"}}, 400, {}, "", ""},  // nameservers' parameter
      {"/domains", {{"name", "a*"}, {"nsIp", "192.0.2.1"}}, 400, {}, "", ""},
      {"/domains", {{"name", ""}}, 400, {}, "", ""},
      {"/domains", {{"name", "a%00b"}}, 400, {}, "", ""},
      {"/domains", {{"name", "%FF"}}, 400, {}, "", ""},
      {"/domains/x", {{"name", "ab*"}}, 400, {}, "", ""},
      {"/domains", {{"name", "ab*"}, {"cursor", "a"}, {"cursor", "b"}}, 400, {}, "", ""},
  };
  for (const auto& c : cases) {
    // The third argument turns searches on. Even then a search of /entities by handle answers 501,
    // while a missing or empty term, two terms at once, or one that decodes to a NUL or to invalid
    // UTF-8 is a 400. The count=1 of the second row is not taken for a second term.
    const RdapRequest request = ClassifyRdapRequest(c.path, c.parameters, true);
    EXPECT_EQ(request.status, c.status) << c.path << ": " << request.description;
    // Rows that expect an error leave kind, pattern and cursor at empty values that stand for
    // nothing, so they must not be compared.
    if (c.status != 200) continue;
    EXPECT_EQ(request.query, RdapQuery::kSearch) << c.path;
    EXPECT_EQ(request.search_kind, c.kind) << c.path;
    EXPECT_EQ(request.pattern, c.pattern) << c.path;
    EXPECT_EQ(request.cursor, c.cursor) << c.path;
  }
  // Searches off: every search path is 501, whatever it asks.
  EXPECT_EQ(ClassifyRdapRequest("/domains", {{"name", "ab*"}}).status, 501);
  // With searches on, a search path without parameters is a 400, as the /domains row above shows.
  // The 501 here means that the switch is looked at before the parameters.
  EXPECT_EQ(ClassifyRdapRequest("/entities", {}).status, 501);
}

TEST(RdapRequestTest, StatusOfEveryOtherPath) {
  // 242 bytes of UTF-8, but 272 as A-labels.
  std::string long_idn, long_idn_escaped;
  for (int i = 0; i < 5; ++i) {
    // One label is 45 + 2 bytes plus its dot, 48 in all, so five of them and "de" make 242. Its
    // A-label is "xn--", the 45 letters, a hyphen and 3 more characters: 53, still within 63, but
    // 5 * 54 + 2 = 272 in total.
    long_idn += std::string(45, 'a') + "ü.";
    long_idn_escaped += std::string(45, 'a') + "%C3%BC.";
  }
  long_idn += "de";
  long_idn_escaped += "de";
  // Were the raw name itself over 253, its row would pass without testing the length of the
  // A-label form.
  ASSERT_LE(long_idn.size(), 253u);
  const struct {
    std::string path;
    RdapQuery query;
    int status;
  } cases[] = {
      {"/help", RdapQuery::kHelp, 200},
      {"/help/", RdapQuery::kHelp, 200},
      {"//help", RdapQuery::kHelp, 200},
      {"/help/me", RdapQuery::kBadRequest, 400},
      // Lookups and searches of RFC 9082 this server does not offer.
      {"/ip/192.0.2.0", RdapQuery::kNotImplemented, 501},
      {"/ip/2001:db8::/48", RdapQuery::kNotImplemented, 501},
      {"/autnum/65538", RdapQuery::kNotImplemented, 501},
      {"/ip", RdapQuery::kNotImplemented, 501},
      {"/domains", RdapQuery::kNotImplemented, 501},
      {"/nameservers", RdapQuery::kNotImplemented, 501},
      {"/entities", RdapQuery::kNotImplemented, 501},
      // Not an RDAP query at all.
      {"", RdapQuery::kBadRequest, 400},
      {"/", RdapQuery::kBadRequest, 400},
      {"///", RdapQuery::kBadRequest, 400},
      {"/favicon.ico", RdapQuery::kBadRequest, 400},
      {"/Domain/example.com", RdapQuery::kBadRequest, 400},  // path segments are case-sensitive
      {"/domainx/example.com", RdapQuery::kBadRequest, 400},
      {"/domain%2Fexample.com", RdapQuery::kBadRequest, 400},
      {"/%zzdomain/example.com", RdapQuery::kBadRequest, 400},
      // Malformed domain names.
      {"/domain", RdapQuery::kBadRequest, 400},
      {"/domain/", RdapQuery::kBadRequest, 400},
      {"/domain/.", RdapQuery::kBadRequest, 400},
      {"/domain/%2E", RdapQuery::kBadRequest, 400},
      {"/domain/a/b", RdapQuery::kBadRequest, 400},
      {"/domain/a%2Fb", RdapQuery::kBadRequest, 400},
      {"/domain/a%2fb", RdapQuery::kBadRequest, 400},
      {"/domain/a%00b", RdapQuery::kBadRequest, 400},
      {std::string("/domain/a\0b", 11), RdapQuery::kBadRequest, 400},
      {"/domain/a%0Ab", RdapQuery::kBadRequest, 400},
      {"/domain/a%7F", RdapQuery::kBadRequest, 400},
      {"/domain/a%", RdapQuery::kBadRequest, 400},
      {"/domain/a%4", RdapQuery::kBadRequest, 400},
      {"/domain/a%G0", RdapQuery::kBadRequest, 400},
      {"/domain/a%%41", RdapQuery::kBadRequest, 400},
      {"/domain/%FF.de", RdapQuery::kBadRequest, 400},             // invalid UTF-8
      {"/domain/%C3.de", RdapQuery::kBadRequest, 400},             // truncated sequence
      {"/domain/%C0%AF.de", RdapQuery::kBadRequest, 400},          // overlong '/'
      {"/domain/%ED%A0%80.de", RdapQuery::kBadRequest, 400},       // surrogate
      {"/domain/%F4%90%80%80.de", RdapQuery::kBadRequest, 400},    // beyond U+10FFFF
      {"/domain/%E2%98%83.com", RdapQuery::kBadRequest, 400},      // not a valid IDN
      {"/domain/" + kLongest + "b", RdapQuery::kBadRequest, 400},  // 254
      // Not LDH: WHOIS serves any stored key, RDAP domain names only.
      {"/domain/" + std::string(64, 'a') + ".de", RdapQuery::kBadRequest, 400},
      {"/domain/a..b", RdapQuery::kBadRequest, 400},
      {"/domain/.a.b", RdapQuery::kBadRequest, 400},
      {"/domain/a%20b", RdapQuery::kBadRequest, 400},
      {"/domain/a b", RdapQuery::kBadRequest, 400},
      {"/domain/a+b.de", RdapQuery::kBadRequest, 400},
      {"/domain/a_b.de", RdapQuery::kBadRequest, 400},
      {"/domain/-a.de", RdapQuery::kBadRequest, 400},
      {"/domain/a-.de", RdapQuery::kBadRequest, 400},
      {"/domain/a.-de", RdapQuery::kBadRequest, 400},
      {"/domain/a\"b.de", RdapQuery::kBadRequest, 400},
      {"/domain/" + long_idn, RdapQuery::kBadRequest, 400},  // over 253 only as A-labels
      {"/domain/" + long_idn_escaped, RdapQuery::kBadRequest, 400},
  };
  for (const auto& c : cases) {
    const RdapRequest request = ClassifyRdapRequest(c.path);
    EXPECT_EQ(request.query, c.query) << c.path;
    EXPECT_EQ(request.status, c.status) << c.path;
    // A refused request brings the title and description for the error body and leaves the names
    // empty, so no half-read name can reach a lookup.
    if (c.status != 200) {
      EXPECT_FALSE(request.title.empty()) << c.path;
      EXPECT_FALSE(request.description.empty()) << c.path;
      EXPECT_TRUE(request.name.empty() && request.ldh_name.empty()) << c.path;
    }
  }
}

// The description tells a client what was wrong; invalid UTF-8 must not be
// reported as an IDNA failure.
TEST(RdapRequestTest, DescriptionNamesTheFault) {
  // Holds fragments, not whole sentences, so a description can be reworded as long as it still
  // points at the cause.
  const struct {
    std::string path, words;
  } cases[] = {
      {"/domain/%FF.de", "UTF-8"},
      {"/domain/%ED%A0%80.de", "UTF-8"},
      {"/domain/%E2%98%83.com", "internationalized"},
      {"/domain/a%2Fb", "'/'"},
      {"/domain/a%G0", "percent"},
      {"/domain/a..b", "labels of 1 to 63"},
      {"/domain/", "missing"},
      {"/ip/192.0.2.1", "entity lookups only"},
      {"/domains", "no searches"},
  };
  for (const auto& c : cases) {
    EXPECT_NE(ClassifyRdapRequest(c.path).description.find(c.words), std::string::npos) << c.path;
  }
}

// The path of the URL the client asked for: kept as sent where a URL may hold
// it so, escaped where not.
TEST(RdapRequestTest, RequestUrlPath) {
  // A '%' stays when two hex digits follow and becomes %25 otherwise: in "50%/" a slash follows,
  // in "%zz" no hex digit, in "%4" one is missing. Case, doubled slashes and the root dot are left
  // alone. A missing leading slash is added, so an empty path gives "/".
  const struct {
    std::string path, url_path;
  } cases[] = {
      {"/domain/Example.COM.", "/domain/Example.COM."},
      {"/domain/m%c3%bcnchen.de", "/domain/m%c3%bcnchen.de"},    // escapes as sent
      {"/domain/m\xC3\xBCnchen.de", "/domain/m%C3%BCnchen.de"},  // raw UTF-8
      {"/domain/a b\"c<d>\\e^f`g{h}|i#j?k",
       "/domain/a%20b%22c%3Cd%3E%5Ce%5Ef%60g%7Bh%7D%7Ci%23j%3Fk"},
      {"/domain/50%/%zz/%4", "/domain/50%25/%25zz/%254"},  // a '%' that escapes nothing
      {"/domain/x\x01\x7F", "/domain/x%01%7F"},
      {"//help", "//help"},
      {"help", "/help"},
      {"", "/"},
      {"/a-b_c.d~e!$&'()*+,;=:@", "/a-b_c.d~e!$&'()*+,;=:@"},
  };
  for (const auto& c : cases) EXPECT_EQ(RequestUrlPath(c.path), c.url_path) << c.path;
}

}  // namespace
}  // namespace vireod
