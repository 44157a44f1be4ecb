/*
 * Makes flag names out of field names and breaks schema comments into lines for usage texts.
 * WrapParagraphs joins the lines of each paragraph and hands them to WrapText, which fills lines
 * word by word. Lengths are counted in characters while strings are cut at byte offsets;
 * PrefixBytes turns the one into the other, so that a cut falls between characters. No state
 * outlives a call.
 */
#include "runtime/clipb/texts.h"

#include <vector>

#include "runtime/utils/text.h"

namespace quarnel::clipb {

namespace {

bool IsLower(char c) { return c >= 'a' && c <= 'z'; }
bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool IsLetter(char c) { return IsLower(c) || IsUpper(c); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
char Lower(char c) { return IsUpper(c) ? static_cast<char>(c - 'A' + 'a') : c; }

// The bytes of the first `n` characters.
size_t PrefixBytes(std::string_view text, size_t n) {
  size_t bytes = 0;
  for (; n > 0 && bytes < text.size(); --n) bytes += utils::DecodeRune(text.substr(bytes)).second;
  return bytes;
}

}  // namespace

std::string RequestFlagName(std::string_view name) {
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (c == '_') {
      out.push_back('-');
    } else if (IsDigit(c)) {
      // The neighbours in the name decide on hyphens, not what `out` ends in: in "v4_d" the digit
      // adds one after itself and "_" adds its own, which gives "v-4--d".
      if (i > 0 && IsLetter(name[i - 1])) out.push_back('-');
      out.push_back(c);
      if (i + 1 < name.size() && !IsDigit(name[i + 1])) out.push_back('-');
    } else {
      out.push_back(Lower(c));
    }
  }
  return out;
}

std::string WrapText(std::string_view text, size_t width) {
  std::vector<std::string> lines;
  std::string line;
  size_t line_chars = 0;
  for (std::string_view word : utils::Split(text, ' ')) {
    if (word.empty()) continue;
    const size_t word_chars = utils::RuneCount(word);
    const size_t joined = line.empty() ? word_chars : line_chars + 1 + word_chars;
    if (joined <= width || word_chars > width) {
      if (!line.empty()) line.push_back(' ');
      line.append(word);
      line_chars = joined;
      // A word longer than a line is cut where the line ends and goes on in the next.
      while (line_chars > width) {
        const size_t cut = PrefixBytes(line, width);
        lines.push_back(line.substr(0, cut));
        line.erase(0, cut);
        line_chars -= width;
      }
      continue;
    }
    // The line holds at least one word here: for an empty line `joined` is the word's own length,
    // which passes one of the two tests above.
    lines.push_back(std::move(line));
    line = std::string(word);
    line_chars = word_chars;
  }
  if (!line.empty() || lines.empty()) lines.push_back(std::move(line));
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out;
}

std::string WrapParagraphs(std::string_view text, size_t width) {
  std::string out;
  std::string paragraph;
  auto flush = [&] {
    if (paragraph.empty()) return;
    out += (out.empty() ? "" : "\n\n") + WrapText(paragraph, width);
    paragraph.clear();
  };
  for (std::string_view line : utils::Split(text, '\n')) {
    if (line.find_first_not_of(' ') == std::string_view::npos) {
      flush();
      continue;
    }
    // The blanks a line starts with need no trimming, as WrapText skips the empty words that Split
    // makes of them.
    paragraph += (paragraph.empty() ? "" : " ") + std::string(line);
  }
  flush();
  return out;
}

}  // namespace quarnel::clipb
