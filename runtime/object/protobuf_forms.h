// Protobuf's own JSON reader, message comparison and short text form. Each finds the type an Any
// names by name in protobuf's pool, which knows a schema only once it is used, so each first
// makes every schema known when the message's type can hold an Any (PrepareForAny).
#pragma once

#include <google/protobuf/message.h>
#include <google/protobuf/timestamp.pb.h>

#include <optional>
#include <string>
#include <string_view>

#include "runtime/utils/error.h"

namespace quarnel::object {

// Reads protobuf JSON into the message; the error is protobuf's message, or the refusal of a
// field mask's text that does not name its fields in lowerCamel (CheckMaskPathsJson). Beyond
// protobuf's own reader: an Any of a type the program has no schema of is read from the form the
// JSON writer gives it ({"@type": url, "value": base64 of its bytes}); a timestamp with more
// fraction digits than nanoseconds hold is refused rather than cut, and so are a list field given
// one item, a list in a list and a null item, which protobuf's reader takes in silently.
utils::MaybeError ReadProtobufJson(std::string_view json, google::protobuf::Message& message);
// Whether two messages are equal, Any values compared by what they hold; a null message equals
// only a null one. Messages nested deeper than the bound of nesting.h are compared by their bytes.
bool MessagesEqual(const google::protobuf::Message* a, const google::protobuf::Message* b);
// The message's short text form ("name: \"x\""), every byte of a string outside ASCII escaped.
// What the Any values of a message nested deeper than the bound of nesting.h hold shows as bytes.
std::string ShortText(const google::protobuf::Message& message);
// The short text form with strings as UTF-8 text ("name: \"Zürich\""): only their control
// characters, quotes and backslashes escaped, and bytes that are not UTF-8 left as they are. Bytes
// fields keep their escapes. A message nested deeper than the bound of nesting.h, taken to lie
// `depth` levels down, is refused: "message nesting exceeds 100 levels".
utils::Result<std::string> ShortUtf8Text(const google::protobuf::Message& message, int depth);

// An RFC 3339 date and time with "Z" or a numeric offset and at most nine fraction digits, within
// the years 1 to 9999. Errors: "not an RFC 3339 date and time", "more than nine fraction digits",
// "a date and time outside the years 1 to 9999".
utils::Result<google::protobuf::Timestamp> ReadTimestamp(std::string_view text);
// The instant an RFC 3339 text names, as protobuf's parser reads it; none where it reads none or
// the instant lies outside the years 1 to 9999 (where, given an offset, that parser would stop
// the program).
std::optional<google::protobuf::Timestamp> ParseRfc3339(std::string_view text);

// A message's bytes with its map entries in key order, so that equal messages give equal bytes.
std::string DeterministicBytes(const google::protobuf::Message& message);

// Keeps protobuf's log lines (a string that is not UTF-8, say, which the program reports in its
// own words) off the user's terminal; a fatal one still stops the program. Called once at start.
void RouteProtobufLog();

}  // namespace quarnel::object
