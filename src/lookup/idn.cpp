#include "lookup/idn.h"

#include <idn2.h>

#include <memory>

#include "common/text.h"

namespace vireod {
namespace {

constexpr int kIdnaFlags = IDN2_NONTRANSITIONAL;

struct Idn2Free {
  void operator()(char* p) const { idn2_free(p); }
};
using Idn2String = std::unique_ptr<char, Idn2Free>;

bool StartsWithAce(std::string_view label) {
  return label.size() >= 4 && (label[0] == 'x' || label[0] == 'X') &&
         (label[1] == 'n' || label[1] == 'N') && label[2] == '-' && label[3] == '-';
}

bool IsLdhLabel(std::string_view label) {
  if (label.empty() || label.size() > 63) return false;
  if (label.front() == '-' || label.back() == '-') return false;
  for (const char c : label) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

// `utf8` must hold no NUL byte: libidn2 reads C strings.
std::optional<std::string> Idn2ToAscii(const std::string& utf8) {
  char* out = nullptr;
  if (idn2_to_ascii_8z(utf8.c_str(), &out, kIdnaFlags) != IDN2_OK) return std::nullopt;
  const Idn2String owned(out);
  return std::string(owned.get());
}

// The U-label of a lower-case "xn--" label. libidn2 decodes the Punycode
// without checking the result, so a label only counts as valid when its
// decoded form encodes back to exactly the same label.
std::optional<std::string> DecodeALabel(std::string_view label) {
  char* out = nullptr;
  if (idn2_to_unicode_8z8z(std::string(label).c_str(), &out, 0) != IDN2_OK) return std::nullopt;
  const Idn2String owned(out);
  std::string decoded(owned.get());
  const std::optional<std::string> back = Idn2ToAscii(decoded);
  if (!back || *back != label) return std::nullopt;
  return decoded;
}

// Checks a lower-case ASCII name label by label (LDH labels, valid A-labels,
// at most one trailing dot) and gives it in A-label or U-label form.
std::optional<std::string> ConvertLabels(std::string_view name, bool to_unicode) {
  const bool rooted = name.size() > 1 && name.back() == '.';
  if (rooted) name.remove_suffix(1);
  std::string out;
  out.reserve(name.size() + 16);
  size_t start = 0;
  for (;;) {
    const size_t dot = name.find('.', start);
    const std::string_view label =
        name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (!IsLdhLabel(label)) return std::nullopt;
    // "--" in the third and fourth place is reserved for IDNA: only "xn--"
    // labels may have it (RFC 5890 section 2.3.1); libidn2 checks this for
    // the labels it converts, so this keeps both directions in step.
    const bool reserved = label.size() >= 4 && label[2] == '-' && label[3] == '-';
    if (reserved && !StartsWithAce(label)) return std::nullopt;
    if (StartsWithAce(label)) {
      const std::optional<std::string> decoded = DecodeALabel(label);
      if (!decoded) return std::nullopt;
      if (to_unicode) {
        out += *decoded;
      } else {
        out += label;
      }
    } else {
      out += label;
    }
    if (dot == std::string_view::npos) break;
    out += '.';
    start = dot + 1;
  }
  if (rooted) out += '.';
  return out;
}

}  // namespace

bool IsAscii(std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

bool HasALabel(std::string_view name) {
  size_t start = 0;
  for (;;) {
    if (StartsWithAce(name.substr(start))) return true;
    const size_t dot = name.find('.', start);
    if (dot == std::string_view::npos) return false;
    start = dot + 1;
  }
}

std::optional<std::string> ToALabel(std::string_view utf8_name) {
  if (utf8_name.find('\0') != std::string_view::npos) return std::nullopt;
  if (IsAscii(utf8_name)) {
    std::string lower = AsciiLower(utf8_name);
    if (!HasALabel(lower)) return lower;
    return ConvertLabels(lower, false);
  }
  const std::optional<std::string> ascii = Idn2ToAscii(std::string(utf8_name));
  if (!ascii) return std::nullopt;
  // UTS #46 without the STD3 rules lets '_' or ' ' through; a domain name
  // must not have them, and the STD3 flag would silently drop them instead.
  return ConvertLabels(*ascii, false);
}

std::optional<std::string> ToULabel(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  if (!IsAscii(name)) {
    const std::optional<std::string> ascii = ToALabel(name);
    if (!ascii) return std::nullopt;
    return ConvertLabels(*ascii, true);
  }
  std::string lower = AsciiLower(name);
  if (!HasALabel(lower)) return lower;
  return ConvertLabels(lower, true);
}

std::optional<DomainForms> DomainFormsOf(std::string_view name) {
  DomainForms forms;
  if (IsAscii(name)) {
    forms.ldh = AsciiLower(name);
    if (!HasALabel(forms.ldh)) return forms;
  } else {
    std::optional<std::string> ascii = ToALabel(name);
    if (!ascii) return std::nullopt;
    forms.ldh = std::move(*ascii);
  }
  // A name that maps to plain ASCII ("ＡＢＣ.example") has no other form.
  std::optional<std::string> unicode = ToULabel(forms.ldh);
  if (unicode && *unicode != forms.ldh) forms.unicode = std::move(*unicode);
  return forms;
}

}  // namespace vireod
