/*
 * Checks the text, error, logging and naming helpers by comparing what they produce with literal
 * expected strings, bytes or lists. Most tests are tables: a loop feeds a row's input to the
 * helper and prints a part of the row on failure, so a new case is usually just a new row. Much of
 * the wording and ordering is compared exactly, so a change to a message, an escape form or the
 * order of a list shows up here. The tests share no state; the two that involve state over time,
 * the escaped stream and the call context, build their own objects and depend on the order of
 * steps inside the test.
 */
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "runtime/utils/call_context.h"
#include "runtime/utils/error.h"
#include "runtime/utils/json_reader.h"
#include "runtime/utils/naming.h"
#include "runtime/utils/standard_error.h"
#include "runtime/utils/text.h"

namespace quarnel::utils {
namespace {

TEST(ErrorTest, StatusErrorsPrintWithGoCodeNames) {
  EXPECT_EQ(Error::Status(Code::kInvalidArgument, "bad").Text(),
            "rpc error: code = InvalidArgument desc = bad");
  EXPECT_EQ(Error::Status(Code::kNotFound, "").Text(), "rpc error: code = NotFound desc = ");
  // A code without a name is kept, not mapped to Unknown: 42 prints as Code(42).
  EXPECT_EQ(Error::Status(42, "x").Text(), "rpc error: code = Code(42) desc = x");
  const std::vector<std::pair<int, const char*>> names = {{0, "OK"},
                                                          {1, "Canceled"},
                                                          {4, "DeadlineExceeded"},
                                                          {8, "ResourceExhausted"},
                                                          {9, "FailedPrecondition"},
                                                          {11, "OutOfRange"},
                                                          {14, "Unavailable"},
                                                          {16, "Unauthenticated"}};
  for (const auto& [code, name] : names) EXPECT_EQ(CodeName(code), name);
}

TEST(ErrorTest, WrappingKeepsTheCauseTextAndCode) {
  const Error cause = Error::Status(Code::kUnavailable, "down");
  // The prefix added last prints first. Two Wrap calls put two layers over the status, so it takes
  // two Cause() steps to get back to it, and Message() there gives the bare "down" without the
  // "rpc error" frame. StatusCode() on the outermost layer still finds 14.
  const Error wrapped = cause.Wrap("dial failed: ").Wrap("outer: ");
  EXPECT_EQ(wrapped.Text(), "outer: dial failed: rpc error: code = Unavailable desc = down");
  EXPECT_EQ(wrapped.StatusCode(), 14);
  EXPECT_EQ(wrapped.Cause()->Cause()->Message(), "down");
  EXPECT_EQ(Error::Plain("plain").StatusCode(), std::nullopt);
  EXPECT_EQ(Error::Plain("plain").Text(), "plain");

  // Unlike Wrap, WrapStatus builds a new status around the old one: the code is carried over, and
  // the cause's whole printed text, frame included, becomes part of the new description. That is
  // why "rpc error" appears twice.
  const Error restated = cause.WrapStatus("step failed: ");
  EXPECT_EQ(restated.Text(),
            "rpc error: code = Unavailable desc = step failed: rpc error: code = Unavailable "
            "desc = down");
  EXPECT_EQ(restated.StatusCode(), 14);
  // A plain error has no code to carry over, so the restated status falls back to Unknown.
  EXPECT_EQ(Error::Plain("plain").WrapStatus("p: ").Text(),
            "rpc error: code = Unknown desc = p: plain");
}

TEST(ResultTest, HoldsValueOrError) {
  Result<int> ok = 3;
  Result<int> bad = Error::Plain("no");
  // ASSERT rather than EXPECT, because the next line reads the value and must not run on a Result
  // that holds an error; the error branch below is guarded likewise.
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 3);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), "no");
}

// Arrays and objects count towards one shared limit, and the 100th level is still accepted: 99
// arrays around an object make 100 levels and read, while 100 arrays around the same object make
// 101 and fail. The rows with 200000 levels require an ordinary error at a depth where recursion
// per level could exhaust the stack.
TEST(ReadJsonTest, BoundsNesting) {
  auto nested = [](int levels, const char* open, const char* close) {
    std::string text;
    for (int i = 0; i < levels; ++i) text += open;
    for (int i = 0; i < levels; ++i) text += close;
    return text;
  };
  struct Row {
    std::string text;
    const char* error;  // nullptr: read
  };
  for (const Row& row : std::vector<Row>{
           {nested(100, "[", "]"), nullptr},
           {std::string(99, '[') + "{\"a\":1}" + std::string(99, ']'), nullptr},
           {std::string(100, '[') + "{\"a\":1}" + std::string(100, ']'),
            "JSON nesting exceeds 100 levels"},
           {nested(101, "[", "]"), "JSON nesting exceeds 100 levels"},
           {nested(200000, "[", "]"), "JSON nesting exceeds 100 levels"},
           {"{\"k\":" + nested(200000, "[", "]") + "}", "JSON nesting exceeds 100 levels"},
           {"[1,",
            "syntax error while parsing value - unexpected end of input; expected '[', "
            "'{', or a literal"},
       }) {
    auto doc = ReadJson(row.text);
    if (row.error == nullptr) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a Result that holds a document.
      EXPECT_TRUE(doc.ok()) << doc.error().Text();
    } else {
      // The prefix keeps a failure readable, as a row can be 400000 bytes long.
      ASSERT_FALSE(doc.ok()) << row.text.substr(0, 20);
      // A substring match, so the row need not spell out whatever else the reader puts around the
      // message.
      EXPECT_NE(doc.error().Text().find(row.error), std::string::npos) << doc.error().Text();
    }
  }
}

TEST(GoQuoteTest, EscapesLikeGo) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"h\xc3\xa9llo \xe4\xb8\x96", "\"h\xc3\xa9llo \xe4\xb8\x96\""},  // printable UTF-8 stays
      {"\xff", R"("\xff")"},                                           // invalid byte
      {"\xc3", R"("\xc3")"},                                           // truncated sequence
      {"\xc0\xaf", R"("\xc0\xaf")"},                                   // overlong form
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},                           // surrogate
      {"\xc2\x85", R"("\u0085")"},                                     // C1 control
      {"\xc2\xa0", R"("\u00a0")"},                                     // no-break space
      {"\xe2\x80\x8b", R"("\u200b")"},                                 // zero-width space
      {"\xf3\xb0\x80\x80", R"("\U000f0000")"},                         // private use, plane 15
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},                    // emoji prints
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(GoQuote(in), want) << want;
}

TEST(EscapeControlsTest, OnlyWhatActsOnATerminalIsEscaped) {
  struct Case {
    std::string in, want;
    // Rows without a tab leave this out and get the same expectation in both modes. The tab row
    // spells it out with a real tab, which a raw string literal would show as a backslash and a
    // letter.
    std::string with_tabs = want;  // where a tab stays as it is
  };
  // Some literals are split after a hex escape because the next character is itself a hex digit:
  // "\x9b" followed directly by "2J" would be read as one longer escape. The zero-width and
  // no-break spaces stay here although GoQuote escapes them. The last row holds U+2029 and U+206A,
  // one below and one above the escaped ranges.
  const std::vector<Case> cases = {
      {"plain \"quoted\" \\ text", "plain \"quoted\" \\ text"},
      {"two\nlines", "two\nlines"},
      {"\x1b[31mred\x1b[0m\r\t\a", R"(\x1b[31mred\x1b[0m\r\t\a)", "\\x1b[31mred\\x1b[0m\\r\t\\a"},
      {std::string("\x00\x7f", 2), R"(\x00\x7f)"},
      {"\xc2\x9b"
       "2J",
       R"(\u009b2J)"},  // C1 control sequence introducer
      {"\x9b"
       "2J",
       R"(\x9b2J)"},  // the same as a lone byte
      {"h\xc3\xa9 \xe2\x80\x8b \xc2\xa0 \xe4\xb8\xad \xf0\x9f\x98\x80",
       "h\xc3\xa9 \xe2\x80\x8b \xc2\xa0 \xe4\xb8\xad \xf0\x9f\x98\x80"},
      // Bidirectional controls would reorder what the line shows after them.
      {"ok \xe2\x80\xae"
       "dab\xe2\x80\xac \xe2\x81\xa6x\xe2\x81\xa9 \xe2\x80\x8f\xd8\x9c",
       R"(ok \u202edab\u202c \u2066x\u2069 \u200f\u061c)"},
      {"\xe2\x80\xa9 \xe2\x81\xaa", "\xe2\x80\xa9 \xe2\x81\xaa"},  // beside the ranges
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EscapeControls(c.in), c.want) << c.want;
    EXPECT_EQ(EscapeControls(c.in, /*keep_tabs=*/true), c.with_tabs) << c.with_tabs;
  }
}

// Whatever passes through the escaped stream comes out escaped, whole characters at a time,
// however the writes cut the text; a stream that flushes after each write (as standard error
// does) holds back only a character's first bytes, and the last of them go out in the end.
TEST(EscapedStandardErrorTest, EveryWriteIsEscapedAndCharactersStayWhole) {
  struct Case {
    std::vector<std::string> writes;
    std::string want;
  };
  // In the second row E4 is held until B8 AD completes U+4E2D, which then goes out unchanged; E2
  // 80 is held until AE makes it U+202E, which is escaped as one character. In the third, "!"
  // cannot continue E4 B8, so the two held bytes come out as separate \xNN escapes. In the last,
  // C2 and 9B from two writes join into U+009B, but the next 9B stands alone.
  const std::vector<Case> cases = {
      {{"denied\x1b]0;title\x07\r\x1b[2K", "{\"ok\"}\n"},
       "denied\\x1b]0;title\\a\\r\\x1b[2K{\"ok\"}\n"},
      {{"tab\tand \xe4", "\xb8\xad", " \xe2\x80", "\xae", "x\n"},
       "tab\tand \xe4\xb8\xad \\u202ex\n"},
      {{"cut \xe4\xb8", "!"}, "cut \\xe4\\xb8!"},
      {{"ends \xf0\x9f\x98"}, "ends \\xf0\\x9f\\x98"},
      {{std::string("nul\0", 4), "\xc2", "\x9b", "\x9b\n"}, "nul\\x00\\u009b\\x9b\n"},
  };
  for (const Case& c : cases) {
    std::ostringstream out;
    std::ostream stream(out.rdbuf());
    // With unitbuf each insertion flushes the stream, so a character cut between two writes meets
    // a flush in the middle.
    stream << std::unitbuf;
    {
      // The inner scope matters: bytes still held when `escaped` is destroyed are written then, so
      // the row that ends in F0 9F 98 is complete only after the closing brace.
      EscapedStandardError escaped(stream);
      for (const std::string& w : c.writes) stream << w;
    }
    EXPECT_EQ(out.str(), c.want);
    stream << "after\x1b";  // the former buffer is back
    EXPECT_EQ(out.str(), c.want + "after\x1b");
  }
}

TEST(SimpleLowerCaseTest, MapsEachCharacterToOneCharacter) {
  // Lowering can change the byte length: U+212A takes three bytes and its result "k" one, so the
  // output cannot be written over the input position by position. The B between invalid bytes is
  // spelled \x42 because a plain B would be taken as part of the \xff escape.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"Probe \u00c4B", "probe \u00e4b"},
      {"\u0130stanbul", "istanbul"},                 // one character, not "i" and a combining dot
      {"\u03a3\u039f\u03a3", "\u03c3\u03bf\u03c3"},  // no final-sigma rule
      {"\u01c5\u01c4", "\u01c6\u01c6"},              // title case and upper case of one letter
      {"\u1f88", "\u1f80"},                          // a capital with its subscript
      {"\u2126 \u212a \u212b", "\u03c9 k \u00e5"},   // signs that map into other scripts
      {"\U00010400\U0001e900", "\U00010428\U0001e922"},  // beyond the first plane
      {"\u00df\u1e9e", "\u00df\u00df"},                  // sharp s stays; its capital lowers to it
      {"a\xff\x42\xc3", "a\xff\x62\xc3"},  // invalid bytes kept, the B between them lowered
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(SimpleLowerCase(in), want) << want;
}

// Trimming at the end has to recognise whole characters, not single bytes: U+2003 is three bytes
// that go together, while the cut E2 80 is not a blank and stops the trim.
TEST(TrimSpaceTest, TrimsUnicodeWhiteSpaceAtBothEnds) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {" 10.0.0.1\n", "10.0.0.1"},
      {"\u00a0\u0085a b\u2003\u3000", "a b"},  // inner blanks stay
      {"\u2000x\u200a\u2028\u2029\u202f\u205f\u1680", "x"},
      {"\u200bx\u200b", "\u200bx\u200b"},  // a zero-width space is no white space
      {"\xff x \xc3", "\xff x \xc3"},      // invalid bytes are not blanks
      {" \xe2\x80", "\xe2\x80"},           // a cut character is kept whole
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(TrimSpace(in), want) << GoQuote(in);
}

TEST(Base64Test, RoundTripsAndRejectsMalformedText) {
  // The last pair covers both symbols that differ from the URL alphabet: 00 FF FE splits into the
  // six-bit values 0, 15, 63 and 62, giving A, P, / and +.
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
      {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {std::string("\x00\xff\xfe", 3), "AP/+"}};
  for (const auto& [raw, text] : pairs) {
    EXPECT_EQ(Base64Encode(raw), text);
    auto back = Base64Decode(text);
    ASSERT_TRUE(back.ok()) << text;
    EXPECT_EQ(*back, raw);
  }
  // The number is the offset the message must name. An unpadded tail is reported at the start of
  // its group (4 for "Zm9vYg"), a missing second "=" at the end of the text (3 for "Zg="), and
  // data after the padding where it begins. Non-zero trailing bits are reported at the last digit:
  // "h" is 33, binary 100001, and one byte of output leaves its low four bits 0001 unused, so
  // "Zh==" fails at 1.
  const std::vector<std::pair<std::string, int>> bad = {
      {"Zg", 0},         {"Zm9vYg", 4}, {"Z===", 1}, {"Zg=", 3},  {"Zg==Zg==", 4},
      {"Zm9v\nYg==", 4}, {"Zm-v", 2},   {"Zh==", 1}, {"Zm9=", 2}, {"=", 0}};
  for (const auto& [text, at] : bad) {
    auto r = Base64Decode(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error().Text(), "illegal base64 data at input byte " + std::to_string(at)) << text;
  }
}

TEST(HexTest, DecodesEitherCaseAndNamesTheFirstBadCharacter) {
  struct Row {
    std::string text;
    std::string bytes;  // when `error` is empty
    std::string error;
  };
  // A bad byte is named as the code point of the same value, so the lone byte E9 is reported as
  // U+00E9 and shown in its two-byte UTF-8 form. A line feed does not print, so its message has no
  // quoted character.
  const std::vector<Row> rows = {
      {"", "", ""},
      {"00fFaB", std::string("\x00\xff\xab", 3), ""},
      {"abc", "", "odd length hex string"},
      {"0g1", "", "invalid byte: U+0067 'g'"},  // a bad character wins over the odd length
      {"0\n", "", "invalid byte: U+000A"},
      {"\xe9", "", "invalid byte: U+00E9 '\xc3\xa9'"},
  };
  for (const Row& row : rows) {
    auto got = HexDecode(row.text);
    if (row.error.empty()) {
      ASSERT_TRUE(got.ok()) << row.text << ": " << got.error().Text();
      EXPECT_EQ(*got, row.bytes);
    } else {
      ASSERT_FALSE(got.ok()) << row.text;
      EXPECT_EQ(got.error().Text(), row.error);
    }
  }
  EXPECT_EQ(HexEncode(std::string("\x00\xff\xab", 3)), "00ffab");
}

TEST(CallContextTest, FieldsAccumulateAndAContextWithoutLoggerDropsLines) {
  auto sink = std::make_shared<CapturingLogger>();
  const CallContext ctx(sink);
  // With returns a new logger and leaves the one it is called on unchanged: "k" appears on line
  // "one" but not on "two", which is logged through `base` afterwards.
  const FieldLogger base = ctx.Log().With("module", "m");
  base.With("k", "v").Warn("one");
  base.Debug("two");
  CallContext().Log().With("module", "m").Info("dropped");
  using Line = CapturingLogger::Line;
  // Lines are compared in logging order and fields in the order they were added; "dropped" must
  // not appear, as its context has no logger.
  EXPECT_EQ(sink->Lines(),
            (std::vector<Line>{{LogLevel::kWarn, "one", {{"module", "m"}, {"k", "v"}}},
                               {LogLevel::kDebug, "two", {{"module", "m"}}}}));

  std::stop_source stop;
  // Cancellation is read from the stop token at the time of the call, so the same context answers
  // differently before and after request_stop(). A default context has no token that could be
  // stopped.
  const CallContext cancellable(nullptr, stop.get_token());
  EXPECT_FALSE(cancellable.Cancelled());
  stop.request_stop();
  EXPECT_TRUE(cancellable.Cancelled());
  EXPECT_FALSE(CallContext().Cancelled());
}

TEST(EnumNameTest, NamedValuesByNameOthersByNumber) {
  // An enumeration that ships with the protobuf library, so the test needs no schema of its own; 9
  // is TYPE_STRING there. With no descriptor at all the number is printed as well.
  const auto* type = google::protobuf::FieldDescriptorProto::Type_descriptor();
  EXPECT_EQ(EnumValueName(type, 9), "TYPE_STRING");
  EXPECT_EQ(EnumValueName(type, 99), "99");
  EXPECT_EQ(EnumValueName(type, -1), "-1");
  EXPECT_EQ(EnumValueName(nullptr, 3), "3");
}

// A separator (underscore, hyphen, dot or space) is dropped and the next letter becomes a capital;
// "$" is dropped without that effect, so "x$y" gives "xy". A letter after a digit is also raised
// ("cdma1x" to "cdma1X"), and a capital directly after another capital is lowered, which turns
// "aBC" into "aBc".
TEST(NamingTest, LowerCamel) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"client_email", "clientEmail"},
      {"admin_area1", "adminArea1"},
      {"ipv6_privacy", "ipv6Privacy"},
      {"cdma1x", "cdma1X"},
      {"dhcp4", "dhcp4"},
      {"  display-name ", "displayName"},
      {"a.b c", "aBC"},
      {"ABC", "abc"},
      {"aBC", "aBc"},
      {"x$y", "xy"},
      {"", ""}};
  for (const auto& [in, want] : cases) EXPECT_EQ(LowerCamel(in), want) << in;
}

// The lists are compared in order, with the given name first and repeated forms left out, so
// "code" yields a single entry. Digits are split off in names without an underscore ("dhcp4" gives
// "dhcp_4"), whereas "no_x11_forwarding" keeps "x11" whole. Likewise "cdma1x" alone gets "cdma1X",
// but inside a longer name it stays "cdma1x".
TEST(NamingTest, AcceptedSpellings) {
  using V = std::vector<std::string>;
  const std::vector<std::pair<std::string, V>> cases = {
      {"code", {"code"}},
      {"client_email", {"client_email", "clientEmail", "client-email"}},
      {"no_x11_forwarding", {"no_x11_forwarding", "noX11Forwarding", "no-x11-forwarding"}},
      {"cdma1x_registration_state",
       {"cdma1x_registration_state", "cdma1xRegistrationState", "cdma1x-registration-state"}},
      {"dhcp4", {"dhcp4", "dhcp_4", "dhcp-4"}},
      {"cdma1x", {"cdma1x", "cdma1X", "cdma_1_x", "cdma-1-x"}},
      {"admin1", {"admin1", "admin_1", "admin-1"}},
      {"gid2", {"gid2", "gid_2", "gid-2"}},
      // A name declared with a leading capital: its path text, JSON name and bare word.
      {"_time", {"_time", "Time", "time"}},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(AcceptedSpellings(in), want) << in;
}

// Words break at separators, around digits and where a capital follows a lower-case letter, so
// "a4b" becomes three words. A run of capitals does not break, even before a new word:
// "HTTPRequest" gives "Httprequest", unlike PathName, which splits "HTTPProxy".
TEST(NamingTest, ColumnTitle) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"display_name", "Display Name"},
      {"name", "Name"},
      {"spec.primary_location", "Spec Primary Location"},
      {"external_ip_address_v4", "External Ip Address V 4"},
      {"as_info", "As Info"},
      {"connection_status_change_time", "Connection Status Change Time"},
      {"has_best_v4_default_route", "Has Best V 4 Default Route"},
      {"IPv4Address", "Ipv 4 Address"},
      {"kebab-case.and spaces", "Kebab Case And Spaces"},
      {"  name\t", "Name"},
      {"prevPageToken", "Prev Page Token"},
      {"HTTPRequest", "Httprequest"},
      {"  admin-area1 ", "Admin Area 1"},
      {"a4b", "A 4 B"},
      // Two capitals in a row make one word, wherever the second one came from.
      {"a_b", "Ab"},
      {"$a_b", "A B"},
      {"x$y", "Xy"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(ColumnTitle(in), want) << in;
}

// A capital starts a new word after a lower-case letter or digit, and the last capital of a run
// does so when a lower-case letter follows: "HTTPProxy" splits before the second "P". Digits stay
// with the letters before them, giving "ip_v4_only". A leading capital followed by a lower-case
// letter is marked by an underscore, so "Time" becomes "_time", the form AcceptedSpellings expands
// back to "Time" and "time"; a lone "X" gets no mark.
TEST(NamingTest, PathNameOfCamelCaseDeclarations) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"uses_proxy", "uses_proxy"},
      {"usesProxy", "uses_proxy"},
      {"cdma1x", "cdma1x"},
      {"ipV4Only", "ip_v4_only"},
      {"HTTPProxy", "http_proxy"},
      {"x", "x"},
      {"Time", "_time"},
      {"TimeZone", "_time_zone"},
      {"X", "x"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(PathName(in), want) << in;
}

}  // namespace
}  // namespace quarnel::utils
