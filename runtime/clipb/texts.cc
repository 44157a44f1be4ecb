#include "runtime/clipb/texts.h"

#include <vector>

#include "runtime/utils/text.h"

namespace quarnel::clipb {

namespace {

bool IsLower(char c) { return c >= 'a' && c <= 'z'; }
bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool IsLetter(char c) { return IsLower(c) || IsUpper(c); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsSeparator(char c) { return c == '_' || c == '-' || c == '.' || c == ' '; }
char Lower(char c) { return IsUpper(c) ? static_cast<char>(c - 'A' + 'a') : c; }
char Upper(char c) { return IsLower(c) ? static_cast<char>(c - 'a' + 'A') : c; }

// The number of characters of a text; a byte that starts no valid character counts as one.
size_t Characters(std::string_view text) {
  size_t count = 0;
  while (!text.empty()) {
    text.remove_prefix(utils::DecodeRune(text).second);
    ++count;
  }
  return count;
}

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
      if (i > 0 && IsLetter(name[i - 1])) out.push_back('-');
      out.push_back(c);
      if (i + 1 < name.size() && !IsDigit(name[i + 1])) out.push_back('-');
    } else {
      out.push_back(Lower(c));
    }
  }
  return out;
}

std::string ColumnTitle(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\n' ||
                           text.front() == '\r')) {
    text.remove_prefix(1);
  }
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n' ||
                           text.back() == '\r')) {
    text.remove_suffix(1);
  }
  // Camel case with a capital first letter; a capital right after a capital goes lower-case.
  std::string camel;
  bool capitalize = true;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (IsLetter(c)) {
      if (capitalize) {
        camel.push_back(Upper(c));
      } else if (IsUpper(c) && i > 0 && IsUpper(text[i - 1])) {
        camel.push_back(Lower(c));
      } else {
        camel.push_back(c);
      }
      capitalize = false;
    } else if (IsDigit(c)) {
      camel.push_back(c);
      capitalize = true;
    } else {
      capitalize = IsSeparator(c);
    }
  }
  // Lower-case words, one blank between them.
  std::string words;
  for (size_t i = 0; i < camel.size(); ++i) {
    const char c = camel[i];
    const bool has_next = i + 1 < camel.size();
    const char next = has_next ? camel[i + 1] : '\0';
    const bool ends_word = has_next && ((IsUpper(c) && (IsLower(next) || IsDigit(next))) ||
                                        (IsLower(c) && (IsUpper(next) || IsDigit(next))) ||
                                        (IsDigit(c) && IsLetter(next)));
    if (ends_word) {
      if (IsUpper(c) && IsLower(next) && i > 0 && IsUpper(camel[i - 1])) words.push_back(' ');
      words.push_back(Lower(c));
      if (IsLower(c) || IsDigit(c) || IsDigit(next)) words.push_back(' ');
    } else if (IsSeparator(c)) {
      words.push_back(' ');
    } else {
      words.push_back(Lower(c));
    }
  }
  // Title case.
  for (size_t i = 0; i < words.size(); ++i) {
    const bool starts =
        i == 0 || !(IsLetter(words[i - 1]) || IsDigit(words[i - 1]) || words[i - 1] == '_');
    if (starts) words[i] = Upper(words[i]);
  }
  return words;
}

std::string WrapText(std::string_view text, size_t width) {
  std::vector<std::string> lines;
  std::string line;
  size_t line_chars = 0;
  for (std::string_view word : utils::Split(text, ' ')) {
    if (word.empty()) continue;
    const size_t word_chars = Characters(word);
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
    lines.push_back(std::move(line));
    line = std::string(word);
    line_chars = word_chars;
  }
  if (!line.empty() || lines.empty()) lines.push_back(std::move(line));
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out;
}

}  // namespace quarnel::clipb
