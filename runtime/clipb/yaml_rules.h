// YAML 1.2's own rules, apart from the parser that finds a document's structure: the values of
// quoted and block scalars, the types and tags of the core schema, and where a line and column of
// a document are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/utils/error.h"

namespace quarnel::clipb {

// The offset of the first character that YAML does not allow in a stream, npos when there is
// none: a C0 control but tab, line feed and carriage return; DEL; a C1 control but NEL; U+FFFE
// and U+FFFF. A surrogate is no UTF-8, which the text is.
size_t YamlUnprintableAt(std::string_view text);

// The JSON of a plain scalar by the core schema: null, a boolean, an integer (decimal digits with
// or without a sign, kept without leading zeros; octal and hexadecimal digits, without one,
// converted), an infinity or not-a-number (as the JSON mapping's text), a finite float; nullopt
// when the text is none of them.
bool IsYamlNull(std::string_view text);
std::optional<std::string> YamlBoolean(std::string_view text);
std::optional<std::string> YamlInteger(std::string_view text);
std::optional<std::string> YamlNonFinite(std::string_view text);
std::optional<std::string> YamlFloating(std::string_view text);

enum class YamlKind : uint8_t { kScalar, kSequence, kMapping };
// How a scalar becomes JSON: by the core schema's rules and the field it fills (a plain scalar
// without a tag), as text, as the JSON literal its tag made of it, or, by its tag, as a float
// that only a floating-point field takes in the JSON mapping's texts (an infinity, a
// not-a-number) or as bytes in base64, which only a bytes field takes.
enum class YamlForm : uint8_t { kPlain, kText, kLiteral, kNonFinite, kBinary };

// Gives a node of `kind` the value its tag says: the tags of YAML's core schema and the
// non-specific "!"; another tag, or a scalar that is no value of its tag, is refused. `tag` is
// the resolved tag, `written` the tag as the document writes it; a scalar's `text` and `form`
// become those of its value.
utils::MaybeError ApplyYamlTag(std::string_view tag, std::string_view written, YamlKind kind,
                               std::string& text, YamlForm& form);

// The value of a quoted scalar from its text between the quotes, by YAML 1.2's rules: a line
// break folds into a space, or into the line feeds of the empty lines after it, and takes the
// blanks around it; in double quotes an escape names a character (never a byte), and an escaped
// line break is dropped with the blanks after it while the blanks before it stay. The parser has
// checked the scalar's shape; what it would have let through unchecked is an error here.
utils::Result<std::string> YamlQuotedValue(std::string_view raw, bool double_quoted);

// The value of a block scalar, by YAML 1.2's rules, from its header at `header` and its lines
// [begin, end) of `text`; `indentation` is that of the node that holds it, -1 at the document's
// root. Each line loses the content's indentation; a literal scalar keeps its line breaks, a
// folded one turns the break between two lines of text into a space, or, with empty lines between
// them, into their line feeds, and keeps the breaks beside lines that start with white space; the
// header's chomping indicator decides the line breaks at the end.
utils::Result<std::string> YamlBlockValue(std::string_view text, size_t header, size_t begin,
                                          size_t end, int indentation);

// Where a block scalar's header is: on the line before its lines, which start at `begin`, the
// first "|" or ">" after `from` (past what precedes the scalar on that line: a key, indicators,
// its own tag and anchor) that only indicators and a comment follow.
std::optional<size_t> YamlBlockHeader(std::string_view text, size_t begin, size_t from);

// The offset of the first list item without a value ("-" alone on its line, or before a comment)
// at the start of a line, indented by `column` spaces, from the line holding `from` up to `to`;
// npos when there is none.
size_t YamlEmptyItemAt(std::string_view text, size_t from, size_t to, size_t column);

// "line L, column C" of the byte at `at`, counting characters.
std::string YamlPosition(std::string_view text, size_t at);

// The offset of the character at a line and column (both from 1, the column counting
// characters, a line ending at any line break); the text's size past its end.
size_t YamlOffset(std::string_view text, int line, int column);

}  // namespace quarnel::clipb
