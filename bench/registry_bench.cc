// Start-up costs that grow with the number of schemas: registering every schema's tables, and the
// first name parse of each resource type. Each is paid once per process, so one run measures each
// once; bench/registry.sh runs this program many times and reports the medians.
#include <chrono>
#include <cstdio>
#include <string>

#include "runtime/resource/descriptor.h"
#include "runtime/resource/name.h"
#include "schemas.h"

namespace {

using Clock = std::chrono::steady_clock;

double MicrosSince(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// A name of the pattern with every placeholder replaced by a plain id.
std::string SampleName(const std::string& pattern) {
  std::string out;
  bool in_placeholder = false;
  for (char c : pattern) {
    if (c == '{') {
      in_placeholder = true;
      out += "abc";
    } else if (c == '}') {
      in_placeholder = false;
    } else if (!in_placeholder) {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

int main() {
  const auto start = Clock::now();
  quarnel::generated::RegisterAll();
  const double registration = MicrosSince(start);

  // The resource registry is built from the registered tables on first use.
  const auto index_start = Clock::now();
  const auto descriptors = quarnel::resource::AllDescriptors();
  const double index = MicrosSince(index_start);

  double first_parse = 0;
  int types = 0;
  int failures = 0;
  for (const quarnel::resource::Descriptor* d : descriptors) {
    if (d->patterns().empty()) continue;
    const std::string text = SampleName(d->patterns().back().text);
    const auto t = Clock::now();
    const bool ok = d->ParseResourceName(text).ok();
    first_parse += MicrosSince(t);
    ++types;
    if (!ok) ++failures;
  }
  std::printf(
      "registration_us %.1f\nindex_us %.1f\nfirst_parse_us %.1f\nresource_types %d\n"
      "parse_failures %d\n",
      registration, index, first_parse, types, failures);
  return failures == 0 ? 0 : 1;
}
