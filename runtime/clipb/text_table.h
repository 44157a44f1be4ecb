// An aligned text table: a border on all sides, capitalised and centred headers, cells wrapped at
// word boundaries to 30 columns, numbers right-aligned and other text left-aligned. Widths are
// those the text takes on a terminal, so that wide and combining characters keep the borders in
// line.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/utils/error.h"

namespace quarnel::clipb {

class TextTable {
 public:
  void SetHeader(std::vector<std::string> header) { header_ = std::move(header); }
  void Append(std::vector<std::string> row) { rows_.push_back(std::move(row)); }
  // Writes the table's text in pieces, in order, until a write fails; nothing for a table without
  // header.
  utils::MaybeError Render(const std::function<utils::MaybeError(std::string_view)>& write) const;
  // The table's text, whole.
  std::string Render() const;

 private:
  std::vector<std::string> header_;
  std::vector<std::vector<std::string>> rows_;
};

// The header form of a title: "_" and a "." outside a number read as blanks, letters upper-cased.
std::string HeaderText(const std::string& title);
// Splits a cell into lines at its line breaks and wraps each at blanks to `width` columns; a word
// wider than that keeps a line of its own.
std::vector<std::string> WrapCell(const std::string& text, size_t width);
// The columns a text takes on a terminal: two for a wide or full-width character (East Asian
// scripts, most emoji), none for a combining mark or a zero-width format character, one for any
// other character and for each byte that is not valid UTF-8.
size_t DisplayWidth(std::string_view text);
// Whether a cell reads as a decimal number (thousands commas, fraction) or a percentage.
bool IsNumeric(const std::string& text);

}  // namespace quarnel::clipb
