/*
 * Lays out rows of text as a bordered table whose column widths are settled only when the last row
 * is in. SetHeader fixes the number of columns and drops earlier rows, so it has to come before
 * Append. Append measures each cell as it will be wrapped and packs its text into large shared
 * blocks; Render reads the blocks in the same order, wraps again and passes the text on in pieces.
 * The blocks hold no row marks: a row ends when one cell per title has been read.
 */
#include "runtime/clipb/text_table.h"

#include <re2/re2.h>

#include <algorithm>
#include <functional>

namespace quarnel::clipb {
namespace {

// In display columns. Append and Render must wrap at the same width, or lines would not fit the
// widths that were measured.
constexpr size_t kWrapWidth = 30;
// The size of a block of cells: large enough that blocks are few, small enough that the last
// one's unused room is of no account.
constexpr size_t kBlockBytes = 1 << 20;

// Appends `text` padded with blanks to `width` columns: -1 left-aligned, 0 centred, 1 right.
void AppendPadded(std::string& out, std::string_view text, size_t width, int align) {
  const size_t w = DisplayWidth(text);
  const size_t gap = width > w ? width - w : 0;
  // An odd gap leaves the extra blank on the right: "NAME" centred in 9 columns has a gap of 5, 2
  // before and 3 after.
  const size_t left = align < 0 ? 0 : align > 0 ? gap : gap / 2;
  out.append(left, ' ');
  out.append(text);
  out.append(gap - left, ' ');
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Whether a cell is one line as it stands: most are, and need no wrapping.
bool OneLine(std::string_view text) { return text.find_first_of(" \n") == std::string_view::npos; }

// Seven bits to a byte, lowest first, the high bit set on all but the last: 300 becomes AC 02.
void AppendVarint(std::string& out, size_t v) {
  for (; v >= 0x80; v >>= 7) out.push_back(static_cast<char>((v & 0x7f) | 0x80));
  out.push_back(static_cast<char>(v));
}

size_t ReadVarint(const std::string& block, size_t& at) {
  size_t v = 0;
  for (int shift = 0;; shift += 7) {
    const auto byte = static_cast<unsigned char>(block[at++]);
    v |= static_cast<size_t>(byte & 0x7f) << shift;
    if (byte < 0x80) return v;
  }
}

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

// Gives at least one line, even for an empty text. Runs of blanks shrink to one.
std::vector<std::string> WrapCell(std::string_view text, size_t width) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (true) {
    const size_t nl = text.find('\n', start);
    const std::string_view paragraph =
        text.substr(start, nl == std::string_view::npos ? nl : nl - start);
    std::vector<std::string_view> words;
    size_t p = 0;
    while (p < paragraph.size()) {
      while (p < paragraph.size() && paragraph[p] == ' ') ++p;
      size_t q = p;
      while (q < paragraph.size() && paragraph[q] != ' ') ++q;
      if (q > p) words.push_back(paragraph.substr(p, q - p));
      p = q;
    }
    std::string line;
    for (const std::string_view word : words) {
      // An empty line takes any word, so one wider than `width` stands alone instead of being
      // split.
      if (!line.empty() && DisplayWidth(line) + 1 + DisplayWidth(word) > width) {
        lines.push_back(line);
        line.clear();
      }
      if (!line.empty()) line += ' ';
      line += word;
    }
    // Added even when empty, so that blank lines in the text keep their place.
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return lines;
}

bool IsNumeric(std::string_view text) {
  static const RE2 number(
      R"(^-?(([0-9]{1,3},)+[0-9]{3}|[0-9]+)(\.[0-9]+)?$|^-?\.[0-9]+$|^-?[0-9]+(\.[0-9]+)?%$)");
  // Every form in the pattern starts with a digit, '-' or '.', so this spares most text the
  // regular expression without turning a number away.
  if (text.empty() || !(IsDigit(text[0]) || text[0] == '-' || text[0] == '.')) return false;
  return RE2::FullMatch(re2::StringPiece(text.data(), text.size()), number);
}

void TextTable::SetHeader(std::vector<std::string> header) {
  header_ = std::move(header);
  widths_.assign(header_.size(), 0);
  blocks_.clear();
}

void TextTable::AddCell(std::string_view text) {
  // The 10 spare bytes are the most a 64-bit length takes. A cell lies whole in one block, and one
  // larger than a block gets a block of its own size.
  if (blocks_.empty() || blocks_.back().capacity() - blocks_.back().size() < text.size() + 10) {
    blocks_.emplace_back().reserve(std::max(kBlockBytes, text.size() + 10));
  }
  std::string& block = blocks_.back();
  AppendVarint(block, text.size());
  block.append(text);
}

void TextTable::Append(const std::vector<std::string>& row) {
  // Goes by the header, not the row: missing cells are stored empty and surplus ones dropped,
  // because Render finds the rows by counting cells.
  for (size_t c = 0; c < header_.size(); ++c) {
    const std::string_view text = c < row.size() ? std::string_view(row[c]) : std::string_view();
    size_t width = 0;
    if (OneLine(text)) {
      width = DisplayWidth(text);
    } else {
      for (const std::string& line : WrapCell(text, kWrapWidth)) {
        width = std::max(width, DisplayWidth(line));
      }
    }
    widths_[c] = std::max(widths_[c], width);
    AddCell(text);
  }
}

utils::MaybeError TextTable::Render(
    const std::function<utils::MaybeError(std::string_view)>& write) const {
  const size_t columns = header_.size();
  if (columns == 0) return std::nullopt;
  std::vector<std::string> head;
  std::vector<size_t> width(columns, 0);
  for (size_t c = 0; c < columns; ++c) {
    head.push_back(HeaderText(header_[c]));
    width[c] = std::max(DisplayWidth(head[c]), widths_[c]);
  }
  std::string rule = "+";
  for (size_t c = 0; c < columns; ++c) rule += std::string(width[c] + 2, '-') + "+";
  rule += "\n";

  // Written in pieces of some size, not line by line.
  constexpr size_t kPiece = 1 << 16;
  std::string out = rule + "|";
  for (size_t c = 0; c < columns; ++c) {
    out += ' ';
    AppendPadded(out, head[c], width[c], 0);
    out += " |";
  }
  out += "\n" + rule;
  // One row's cells as lines; a cell that wraps keeps its lines in `wrapped`.
  std::vector<std::vector<std::string>> wrapped(columns);
  std::vector<std::vector<std::string_view>> lines(columns);
  std::vector<int> align(columns);
  // Kept outside the loop over blocks, since a row may begin in one block and end in the next.
  size_t c = 0, height = 1;
  for (const std::string& block : blocks_) {
    for (size_t at = 0; at < block.size();) {
      const size_t size = ReadVarint(block, at);
      const std::string_view text(block.data() + at, size);
      at += size;
      lines[c].clear();
      if (OneLine(text)) {
        lines[c].push_back(text);
      } else {
        wrapped[c] = WrapCell(text, kWrapWidth);
        lines[c].assign(wrapped[c].begin(), wrapped[c].end());
      }
      // Judged on the whole cell, so all its lines align alike.
      align[c] = IsNumeric(text) ? 1 : -1;
      height = std::max(height, lines[c].size());
      if (++c < columns) continue;
      for (size_t l = 0; l < height; ++l) {
        out += '|';
        for (size_t k = 0; k < columns; ++k) {
          out += ' ';
          AppendPadded(out, l < lines[k].size() ? lines[k][l] : std::string_view(), width[k],
                       align[k]);
          out += " |";
        }
        out += '\n';
        // Checked after each line, not each row, so that one very tall row cannot make a piece
        // grow without bound.
        if (out.size() >= kPiece) {
          if (auto err = write(out)) return err;
          out.clear();
        }
      }
      c = 0;
      height = 1;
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
