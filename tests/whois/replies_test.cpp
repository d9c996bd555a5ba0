#include "whois/replies.h"

#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.h"
#include "whois/reply_memo.h"

namespace vireod {
namespace {

TEST(ReplyTest, DatabaseRecordBytes) {
  Record record;
  record.source = Record::Source::kDatabase;
  // Appended, not "v" + std::to_string(...): GCC 12 at -O3 reports a false
  // -Wrestrict overlap for the insert at position 0 that operator+ makes.
  for (size_t i = 0; i < kDatabaseFieldCount; ++i)
    record.values.push_back(std::string("v").append(std::to_string(i + 1)));
  record.values[3] = "";       // a NULL expiry
  record.values[9] = "Köln";   // bytes pass unchanged
  record.values[17] = "a\nb";  // a line break inside a value is sent as is
  const std::string expected =
      "Domain Name: v1\nCreated On: v2\nLast Updated On: v3\nExpiration Date: \n"
      "Registrant Name: v5\nRegistrant Gender: v6\nRegistrant Organisation: v7\n"
      "Registrant Street1: v8\nRegistrant Street2: v9\nRegistrant City: Köln\n"
      "Registrant State/Province: v11\nRegistrant Postal Code: v12\nRegistrant Country: v13\n"
      "Registrant Phone: v14\nRegistrant Phone Ext.: v15\nRegistrant FAX: v16\n"
      "Registrant FAX Ext.: v17\nRegistrant Email: a\nb\n"
      "Admin Name: v19\nAdmin Gender: v20\nAdmin Organisation: v21\nAdmin Street1: v22\n"
      "Admin Street2: v23\nAdmin City: v24\nAdmin State/Province: v25\nAdmin Postal Code: v26\n"
      "Admin Country: v27\nAdmin Phone: v28\nAdmin Phone Ext.: v29\nAdmin FAX: v30\n"
      "Admin FAX Ext.: v31\nAdmin Email: v32\n"
      "Tech Name: v33\nTech Gender: v34\nTech Organisation: v35\nTech Street1: v36\n"
      "Tech Street2: v37\nTech City: v38\nTech State/Province: v39\nTech Postal Code: v40\n"
      "Tech Country: v41\nTech Phone: v42\nTech Phone Ext.: v43\nTech FAX: v44\n"
      "Tech FAX Ext.: v45\nTech Email: v46\n";
  EXPECT_EQ(ComposeReply(record), expected);
}

TEST(ReplyTest, ConfigFileRecordHasTenNameServerLines) {
  Record record;
  record.source = Record::Source::kConfigFile;
  record.values.assign(kConfigFileFieldCount, "");
  record.values[0] = "example.com";
  record.values[46] = "ns1.example.com";
  record.values[48] = "ns3.example.com";
  const std::string reply = ComposeReply(record);
  EXPECT_EQ(reply.substr(0, 25), "Domain Name: example.com\n");
  EXPECT_NE(reply.find("\nTech Email: \nName Server: ns1.example.com\nName Server: \n"
                       "Name Server: ns3.example.com\nName Server: \nName Server: \nName Server: \n"
                       "Name Server: \nName Server: \nName Server: \nName Server: \n"),
            std::string::npos)
      << reply;
  EXPECT_TRUE(reply.ends_with("Name Server: \n"));
  EXPECT_EQ(std::count(reply.begin(), reply.end(), '\n'), 56);
  EXPECT_EQ(reply.find('\r'), std::string::npos);
}

TEST(ReplyTest, NotFoundHasNoLineEnd) { EXPECT_EQ(std::string(kNotFound), "NOT FOUND"); }

std::shared_ptr<const Record> FileRecord(const std::string& name) {
  auto record = std::make_shared<Record>();
  record->source = Record::Source::kConfigFile;
  record->values.assign(kConfigFileFieldCount, "");
  record->values[0] = name;
  return record;
}

// The memo gives what WhoisReply gives, for records kept elsewhere (asked
// again: from the memo), records held by the lookup alone, and no record;
// a record is never answered with another's text, however many there are.
TEST(ReplyTest, MemoAnswersAsWhoisReplyDoes) {
  const std::string disclaimer = "Terms\nof use";
  ReplyMemo memo(disclaimer);
  std::vector<std::shared_ptr<const Record>> kept;  // as the file store keeps them
  for (int i = 0; i < 300; ++i) kept.push_back(FileRecord("d" + std::to_string(i) + ".test"));
  for (int round = 0; round < 3; ++round) {
    for (const auto& record : kept) {
      LookupResult lookup;
      lookup.record = record;
      lookup.record_kept = true;
      ASSERT_EQ(memo.Reply(lookup).view(), WhoisReply(lookup, disclaimer)) << record->values[0];
    }
  }
  LookupResult alone;
  alone.record = FileRecord("alone.test");
  EXPECT_EQ(memo.Reply(alone).view(), WhoisReply(alone, disclaimer));
  LookupResult none, unavailable;
  unavailable.file_failed = true;
  EXPECT_EQ(memo.Reply(none).view(), "NOT FOUND");
  EXPECT_EQ(memo.Reply(unavailable).view(), "SERVICE UNAVAILABLE");
  // A record dropped by its keeper and another made in its place: the new
  // one's own text, even should it take the old one's address.
  for (int i = 0; i < 50; ++i) {
    kept[0] = FileRecord("new" + std::to_string(i) + ".test");
    LookupResult lookup;
    lookup.record = kept[0];
    lookup.record_kept = true;
    ASSERT_EQ(memo.Reply(lookup).view(), WhoisReply(lookup, disclaimer)) << i;
  }
}

}  // namespace
}  // namespace vireod
