#include "lookup/idn.h"

#include <gtest/gtest.h>

#include <string>

namespace vireod {
namespace {

std::string Repeat(std::string_view piece, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) out += piece;
  return out;
}

TEST(IdnTest, ValidNamesConvertBothWays) {
  const struct {
    std::string input, a_label, u_label;
  } cases[] = {
      {"münchen.de", "xn--mnchen-3ya.de", "münchen.de"},
      {"MÜNCHEN.DE", "xn--mnchen-3ya.de", "münchen.de"},  // UTS #46 maps to lower case
      {"xn--mnchen-3ya.de", "xn--mnchen-3ya.de", "münchen.de"},
      {"XN--MNCHEN-3YA.De", "xn--mnchen-3ya.de", "münchen.de"},
      {"faß.de", "xn--fa-hia.de", "faß.de"},           // non-transitional: ß stays
      {"βόλος.com", "xn--nxasmm1c.com", "βόλος.com"},  // and so does final sigma
      {"ΑΘΗΝΑ.gr", "xn--mxaard0a.gr", "αθηνα.gr"},
      {"домен.рф", "xn--d1acufc.xn--p1ai", "домен.рф"},
      {"公司.cn", "xn--55qx5d.cn", "公司.cn"},
      {"a\xCC\x88.de", "xn--4ca.de", "ä.de"},  // decomposed input is normalised
      {"ü\xE3\x80\x82"
       "de",
       "xn--tda.de", "ü.de"},             // U+3002 is a label separator
      {"ü.de.", "xn--tda.de.", "ü.de."},  // one trailing dot
      {"xn--mnchen-3ya.münchen.de", "xn--mnchen-3ya.xn--mnchen-3ya.de", "münchen.münchen.de"},
      {"ns1.xn--mnchen-3ya.de", "ns1.xn--mnchen-3ya.de", "ns1.münchen.de"},
      // ASCII without an A-label: only lower-cased, whatever it holds.
      {"Example.COM", "example.com", "example.com"},
      {"a..b", "a..b", "a..b"},
      {"_dmarc.Example.com", "_dmarc.example.com", "_dmarc.example.com"},
      {"ab--cd.com", "ab--cd.com", "ab--cd.com"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToALabel(c.input), c.a_label) << c.input;
    EXPECT_EQ(ToULabel(c.input), c.u_label) << c.input;
    EXPECT_EQ(ToULabel(c.a_label), c.u_label) << c.input << " via " << c.a_label;
  }
}

TEST(IdnTest, InvalidNamesGiveNothing) {
  const std::string cases[] = {
      "xn--a.de",                 // Punycode of nothing
      "xn--.de",                  // empty Punycode
      "xn--ss-.de",               // trailing hyphen
      "xn--zz.de",                // decodes to a disallowed code point
      "xn--i-7iq.ws",             // IDNA2003 emoji, disallowed in IDNA2008
      "xn--mnchen-3yA.de.xn--a",  // one bad label spoils the name
      "xn--a.münchen.de",         // bad A-label inside a Unicode name
      "\xE2\x98\x83.com",         // U+2603 SNOWMAN: disallowed
      "\xF0\x9F\x98\x80.de",      // U+1F600: disallowed
      "ü..de",                    // empty label
      "..ü",
      "ü.de..",
      "-ü.de",  // hyphen at the start of a label
      "ü-.de",
      "ab--c.münchen.de",         // "--" in the third and fourth place
      "ab--c.xn--mnchen-3ya.de",  // ... also next to an A-label
      "ü_x.de",                   // not a letter, digit or hyphen
      "ü x.de",
      "ü.d e",
      std::string("ü\0.de", 6),                  // NUL
      "\xFF.de",                                 // invalid UTF-8
      "ü.\xC3",                                  // truncated UTF-8
      Repeat("ü", 64) + ".de",                   // label longer than 63 after conversion
      Repeat(Repeat("ü", 20) + ".", 20) + "de",  // name far longer than 253
      "xn--" + Repeat("a", 60) + ".de",          // ASCII label longer than 63
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToALabel(c), std::nullopt) << c;
    EXPECT_EQ(ToULabel(c), std::nullopt) << c;
  }
}

// The forms RDAP names and looks up. Where the C library's lower case and
// the IDNA mapping part (İ), the mapping decides; each form gives the same
// forms back.
TEST(IdnTest, DomainForms) {
  const struct {
    std::string name, ldh, unicode;
  } cases[] = {
      {"Example.COM", "example.com", ""},
      {"straße.example", "xn--strae-oqa.example", "straße.example"},
      {"İbm.example", "xn--ibm-8dc.example", "i̇bm.example"},  // i + U+0307, not "ibm"
      {"ΣΊΣΥΦΟΣ.example", "xn--kxa6akbbkh.example", "σίσυφοσ.example"},
      {"σίσυφος.example", "xn--kxa6ajbbmh.example", "σίσυφος.example"},  // final sigma stays
      {"نامه\u200cای.example", "xn--mgba3gch31f060k.example", "نامه\u200cای.example"},  // ZWNJ
      {"ＩＢＭ.example", "ibm.example", ""},  // fullwidth maps to plain ASCII: no Unicode form
      {"ｂüｃｈｅｒ.example", "xn--bcher-kva.example", "bücher.example"},
      {"XN--BCHER-KVA.example", "xn--bcher-kva.example", "bücher.example"},
      {"xn--a.example", "xn--a.example", ""},  // not a valid A-label: kept, no Unicode form
  };
  for (const auto& c : cases) {
    const std::optional<DomainForms> forms = DomainFormsOf(c.name);
    ASSERT_TRUE(forms) << c.name;
    EXPECT_EQ(forms->ldh, c.ldh) << c.name;
    EXPECT_EQ(forms->unicode, c.unicode) << c.name;
    for (const std::string& form : {c.ldh, c.unicode}) {
      if (form.empty()) continue;
      const std::optional<DomainForms> again = DomainFormsOf(form);
      ASSERT_TRUE(again) << form;
      EXPECT_EQ(again->ldh, c.ldh) << form;
      EXPECT_EQ(again->unicode, c.unicode) << form;
    }
  }
  EXPECT_EQ(DomainFormsOf("a\u200db.example"), std::nullopt);  // ZWJ outside its context
  EXPECT_EQ(DomainFormsOf("\xE2\x98\x83.com"), std::nullopt);
}

TEST(IdnTest, HasALabel) {
  const struct {
    std::string name;
    bool has;
  } cases[] = {
      {"xn--mnchen-3ya.de", true}, {"XN--abc", true},    {"a.Xn--b.de", true},
      {"a.b.xn--", true},          {"axn--b.de", false}, {"xn-a.de", false},
      {"münchen.de", false},       {"", false},          {"xn-", false},
  };
  for (const auto& c : cases) EXPECT_EQ(HasALabel(c.name), c.has) << c.name;
}

TEST(IdnTest, IsAscii) {
  EXPECT_TRUE(IsAscii(""));
  EXPECT_TRUE(IsAscii("example.com"));
  EXPECT_TRUE(IsAscii(std::string("\0\x7F", 2)));
  EXPECT_FALSE(IsAscii("münchen"));
  EXPECT_FALSE(IsAscii("abc\x80"));
}

}  // namespace
}  // namespace vireod
