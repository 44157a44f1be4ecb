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
  // Set before the rows: a row has one cell per header column.
  void SetHeader(std::vector<std::string> header);
  // Cells past the header's columns are dropped, missing ones are empty.
  void Append(const std::vector<std::string>& row);
  // Writes the table's text in pieces, in order, until a write fails; nothing for a table without
  // header.
  utils::MaybeError Render(const std::function<utils::MaybeError(std::string_view)>& write) const;
  // The table's text, whole.
  std::string Render() const;

 private:
  void AddCell(std::string_view text);

  std::vector<std::string> header_;
  // The widest line of each column's cells so far, so that the rows are wrapped only as they are
  // written.
  std::vector<size_t> widths_;
  // Every row's cells, one after another, each as its size (a base-128 varint) and its bytes: a
  // table of millions of rows costs its text and a byte or two a cell. Kept in blocks, so that
  // growing never copies what is held.
  std::vector<std::string> blocks_;
};

// The header form of a title: "_" and a "." outside a number read as blanks, letters upper-cased.
std::string HeaderText(const std::string& title);
// Splits a cell into lines at its line breaks and wraps each at blanks to `width` columns; a word
// wider than that keeps a line of its own.
std::vector<std::string> WrapCell(std::string_view text, size_t width);
// The columns a text takes on a terminal: two for a wide or full-width character (East Asian
// scripts, most emoji), none for a combining mark or a zero-width format character, one for any
// other character and for each byte that is not valid UTF-8.
size_t DisplayWidth(std::string_view text);
// Whether a cell reads as a decimal number (thousands commas, fraction) or a percentage.
bool IsNumeric(std::string_view text);

}  // namespace quarnel::clipb
