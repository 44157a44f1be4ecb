// Fetching the issuer certificates of endorsement-key chains. The address comes from a
// certificate that is not trusted yet, so the real fetcher is strict: https only (redirects
// included), the peer's certificate verified, bounded time, bounded size, and the caller's
// cancellation honoured.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "runtime/utils/call_context.h"
#include "runtime/utils/error.h"

namespace ovex::iam::v1alpha2 {

class IssuerFetcher {
 public:
  struct Failure {
    // false: no usable answer came (no connection, refused address or redirect, an HTTP status
    // other than 2xx); true: an answer came but its body could not be read whole.
    bool while_reading = false;
    quarnel::utils::Code code = quarnel::utils::Code::kUnknown;
    std::string text;
  };
  // The body of a 2xx answer, or why there is none.
  using Outcome = std::variant<std::string, Failure>;

  virtual ~IssuerFetcher() = default;
  // Must be safe to call from several threads at once.
  virtual Outcome Get(const quarnel::utils::CallContext& ctx, const std::string& url) const = 0;
};

// Why an address is not to be asked for, or nothing when it may be. Only https, and only
// printable ASCII: a control byte could cut the address the client is handed short of the one that
// was checked, or split the log line that shows it.
std::optional<std::string> RefusedAddress(std::string_view url);

// The status code of a fetch that ended with an HTTP status other than 2xx.
quarnel::utils::Code CodeOfHttpStatus(long status);

// GETs over https with libcurl.
class CurlIssuerFetcher final : public IssuerFetcher {
 public:
  struct Limits {
    int max_redirects = 3;
    // Issuer certificates are a few KiB; anything far larger is not one.
    size_t max_body_bytes = 64 * 1024;
    long connect_timeout_ms = 10'000;
    long total_timeout_ms = 30'000;
    // Trusted certificates (a PEM file) in place of the system's store; for tests.
    std::string ca_file;
  };

  CurlIssuerFetcher() = default;
  explicit CurlIssuerFetcher(Limits limits) : limits_(std::move(limits)) {}

  Outcome Get(const quarnel::utils::CallContext& ctx, const std::string& url) const override;

 private:
  Limits limits_;
};

// The process's fetcher: a CurlIssuerFetcher with the default limits.
const IssuerFetcher& DefaultIssuerFetcher();

}  // namespace ovex::iam::v1alpha2
