// The option records every command tree carries: how to connect, where the request comes from
// and which call headers to add, and how to print the response. Each record is filled from its
// environment variables first; command-line flags, bound to the same fields, win.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/utils/error.h"

namespace quarnel::clipb {

struct DialOptions {
  std::string service_name;
  std::string token;                       // AUTH_TOKEN, --auth-token
  std::string jwt_key;                     // JWT_KEY, --jwt-key (accepted, read by nothing)
  std::string endpoint;                    // SERVER_ADDR, --server-addr
  bool insecure_skip_verify = false;       // TLS_INSECURE_SKIP_VERIFY
  std::string ca_cert_file;                // TLS_CA_CERT_FILE
  int64_t timeout_nanos = 10'000'000'000;  // TIMEOUT, default 10s
};

struct InputOptions {
  std::string service_name;
  std::string input_file;                 // INPUT_FILE, --input-file/-f
  std::vector<std::string> http_headers;  // HTTPHEADERS, --header/-H
};

struct OutputOptions {
  std::string service_name;
  bool raw_response = false;              // RAWRESPONSE
  bool with_response_headers = false;     // WITHRESPONSEHEADERS
  std::string response_format = "table";  // RESPONSE_FORMAT, --response-format/-o
};

struct CommonOptions {
  std::string service_name;
  DialOptions dial;
  InputOptions input;
  OutputOptions output;
};

// Reads one environment variable: its text, or nullopt when it is not set.
using Environment = std::function<std::optional<std::string>(const std::string& name)>;
// The process's environment.
std::optional<std::string> ProcessEnvironment(const std::string& name);

// The three records for a tree's service, filled from the environment. A variable that does not
// convert (a duration or a Boolean) is an error naming the variable.
utils::Result<CommonOptions> OptionsFromEnvironment(const std::string& service_name,
                                                    const Environment& env = ProcessEnvironment);

class Command;

// Registers the option flags as persistent flags of `command`, bound to the records' fields, in
// this order: auth-token, jwt-key, server-addr, tls-insecure-skip-verify, tls-ca-cert-file,
// timeout, input-file (-f), header (-H), response-format (-o), raw-response,
// with-response-headers. The records must outlive the command.
void AttachOptionFlags(Command& command, CommonOptions& options);
// The same flags of one record each, in the same order.
void AttachDialFlags(Command& command, DialOptions& options);
void AttachInputFlags(Command& command, InputOptions& options);
void AttachOutputFlags(Command& command, OutputOptions& options);

// Durations: an optional sign, then numbers (with optional fractions) each followed by a unit of
// ns, us (also µs), ms, s, m or h; a bare 0 is allowed.
utils::Result<int64_t> ParseDuration(std::string_view text);
// "1", "t", "T", "TRUE", "true", "True" and "0", "f", "F", "FALSE", "false", "False".
std::optional<bool> ParseBool(std::string_view text);

// Outgoing call metadata from "-H" entries: lower-case names, values split at ",", trimmed;
// entries ending with ";" or without ":" add nothing.
std::map<std::string, std::vector<std::string>> RequestHeaders(
    const std::vector<std::string>& entries);

}  // namespace quarnel::clipb
