// Flag names, column titles and usage texts made from schema names and comments.
#include "runtime/clipb/texts.h"

#include <gtest/gtest.h>

namespace quarnel::clipb {
namespace {

// The double hyphen in "has-v-4--default-route" is meant: the digit puts a hyphen after itself
// because something follows, and the "_" that follows becomes another. "v10x" shows that a run of
// digits stays whole, since no hyphen comes between "1" and "0".
TEST(TextsTest, FlagNamesSetDigitsOffAsWords) {
  for (const auto& [field, flag] : std::vector<std::pair<std::string, std::string>>{
           {"field_mask", "field-mask"},
           {"ip_address_v4", "ip-address-v-4"},
           {"has_v4_default_route", "has-v-4--default-route"},
           {"has_best_v6_default_route", "has-best-v-6--default-route"},
           {"admin1", "admin-1"},
           {"max_chunk_size", "max-chunk-size"},
           {"v10x", "v-10-x"},
       }) {
    EXPECT_EQ(RequestFlagName(field), flag) << field;
  }
}

// In the first case the line up to "If" has 70 characters, and "unspecified," with its blank would
// make 83, so the word moves down. In the second case of a long word the line is full right after
// "v1alpha2.": the cut falls there because 80 characters are reached, not because of the dot. The
// last case fills a line exactly: 72 letters, a blank and the 7 characters of "ending." make 80,
// which still fits.
TEST(TextsTest, UsageTextsBreakAtEightyCharacters) {
  // Long enough to be cut twice: 170 characters leave 90 after the first line and 10 after the
  // second.
  const std::string a170(170, 'a');
  // 79 characters in 158 bytes. Counted in bytes the word would be longer than a line and be cut;
  // counted in characters it fits, and only the " x" after it, which would make 81, goes to the
  // next line.
  const std::string e79 = [] {
    std::string s;
    for (int i = 0; i < 79; ++i) s += "\xc3\xa9";
    return s;
  }();
  for (const auto& [text, wrapped] : std::vector<std::pair<std::string, std::string>>{
           {"Requested page size. Server may return fewer Probes than requested. If unspecified, "
            "server will pick an appropriate default.",
            "Requested page size. Server may return fewer Probes than requested. If\n"
            "unspecified, server will pick an appropriate default."},
           // A word longer than a line starts where the line is and is cut at its end.
           {"A token identifying a page of results the server should return. Typically, this is "
            "the value of [ListNetworkInterfacesResponse.next_page_token][ovex.sentrel.v1alpha2."
            "ListNetworkInterfacesResponse.next_page_token]",
            "A token identifying a page of results the server should return. Typically, this\n"
            "is the value of [ListNetworkInterfacesResponse.next_page_token][ovex.sentrel.v1a\n"
            "lpha2.ListNetworkInterfacesResponse.next_page_token]"},
           {"A token identifying a page of results the server should return. Typically, this is "
            "the value of [ListProbeGroupsResponse.next_page_token][ovex.sentrel.v1alpha2."
            "ListProbeGroupsResponse.next_page_token]",
            "A token identifying a page of results the server should return. Typically, this\n"
            "is the value of [ListProbeGroupsResponse.next_page_token][ovex.sentrel.v1alpha2.\n"
            "ListProbeGroupsResponse.next_page_token]"},
           {"Filter - filter results by field criteria. Simplified SQL-like syntax with following "
            "operators: <=, >=, =, !=, <, >, LIKE, CONTAINS (aliases CONTAIN, HAS, HAVE), IN, IS "
            "[NOT] NULL | NaN . Combine conditions with OR | AND example: 'meta.labels CONTAINS "
            "\"severity:important\" OR (state.last_error_time > \"2018-11-15T10:00:00Z\" AND "
            "state.status = \"ERROR\")'",
            "Filter - filter results by field criteria. Simplified SQL-like syntax with\n"
            "following operators: <=, >=, =, !=, <, >, LIKE, CONTAINS (aliases CONTAIN, HAS,\n"
            "HAVE), IN, IS [NOT] NULL | NaN . Combine conditions with OR | AND example:\n"
            "'meta.labels CONTAINS \"severity:important\" OR (state.last_error_time >\n"
            "\"2018-11-15T10:00:00Z\" AND state.status = \"ERROR\")'"},
           {a170, std::string(80, 'a') + "\n" + std::string(80, 'a') + "\n" + std::string(10, 'a')},
           {e79 + " x", e79 + "\nx"},  // characters, not bytes
           {"short", "short"},
           // Blanks where the line breaks vanish.
           {std::string(72, 'b') + " ending.  Next", std::string(72, 'b') + " ending.\nNext"},
       }) {
    EXPECT_EQ(WrapText(text), wrapped);
  }
}

// A comment's own line breaks give way to the wrap; an empty line between paragraphs stays.
TEST(TextsTest, UsageTextsKeepTheirParagraphs) {
  // In the third case the comment's own line ends in "In". The sentence before it has 78
  // characters, so "In" would make 81 and starts the next line instead, although the source had it
  // on the first. The address after the empty line is a paragraph of its own and is not drawn up
  // into the text before it.
  for (const auto& [comment, wrapped] : std::vector<std::pair<std::string, std::string>>{
           {"Cap on a number of logs.\nResults\nwill be adjusted.",
            "Cap on a number of logs. Results will be adjusted."},
           {"Cap on a number of logs\nin a response.\n\nResults will be adjusted.",
            "Cap on a number of logs in a response.\n\nResults will be adjusted."},
           {"If set to true, and the resource is not found, a new resource will be created. In\n"
            "this situation, 'field_mask' is ignored.\n\nhttps://aip.dev/134#create-or-update",
            "If set to true, and the resource is not found, a new resource will be created.\n"
            "In this situation, 'field_mask' is ignored.\n\nhttps://aip.dev/134#create-or-update"},
           {"Query\n\nIf unspecified, A will be used", "Query\n\nIf unspecified, A will be used"},
           {"one paragraph", "one paragraph"},
       }) {
    EXPECT_EQ(WrapParagraphs(comment), wrapped) << comment;
  }
}

}  // namespace
}  // namespace quarnel::clipb
