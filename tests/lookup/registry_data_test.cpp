// The registry data's pure parts: EPP status words and their RDAP values,
// search patterns, addresses and cursors, the file's Handle and Status
// keys, and the index of the file's records.
#include <gtest/gtest.h>

#include "config/ini_file.h"
#include "lookup/file_index.h"
#include "lookup/file_store.h"
#include "lookup/record_search.h"
#include "lookup/record_sections.h"
#include "lookup/registry.h"
#include "lookup/search.h"

namespace vireod {
namespace {

TEST(RegistryDataTest, StatusWordsAndTheirRdapValues) {
  // Commas, tabs and spaces all separate words, and a run of them yields no empty word. The
  // repeated "ok" is kept once, at its first place.
  EXPECT_EQ(SplitStatus(" clientTransferProhibited,serverDeleteProhibited\tok ok "),
            (std::vector<std::string>{"clientTransferProhibited", "serverDeleteProhibited", "ok"}));
  EXPECT_TRUE(SplitStatus(" , ").empty());
  // Most values just split the EPP word at its capitals, but "linked" and "ok" become "associated"
  // and "active", so the mapping needs a table. The last row shows that letter case is ignored.
  const std::pair<const char*, const char*> mapped[] = {
      {"addPeriod", "add period"},
      {"autoRenewPeriod", "auto renew period"},
      {"clientDeleteProhibited", "client delete prohibited"},
      {"clientHold", "client hold"},
      {"clientRenewProhibited", "client renew prohibited"},
      {"clientTransferProhibited", "client transfer prohibited"},
      {"clientUpdateProhibited", "client update prohibited"},
      {"inactive", "inactive"},
      {"linked", "associated"},
      {"ok", "active"},
      {"pendingCreate", "pending create"},
      {"pendingDelete", "pending delete"},
      {"pendingRenew", "pending renew"},
      {"pendingRestore", "pending restore"},
      {"pendingTransfer", "pending transfer"},
      {"pendingUpdate", "pending update"},
      {"redemptionPeriod", "redemption period"},
      {"renewPeriod", "renew period"},
      {"serverDeleteProhibited", "server delete prohibited"},
      {"serverHold", "server hold"},
      {"serverRenewProhibited", "server renew prohibited"},
      {"serverTransferProhibited", "server transfer prohibited"},
      {"serverUpdateProhibited", "server update prohibited"},
      {"transferPeriod", "transfer period"},
      {"CLIENTHOLD", "client hold"},
  };
  for (const auto& [epp, rdap] : mapped) EXPECT_EQ(RdapStatus(epp), rdap) << epp;
  // RDAP values are not accepted as input: "active" and "client hold" give nothing, just like near
  // misses such as "okay".
  for (const char* other : {"", "active", "client hold", "okay", "serverHolds"})
    EXPECT_EQ(RdapStatus(other), std::nullopt) << other;
}

TEST(RegistryDataTest, NamePatterns) {
  using K = SearchKind;
  // A name may be stored in either IDN form, so an accepted pattern lists each spelling to look
  // for, the given form first. In "münchen.d*" the complete label is converted and the partial "d"
  // is kept, giving two texts; "MÜ*" has only a partial label and gives one. A prefix needs two
  // characters, not bytes, so "ü*" is refused although ü takes two bytes in UTF-8. Names are
  // lower-cased, while kEntitiesByFn texts keep their case.
  const struct {
    SearchKind kind;
    std::string pattern;
    std::vector<std::string> texts;  // empty: refused
    bool prefix;
  } cases[] = {
      {K::kDomainsByName, "ab*", {"ab"}, true},
      {K::kDomainsByName, "Example.COM", {"example.com"}, false},
      {K::kDomainsByName, "example.com.", {"example.com"}, false},
      {K::kDomainsByName,
       "xn--bcher-kva.example",
       {"xn--bcher-kva.example", "bücher.example"},
       false},
      {K::kDomainsByName, "Bücher.example", {"bücher.example", "xn--bcher-kva.example"}, false},
      // Complete labels in both forms, the partial one as given.
      {K::kDomainsByName, "münchen.d*", {"münchen.d", "xn--mnchen-3ya.d"}, true},
      {K::kDomainsByName, "xn--mnchen-3ya.D*", {"xn--mnchen-3ya.d", "münchen.d"}, true},
      {K::kDomainsByName, "MÜ*", {"mü"}, true},
      {K::kDomainsByName, "a.*", {"a."}, true},
      {K::kDomainsByName, "a*", {}, true},
      {K::kDomainsByName, "ü*", {}, true},
      {K::kDomainsByName, "*", {}, true},
      {K::kDomainsByName, "*ab", {}, false},
      {K::kDomainsByName, "a*b*", {}, true},
      {K::kDomainsByName, "ab_*", {}, true},
      {K::kDomainsByName, "ab%*", {}, true},
      {K::kDomainsByName, ".ab*", {}, true},
      {K::kDomainsByName, "not a name", {}, false},
      {K::kDomainsByName, "", {}, false},
      {K::kDomainsByName, std::string(2000, 'a') + "*", {}, true},
      {K::kDomainsByName, "\xFF\xFE*", {}, true},
      {K::kNameserversByName, "NS1.Example.net", {"ns1.example.net"}, false},
      {K::kDomainsByNsLdhName, "ns1.example.net", {"ns1.example.net"}, false},
      {K::kDomainsByNsLdhName, "ns1.example.*", {}, true},
      {K::kEntitiesByFn, "Example Registrar*", {"Example Registrar"}, true},
      {K::kEntitiesByFn, "ÄB*", {"ÄB"}, true},
      {K::kEntitiesByFn, "E*", {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(SearchParameter(c.kind)) + c.pattern);
    std::string problem;
    const std::optional<NamePattern> pattern = ParseNamePattern(c.kind, c.pattern, &problem);
    // A refusal must also explain itself through problem. The prefix value of a refused row is not
    // compared.
    if (c.texts.empty()) {
      EXPECT_FALSE(pattern);
      EXPECT_FALSE(problem.empty());
      continue;
    }
    ASSERT_TRUE(pattern) << problem;
    EXPECT_EQ(pattern->texts, c.texts);
    EXPECT_EQ(pattern->prefix, c.prefix);
  }
  // The LIKE pattern matches the text literally.
  EXPECT_EQ(LikePattern("a%b_c\\d", true), "a\\%b\\_c\\\\d%");
  // Without the prefix flag no closing % is added, so the text must match as a whole. Above, %, _
  // and the backslash each gain a backslash, and only the added % stays a wildcard.
  EXPECT_EQ(LikePattern("ab", false), "ab");
}

TEST(RegistryDataTest, AddressesAndCursors) {
  EXPECT_EQ(NormalizeAddress("192.0.2.1"), "192.0.2.1");
  EXPECT_EQ(NormalizeAddress("2001:DB8:0:0::1"), "2001:db8::1");
  // Two runs of two zero groups tie here; the first is shortened to :: and the second stays
  // written out. Addresses compared as text need one such fixed spelling.
  EXPECT_EQ(NormalizeAddress("2001:db8:0:0:1:0:0:1"), "2001:db8::1:0:0:1");
  // Only a bare address is accepted: brackets, a zone such as %eth0 and a leading space are all
  // refused, not stripped.
  for (const char* bad :
       {"", "192.0.2", "[2001:db8::1]", "fe80::1%eth0", "host.example", " 1.2.3.4"})
    EXPECT_EQ(NormalizeAddress(bad), std::nullopt) << bad;

  for (const SearchCursor& cursor :
       {SearchCursor{SearchCursor::Store::kDatabase, "ab2.test", ""},
        SearchCursor{SearchCursor::Store::kFile, "", ""},
        SearchCursor{SearchCursor::Store::kDatabase, "Example Registrar, Inc.", "R-1"},
        SearchCursor{SearchCursor::Store::kFile, "bücher.test", ""}}) {
    // The encoded text may hold only letters, digits, - and _, so it can stand in a URL query
    // without escaping, even when the name has spaces, commas or non-ASCII letters.
    const std::string text = cursor.Encode();
    EXPECT_EQ(text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                     "0123456789-_"),
              std::string::npos)
        << text;
    const std::optional<SearchCursor> back = SearchCursor::Decode(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(back->store, cursor.store);
    EXPECT_EQ(back->after, cursor.after);
    EXPECT_EQ(back->after_more, cursor.after_more);
  }
  // "x" and "eA" use only permitted characters and are still refused, so Decode must check the
  // content as well as the alphabet.
  for (const char* bad : {"", "x", "not a cursor", "eA", "%00"})
    EXPECT_EQ(SearchCursor::Decode(bad), std::nullopt) << bad;
}

TEST(RegistryDataTest, FileRecordsHandleAndStatus) {
  const IniFile ini = IniFile::Parse(
      "[Daemon]\n[a.test]\nhandle = A1-TEST\nSTATUS = clientHold, pendingDelete\n"
      "Status = ok\n[b.test]\nrName = B\n[c.test]\nStauts = ok\nHandel = x\n");
  const std::optional<Record> a = RecordFromIni(ini, "a.test");
  ASSERT_TRUE(a && a->registry);
  // Handle and Status go to the registry part, so the list of values keeps its usual length.
  EXPECT_EQ(a->values.size(), kConfigFileFieldCount);
  EXPECT_EQ(a->registry->handle, "A1-TEST");
  EXPECT_EQ(a->registry->status, (std::vector<std::string>{"clientHold", "pendingDelete"}));
  const std::optional<Record> b = RecordFromIni(ini, "b.test");
  ASSERT_TRUE(b);
  // A section with neither Handle nor Status gets no registry part at all, rather than one with
  // empty members.
  EXPECT_FALSE(b->registry);
  // vireod -t knows the keys, and the slips of them.
  std::vector<ConfigProblem> problems;
  // Problems come in file order. A misspelt key is reported by its section, and the repeated key
  // by the line whose value is used.
  ReportRecordSections(ini, &problems);
  std::vector<std::string> messages;
  for (const ConfigProblem& problem : problems) messages.push_back(problem.message);
  EXPECT_EQ(messages, (std::vector<std::string>{
                          "'Status' given again in record [a.test]; line 4 counts",
                          "unknown key 'Stauts' in record [c.test]; did you mean 'Status'?",
                          "unknown key 'Handel' in record [c.test]; did you mean 'Handle'?"}));
}

// The file's domains and name servers, each once, in name order; a host
// known by either IDN form and any letter case.
TEST(RegistryDataTest, FileIndex) {
  // Each section tries one rule. The first of two equal keys or sections counts, which drops
  // ignored.test and second.section.test. A section without keys, or whose title is no name, is no
  // domain, while [ac.test] is one even without name servers. Keys ns1 to ns10 are read and ns11
  // is not, and [Daemon] adds no host.
  auto ini = std::make_shared<const IniFile>(
      IniFile::Parse("[Daemon]\nns1 = ns.daemon.test\n"
                     "[AB2.test]\nns1 = NS1.Example.NET\nns2 = ns.bücher.test\nns1 = ignored.test\n"
                     "[ab1.test]\nns1 = ns1.example.net\nns3 = ns.xn--bcher-kva.test\n"
                     "[ab1.test]\nns1 = second.section.test\n"
                     "[empty.test]\n; a comment only\n"
                     "[not a name]\nrName = x\n"
                     "[bücher.test]\nns10 = ns1.example.net\nns11 = not.read.test\n"
                     "[ac.test]\n"
                     "rName = no name servers\n"));
  const FileIndex index(ini);
  std::vector<std::string> domains;
  for (const FileIndex::Domain& domain : index.Domains()) domains.push_back(domain.name);
  EXPECT_EQ(domains, (std::vector<std::string>{"ab1.test", "ab2.test", "ac.test", "bücher.test"}));
  std::vector<std::string> hosts;
  for (const FileIndex::Host& host : index.Hosts()) hosts.push_back(host.name);
  // Four spellings become two hosts, since case and IDN form are evened out before comparing. The
  // order is by bytes: "ns." comes before "ns1" because the dot sorts below the digit.
  EXPECT_EQ(hosts, (std::vector<std::string>{"ns.bücher.test", "ns1.example.net"}));

  const FileIndex::Host* host = index.FindHost("ns1.example.net");
  ASSERT_NE(host, nullptr);
  // The spelling kept is the one met first in the file, under [AB2.test], although ab1.test comes
  // first in name order.
  EXPECT_EQ(host->stored, "NS1.Example.NET");
  // The index returns pointers to its own domains, so the names are copied out for comparing.
  const auto names = [](const std::vector<const FileIndex::Domain*>& found) {
    std::vector<std::string> out;
    for (const FileIndex::Domain* domain : found) out.push_back(domain->name);
    return out;
  };
  EXPECT_EQ(names(index.DomainsOf(*host, "", 10)),
            (std::vector<std::string>{"ab1.test", "ab2.test", "bücher.test"}));
  // The second argument is where the last page ended and is itself left out; the third limits the
  // count. After ab1.test two domains remain, and the limit of 1 leaves ab2.test.
  EXPECT_EQ(names(index.DomainsOf(*host, "ab1.test", 1)), std::vector<std::string>{"ab2.test"});
  const FileIndex::Host* idn = index.FindHost("ns.xn--bcher-kva.test");
  ASSERT_NE(idn, nullptr);
  EXPECT_EQ(names(index.DomainsOf(*idn, "", 10)),
            (std::vector<std::string>{"ab1.test", "ab2.test"}));
  EXPECT_EQ(index.FindHost("ignored.test"), nullptr);
  EXPECT_EQ(index.FindHost("not.read.test"), nullptr);
  EXPECT_EQ(index.FindHost("ns.daemon.test"), nullptr);

  std::string problem;
  // Dereferenced without a check, which relies on "ab*" being a pattern that ParseNamePattern
  // accepts.
  const NamePattern ab = *ParseNamePattern(SearchKind::kDomainsByName, "ab*", &problem);
  EXPECT_EQ(names(index.MatchingDomains(ab, "", 10)),
            (std::vector<std::string>{"ab1.test", "ab2.test"}));
  EXPECT_EQ(names(index.MatchingDomains(ab, "ab1.test", 10)), std::vector<std::string>{"ab2.test"});
  EXPECT_EQ(names(index.MatchingDomains(ab, "", 1)), std::vector<std::string>{"ab1.test"});
  const NamePattern exact =
      *ParseNamePattern(SearchKind::kDomainsByName, "xn--bcher-kva.test", &problem);
  // The pattern is in the xn-- form and the section title in Unicode; they meet because the
  // pattern carries both texts.
  EXPECT_EQ(names(index.MatchingDomains(exact, "", 10)), std::vector<std::string>{"bücher.test"});
  const NamePattern ns = *ParseNamePattern(SearchKind::kNameserversByName, "ns*", &problem);
  // Both hosts begin with "ns", but the first is the starting point and is skipped, leaving
  // ns1.example.net.
  EXPECT_EQ(index.MatchingHosts(ns, "ns.bücher.test", 10).size(), 1u);
}

}  // namespace
}  // namespace vireod
