#include "runtime/clipb/text_table.h"

#include <re2/re2.h>

#include <algorithm>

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

std::string TextTable::Render() const {
  const size_t columns = header_.size();
  if (columns == 0) return "";
  std::vector<std::string> head;
  std::vector<size_t> width(columns, 0);
  for (size_t c = 0; c < columns; ++c) {
    head.push_back(HeaderText(header_[c]));
    width[c] = DisplayWidth(head[c]);
  }
  std::vector<std::vector<std::vector<std::string>>> cells;  // row, column, line
  for (const auto& row : rows_) {
    std::vector<std::vector<std::string>> wrapped;
    for (size_t c = 0; c < columns; ++c) {
      wrapped.push_back(WrapCell(c < row.size() ? row[c] : "", kWrapWidth));
      for (const std::string& line : wrapped.back())
        width[c] = std::max(width[c], DisplayWidth(line));
    }
    cells.push_back(std::move(wrapped));
  }
  std::string rule = "+";
  for (size_t c = 0; c < columns; ++c) rule += std::string(width[c] + 2, '-') + "+";
  rule += "\n";

  std::string out = rule + "|";
  for (size_t c = 0; c < columns; ++c) out += " " + Pad(head[c], width[c], 0) + " |";
  out += "\n" + rule;
  for (size_t r = 0; r < cells.size(); ++r) {
    size_t height = 1;
    for (const auto& cell : cells[r]) height = std::max(height, cell.size());
    for (size_t l = 0; l < height; ++l) {
      out += "|";
      for (size_t c = 0; c < columns; ++c) {
        const auto& cell = cells[r][c];
        const std::string line = l < cell.size() ? cell[l] : "";
        const int align = c < rows_[r].size() && IsNumeric(rows_[r][c]) ? 1 : -1;
        out += " " + Pad(line, width[c], align) + " |";
      }
      out += "\n";
    }
  }
  return out + rule;
}

}  // namespace quarnel::clipb
