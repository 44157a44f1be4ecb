// Fuzzes the agent software version and range parsers: the input's first line is a range, the
// rest a version. Precedence must be a total order on whatever parses.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "resources/v1alpha2/common/software_version.h"

namespace {

using ovex::sentrel::v1alpha2::CompareSemVer;
using ovex::sentrel::v1alpha2::ParseSemVer;

int Sign(int v) { return (v > 0) - (v < 0); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const size_t line = text.find('\n');
  const std::string_view range = text.substr(0, line);
  const std::string_view version = line == std::string_view::npos ? "" : text.substr(line + 1);

  ovex::sentrel::v1alpha2::SoftwareVersion message;
  message.set_version(std::string(version));
  (void)ovex::sentrel::v1alpha2::SatisfiesRange(&message, range);
  (void)ovex::sentrel::v1alpha2::SupportsTargetId(&message);

  auto a = ParseSemVer(range);
  auto b = ParseSemVer(version);
  if (a.ok() && b.ok()) {
    if (CompareSemVer(*a, *a) != 0 || Sign(CompareSemVer(*a, *b)) != -Sign(CompareSemVer(*b, *a))) {
      std::abort();
    }
  }
  auto parsed = ovex::sentrel::v1alpha2::VersionRange::Parse(range);
  if (parsed.ok() && b.ok()) (void)parsed->Contains(*b);
  return 0;
}
