#include "runtime/clipb/text_table.h"

#include <re2/re2.h>

#include <algorithm>
#include <functional>

namespace quarnel::clipb {
namespace {

constexpr size_t kWrapWidth = 30;

std::string Pad(const std::string& s, size_t width, int align) {  // -1 left, 0 centre, 1 right
  const size_t w = DisplayWidth(s);
  const size_t gap = width > w ? width - w : 0;
  if (align < 0) return s + std::string(gap, ' ');
  if (align > 0) return std::string(gap, ' ') + s;
  const size_t left = gap / 2;
  return std::string(left, ' ') + s + std::string(gap - left, ' ');
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string HeaderText(const std::string& title) {
  std::string out;
  for (size_t i = 0; i < title.size(); ++i) {
    char c = title[i];
    if (c == '_') {
      c = ' ';
    } else if (c == '.' &&
               !(i > 0 && IsDigit(title[i - 1]) && i + 1 < title.size() && IsDigit(title[i + 1]))) {
      c = ' ';
    } else if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    }
    out.push_back(c);
  }
  return out;
}

std::vector<std::string> WrapCell(const std::string& text, size_t width) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (true) {
    const size_t nl = text.find('\n', start);
    const std::string paragraph = text.substr(start, nl == std::string::npos ? nl : nl - start);
    std::vector<std::string> words;
    size_t p = 0;
    while (p < paragraph.size()) {
      while (p < paragraph.size() && paragraph[p] == ' ') ++p;
      size_t q = p;
      while (q < paragraph.size() && paragraph[q] != ' ') ++q;
      if (q > p) words.push_back(paragraph.substr(p, q - p));
      p = q;
    }
    std::string line;
    for (const std::string& word : words) {
      if (!line.empty() && DisplayWidth(line) + 1 + DisplayWidth(word) > width) {
        lines.push_back(line);
        line.clear();
      }
      line += (line.empty() ? "" : " ") + word;
    }
    lines.push_back(line);
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return lines;
}

bool IsNumeric(const std::string& text) {
  static const RE2 number(
      R"(^-?(([0-9]{1,3},)+[0-9]{3}|[0-9]+)(\.[0-9]+)?$|^-?\.[0-9]+$|^-?[0-9]+(\.[0-9]+)?%$)");
  return RE2::FullMatch(text, number);
}

utils::MaybeError TextTable::Render(
    const std::function<utils::MaybeError(std::string_view)>& write) const {
  const size_t columns = header_.size();
  if (columns == 0) return std::nullopt;
  std::vector<std::string> head;
  std::vector<size_t> width(columns, 0);
  for (size_t c = 0; c < columns; ++c) {
    head.push_back(HeaderText(header_[c]));
    width[c] = DisplayWidth(head[c]);
  }
  // The widths first; each row is then wrapped again as it is written, so that what is held at
  // once is the rows' text and one row's lines, however many lines the table has.
  for (const auto& row : rows_) {
    for (size_t c = 0; c < columns && c < row.size(); ++c) {
      for (const std::string& line : WrapCell(row[c], kWrapWidth)) {
        width[c] = std::max(width[c], DisplayWidth(line));
      }
    }
  }
  std::string rule = "+";
  for (size_t c = 0; c < columns; ++c) rule += std::string(width[c] + 2, '-') + "+";
  rule += "\n";

  // Written in pieces of some size, not line by line.
  constexpr size_t kPiece = 1 << 16;
  std::string out = rule + "|";
  for (size_t c = 0; c < columns; ++c) out += " " + Pad(head[c], width[c], 0) + " |";
  out += "\n" + rule;
  std::vector<std::vector<std::string>> cells(columns);
  std::vector<int> align(columns);
  for (const auto& row : rows_) {
    size_t height = 1;
    for (size_t c = 0; c < columns; ++c) {
      const std::string empty;
      const std::string& text = c < row.size() ? row[c] : empty;
      cells[c] = WrapCell(text, kWrapWidth);
      align[c] = IsNumeric(text) ? 1 : -1;
      height = std::max(height, cells[c].size());
    }
    for (size_t l = 0; l < height; ++l) {
      out += "|";
      for (size_t c = 0; c < columns; ++c) {
        out += " " + Pad(l < cells[c].size() ? cells[c][l] : "", width[c], align[c]) + " |";
      }
      out += "\n";
      if (out.size() >= kPiece) {
        if (auto err = write(out)) return err;
        out.clear();
      }
    }
  }
  out += rule;
  return write(out);
}

std::string TextTable::Render() const {
  std::string out;
  (void)Render([&out](std::string_view piece) -> utils::MaybeError {
    out += piece;
    return std::nullopt;
  });
  return out;
}

}  // namespace quarnel::clipb
