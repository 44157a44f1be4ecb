// Start-up costs that grow with the number of schemas: registering every schema's tables, and the
// first name parse of each resource type. Each is paid once per process, so one run measures each
// once; bench/registry.sh runs this program many times and reports the medians. A sample name that
// does not parse is printed with its type and the parser's error, and the run ends with status 1:
// the test suite runs this program once, so that a type whose names it cannot make is seen at once.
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

// An id that `rule` accepts: each of its steps as few times as it allows, once at least where it
// may, in a letter or a digit of its class where it has one ("a/a" for
// "[\w./-]{1,128}/[\w./-]{1,128}").
std::string SampleId(const quarnel::object::IdRule& rule) {
  std::string id;
  for (int k = 0; k < rule.item_count; ++k) {
    const quarnel::object::IdRuleItem& item = rule.items[k];
    auto in_class = [&](unsigned char c) {
      return item.any || ((item.ascii[c / 64] >> (c % 64)) & 1) != 0;
    };
    char pick = 0;
    for (const char c : std::string_view("a0A_-.~/:@")) {
      if (in_class(static_cast<unsigned char>(c))) {
        pick = c;
        break;
      }
    }
    for (int c = 33; pick == 0 && c < 127; ++c) {
      if (in_class(static_cast<unsigned char>(c))) pick = static_cast<char>(c);
    }
    const int count = item.min > 0 ? item.min : (item.max > 0 ? 1 : 0);
    id.append(static_cast<size_t>(count), pick);
  }
  return id;
}

// A name of the pattern with each segment's id one that its rule accepts.
std::string SampleName(const quarnel::resource::Descriptor::Pattern& pattern) {
  std::string out;
  for (size_t i = 0; i < pattern.segments.size(); ++i) {
    if (i > 0) out += "/";
    out += pattern.segments[i].collection + "/" + SampleId(*pattern.rules[i]);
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
    ++types;
    // The first parse of the type is timed; the names of its other patterns are checked after it.
    for (size_t i = d->patterns().size(); i-- > 0;) {
      const std::string text = SampleName(d->patterns()[i]);
      const auto t = Clock::now();
      auto parsed = d->ParseResourceName(text);
      if (i + 1 == d->patterns().size()) first_parse += MicrosSince(t);
      if (!parsed.ok()) {
        ++failures;
        std::fprintf(stderr, "parse failure: %s %s: %s\n", d->full_name().c_str(), text.c_str(),
                     parsed.error().Text().c_str());
      }
    }
  }
  std::printf(
      "registration_us %.1f\nindex_us %.1f\nfirst_parse_us %.1f\nresource_types %d\n"
      "parse_failures %d\n",
      registration, index, first_parse, types, failures);
  return failures == 0 ? 0 : 1;
}
