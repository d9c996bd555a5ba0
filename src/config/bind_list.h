#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vireod {

// Splits the Bind setting (spaces already removed) into its items:
//  - items are separated by commas; codes 0-32 around an item are skipped;
//  - an unquoted item ends at the next comma or code 0-32, and text after
//    such a character, before the next comma, is the next item;
//  - an item starting with '"' runs to the next '"' that is not doubled; the
//    quotes go, a doubled '"' stands for one, and text after the closing
//    quote, before the next comma, is an item of its own;
//  - ",," gives an empty item between; a leading or trailing comma gives an
//    empty first or last item.
std::vector<std::string> SplitBindList(std::string_view value);

}  // namespace vireod
