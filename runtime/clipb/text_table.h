// An aligned text table: a border on all sides, capitalised and centred headers, cells wrapped at
// word boundaries to 30 characters, numbers right-aligned and other text left-aligned.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace quarnel::clipb {

class TextTable {
 public:
  void SetHeader(std::vector<std::string> header) { header_ = std::move(header); }
  void Append(std::vector<std::string> row) { rows_.push_back(std::move(row)); }
  // Writes the table; a table without header and rows writes nothing.
  void Render(std::ostream& out) const;

 private:
  std::vector<std::string> header_;
  std::vector<std::vector<std::string>> rows_;
};

// The header form of a title: "_" and a "." outside a number read as blanks, letters upper-cased.
std::string HeaderText(const std::string& title);
// Splits a cell into lines at its line breaks and wraps each at blanks to `width` characters; a
// word longer than the width keeps a line of its own.
std::vector<std::string> WrapCell(const std::string& text, size_t width);
// Whether a cell reads as a decimal number (thousands commas, fraction) or a percentage.
bool IsNumeric(const std::string& text);

}  // namespace quarnel::clipb
