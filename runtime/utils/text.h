// Text encodings the system shares with its peers: Go-style quoting, standard Base64 and the
// printed form of enumeration values.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/utils/error.h"

namespace google::protobuf {
class EnumDescriptor;
}

namespace quarnel::utils {

// The text in double quotes with Go's %q escapes: \" and \\, \a \b \f \n \r \t \v, \xNN for other
// control bytes and for bytes that are not valid UTF-8, \uNNNN or \UNNNNNNNN for characters that do
// not print (spaces other than ' ', format characters, private use).
std::string GoQuote(std::string_view text);

// The text with each control character but the line break (C0, DEL and C1) and each character
// that steers the direction of text (U+061C, U+200E, U+200F, U+202A to U+202E, U+2066 to U+2069)
// escaped as GoQuote escapes it, and each byte that is not valid UTF-8 as \xNN; with `keep_tabs`
// a tab stays too. Nothing else changes, and no quotes are added. Text from a server printed this
// way cannot act on the terminal that shows it, nor reorder the rest of its line.
std::string EscapeControls(std::string_view text, bool keep_tabs = false);

// Decodes the UTF-8 character at the front of non-empty `s`: (code point, width), or (-1, 1) for a
// byte that does not start a valid, shortest-form character (surrogates and code points past
// U+10FFFF included).
std::pair<int32_t, size_t> DecodeRune(std::string_view s);
// The number of characters of a text; a byte that starts no valid character counts as one.
size_t RuneCount(std::string_view s);
// The offset of the first byte that starts no valid character (DecodeRune); npos when the whole
// text is valid UTF-8.
size_t InvalidUtf8At(std::string_view s);
inline bool IsValidUtf8(std::string_view s) { return InvalidUtf8At(s) == std::string_view::npos; }

// Appends the UTF-8 form of a code point (at most U+10FFFF, not a surrogate).
void AppendRune(std::string& out, uint32_t r);

// The parts of `s` between every `sep`, in order (one empty part for an empty text).
std::vector<std::string_view> Split(std::string_view s, char sep);

// A decimal integer with an optional sign, within 64 bits; otherwise the number reader's message
// in the form peers print it ("strconv.ParseInt: parsing \"x\": invalid syntax", or
// "...: value out of range").
Result<int64_t> ParseInt64(std::string_view text);

// A finite number in the shortest form that reads back the same (as a 32-bit float when
// `single`): plain digits for magnitudes from 1e-6 up to 1e21, exponent form outside ("1e-7").
std::string ShortestNumberText(double d, bool single = false);

// The text of a JSON reader's error without the reader's own "[json.exception...] " prefix.
std::string JsonReaderError(const std::exception& e);

// Standard Base64 (RFC 4648 alphabet) with "=" padding.
std::string Base64Encode(std::string_view bytes);

// Decodes standard Base64 strictly: padding is required, line breaks and non-zero trailing bits
// are rejected. Fails with "illegal base64 data at input byte N".
Result<std::string> Base64Decode(std::string_view text);

// Base64 with the URL alphabet ("-" and "_") and no padding, as in JSON Web Tokens.
std::string Base64UrlEncode(std::string_view bytes);
// Decodes unpadded URL-alphabet Base64 (the standard alphabet is accepted too).
Result<std::string> Base64UrlDecode(std::string_view text);

// Whether a code point is Unicode white space: the ASCII blanks (tab, line feed, vertical tab,
// form feed, carriage return, space), U+0085, U+00A0 and the space separators.
bool IsUnicodeSpace(int32_t r);

// The text without Unicode white space at either end; bytes that are not valid UTF-8 are kept.
std::string_view TrimSpace(std::string_view text);

// The text with ASCII letters in lower case; other bytes unchanged.
std::string AsciiLower(std::string_view text);

// Whether the texts are equal once their ASCII letters are in lower case.
bool EqualFoldAscii(std::string_view a, std::string_view b);

// The text with each character replaced by its Unicode simple lower-case mapping, one character
// for one ("Probe ÄB" gives "probe äb", "İ" gives "i"); bytes that are not valid UTF-8 stay as
// they are.
std::string SimpleLowerCase(std::string_view text);

// The value of a hexadecimal digit of either case, or -1 for any other character.
int HexDigitValue(char c);
// Lower-case hexadecimal digits of the bytes.
std::string HexEncode(std::string_view bytes);
// Decodes hexadecimal digits of either case; an empty text gives no bytes. Fails with
// "invalid byte: U+0067 'g'" naming the first character that is not a digit, else with
// "odd length hex string".
Result<std::string> HexDecode(std::string_view text);

// The schema name of an enumeration value; a number without a name prints as its decimal digits.
std::string EnumValueName(const google::protobuf::EnumDescriptor* descriptor, int number);

}  // namespace quarnel::utils
