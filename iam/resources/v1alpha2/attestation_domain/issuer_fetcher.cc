/*
 * Fetches a URL with libcurl and returns either the body or a Failure with a status code. Get
 * loops over hops with a fresh handle for each: an address must pass RefusedAddress before it is
 * asked, and a redirect only sets the address for the next turn. The two curl callbacks share a
 * Transfer with Get, one filling its body up to the cap, the other polling the caller's context.
 * Results are then sorted in a fixed order: cancellation, HTTP status, success, size, remaining
 * curl errors.
 */
#include "iam/resources/v1alpha2/attestation_domain/issuer_fetcher.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "runtime/utils/text.h"

namespace ovex::iam::v1alpha2 {

using quarnel::utils::CallContext;
using quarnel::utils::Code;

namespace {

// State of one hop, handed to both callbacks as their user pointer. The context is borrowed and
// must outlive the transfer.
struct Transfer {
  Transfer(const CallContext& c, size_t max) : ctx(&c), cap(max) {}
  const CallContext* ctx;
  size_t cap;
  std::string body;
  bool over_cap = false;
};

size_t Collect(char* data, size_t size, size_t count, void* out) {
  auto* t = static_cast<Transfer*>(out);
  const size_t n = size * count;
  // The body never grows past the cap, so the subtraction cannot wrap, while adding n to the size
  // could. With a cap of 65536 and 65000 bytes held, 536 more fit and 537 do not.
  if (n > t->cap - t->body.size()) {
    t->over_cap = true;
    return 0;  // anything but n ends the transfer
  }
  t->body.append(data, n);
  return n;
}

// A non-zero return makes curl end the transfer with CURLE_ABORTED_BY_CALLBACK, which Get reports
// as a cancellation.
int StopWhenCancelled(void* data, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(data)->ctx->Cancelled() ? 1 : 0;
}

}  // namespace

std::optional<std::string> RefusedAddress(std::string_view url) {
  for (const char c : url) {
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) {
      return "only printable ASCII addresses are fetched";
    }
  }
  if (quarnel::utils::AsciiLower(url.substr(0, 8)) != "https://") {
    return "only https addresses are fetched";
  }
  return std::nullopt;
}

Code CodeOfHttpStatus(long status) {
  switch (status) {
    case 400:
      return Code::kInvalidArgument;
    case 401:
      return Code::kUnauthenticated;
    case 403:
      return Code::kPermissionDenied;
    case 404:
      return Code::kNotFound;
    case 408:
    case 429:
      return Code::kUnavailable;
    default:
      return status >= 500 && status <= 599 ? Code::kUnavailable : Code::kUnknown;
  }
}

IssuerFetcher::Outcome CurlIssuerFetcher::Get(const CallContext& ctx,
                                              const std::string& url) const {
  static std::once_flag init;
  // Global set-up must happen once per process; call_once makes concurrent first callers wait
  // until it is done.
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  const Failure cancelled{false, Code::kCanceled, "context canceled"};
  std::string current = url;
  // The loop has no bound of its own; the redirect check below ends it. A limit of 3 allows four
  // requests.
  for (int redirects = 0;; ++redirects) {
    if (const auto why = RefusedAddress(current)) {
      return Failure{false, Code::kInvalidArgument,
                     "refused " + quarnel::utils::GoQuote(current) + ": " + *why};
    }
    if (ctx.Cancelled()) return cancelled;
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), curl_easy_cleanup);
    if (!handle) return Failure{false, Code::kInternal, "no HTTP client"};
    CURL* c = handle.get();
    Transfer transfer(ctx, limits_.max_body_bytes);
    char error[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(c, CURLOPT_URL, current.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    // Redirects are followed here, one by one, so that each target is checked before it is asked.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    // Keeps curl from using signals for its timeouts, since Get may run on several threads at
    // once.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, limits_.connect_timeout_ms);
    // Set on each hop's handle, so the time bound applies to one request and not to the whole
    // redirect chain.
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, limits_.total_timeout_ms);
    // Stops early when the server announces a body that is too long; Collect enforces the cap when
    // the length is not announced.
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits_.max_body_bytes));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
    // Curl leaves progress reporting off by default, and the cancellation callback would then not
    // be called.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, StopWhenCancelled);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &transfer);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
    if (!limits_.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, limits_.ca_file.c_str());
    const CURLcode code = curl_easy_perform(c);
    long status = 0;
    // Stays 0 when no HTTP response arrived, which the checks below use to tell silence from a
    // broken answer.
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);

    if (code == CURLE_ABORTED_BY_CALLBACK) return cancelled;
    // The status decides before the body does: an error page that is too long is still an error.
    if (status != 0 && status / 100 != 2) {
      char* location = nullptr;
      // Curl gives the target as an absolute URL, even for a relative Location header. The string
      // belongs to the handle, so it is copied into current before the handle goes away with this
      // turn.
      curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location);
      if (status / 100 != 3 || location == nullptr) {
        return Failure{false, CodeOfHttpStatus(status),
                       "unexpected HTTP status " + std::to_string(status)};
      }
      if (redirects == limits_.max_redirects) {
        return Failure{false, CodeOfHttpStatus(status),
                       "stopped after " + std::to_string(redirects) + " redirects"};
      }
      if (const auto why = RefusedAddress(location)) {
        return Failure{false, CodeOfHttpStatus(status),
                       "refused redirect to " + quarnel::utils::GoQuote(location) + ": " + *why};
      }
      current = location;
      continue;
    }
    if (code == CURLE_OK) return std::move(transfer.body);
    if (transfer.over_cap || code == CURLE_FILESIZE_EXCEEDED) {
      return Failure{true, Code::kInternal,
                     "answer body exceeds " + std::to_string(limits_.max_body_bytes) + " bytes"};
    }
    // The buffer starts out empty, so text in it came from curl and is more specific than the
    // generic description of the code.
    const std::string detail = error[0] != '\0' ? error : curl_easy_strerror(code);
    if (code == CURLE_URL_MALFORMAT || code == CURLE_UNSUPPORTED_PROTOCOL) {
      return Failure{false, Code::kInvalidArgument, detail};
    }
    // With a status the answer came and its body broke off; without one nothing answered.
    if (status != 0) return Failure{true, Code::kInternal, detail};
    return Failure{false, Code::kUnavailable, detail};
  }
}

const IssuerFetcher& DefaultIssuerFetcher() {
  static const CurlIssuerFetcher* fetcher = new CurlIssuerFetcher();
  return *fetcher;
}

}  // namespace ovex::iam::v1alpha2
