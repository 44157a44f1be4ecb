/*
 * Collects the options commands share and interprets their text forms. OptionsFromEnvironment
 * fills a CommonOptions through a lookup function passed in by the caller, of which
 * ProcessEnvironment is the one that reads the real process. AttachOptionFlags then binds flags to
 * the fields of an options record, so a flag given by the user replaces the value that came from
 * the environment. Raw header entries from either source are turned into metadata by
 * RequestHeaders.
 */
#include "runtime/clipb/options.h"

#include <cstdlib>
#include <limits>

#include "runtime/clipb/command.h"
#include "runtime/utils/text.h"

namespace quarnel::clipb {
namespace {

// The result is a view into the argument and is valid only as long as the text behind it.
std::string_view Trim(std::string_view s) {
  const auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

utils::Error BadDuration(std::string_view text) {
  return utils::Error::Plain("invalid duration " + utils::GoQuote(text));
}

}  // namespace

// A variable that is set but empty gives an empty string, not nullopt. The difference matters to
// the readers below: an empty Boolean or duration is an error, while an unset one keeps its
// default.
std::optional<std::string> ProcessEnvironment(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// Adds up number and unit pairs and returns nanoseconds, with one optional sign in front for the
// whole. "1h15m30.5s" is 3600 + 900 + 30.5 seconds, so 4530500000000; "-1.5h" is -5400000000000.
// Errors quote the full original text, sign included, which is why the parsing works on a copy of
// the view.
utils::Result<int64_t> ParseDuration(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit, with or without a sign; "5" fails further down
  // for lack of one.
  if (s == "0") return int64_t{0};
  if (s.empty()) return BadDuration(text);
  long double total = 0;
  while (!s.empty()) {
    size_t i = 0;
    long double whole = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') whole = whole * 10 + (s[i++] - '0');
    bool had_digits = i > 0;
    long double fraction = 0, scale = 1;
    if (i < s.size() && s[i] == '.') {
      ++i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        scale /= 10;
        fraction += (s[i++] - '0') * scale;
        had_digits = true;
      }
    }
    // Digits on one side of the point are enough, so ".5s" and "1.s" both parse, while ".s" and
    // "s" do not.
    if (!had_digits) return BadDuration(text);
    s.remove_prefix(i);
    static constexpr std::pair<std::string_view, long double> kUnits[] = {
        {"ns", 1},   {"us", 1e3}, {"\xc2\xb5s", 1e3}, {"\xce\xbcs", 1e3},
        {"ms", 1e6}, {"s", 1e9},  {"m", 60e9},        {"h", 3600e9}};
    const std::pair<std::string_view, long double>* unit = nullptr;
    for (const auto& u : kUnits) {
      // The longest matching unit wins. For "5ms" both "m" and "ms" match; taking "m" would read
      // minutes and leave an "s" with no number before it.
      if (s.substr(0, u.first.size()) == u.first &&
          (unit == nullptr || u.first.size() > unit->first.size())) {
        unit = &u;
      }
    }
    if (unit == nullptr) return BadDuration(text);
    s.remove_prefix(unit->first.size());
    total += (whole + fraction) * unit->second;
    // Tested after each pair, ahead of the cast below, because converting a floating value outside
    // the range of int64_t is undefined. The limit is about 292 years.
    if (total > static_cast<long double>(std::numeric_limits<int64_t>::max()))
      return BadDuration(text);
  }
  // The cast drops any part of a nanosecond, and the sign is applied afterwards, so "1.9ns" gives
  // 1 and "-1.9ns" gives -1.
  const auto nanos = static_cast<int64_t>(total);
  return negative ? -nanos : nanos;
}

// Only these exact spellings count; "yes" or "tRUE" gives nullopt, and the caller decides what
// that means.
std::optional<bool> ParseBool(std::string_view text) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == f) return false;
  }
  return std::nullopt;
}

utils::Result<CommonOptions> OptionsFromEnvironment(const std::string& service_name,
                                                    const Environment& env) {
  CommonOptions o;
  o.service_name = o.dial.service_name = o.input.service_name = o.output.service_name =
      service_name;
  // Writes the field only after the text has parsed, so an unset variable leaves the default in
  // place and a malformed one yields an error that names the variable.
  auto boolean = [&env](const std::string& name, bool& field) -> utils::MaybeError {
    auto text = env(name);
    if (!text) return std::nullopt;
    auto value = ParseBool(*text);
    if (!value) {
      return utils::Error::Plain("environment variable " + name + ": invalid Boolean " +
                                 utils::GoQuote(*text));
    }
    field = *value;
    return std::nullopt;
  };
  if (auto v = env("AUTH_TOKEN")) o.dial.token = *v;
  if (auto v = env("JWT_KEY")) o.dial.jwt_key = *v;
  if (auto v = env("SERVER_ADDR")) o.dial.endpoint = *v;
  if (auto err = boolean("TLS_INSECURE_SKIP_VERIFY", o.dial.insecure_skip_verify)) return *err;
  if (auto v = env("TLS_CA_CERT_FILE")) o.dial.ca_cert_file = *v;
  // A malformed value ends the whole read with an error, and no partly filled options are
  // returned.
  if (auto v = env("TIMEOUT")) {
    auto d = ParseDuration(*v);
    if (!d.ok()) return d.error().Wrap("environment variable TIMEOUT: ");
    o.dial.timeout_nanos = *d;
  }
  if (auto v = env("INPUT_FILE")) o.input.input_file = *v;
  // Splits at every comma without trimming: "a: 1,b: 2" gives the entries "a: 1" and "b: 2". An
  // empty variable gives one empty entry, which RequestHeaders skips because it has no colon.
  if (auto v = env("HTTPHEADERS")) {
    size_t start = 0;
    while (true) {
      const size_t comma = v->find(',', start);
      o.input.http_headers.push_back(
          v->substr(start, comma == std::string::npos ? comma : comma - start));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  if (auto err = boolean("RAWRESPONSE", o.output.raw_response)) return *err;
  if (auto err = boolean("WITHRESPONSEHEADERS", o.output.with_response_headers)) return *err;
  if (auto v = env("RESPONSE_FORMAT")) o.output.response_format = *v;
  return o;
}

void AttachOptionFlags(Command& command, CommonOptions& o) {
  AttachDialFlags(command, o.dial);
  AttachInputFlags(command, o.input);
  AttachOutputFlags(command, o.output);
}

// The values are bound by pointer, so the options record must stay in place for as long as the
// command can parse flags.
void AttachDialFlags(Command& command, DialOptions& o) {
  // Tokens and keys taken from the environment never show in the help.
  command.AddPersistentFlag("auth-token", "", "Authorization token", StringValue(&o.token)).secret =
      true;
  command.AddPersistentFlag("jwt-key", "", "Jwt key", StringValue(&o.jwt_key)).secret = true;
  command.AddPersistentFlag("server-addr", "", "Server address in form of host:port",
                            StringValue(&o.endpoint));
  command.AddPersistentFlag("tls-insecure-skip-verify", "", "INSECURE: Skip tls checks",
                            BoolValue(&o.insecure_skip_verify));
  command.AddPersistentFlag("tls-ca-cert-file", "", "ca certificate file",
                            StringValue(&o.ca_cert_file));
  // Takes text such as "1m30s" and stores nanoseconds in the same field that TIMEOUT fills.
  command.AddPersistentFlag("timeout", "", "Timeout (default is 10s)",
                            DurationValue(&o.timeout_nanos));
}

void AttachInputFlags(Command& command, InputOptions& o) {
  command.AddPersistentFlag(
      "input-file", "f",
      "Specifies input file. To read from stdin, specify '-'. Request property "
      "flags are ignored when this option is specified",
      StringValue(&o.input_file));
  // Headers may carry credentials too.
  command
      .AddPersistentFlag("header", "H",
                         "List of http headers for request, for example -H \"cache-control: "
                         "no-cache\" ",
                         StringListValue(&o.http_headers))
      .secret = true;
}

void AttachOutputFlags(Command& command, OutputOptions& o) {
  command.AddPersistentFlag("response-format", "o",
                            "Response format (table or json, table is default)",
                            StringValue(&o.response_format));
  command.AddPersistentFlag(
      "raw-response", "", "Displays raw response instead of simplified one (not working right now)",
      BoolValue(&o.raw_response));
  command.AddPersistentFlag("with-response-headers", "",
                            "Whether should print response headers before actual response",
                            BoolValue(&o.with_response_headers));
}

// Turns "Name: v1, v2" entries into lists of values per name. "Accept: a, b" followed by "accept:
// c" gives "accept" with a, b and c, in that order.
std::map<std::string, std::vector<std::string>> RequestHeaders(
    const std::vector<std::string>& entries) {
  std::map<std::string, std::vector<std::string>> md;
  for (const std::string& entry : entries) {
    const std::string_view e = Trim(entry);
    // An entry that ends in a semicolon is left out altogether, even when it has a colon.
    if (!e.empty() && e.back() == ';') continue;
    // Only the first colon separates, so "a:b:c" has the name "a" and the value "b:c".
    const size_t colon = e.find(':');
    if (colon == std::string_view::npos) continue;
    // gRPC requires lower-case metadata keys. Lowering the name also lets entries that differ only
    // in case append to one list.
    auto& values = md[utils::AsciiLower(Trim(e.substr(0, colon)))];
    std::string_view rest = e.substr(colon + 1);
    while (true) {
      const size_t comma = rest.find(',');
      // Without a comma the whole rest is taken, so an entry such as "a:" still adds one empty
      // value.
      values.emplace_back(Trim(rest.substr(0, comma)));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return md;
}

}  // namespace quarnel::clipb
