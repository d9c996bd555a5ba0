// The RDAP name table: names stored in several IDN forms, and requests that
// name them in other forms, cases and scripts. Shared by the file-store test
// (rdap_test.cpp) and the database one (database_test.cpp).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lookup/idn.h"
#include "support/test_support.h"

namespace vireod::testing {

// A stored name and the LDH form IDNA gives it: a response with its record
// must show that ldhName. Each record's registrant name is its stored name.
struct StoredName {
  const char* stored;
  const char* ldh;
};
inline constexpr StoredName kStoredNames[] = {
    {"straße.example", "xn--strae-oqa.example"},
    {"strasse.example", "strasse.example"},
    {"ibm.example", "ibm.example"},
    {"İzmir.example",
     "xn--izmir-7fd.example"},  // capital dotted I: lower case "izmir" is another name
    {"bücher.example", "xn--bcher-kva.example"},     // the Unicode form only
    {"xn--caf-dma.example", "xn--caf-dma.example"},  // the A-label only
    {"münchen.example", "xn--mnchen-3ya.example"},   // both forms
    {"xn--mnchen-3ya.example", "xn--mnchen-3ya.example"},
    {"σίσυφος.example", "xn--kxa6ajbbmh.example"},            // final sigma
    {"نامه\u200cای.example", "xn--mgba3gch31f060k.example"},  // ZWNJ where it belongs
    {"ab.example", "ab.example"},
};

// Configuration-file sections holding kStoredNames.
inline std::string StoredNameSections() {
  std::string sections;
  for (const StoredName& name : kStoredNames)
    sections += std::string("[") + name.stored + "]\nrName = " + name.stored + "\n";
  return sections;
}

// An INSERT of kStoredNames into `table` (domain_name, rname).
inline std::string StoredNameRows(std::string_view table) {
  std::string sql =
      "SET NAMES utf8mb4; INSERT INTO " + std::string(table) + " (domain_name, rname) VALUES ";
  for (const StoredName& name : kStoredNames) {
    if (&name != &kStoredNames[0]) sql += ", ";
    sql += std::string("('") + name.stored + "', '" + name.stored + "')";
  }
  return sql + ";";
}

// Each request against the RDAP server on 127.0.0.1:`port` gets the answer
// the table expects; every record served is the record of the name the
// response shows; every self link answers 200 with the same response.
inline void ExpectRdapNameTable(uint16_t port) {
  using Json = nlohmann::json;
  // ẞ maps to "ss" in the IDNA tables of older Unicode versions (the C
  // library lower-cases it to "ß"), to "ß" in newer ones.
  const char* const capital_sharp_s =
      ToALabel("ẞ.example") == "ss.example" ? "strasse.example" : "straße.example";
  const struct {
    const char* name;  // as the client writes it; sent percent-encoded
    int status;
    const char* record;  // for 200: the stored name of the record
  } cases[] = {
      {"STRAẞE.example", 200, capital_sharp_s},
      {"straße.example", 200, "straße.example"},
      {"xn--strae-oqa.example", 200, "straße.example"},
      {"STRASSE.EXAMPLE", 200, "strasse.example"},
      {"İbm.example", 404, nullptr},  // i + U+0307, not "ibm"
      {"IBM.example", 200, "ibm.example"},
      {"ＩＢＭ.example", 200, "ibm.example"},  // fullwidth
      {"izmir.example", 404, nullptr},         // no name of its own; "İzmir" is another
      {"bücher.example", 200, "bücher.example"},
      {"xn--bcher-kva.example", 200, "bücher.example"},  // whatever IdnLookup says
      {"ＢÜＣＨＥＲ.example", 200, "bücher.example"},
      {"café.example", 200, "xn--caf-dma.example"},
      {"münchen.example", 200, "münchen.example"},
      {"xn--mnchen-3ya.example", 200, "münchen.example"},  // the Unicode form's record wins
      {"ΣΊΣΥΦΟΣ.example", 404, nullptr},                   // maps to a medial sigma: another name
      {"σίσυφος.example", 200, "σίσυφος.example"},
      {"نامه\u200cای.example", 200, "نامه\u200cای.example"},
      {"نامهای.example", 404, nullptr},    // without the ZWNJ: another name
      {"a\u200db.example", 400, nullptr},  // ZWJ and ZWNJ outside their context
      {"a\u200cb.example", 400, nullptr},
  };
  const auto get = [&](const std::string& path) {
    Client connection(port);
    return SendHttp(connection, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                                    std::to_string(port) + "\r\nConnection: close\r\n\r\n");
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = "/domain/";
    for (const unsigned char byte : std::string_view(c.name)) {
      if (byte < 0x80) {
        path += static_cast<char>(byte);
      } else {
        path += '%';
        path += "0123456789ABCDEF"[byte >> 4];
        path += "0123456789ABCDEF"[byte & 15];
      }
    }
    const Http http = get(path);
    EXPECT_EQ(http.status, c.status) << http.body;
    if (http.status != 200) continue;
    const Json json = Json::parse(http.body);
    std::string record;
    for (const Json& entity : json["entities"]) {
      if (entity["roles"][0] != "registrant") continue;
      for (const Json& property : entity["vcardArray"][1])
        if (property[0] == "fn") record = property[3];
    }
    EXPECT_EQ(record, c.record == nullptr ? "" : c.record);
    // Whichever record it is, it is that of the name shown.
    const StoredName* stored = nullptr;
    for (const StoredName& name : kStoredNames)
      if (record == name.stored) stored = &name;
    if (stored == nullptr) {
      ADD_FAILURE() << "no stored name has the record " << record;
      continue;
    }
    EXPECT_EQ(json["ldhName"], stored->ldh);
    // The link's value is the URL asked for, its href the name's own.
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    EXPECT_EQ(json["links"][0]["value"], base + path);
    const std::string self = json["links"][0]["href"];
    const Http again = get(self.substr(self.find("/domain/")));
    EXPECT_EQ(again.status, 200) << self;
    if (again.status == 200) {
      // The same object, asked for by its own URL (and a moment later).
      Json expected = json;
      expected["links"][0]["value"] = self;
      const Json answer = Json::parse(again.body);
      expected["events"].back()["eventDate"] = answer["events"].back()["eventDate"];
      EXPECT_EQ(answer, expected) << self;
    }
  }
}

}  // namespace vireod::testing
