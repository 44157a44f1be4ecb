/*
 * Fills in a target's missing settings and judges whether its address suits its probing mode.
 * RegisterProbingTargetHooks hands both steps to the framework; the defaulting trims the address,
 * while the validation reads it as it stands. The mode picks the path: ICMP and SPEED_TEST test
 * the whole address, UDP first splits off the port, and HTTP reduces a URL to its host. All four
 * end in the same IP-or-domain test. The helpers return their reasons as values, which the branch
 * for the mode turns into the failure message.
 */
#include "resources/v1alpha2/probing_target/probing_target.h"

#include <re2/re2.h>

#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "resources/v1alpha2/probe/probe.h"
#include "runtime/resource/defaults.h"
#include "runtime/utils/text.h"
#include "runtime/validate/checks.h"

namespace ovex::sentrel::v1alpha2 {
namespace {

using quarnel::utils::Error;
using quarnel::validate::Failure;

constexpr std::string_view kWifiLan = "WiFi/LAN";

bool IsDomainName(std::string_view text) {
  // The service's own rule, kept as it is: the separator class holds a hyphen, a backslash and a
  // dot, and the labels after the first take lower-case letters only.
  static const RE2* const domain_name =
      new RE2(R"(^[A-Za-z0-9][A-Za-z0-9-]*([-\\.][a-z0-9]+)*\.[A-Za-z]{2,6}$)");
  // FullMatch needs the whole text to fit, so a trailing dot or newline is refused.
  // Host1.example.COM passes as Host1, .example and .COM, while sub.Example.com fails on the
  // capital E after the first label.
  return RE2::FullMatch(text, *domain_name);
}

bool IsIPOrDomain(std::string_view text) {
  return quarnel::validate::IsIPAddress(text) || IsDomainName(text);
}

// Both views point into the text that was split, so that text must outlive them.
struct HostPort {
  std::string_view host;
  std::string_view port;
};
// The UDP check compares a failed split with this constant to choose its longer message, so a
// missing port must be reported with exactly this text.
constexpr std::string_view kMissingPort = "missing port in address";
constexpr std::string_view kTooManyColons = "too many colons in address";

// Splits "host:port" at the last colon, the host in brackets when it holds colons; the port may
// be empty. On failure: the reason.
std::variant<HostPort, std::string_view> SplitHostPort(std::string_view text) {
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return kMissingPort;
  std::string_view host;
  size_t after_open = 0;   // where no further "[" may appear
  size_t after_close = 0;  // where no further "]" may appear
  if (text.front() == '[') {
    const size_t close = text.find(']');
    if (close == std::string_view::npos) return std::string_view("missing ']' in address");
    if (close + 1 == text.size()) return kMissingPort;
    // The last colon must follow the bracket directly. In [::1]:5:6 the bracket is at 4 and the
    // last colon at 7, with another colon at 5, so there are too many; in [::1]x:5 an x stands at
    // 5, so the port counts as missing.
    if (close + 1 != colon) return text[close + 1] == ':' ? kTooManyColons : kMissingPort;
    host = text.substr(1, close - 1);
    after_open = 1;
    after_close = close + 1;
  } else {
    host = text.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return kTooManyColons;
  }
  // Brackets already accounted for lie before these start offsets, so one found from there on is
  // stray: [a]:53] has its second ] at 6, past the start at 3.
  if (text.find('[', after_open) != std::string_view::npos) {
    return std::string_view("unexpected '[' in address");
  }
  if (text.find(']', after_close) != std::string_view::npos) {
    return std::string_view("unexpected ']' in address");
  }
  return HostPort{host, text.substr(colon + 1)};
}

std::string AddressError(std::string_view address, std::string_view reason) {
  if (address.empty()) return std::string(reason);
  return "address " + std::string(address) + ": " + std::string(reason);
}

// Characters a URL's host may hold as they are (besides letters, digits and bytes beyond ASCII).
bool IsHostCharacter(char c) {
  return std::string_view("-_.~!$&'()*+,;=:[]<>\"").find(c) != std::string_view::npos;
}

// ":" followed by digits only, or nothing.
bool IsOptionalPort(std::string_view colon_port) {
  if (colon_port.empty()) return true;
  if (colon_port.front() != ':') return false;
  for (char c : colon_port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The host component ("host" or "host:port", user information left out, escapes decoded) of a
// URL that starts with "http://" or "https://", read by the generic URI syntax.
quarnel::utils::Result<std::string> UrlHost(std::string_view url) {
  for (char c : url) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return Error::Plain("invalid control character in URL");
    }
  }
  // The caller must have put a scheme in front; find would otherwise give npos and the sum would
  // wrap round to 2.
  std::string_view rest = url.substr(url.find("://") + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  const size_t at = rest.rfind('@');
  if (at != std::string_view::npos) rest.remove_prefix(at + 1);

  std::string_view colon_port;
  // Inside brackets the colons belong to the address, so the port is sought after the last ]:
  // [2001:db8::1]:8443 gives :8443.
  if (!rest.empty() && rest.front() == '[') {
    const size_t close = rest.rfind(']');
    if (close == std::string_view::npos) return Error::Plain("missing ']' in host");
    colon_port = rest.substr(close + 1);
  } else if (const size_t colon = rest.rfind(':'); colon != std::string_view::npos) {
    colon_port = rest.substr(colon);
  }
  if (!IsOptionalPort(colon_port)) {
    return Error::Plain("invalid port " + quarnel::utils::GoQuote(colon_port) + " after host");
  }

  std::string host;
  for (size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    if (c == '%') {
      // substr shortens at the end of the text: a%2 yields %2, whose length below 3 makes it an
      // error. In ex%61mple.com the escape is %61, the byte a, and i passes its three characters
      // together with the loop's own step.
      const std::string_view escape = rest.substr(i, 3);
      auto byte = quarnel::utils::HexDecode(escape.substr(1));
      if (escape.size() < 3 || !byte.ok()) {
        return Error::Plain("invalid URL escape " + quarnel::utils::GoQuote(escape));
      }
      host += *byte;
      i += 2;
      continue;
    }
    const bool plain = static_cast<unsigned char>(c) >= 0x80 || (c >= 'a' && c <= 'z') ||
                       (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || IsHostCharacter(c);
    if (!plain) {
      return Error::Plain("invalid character " + quarnel::utils::GoQuote(std::string_view(&c, 1)) +
                          " in host name");
    }
    host.push_back(c);
  }
  return host;
}

std::optional<Failure> ValidateHttp(const ProbingTarget& target) {
  if (target.has_agent()) {
    return Failure{std::make_shared<const quarnel::validate::ValidationError>(
                       "ProbingTarget", "agent", quarnel::object::Value::String(""),
                       "not supported for http. Please use mode speedtest with smaller size "
                       "limit instead"),
                   std::nullopt};
  }
  std::string url = target.address();
  if (target.has_http_probing_config() && target.http_probing_config().has_http_request() &&
      !target.http_probing_config().http_request().url().empty()) {
    url = target.http_probing_config().http_request().url();
  }
  if (url.empty()) return Failure::Plain("target Address is required");
  if (!url.starts_with("http://") && !url.starts_with("https://")) url = "http://" + url;
  auto host_component = UrlHost(url);
  if (!host_component.ok()) {
    return Failure::Plain("invalid target address: " + host_component.error().Text());
  }
  std::string host = *host_component;
  // A failed split is no error here, since a URL needs no port; the host then stays whole. The new
  // string is built before the assignment because the views in split point into host.
  if (const auto split = SplitHostPort(host); std::holds_alternative<HostPort>(split)) {
    host = std::string(std::get<HostPort>(split).host);
  }
  // Brackets remain only when the split failed, as for [::1] without a port. For [] this leaves an
  // empty host, which is refused below.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (IsIPOrDomain(host)) return std::nullopt;
  return Failure::Plain("host component " + host +
                        " in url must be a valid IP address or domain name");
}

}  // namespace

void PopulateDefaults(ProbingTarget* target) {
  if (target == nullptr) return;
  target->set_address(std::string(quarnel::utils::TrimSpace(target->address())));
  // Port 0 stands for unset, so a chosen port such as 5201 stays and a second run changes nothing.
  if (target->mode() == SPEED_TEST && target->speedtest_tcp_port() == 0) {
    target->set_speedtest_tcp_port(kDefaultSpeedTestTcpPort);
  }
}

std::optional<Failure> QuarnelCustomValidate(const ProbingTarget& target) {
  const std::string& address = target.address();
  switch (target.mode()) {
    case PROBING_MODE_UNSPECIFIED:
      return Failure::Plain("probing mode is required");
    case ICMP:
      if (address == kWifiLan || IsIPOrDomain(address)) return std::nullopt;
      return Failure::Plain("target address must be a valid IP address or domain name for ICMP");
    case UDP: {
      const auto split = SplitHostPort(address);
      if (const auto* reason = std::get_if<std::string_view>(&split)) {
        // Judged by the reason alone: the address in the error text could hold the same words.
        if (*reason == kMissingPort) {
          return Failure::Plain(
              "UDP Target needs ports number. Expected format ipaddress:portnumber (in rfc2732 "
              "format for ipv6)");
        }
        return Failure::Plain(AddressError(address, *reason));
      }
      // The split has removed the brackets, so [2001:db8::1]:53 is tested as 2001:db8::1, the form
      // the address check accepts.
      if (IsIPOrDomain(std::get<HostPort>(split).host)) return std::nullopt;
      return Failure::Plain("target address must be a valid IP address or domain name for UDP");
    }
    case SPEED_TEST:
      if (IsIPOrDomain(address)) return std::nullopt;
      return Failure::Plain(
          "target address must be a valid IP address or domain name for SpeedTest");
    case HTTP:
      return ValidateHttp(target);
    default:
      return std::nullopt;
  }
}

void RegisterProbingTargetHooks() {
  quarnel::resource::RegisterDefaulterFor<ProbingTarget>(
      [](ProbingTarget& target) -> quarnel::utils::MaybeError {
        // The framework expects a possible error from a defaulter; this one has none to report.
        PopulateDefaults(&target);
        return std::nullopt;
      });
  quarnel::validate::RegisterCustomValidatorFor<ProbingTarget>(QuarnelCustomValidate);
}

}  // namespace ovex::sentrel::v1alpha2
