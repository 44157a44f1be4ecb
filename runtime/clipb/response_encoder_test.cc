// Response encoders: JSON lines, page tokens and headers; the table layout, clipping and warning.
#include "runtime/clipb/response_encoder.h"

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <sstream>

#include "quarnel/gentest/fixture.pb.h"
#include "runtime/resource/descriptor.h"
#include "schemas.h"

namespace quarnel::generated {
// Declared by hand because SetUpTestSuite calls it; the definition linked into the test must match
// this namespace and signature.
void RegisterGeneratorFixtures();
}

namespace quarnel::clipb {
namespace {

using quarnel::gentest::Widget;

// A new fixture object is built for each test, so `out` and `warnings` start empty every time,
// while the schema registration is shared by the whole suite.
class EncoderTest : public ::testing::Test {
 protected:
  // Has to run before P and Cursor, which look messages up by name and dereference the answer. The
  // alias EncoderDeathTest is a second suite on this class, so a run of all tests comes through
  // here twice and the registrations must bear repeating.
  static void SetUpTestSuite() {
    quarnel::generated::RegisterAll();
    quarnel::generated::RegisterGeneratorFixtures();
  }
  // Builds a Widget from protobuf text form. A helper that returns a value cannot use ASSERT, so a
  // text that does not parse marks the test failed and prints the text, but the test goes on with
  // whatever was read.
  static Widget W(const std::string& text) {
    Widget w;
    EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &w)) << text;
    return w;
  }
  // Neither the message lookup nor the path parse is checked before it is dereferenced, so `text`
  // has to be a valid path of Widget.
  static object::FieldPath P(const char* text) {
    return *object::ParseFieldPath(*object::FindMessageInfo("quarnel.gentest.Widget"), text);
  }
  // The cursor is bound to the Probe resource, not to Widget; the tests only need a token that
  // parses and prints back unchanged. ParseProtoString answers an error or nothing, hence the
  // check for no value.
  static resource::PagerCursor Cursor(const char* token) {
    resource::PagerCursor c(*resource::DescriptorOf("quarnel.gentest.Probe"));
    EXPECT_FALSE(c.ParseProtoString(token).has_value());
    return c;
  }
  std::ostringstream out, warnings;
};

TEST_F(EncoderTest, FormatsByExactName) {
  for (const char* bad : {"JSON", "yaml", ""}) {
    auto e = NewResponseEncoder(out, bad, warnings);
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error().Text(), std::string("unknown or unsupported encoder format: ") + bad);
  }
}

// Headers, items and page tokens each take one line, in the order of the calls. ResponseHeaders is
// a sorted map, so "x-a" prints before "x-b" although it is given second.
TEST_F(EncoderTest, JsonLines) {
  auto e = std::move(NewResponseEncoder(out, "json", warnings)).value();
  // Columns do not narrow the JSON output: only "dhcp4" is chosen here, yet "wait" prints as well.
  e->SetColumns({P("dhcp4")}, {"Dhcp4"});
  ASSERT_FALSE(e->SetResponseHeaders({{"x-b", {"2"}}, {"x-a", {"1", "one"}}}).has_value());
  // Members print in declaration order: "wait" (number 2) is declared after "dhcp4" (6).
  ASSERT_FALSE(e->Add(W("wait {seconds: 1} dhcp4: 3")).has_value());
  ASSERT_FALSE(e->Add(W("")).has_value());
  auto next = Cursor("r.e.O.10");
  ASSERT_FALSE(e->SetPageTokens(&next, nullptr).has_value());
  // With both cursors absent no line is written, not even an empty document, so the output ends
  // with the token line of the call before.
  ASSERT_FALSE(e->SetPageTokens(nullptr, nullptr).has_value());
  ASSERT_FALSE(e->Close().has_value());
  EXPECT_EQ(out.str(),
            "{\"x-a\":[\"1\",\"one\"],\"x-b\":[\"2\"]}\n"
            "{\"dhcp4\":3,\"wait\":\"1s\"}\n"
            "{}\n"
            "{\"nextPageToken\":\"r.e.O.10\"}\n");
}

// The rows, the tokens and the headers are given in one order and printed in another: headers and
// a blank line first, then the table, then the tokens. That is possible because the table comes
// out only at Close.
TEST_F(EncoderTest, TableLayout) {
  auto e = std::move(NewResponseEncoder(out, "table", warnings)).value();
  e->SetColumns({P("name"), P("dhcp4"), P("text")}, {"Name", "Count", "Note_text"});
  ASSERT_FALSE(e->Add(W("name: 'widgets/a' dhcp4: 7 text: 'short'")).has_value());
  // The name is left unset to show an empty cell. The first line of the note, up to "wrap", is
  // exactly 30 columns wide and fits; " across" would make it 37, so it moves to the next line.
  ASSERT_FALSE(
      e->Add(W("dhcp4: 1234 text: 'a long note that needs to wrap across lines'")).has_value());
  auto next = Cursor("r.e.O.10");
  ASSERT_FALSE(e->SetPageTokens(&next, nullptr).has_value());
  ASSERT_FALSE(e->SetResponseHeaders({{"x-id", {"1", "2"}}}).has_value());
  ASSERT_FALSE(e->Close().has_value());
  EXPECT_EQ(out.str(),
            "x-id: 1, 2\n"
            "\n"
            "+-----------+-------+--------------------------------+\n"
            "|   NAME    | COUNT |           NOTE TEXT            |\n"
            "+-----------+-------+--------------------------------+\n"
            "| widgets/a |     7 | short                          |\n"
            "|           |  1234 | a long note that needs to wrap |\n"
            "|           |       | across lines                   |\n"
            "+-----------+-------+--------------------------------+\n"
            "NextPageToken: r.e.O.10\n");
  EXPECT_EQ(warnings.str(), "");
}

TEST_F(EncoderTest, CellsOfEveryKindAndClipping) {
  auto e = std::move(NewResponseEncoder(out, "table", warnings)).value();
  e->SetColumns({P("inner"), P("tags"), P("create_time"), P("text"), P("blob")},
                {"Inner", "Tags", "Created", "Text", "Blob"});
  // One text is past the limit and one exactly on it: the 250 bytes lose their last 50, while the
  // 200 lose nothing and still get the dots, because clipping starts at 200 and not after it.
  const std::string long_text(250, 'x'), exact(200, 'y');
  Widget w = W("tags: 'a' tags: 'b' create_time {seconds: 1} blob: 'hi'");
  w.set_text(long_text);
  ASSERT_FALSE(e->Add(w).has_value());
  Widget v;
  v.set_text(exact);
  v.mutable_inner()->set_on(true);
  ASSERT_FALSE(e->Add(v).has_value());
  ASSERT_FALSE(e->Close().has_value());
  // There is one warning for the whole table, and its count runs over all rows: here one text cell
  // from each of the two.
  EXPECT_EQ(warnings.str(),
            "WARNING: 2 column values were clipped due to oversize. In order to display values in "
            "full and more readable format, use \"-o json\" option\n\n");
  const std::string table = out.str();
  EXPECT_NE(table.find("| [a b] "), std::string::npos) << table;
  EXPECT_NE(table.find("\"1970-01-01T00:00:01Z\""), std::string::npos) << table;
  // The x's can be searched for as one run because wrapping breaks only at blanks and line breaks,
  // so a word wider than the wrap width stays on one line.
  EXPECT_NE(table.find(std::string(200, 'x') + "..."), std::string::npos);
  EXPECT_NE(table.find(exact + "..."), std::string::npos);
  EXPECT_NE(table.find("{\"on\":true}"), std::string::npos) << table;
  // Bytes print as a list of decimal values: 'h' is 104 and 'i' is 105.
  EXPECT_NE(table.find("[104 105]"), std::string::npos) << table;
}

TEST_F(EncoderTest, AFieldShownWholeIsNeverClipped) {
  auto e = std::move(NewResponseEncoder(out, "table", warnings)).value();
  const object::MessageInfo& grant = *object::FindMessageInfo("quarnel.gentest.Grant");
  e->SetColumns({object::FieldPath::Terminal(grant, 0), object::FieldPath::Terminal(grant, 1)},
                {"Note", "Key"});
  quarnel::gentest::Grant g;
  // Both values are 300 bytes, so the limit would cut both. Only the note is cut, and the warning
  // counts 1, so a field shown whole is left out of the count too.
  g.set_note(std::string(300, 'n'));
  g.set_key(std::string(300, 'k'));
  ASSERT_FALSE(e->Add(g).has_value());
  ASSERT_FALSE(e->Close().has_value());
  EXPECT_NE(out.str().find(std::string(300, 'k') + " |"), std::string::npos) << out.str();
  EXPECT_NE(out.str().find(std::string(200, 'n') + "... |"), std::string::npos) << out.str();
  // rfind with position 0 can match only at the start, which makes this a test of the prefix.
  EXPECT_EQ(warnings.str().rfind("WARNING: 1 column values were clipped", 0), 0u) << warnings.str();
}

// Cells and the response headers (a "-bin" header holds any bytes) show control characters
// escaped; a cell keeps its line breaks.
TEST_F(EncoderTest, CellsAndHeadersShowControlCharactersEscaped) {
  auto e = std::move(NewResponseEncoder(out, "table", warnings)).value();
  e->SetColumns({P("text")}, {"Text"});
  // The second and third values are a real line break and a backslash followed by "n". They print
  // as \n and \\n, so the two stay apart; unlike in a cell, the break does not start a new line.
  ASSERT_FALSE(
      e->SetResponseHeaders({{"x-b-bin", {"a\x1b]0;t\x07\rz\x9b", "\n", "\\n"}}}).has_value());
  ASSERT_FALSE(e->Add(W("text: '\\033[2Jgone\\nnext \\302\\233line'")).has_value());
  ASSERT_FALSE(e->Close().has_value());
  EXPECT_EQ(out.str(),
            "x-b-bin: a\\x1b]0;t\\a\\rz\\x9b, \\n, \\\\n\n"
            "\n"
            "+-----------------+\n"
            "|      TEXT       |\n"
            "+-----------------+\n"
            "| \\x1b[2Jgone     |\n"
            "| next \\u009bline |\n"
            "+-----------------+\n");
}

TEST_F(EncoderTest, CellsShowTheServicesTextUnambiguously) {
  // 120 tabs take 240 characters once escaped, yet the cell is not clipped: the limit counts the
  // bytes of the text itself, here 120.
  std::string shown_tabs;
  for (int i = 0; i < 120; ++i) shown_tabs += "\\t";
  // `what` names the case in a failure, `cell` is the expected text after clipping and escaping,
  // and `clipped` tells whether a warning is due.
  struct Row {
    const char* what;
    Widget widget;
    const char* column;
    std::string cell;
    bool clipped;
  };
  Widget clip_edge;
  clip_edge.set_text("\t" + std::string(198, 'x'));  // 199 bytes, 200 once escaped
  Widget clipped;
  // 211 bytes as held, 212 once the tab is escaped. The cut comes before the escaping: the first
  // 200 bytes are the tab and 199 x's, which show as 201 characters and the dots.
  clipped.set_text("\t" + std::string(210, 'x'));
  Widget of_tabs;
  of_tabs.set_text(std::string(120, '\t'));
  // Containers and bytes too long for a cell, whose clipped text is made only as far as it shows;
  // a map shows in the order of its keys, whatever the order of its entries.
  Widget long_containers;
  std::string labels = "map[", tags = "[", blob = "[";
  // Labels go in from k149 down to k000 while the expected text counts up, so the case passes only
  // if the cell sorts the keys. The expected texts get no closing bracket, since all three run far
  // past the 200 bytes that are compared.
  for (int i = 0; i < 150; ++i) {
    char key[8];
    std::snprintf(key, sizeof key, "k%03d", 149 - i);
    (*long_containers.mutable_labels())[key] = "v";
    std::snprintf(key, sizeof key, "k%03d", i);
    labels += (i > 0 ? " " : "") + std::string(key) + ":v";
    long_containers.add_tags(key);
    tags += (i > 0 ? " " : "") + std::string(key);
    blob += i > 0 ? " 104" : "104";
  }
  long_containers.set_blob(std::string(150, 'h'));
  for (const Row& row : std::vector<Row>{
           {"a tab", W(R"(text: "a\tb")"), "text", R"(a\tb)", false},
           {"a backslash and a t", W(R"(text: "a\\tb")"), "text", R"(a\\tb)", false},
           // An override would show the rest of the row, the borders too, in reverse.
           {"bidirectional controls", W(R"(text: "a\342\200\256b\342\201\246c")"), "text",
            R"(a\u202eb\u2066c)", false},
           {"a name", W(R"(name: "widgets/a\\b")"), "name", R"(widgets/a\\b)", false},
           {"map values", W(R"(labels {key: "k" value: "v\\"})"), "labels", R"(map[k:v\\])", false},
           // Messages in a list or a map keep the escapes of their text form.
           {"messages in a list", W(R"(items {name: "a\\b"} items {kind: "k"})"), "items",
            R"([name: "a\\b" kind: "k"])", false},
           {"messages in a map", W(R"(items_by_key {key: "k" value {name: "x\ty"}})"),
            "items_by_key", R"(map[k:name: "x\ty"])", false},
           // Their strings show as text, and what would act on the terminal stays escaped.
           {"text in messages", W("items {name: 'Z\u00fcrich \u6771\u4eac \U0001F642'}"), "items",
            "[name: \"Z\u00fcrich \u6771\u4eac \U0001F642\"]", false},
           {"controls in messages", W(R"(items {name: "\033[2J\377\342\200\256\302\233"})"),
            "items", R"([name: "\033[2J\xff\u202e\u009b"])", false},
           {"a message alone", W("inner {on: true}"), "inner", R"({"on":true})", false},
           {"120 tabs", of_tabs, "text", shown_tabs, false},
           {"199 bytes", clip_edge, "text", "\\t" + std::string(198, 'x'), false},
           {"212 bytes", clipped, "text", "\\t" + std::string(199, 'x') + "...", true},
           {"a long map", long_containers, "labels", labels.substr(0, 200) + "...", true},
           {"a long list", long_containers, "tags", tags.substr(0, 200) + "...", true},
           {"long bytes", long_containers, "blob", blob.substr(0, 200) + "...", true},
       }) {
    SCOPED_TRACE(row.what);
    // Each case has its own streams, so that a warning from one cannot count for the next.
    std::ostringstream table, warned;
    auto e = std::move(NewResponseEncoder(table, "table", warned)).value();
    e->SetColumns({P(row.column)}, {"C"});
    // A copy holds its maps in protobuf's maps alone, as a decoded answer does: a cell reads them
    // there, without copying their entries.
    const Widget answer = row.widget;
    // Reading a map through protobuf's repeated-field reflection builds a second copy of the
    // entries inside the message, even a const one. The size taken before and after Add would
    // differ then.
    const size_t held = answer.SpaceUsedLong();
    ASSERT_FALSE(e->Add(answer).has_value());
    EXPECT_EQ(answer.SpaceUsedLong(), held);
    ASSERT_FALSE(e->Close().has_value());
    // Blanks may wrap a cell: its lines are compared with the blanks taken out.
    std::string cells;
    std::istringstream lines(table.str());
    int line = 0;
    for (std::string text; std::getline(lines, text); ++line) {
      if (line < 3 || text[0] == '+') continue;
      // Takes off the border and its blank at both ends, "| " and " |", four characters in all.
      text = text.substr(2, text.size() - 4);
      // For a line of blanks find_last_not_of answers npos, and npos + 1 is 0, so nothing is
      // added.
      cells += text.substr(0, text.find_last_not_of(' ') + 1);
    }
    std::string want = row.cell;
    want.erase(std::remove(want.begin(), want.end(), ' '), want.end());
    cells.erase(std::remove(cells.begin(), cells.end(), ' '), cells.end());
    EXPECT_EQ(cells, want) << table.str();
    EXPECT_EQ(warned.str().empty(), !row.clipped) << warned.str();
  }
}

// An output that keeps what was flushed to it, or fails as a full disk does.
class Sink : public std::stringbuf {
 public:
  explicit Sink(bool full) : full_(full) {}
  const std::string& flushed() const { return flushed_; }

 protected:
  // The stream calls this when it is flushed. The bytes themselves go to memory without trouble,
  // so a full sink fails only here: -1 makes the stream bad, and errno supplies the reason that
  // the error text shows. str() holds everything written so far, so `flushed_` is the whole output
  // and not the last piece.
  int sync() override {
    if (full_) {
      errno = ENOSPC;
      return -1;
    }
    flushed_ = str();
    return 0;
  }

 private:
  bool full_;
  std::string flushed_;
};

TEST_F(EncoderTest, WhatIsWrittenIsFlushedAtOnceAndAFailedWriteIsAnError) {
  Sink lines(false), table(false), full(false);
  std::ostream lines_out(&lines), table_out(&table), full_out(&full);
  auto json = std::move(NewResponseEncoder(lines_out, "json", warnings)).value();
  ASSERT_FALSE(json->Add(W("dhcp4: 1")).has_value());
  // Checked before any Close: a JSON item is delivered by Add itself.
  EXPECT_EQ(lines.flushed(), "{\"dhcp4\":1}\n");
  // A second encoder on the same stream, so the flushed text still begins with the first one's
  // line. Headers too are delivered by their own call.
  auto headers_first = std::move(NewResponseEncoder(lines_out, "json", warnings)).value();
  ASSERT_FALSE(headers_first->SetResponseHeaders({{"x", {"1"}}}).has_value());
  EXPECT_EQ(lines.flushed(), "{\"dhcp4\":1}\n{\"x\":[\"1\"]}\n");
  auto rows = std::move(NewResponseEncoder(table_out, "table", warnings)).value();
  rows->SetColumns({P("dhcp4")}, {"N"});
  ASSERT_FALSE(rows->Add(W("dhcp4: 1")).has_value());
  ASSERT_FALSE(rows->Close().has_value());
  EXPECT_EQ(table.flushed(), "+---+\n| N |\n+---+\n| 1 |\n+---+\n");

  Sink disk(true);
  std::ostream disk_out(&disk);
  const std::string no_space = "write failed: No space left on device";
  for (const char* format : {"json", "table"}) {
    SCOPED_TRACE(format);
    // The stream stays bad after the first format's failure; cleared, it lets the second encoder
    // meet the full disk itself.
    disk_out.clear();
    auto e = std::move(NewResponseEncoder(disk_out, format, warnings)).value();
    e->SetColumns({P("dhcp4")}, {"N"});
    auto added = e->Add(W("dhcp4: 1"));
    auto closed = e->Close();
    // JSON writes in Add and the table in Close, so the failure is looked for where each format
    // first writes.
    const auto& failed = std::string(format) == "json" ? added : closed;
    ASSERT_TRUE(failed.has_value());
    EXPECT_EQ(failed->Text(), no_space);
  }
  // The clipping warning goes to its own stream, and fails as the table would.
  auto warned = std::move(NewResponseEncoder(full_out, "table", disk_out)).value();
  // The roles are turned round here: the table goes to `full_out`, whose sink accepts everything
  // despite its name, and only the warnings meet the full disk. Add still succeeds although it
  // clips, because the warning is written at Close.
  disk_out.clear();
  warned->SetColumns({P("text")}, {"T"});
  Widget long_text;
  long_text.set_text(std::string(300, 'x'));
  ASSERT_FALSE(warned->Add(long_text).has_value());
  auto closed = warned->Close();
  ASSERT_TRUE(closed.has_value());
  EXPECT_EQ(closed->Text(), no_space);
  EXPECT_EQ(WriteOutput(disk_out, "")->Text(), no_space);  // and stays failed
}

TEST(CellTextTest, NumbersInTheirShortestFormAtTheirOwnWidth) {
  using object::Value;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Row {
    Value value;
    const char* text;
  };
  // A number prints with the fewest digits that read back as the same value at its own width: 0.1f
  // gives 0.1 as a float, but 0.10000000149011612 once widened to a double. 16777217 is 2^24 + 1,
  // which a float cannot hold, so it has already become 16777216.
  for (const Row& row : std::vector<Row>{
           {Value::Float(0.1f), "0.1"},
           {Value::Float(16777217.0f), "16777216"},
           {Value::Float(-1e-7f), "-1e-7"},
           {Value::Float(3.4028235e38f), "3.4028235e+38"},
           {Value::Double(0.1), "0.1"},
           {Value::Double(0.1f), "0.10000000149011612"},
           {Value::Double(1234567.5), "1234567.5"},
           {Value::Double(1e21), "1e+21"},
           {Value::Double(nan), "NaN"},
           {Value::Float(static_cast<float>(-inf)), "-Inf"},
           {Value::Double(inf), "+Inf"},
       }) {
    auto text = CellText(row.value);
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(*text, row.text);
  }
}

// Without columns not even a rule is printed, and a row added is no error.
TEST_F(EncoderTest, TableWithoutColumnsPrintsOnlyTheExtras) {
  auto e = std::move(NewResponseEncoder(out, "table", warnings)).value();
  ASSERT_FALSE(e->Add(W("dhcp4: 1")).has_value());
  ASSERT_FALSE(e->Close().has_value());
  EXPECT_EQ(out.str(), "");
}

TEST(TextTableTest, Pieces) {
  EXPECT_EQ(HeaderText("display_name"), "DISPLAY NAME");
  EXPECT_EQ(HeaderText("status.v1.2"), "STATUS V1.2");
  // Commas must part groups of three digits, so "1,234" is a number and "1,23" is not; exponents
  // are not taken either.
  for (const char* n : {"1", "-12", "1,234", "12.5", "-0.5", "50%", ".5"})
    EXPECT_TRUE(IsNumeric(n)) << n;
  for (const char* s : {"", "1,23", "1e5", "12a", "v1"}) EXPECT_FALSE(IsNumeric(s)) << s;
  EXPECT_EQ(WrapCell("one\ntwo three", 30), (std::vector<std::string>{"one", "two three"}));
  // A word of 35 columns is wider than the limit but is not split; it takes a line alone.
  EXPECT_EQ(WrapCell(std::string(35, 'z') + " a", 30),
            (std::vector<std::string>{std::string(35, 'z'), "a"}));
  // Words are as wide as they show: ten CJK characters fill 20 of the 30 columns.
  const std::string cjk = "\u6f22\u5b57\u6f22\u5b57\u6f22\u5b57\u6f22\u5b57\u6f22\u5b57";
  EXPECT_EQ(WrapCell(cjk + " " + cjk, 30), (std::vector<std::string>{cjk, cjk}));
}

TEST(TextTableTest, DisplayWidthIsWhatATerminalShows) {
  struct Row {
    const char* what;
    std::string text;
    size_t width;
  };
  // Widths are terminal columns, not bytes or code points: three jamo that join into one syllable
  // take 2 together, and a combining accent adds none. Bytes that form no character count one
  // each, so "\xff\xc3(" is 3.
  for (const Row& row : std::vector<Row>{
           {"ASCII", "abc", 3},
           {"Latin", "h\u00e9", 2},
           {"CJK", "\u63a2\u9488", 4},
           {"Hangul syllable", "\ud55c", 2},
           {"Hangul from jamo", "\u1112\u1161\u11ab", 2},
           {"full-width letter", "\uff21", 2},
           {"emoji", "\U0001F642", 2},
           {"emoji beyond the CJK planes' table", "\U0001FAE0", 2},
           {"combining accent", "e\u0301", 1},
           {"zero-width space and joiner", "a\u200b\u200db", 2},
           {"variation selector", "\u2764\ufe0f", 1},
           {"soft hyphen", "a\u00adb", 3},
           {"ideograph of plane 2", "\U00020000", 2},
           {"bytes that are not UTF-8", "\xff\xc3(", 3},
           {"a character cut short", "\xe6\x8e", 2},
       }) {
    EXPECT_EQ(DisplayWidth(row.text), row.width) << row.what;
  }
}

// The emoji row is the widest name: 2 + 1 + 2 = 5 columns. The two CJK characters take 4 and get
// one blank more, and the accented word takes 3 and gets two; padding by bytes would push the
// borders out of line.
TEST(TextTableTest, BordersStayInLineWithWideAndCombiningText) {
  TextTable table;
  table.SetHeader({"Name", "N"});
  table.Append({"\u63a2\u9488", "1"});
  table.Append({"e\u0301t\u00e9", "22"});
  table.Append({"\U0001F642 ok", "3"});
  EXPECT_EQ(table.Render(),
            "+-------+----+\n"
            "| NAME  | N  |\n"
            "+-------+----+\n"
            "| \u63a2\u9488  |  1 |\n"
            "| e\u0301t\u00e9   | 22 |\n"
            "| \U0001F642 ok |  3 |\n"
            "+-------+----+\n");
}

// A table's text can be far larger than the rows it shows (a cell of line breaks takes a line of
// the table's whole width for each): it is written as it is made, not held whole.
TEST_F(EncoderTest, ALargeTableIsWrittenAsItIsMade) {
  // Stores nothing and only measures. It has no buffer of its own, so strings arrive in xsputn and
  // single characters in overflow, and `largest` is the biggest piece handed over at once.
  struct Writes : std::streambuf {
    size_t largest = 0, total = 0;
    std::streamsize xsputn(const char*, std::streamsize n) override {
      largest = std::max(largest, static_cast<size_t>(n));
      total += static_cast<size_t>(n);
      return n;
    }
    int overflow(int c) override {
      ++total;
      return c;
    }
  } writes;
  std::ostream stream(&writes);
  auto e = std::move(NewResponseEncoder(stream, "table", warnings)).value();
  e->SetColumns({P("name"), P("text")}, {"Name", "Text"});
  ASSERT_FALSE(e->Add(W("name: '" + std::string(30, 'n') + "'")).has_value());
  std::string breaks;  // in the text form's escapes
  // 100 line breaks are 100 bytes, under the clipping limit, and make a cell of 101 lines.
  for (int i = 0; i < 100; ++i) breaks += "\\n";
  for (int i = 0; i < 1000; ++i) ASSERT_FALSE(e->Add(W("text: '" + breaks + "'")).has_value());
  ASSERT_FALSE(e->Close().has_value());
  // Each line is 42 bytes with its borders and line end, so 1000 rows of 101 lines come to about
  // 4.2 million bytes, well over the 2 MiB asked for.
  EXPECT_GT(writes.total, 2u << 20);
  // Render hands its text over once it reaches 64 KiB, looking after every line, so a piece goes
  // past that by less than a line; the bound is twice that size.
  EXPECT_LE(writes.largest, 128u << 10);
}

using EncoderDeathTest = EncoderTest;

// EXPECT_EXIT runs the call in a child process, so the exit does not end the test run, and the
// message is matched against the child's standard error.
TEST_F(EncoderDeathTest, ColumnsAndNamesMustPair) {
  auto e = std::move(NewResponseEncoder(out, "table", warnings)).value();
  EXPECT_EXIT(e->SetColumns({P("dhcp4")}, {}), ::testing::ExitedWithCode(2),
              "field paths count 1 different from display names count 0");
}

}  // namespace
}  // namespace quarnel::clipb
