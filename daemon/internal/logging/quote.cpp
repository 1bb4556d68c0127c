#include "logging/quote.h"

#include <fmt/format.h>

namespace korvald::logging {
namespace {

// Length and code point of the valid UTF-8 sequence at s[i]; 0 when invalid.
size_t decode_utf8(const std::string& s, size_t i, char32_t* rune) {
  auto c = static_cast<unsigned char>(s[i]);
  size_t n = 0;
  char32_t r = 0;
  // Lead bytes 0xc0 and 0xc1 only begin overlong two-byte forms, and 0xf5 and above only values
  // past U+10FFFF, so they are left to the invalid branch.
  if (c >= 0xc2 && c <= 0xdf) {
    n = 2, r = c & 0x1f;
  } else if (c >= 0xe0 && c <= 0xef) {
    n = 3, r = c & 0x0f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    n = 4, r = c & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid, so its lead byte is escaped alone.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xc0) != 0x80) return 0;
    r = (r << 6) | (cc & 0x3f);
  }
  // Overlong forms, surrogates and values past U+10FFFF are invalid.
  if ((n == 3 && r < 0x800) || (n == 4 && (r < 0x10000 || r > 0x10ffff)) || (r >= 0xd800 && r <= 0xdfff)) {
    return 0;
  }
  *rune = r;
  return n;
}

// The common code points Go's unicode.IsPrint rejects: C1 controls,
// non-ASCII spaces and invisible format characters.
bool go_printable(char32_t r) {
  if (r >= 0x80 && r <= 0xa0) return false;
  if (r == 0xad || r == 0x1680 || r == 0x202f || r == 0x205f || r == 0x3000 || r == 0xfeff) return false;
  if ((r >= 0x2000 && r <= 0x200f) || (r >= 0x2028 && r <= 0x202e) || (r >= 0x2060 && r <= 0x2064)) return false;
  if (r >= 0xfff9 && r <= 0xfffb) return false;
  return true;
}

}  // namespace

std::string quote(const std::string& text, Shown shown) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      case '\\': out += "\\\\"; continue;
      case '"': out += "\\\""; continue;
      default: break;
    }
    if (c < 0x80) {
      // Printable ASCII is copied. Other bytes below 0x80, such as 0x01 or 0x7f, become "\x01" or
      // "\x7f".
      out += c >= 0x20 && c < 0x7f ? std::string(1, static_cast<char>(c)) : fmt::format("\\x{:02x}", c);
      continue;
    }
    char32_t rune = 0;
    size_t n = decode_utf8(text, i, &rune);
    if (n == 0) {
      // Only the lead byte is escaped here, and the loop moves one byte on, so "bad\xff" becomes
      // bad\xff.
      out += fmt::format("\\x{:02x}", c);
      continue;
    }
    if (shown == Shown::AllCharacters || go_printable(rune)) {
      out.append(text, i, n);
    } else {
      out += rune < 0x10000 ? fmt::format("\\u{:04x}", static_cast<uint32_t>(rune))
                            : fmt::format("\\U{:08x}", static_cast<uint32_t>(rune));
    }
    // Skips the continuation bytes just handled, since the loop adds the final one.
    i += n - 1;
  }
  return out + "\"";
}

}  // namespace korvald::logging
