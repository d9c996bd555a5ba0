// The two forms of an internationalised domain name: IDNA2008 with UTS #46
// mapping (non-transitional), by libidn2. Every function is thread safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vireod {

// The A-label form: "münchen.de" -> "xn--mnchen-3ya.de". A pure ASCII name
// without any "xn--" label comes back unchanged apart from lower case. Any
// other name must convert to labels of letters, digits and hyphens (one
// trailing dot allowed, "--" in the third and fourth place only in "xn--")
// whose "xn--" labels are valid A-labels; nullopt if not.
std::optional<std::string> ToALabel(std::string_view utf8_name);

// The U-label form: "xn--mnchen-3ya.de" -> "münchen.de". A pure ASCII name
// without any "xn--" label comes back unchanged apart from lower case; a
// non-ASCII name goes through ToALabel first. nullopt when some "xn--" label
// is not a valid A-label (it must decode and encode back to itself).
std::optional<std::string> ToULabel(std::string_view name);

// A domain name in the two forms RDAP reports it in (ldhName, unicodeName),
// which are also the forms it is looked up by.
struct DomainForms {
  std::string ldh;      // lower case: ASCII, each IDN label as its A-label
  std::string unicode;  // each A-label as its U-label; empty when there is none
};

// The forms of `name`. An ASCII name is lower-cased and its "xn--" labels
// kept as they are, valid or not (names registered under older rules must
// stay reachable); it has a Unicode form only when they are valid A-labels.
// Any other name is mapped (ToALabel); nullopt when it has no A-label form.
// The forms are a function of `ldh` alone: DomainFormsOf(forms.ldh) gives
// the same forms back.
std::optional<DomainForms> DomainFormsOf(std::string_view name);

// Whether some dot-separated label starts with "xn--" (ASCII case-insensitive).
bool HasALabel(std::string_view name);

// Whether every byte is below 0x80.
bool IsAscii(std::string_view text);

}  // namespace vireod
