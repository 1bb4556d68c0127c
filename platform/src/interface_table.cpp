/*
 * Reads per-interface byte counters from the kernel's /proc/net/dev table. read_interface_table()
 * loads a file with read_file and passes its text to parse(). parse() splits the text into lines,
 * checks both header lines, and takes the byte-column positions from the second header through
 * columns_of(). It then turns each later nonblank line into an InterfaceCounters row.
 * interface_table() reads the fixed path, then fills each row's index from if_nametoindex, which
 * gives 0 for a name that no longer exists.
 */
#include "platform/interface_table.h"

#include <net/if.h>

#include <charconv>
#include <string_view>

#include "platform/safe_file.h"

namespace platform::net {

namespace {

constexpr const char* kTablePath = "/proc/net/dev";

// Splits on spaces and tabs only, and runs of them collapse: "  a\t b" gives {"a", "b"}, and empty
// text gives no words.
std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    size_t start = i;
    while (i < text.size() && text[i] != ' ' && text[i] != '\t') ++i;
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

// Succeeds only when the whole word is digits within uint64 range. A sign, an empty word, trailing
// characters or an out-of-range value all fail.
bool read_decimal(std::string_view word, uint64_t& value) {
  auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
  return ec == std::errc() && end == word.data() + word.size();
}

// The second header line names the columns of both halves:
// " face |bytes packets ...|bytes packets ...". The byte counters are the
// first column of each half; the halves' widths place them on each line.
struct Columns {
  size_t received = 0;
  size_t sent = 0;
  size_t count = 0;
};

// For example, the header " face |bytes packets errs|bytes packets" has 3 receive words and 2
// transmit words. That gives received 0, sent 3 and count 5, counted from the first field after
// each line's colon.
Result<Columns> columns_of(std::string_view header) {
  auto bar = header.find('|');
  // Without a first bar, second_bar stays npos, and that case is rejected on the next line.
  auto second_bar = bar == std::string_view::npos ? bar : header.find('|', bar + 1);
  if (second_bar == std::string_view::npos) return Error("no column header");
  auto receive = words(header.substr(bar + 1, second_bar - bar - 1));
  auto transmit = words(header.substr(second_bar + 1));
  if (receive.empty() || transmit.empty() || receive.front() != "bytes" || transmit.front() != "bytes") {
    return Error("no byte columns in the header");
  }
  return Columns{0, receive.size(), receive.size() + transmit.size()};
}

Result<std::vector<InterfaceCounters>> parse(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto newline = text.find('\n');
    lines.push_back(text.substr(0, newline));
    // A last line without a newline is kept, while a trailing newline adds no empty line.
    text = newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);
  }
  if (lines.size() < 2 || !lines[0].starts_with("Inter-|")) return Error("not an interface table");
  auto columns = columns_of(lines[1]);
  if (!columns) return columns.error();

  std::vector<InterfaceCounters> table;
  for (size_t i = 2; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    // Blank lines are skipped. Any other line that does not read fails the whole table, reporting
    // its 1-based line number.
    if (words(line).empty()) continue;
    auto colon = line.find(':');
    auto name = colon == std::string_view::npos ? std::vector<std::string_view>() : words(line.substr(0, colon));
    auto fields = colon == std::string_view::npos ? std::vector<std::string_view>() : words(line.substr(colon + 1));
    InterfaceCounters row;
    // A row needs exactly one word before the colon and exactly count fields after it. With count
    // 5, the line " eth0: 10 2 0 20 3" gives received 10 and sent 20. A line like "eth0:10 ..."
    // reads too, because the split is at the colon.
    if (name.size() != 1 || fields.size() != columns->count ||
        !read_decimal(fields[columns->received], row.received_bytes) ||
        !read_decimal(fields[columns->sent], row.sent_bytes)) {
      return Error("line " + std::to_string(i + 1) + " does not read");
    }
    row.name = std::string(name.front());
    // The kernel's loopback device is always "lo", in every namespace.
    row.loopback = row.name == "lo";
    table.push_back(std::move(row));
  }
  return table;
}

}  // namespace

Result<std::vector<InterfaceCounters>> interface_table() {
  auto table = read_interface_table(kTablePath);
  if (!table) return table;
  // if_nametoindex gives 0 for a name the system no longer knows.
  for (InterfaceCounters& row : *table) row.index = ::if_nametoindex(row.name.c_str());
  return table;
}

Result<std::vector<InterfaceCounters>> read_interface_table(const std::string& path) {
  auto text = read_file(path);
  if (!text) return text.error();
  auto table = parse(*text);
  // Parse errors are wrapped with the path; read errors are returned as they are.
  if (!table) return Error::wrap(path, table.error());
  return table;
}

}  // namespace platform::net
