/*
 * Decodes UTF-8 one code point at a time through decode_one, and builds on it a validity check, a
 * lossy repair, and Unicode white-space splitting and trimming, plus an errno formatter. Splitting
 * and trimming return views into the caller's text, so those views stay usable only while that
 * text lives.
 */
#include "text.h"

#include <cstring>

namespace quillon::commands {
namespace {

// Decodes one code point at `pos`; returns its length, or 0 when the bytes
// there are not a well-formed UTF-8 sequence.
size_t decode_one(std::string_view text, size_t pos, char32_t& out) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(pos);
  size_t len;
  char32_t cp;
  if (lead < 0x80) {
    out = lead;
    return 1;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    len = 2;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    len = 3;
    cp = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    len = 4;
    cp = lead & 0x07;
  } else {
    return 0;
  }
  // Checked before the loop, so a sequence cut off at the end of the view fails instead of reading
  // past it.
  if (pos + len > text.size()) return 0;
  for (size_t i = 1; i < len; ++i) {
    unsigned char c = byte(pos + i);
    if ((c & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are ill-formed.
  if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  out = cp;
  return len;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  char32_t cp;
  for (size_t pos = 0; pos < text.size();) {
    size_t len = decode_one(text, pos, cp);
    if (len == 0) return false;
    pos += len;
  }
  return true;
}

std::string to_valid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  char32_t cp;
  for (size_t pos = 0; pos < text.size();) {
    size_t len = decode_one(text, pos, cp);
    // Only one byte is consumed per failure, so a truncated E2 82 at the end yields two U+FFFD:
    // the lead fails the length check, then the lone 0x82 fails as a lead.
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++pos;
    } else {
      out.append(text.substr(pos, len));
      pos += len;
    }
  }
  return out;
}

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

std::vector<std::string_view> split_unicode_white_space(std::string_view text) {
  std::vector<std::string_view> tokens;
  size_t start = std::string_view::npos;
  char32_t cp;
  for (size_t pos = 0; pos < text.size();) {
    size_t len = decode_one(text, pos, cp);
    // An ill-formed byte counts as one non-space character, so it stays inside a token rather than
    // splitting it.
    if (len == 0) len = 1, cp = 0xFFFD;
    if (is_unicode_white_space(cp)) {
      if (start != std::string_view::npos) tokens.push_back(text.substr(start, pos - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = pos;
    }
    pos += len;
  }
  if (start != std::string_view::npos) tokens.push_back(text.substr(start));
  return tokens;
}

std::string_view trim_unicode_white_space(std::string_view text) {
  auto tokens = split_unicode_white_space(text);
  // Empty or all-space text gives an empty view at the start of `text` rather than a
  // default-constructed one.
  if (tokens.empty()) return text.substr(0, 0);
  const char* begin = tokens.front().data();
  const char* end = tokens.back().data() + tokens.back().size();
  return std::string_view(begin, static_cast<size_t>(end - begin));
}

std::string os_error_text(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

}  // namespace quillon::commands
