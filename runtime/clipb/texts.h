// The words commands show to users that come from schema names and comments: the flag name of a
// request field and the usage text of a flag (column titles: utils::ColumnTitle).
#pragma once

#include <string>
#include <string_view>

namespace quarnel::clipb {

// A field name in kebab case with every run of digits set off as a word: "_" becomes "-", a
// hyphen comes between a letter and a digit and after a digit that something follows:
// "ip_address_v4" gives "ip-address-v-4", "has_v4_default_route" "has-v-4--default-route".
std::string RequestFlagName(std::string_view field_name);

// Text broken into lines of at most `width` characters, at the last blank that keeps a line
// within them; a word longer than a line starts on the current line, which is cut after its
// `width`-th character and goes on in the next. Lines are joined by "\n", with none at the end.
std::string WrapText(std::string_view text, size_t width = 80);

// A schema comment broken anew: the lines of each paragraph joined by blanks and wrapped as
// WrapText does; paragraphs stay parted by an empty line.
std::string WrapParagraphs(std::string_view text, size_t width = 80);

}  // namespace quarnel::clipb
