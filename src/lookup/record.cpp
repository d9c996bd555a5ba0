#include "lookup/record.h"

namespace vireod {

const std::array<WhoisField, kConfigFileFieldCount> kWhoisFields = {{
    {"Domain Name: ", "domain_name", ""},
    {"Created On: ", "created", "Created"},
    {"Last Updated On: ", "updated", "Updated"},
    {"Expiration Date: ", "expire", "Expire"},
    {"Registrant Name: ", "rname", "rName"},
    {"Registrant Gender: ", "rgender", "rGender"},
    {"Registrant Organisation: ", "rorg", "rOrg"},
    {"Registrant Street1: ", "rstreet1", "rStreet1"},
    {"Registrant Street2: ", "rstreet2", "rStreet2"},
    {"Registrant City: ", "rcity", "rCity"},
    {"Registrant State/Province: ", "rstate", "rState"},
    {"Registrant Postal Code: ", "rzip", "rZip"},
    {"Registrant Country: ", "rcountry", "rCountry"},
    {"Registrant Phone: ", "rphone", "rPhone"},
    {"Registrant Phone Ext.: ", "rphoneext", "rPhoneExt"},
    {"Registrant FAX: ", "rfax", "rFax"},
    {"Registrant FAX Ext.: ", "rfaxext", "rFaxExt"},
    {"Registrant Email: ", "remail", "rEmail"},
    {"Admin Name: ", "aname", "aName"},
    {"Admin Gender: ", "agender", "aGender"},
    {"Admin Organisation: ", "aorg", "aOrg"},
    {"Admin Street1: ", "astreet1", "aStreet1"},
    {"Admin Street2: ", "astreet2", "aStreet2"},
    // The admin city has always been stored under arCity; aCity is not read.
    {"Admin City: ", "acity", "arCity"},
    {"Admin State/Province: ", "astate", "aState"},
    {"Admin Postal Code: ", "azip", "aZip"},
    {"Admin Country: ", "acountry", "aCountry"},
    {"Admin Phone: ", "aphone", "aPhone"},
    {"Admin Phone Ext.: ", "aphoneext", "aPhoneExt"},
    {"Admin FAX: ", "afax", "aFax"},
    {"Admin FAX Ext.: ", "afaxext", "aFaxExt"},
    {"Admin Email: ", "aemail", "aEmail"},
    {"Tech Name: ", "tname", "tName"},
    {"Tech Gender: ", "tgender", "tGender"},
    {"Tech Organisation: ", "torg", "tOrg"},
    {"Tech Street1: ", "tstreet1", "tStreet1"},
    {"Tech Street2: ", "tstreet2", "tStreet2"},
    {"Tech City: ", "tcity", "tCity"},
    {"Tech State/Province: ", "tstate", "tState"},
    {"Tech Postal Code: ", "tzip", "tZip"},
    {"Tech Country: ", "tcountry", "tCountry"},
    {"Tech Phone: ", "tphone", "tPhone"},
    {"Tech Phone Ext.: ", "tphoneext", "tPhoneExt"},
    {"Tech FAX: ", "tfax", "tFax"},
    {"Tech FAX Ext.: ", "tfaxext", "tFaxExt"},
    {"Tech Email: ", "temail", "tEmail"},
    {"Name Server: ", "", "ns1"},
    {"Name Server: ", "", "ns2"},
    {"Name Server: ", "", "ns3"},
    {"Name Server: ", "", "ns4"},
    {"Name Server: ", "", "ns5"},
    {"Name Server: ", "", "ns6"},
    {"Name Server: ", "", "ns7"},
    {"Name Server: ", "", "ns8"},
    {"Name Server: ", "", "ns9"},
    {"Name Server: ", "", "ns10"},
}};

const std::string& SelectWhoisPrefix() {
  static const std::string prefix = [] {
    std::string sql = "SELECT ";
    for (size_t i = 0; i < kDatabaseFieldCount; ++i) {
      if (i > 0) sql += ',';
      sql += kWhoisFields[i].column;
    }
    return sql + " FROM whois WHERE domain_name=";
  }();
  return prefix;
}

}  // namespace vireod
