// Reading a profile as OpenVPN 2.6 reads its configuration file, and
// writing it back. No library reads OpenVPN's format, so the rules are
// written out here from the engine's documented and observed behaviour:
// the main file is read in pieces of at most 256 bytes (a piece that long
// ends the engine with "Maximum option line length"), inline bodies in
// pieces of at most 255 bytes (a closing tag at the start of any piece ends
// the body, even in the middle of a long line), the text of a <connection>
// block line by line. Everything this reader accepts is written back in a
// form where those limits never split a line, and read again to prove the
// written text means the same.
#include <algorithm>

#include "tunnel/openvpn/openvpn_profile.h"

namespace korvald::tunnel::openvpn {
namespace {

constexpr size_t kMainPiece = 256;
constexpr size_t kBodyPiece = 255;
// The longest line a <connection> block may hold: longer ones the engine
// cuts, dropping a character.
constexpr size_t kMaxNestedLine = 254;
// The engine reads at most 16 words of a line and ignores the rest.
constexpr size_t kMaxWords = 16;
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// The engine's white space: C's isspace and the end of the string.
bool isSpace(char c) { return c == '\0' || c == ' ' || (c >= '\t' && c <= '\r'); }

std::string_view withoutLeadingSpace(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  return s;
}

std::string_view withoutLineEnd(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

platform::Error lineError(int line, const std::string& what) {
  return platform::Error("line " + std::to_string(line) + ": " + what);
}

struct Words {
  std::vector<std::string> words;
  /// Set for a line that holds only a comment.
  std::optional<std::string> comment;
};

// The engine's word splitting, state for state.
platform::Result<Words> splitWords(std::string_view line, int lineNo) {
  enum class State { Initial, Unquoted, Quoted, SingleQuoted } state = State::Initial;
  Words out;
  std::string word;
  bool backslash = false;
  for (size_t i = 0; i <= line.size(); ++i) {
    const char in = i < line.size() ? line[i] : '\0';
    char stored = 0;
    if (!backslash && in == '\\' && state != State::SingleQuoted) {
      backslash = true;
    } else {
      bool done = false;
      if (state == State::Initial) {
        if (!isSpace(in)) {
          if (in == ';' || in == '#') {
            if (out.words.empty()) out.comment = std::string(withoutLineEnd(line.substr(i + 1)));
            return out;
          }
          if (!backslash && in == '"') {
            state = State::Quoted;
          } else if (!backslash && in == '\'') {
            state = State::SingleQuoted;
          } else {
            stored = in;
            state = State::Unquoted;
          }
        }
      } else {
        const bool closes = state == State::Unquoted ? !backslash && isSpace(in)
                            : state == State::Quoted ? !backslash && in == '"'
                                                     : in == '\'';
        if (closes) {
          done = true;
        } else {
          stored = in;
        }
      }
      if (done) {
        out.words.push_back(std::move(word));
        word.clear();
        state = State::Initial;
      }
      if (backslash && stored && stored != '\\' && stored != '"' && !isSpace(stored)) {
        return lineError(lineNo, "a backslash may only come before \\, \" or white space");
      }
      backslash = false;
    }
    if (stored) word += stored;
    if (out.words.size() >= kMaxWords) return out;
  }
  if (state == State::Quoted) return lineError(lineNo, "no closing quotation (\")");
  if (state == State::SingleQuoted) return lineError(lineNo, "no closing single quotation (')");
  if (state != State::Initial) return lineError(lineNo, "a backslash at the end");
  for (const std::string& w : out.words) {
    // Only an escaped line feed puts one in a word; it cannot be written back.
    if (w.find('\n') != std::string::npos) return lineError(lineNo, "a backslash before the line end");
  }
  return out;
}

bool validTagName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

bool isConnection(std::string_view name) {
  if (name.size() != 10) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    if ((name[i] | 0x20) != "connection"[i]) return false;
  }
  return true;
}

// Reads one level: the whole profile, or the text of a <connection> block.
class Reader {
 public:
  Reader(std::string_view text, int firstLine, bool nested) : text_(text), line_(firstLine), nested_(nested) {}

  platform::Result<OpenVPNProfile> read() {
    OpenVPNProfile out;
    bool first = true;
    while (pos_ < text_.size()) {
      const int lineNo = line_;
      auto piece = next(kMainPiece);
      if (!piece.ok()) return piece.error();
      std::string_view line = *piece;
      if (!nested_ && line.size() >= kMainPiece) return lineError(lineNo, "longer than the engine reads (255 characters)");
      if (first && !nested_ && line.starts_with(kByteOrderMark)) line.remove_prefix(kByteOrderMark.size());
      first = false;
      auto words = splitWords(line, lineNo);
      if (!words.ok()) return words.error();
      OpenVPNDirective d;
      d.line = lineNo;
      if (words->comment) {
        d.comment = std::move(words->comment);
        out.push_back(std::move(d));
        continue;
      }
      if (words->words.empty()) continue;
      d.words = std::move(words->words);
      std::string& name = d.words.front();
      if (name.size() >= 3 && name.starts_with("--")) name.erase(0, 2);
      if (d.words.size() == 1 && name.size() >= 2 && name.front() == '<' && name.back() == '>') {
        if (!validTagName(std::string_view(name).substr(1, name.size() - 2))) {
          return lineError(lineNo, "the inline block " + name + " has an unusable name");
        }
        name = name.substr(1, name.size() - 2);
        auto body = readBody(name, lineNo);
        if (!body.ok()) return body.error();
        if (isConnection(name)) {
          if (nested_) return lineError(lineNo, "a <connection> block inside another");
          auto inner = Reader(*body, lineNo + 1, true).read();
          if (!inner.ok()) return inner.error();
          d.block = std::move(*inner);
        }
        d.inlineBody = std::move(*body);
      }
      out.push_back(std::move(d));
    }
    return out;
  }

 private:
  // The next piece the engine reads: through a line feed, at most `limit`
  // bytes (a whole line inside a <connection> block).
  platform::Result<std::string_view> next(size_t limit) {
    size_t nl = text_.find('\n', pos_);
    size_t end = nl == std::string_view::npos ? text_.size() : nl + 1;
    if (nested_) {
      if (withoutLineEnd(text_.substr(pos_, end - pos_)).size() > kMaxNestedLine) {
        return lineError(line_, "longer than 254 characters inside a <connection> block");
      }
    } else {
      end = std::min(end, pos_ + limit);
    }
    std::string_view piece = text_.substr(pos_, end - pos_);
    pos_ = end;
    if (piece.ends_with('\n')) ++line_;
    return piece;
  }

  platform::Result<std::string> readBody(const std::string& name, int openLine) {
    const std::string close = "</" + name + ">";
    std::string body;
    while (pos_ < text_.size()) {
      auto piece = next(kBodyPiece);
      if (!piece.ok()) return piece.error();
      if (withoutLeadingSpace(*piece).starts_with(close)) return body;
      body += *piece;
    }
    return lineError(openLine, "the inline block <" + name + "> has no " + close);
  }

  std::string_view text_;
  size_t pos_ = 0;
  int line_;
  bool nested_;
};

bool bareWord(const std::string& w) {
  return !w.empty() && std::all_of(w.begin(), w.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("-_.:/@,+=%[]").find(c) != std::string_view::npos;
  });
}

void writeWord(std::string& out, const std::string& w) {
  if (bareWord(w)) {
    out += w;
    return;
  }
  out += '"';
  for (char c : w) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  out += '"';
}

// Notes, for each line written since `from`, what it is: `named` for the
// line of a directive itself, nothing for any other (a block's inside).
void noteLines(std::vector<std::optional<WrittenLine>>* lines, const std::string& out, size_t from,
               std::optional<WrittenLine> named) {
  if (!lines) return;
  for (size_t at = out.find('\n', from); at != std::string::npos; at = out.find('\n', at + 1)) {
    lines->push_back(named);
    named.reset();
  }
}

void writeLevel(std::string& out, const OpenVPNProfile& profile, std::vector<std::optional<WrittenLine>>* lines,
                bool nested) {
  for (const OpenVPNDirective& d : profile) {
    const size_t from = out.size();
    std::optional<WrittenLine> named;
    if (!nested && !d.words.empty()) named = WrittenLine{d.line, d.words.front()};
    if (d.comment) {
      out += "#" + *d.comment + "\n";
    } else if (d.inlineBody) {
      const std::string& name = d.words.front();
      out += "<" + name + ">\n";
      if (!d.block.empty() || isConnection(name)) {
        writeLevel(out, d.block, nullptr, true);
      } else {
        out += *d.inlineBody;
      }
      out += "</" + name + ">\n";
    } else {
      for (size_t i = 0; i < d.words.size(); ++i) {
        if (i) out += ' ';
        writeWord(out, d.words[i]);
      }
      out += '\n';
    }
    noteLines(lines, out, from, named);
  }
}

bool sameMeaning(const OpenVPNProfile& a, const OpenVPNProfile& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const OpenVPNDirective& x, const OpenVPNDirective& y) {
    if (x.words != y.words || x.comment != y.comment || x.inlineBody.has_value() != y.inlineBody.has_value()) {
      return false;
    }
    if (!x.block.empty() || !y.block.empty()) return sameMeaning(x.block, y.block);
    return x.inlineBody == y.inlineBody;
  });
}

}  // namespace

platform::Result<OpenVPNProfile> readOpenVPNProfile(std::string_view text) {
  if (size_t nul = text.find('\0'); nul != std::string_view::npos) {
    return lineError(static_cast<int>(std::count(text.begin(), text.begin() + nul, '\n')) + 1, "a NUL character");
  }
  auto profile = Reader(text, 1, false).read();
  if (!profile.ok()) return profile.error();
  auto again = Reader(writeOpenVPNProfile(*profile), 1, false).read();
  if (!again.ok() || !sameMeaning(*profile, *again)) {
    return platform::Error("the profile cannot be written back with the same meaning");
  }
  return profile;
}

std::string writeOpenVPNProfile(const OpenVPNProfile& profile, std::vector<std::optional<WrittenLine>>* lines) {
  std::string out;
  writeLevel(out, profile, lines, false);
  return out;
}

}  // namespace korvald::tunnel::openvpn
