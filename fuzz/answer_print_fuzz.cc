// Fuzzes what a server answers, as commands print it: the first byte picks a response type, the
// rest are the answer's bytes. They are decoded as an answer is (protobuf's reader, then the
// boundary walker) and printed by both encoders, every top-level field a table column, as the log
// queries print them; the debug text and the comparison with a copy run on them too. Nothing may
// crash, JSON output must read back as JSON, and an answer JSON refuses for its nesting the table
// refuses as well.
#include <google/protobuf/message.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/clipb/response_encoder.h"
#include "runtime/object/field_path.h"
#include "runtime/object/message_info.h"
#include "runtime/object/nesting.h"
#include "runtime/object/protobuf_forms.h"
#include "runtime/object/string_backed.h"
#include "schemas.h"

namespace {

namespace pb = google::protobuf;
namespace qc = quarnel::clipb;
namespace qo = quarnel::object;

struct Target {
  const pb::Message* prototype;
  std::vector<qo::FieldPath> columns;
  std::vector<std::string> titles;
};

// Answers whose printing goes deep: logs of other services' messages packed in Anys, with their
// errors' details; changes of resources; a resource of many nested records; a list of entries.
std::vector<Target> MakeTargets() {
  quarnel::generated::RegisterAll();
  qo::RouteProtobufLog();
  std::vector<Target> targets;
  for (const char* name : {"ovex.audit.v1alpha2.ListActivityLogsResponse",
                           "ovex.audit.v1alpha2.ListResourceChangeLogsResponse",
                           "ovex.sentrel.v1alpha2.WatchProbeGroupsResponse",
                           "ovex.meta.mixin.v1alpha2.WatchResourceShadowsResponse",
                           "ovex.sentrel.v1alpha2.GetAgentLogsResponse"}) {
    const qo::MessageInfo* info = qo::FindMessageInfo(name);
    if (info == nullptr) {
      std::fprintf(stderr, "no schema of %s\n", name);
      std::abort();
    }
    Target t{pb::MessageFactory::generated_factory()->GetPrototype(info->descriptor()), {}, {}};
    for (int s = 0; s < info->field_count; ++s) {
      t.columns.push_back(qo::FieldPath::Terminal(*info, s));
      t.titles.push_back(info->field(s).proto_name);
    }
    targets.push_back(std::move(t));
  }
  return targets;
}

// What the encoder of `format` makes of the answer: its output, or its error.
struct Printed {
  std::string out;
  std::optional<quarnel::utils::Error> error;
};

Printed Print(const Target& t, const pb::Message& answer, const char* format) {
  std::ostringstream out, warnings;
  auto encoder = std::move(qc::NewResponseEncoder(out, format, warnings)).value();
  encoder->SetColumns(t.columns, t.titles);
  Printed p;
  p.error = encoder->Add(answer);
  if (!p.error) p.error = encoder->Close();
  p.out = out.str();
  return p;
}

[[noreturn]] void Fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s: %s\n", what, detail.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::vector<Target> targets = MakeTargets();
  if (size < 1) return 0;
  const Target& t = targets[data[0] % targets.size()];
  std::unique_ptr<pb::Message> answer(t.prototype->New());
  if (!answer->ParseFromArray(data + 1, static_cast<int>(size - 1))) return 0;
  if (qo::NormalizeStringBackedFields(*answer)) return 0;

  const Printed json = Print(t, *answer, "json");
  const Printed table = Print(t, *answer, "table");
  if (!json.error && !nlohmann::json::accept(json.out)) Fail("JSON that does not read", json.out);
  const std::string too_deep = qo::NestingTooDeep().Text();
  if (json.error && json.error->Text() == too_deep &&
      (!table.error || table.error->Text() != too_deep)) {
    Fail("refused as too deep in JSON only", table.error ? table.error->Text() : table.out);
  }

  std::unique_ptr<pb::Message> copy(answer->New());
  copy->CopyFrom(*answer);
  (void)qo::MessagesEqual(answer.get(), copy.get());
  (void)qo::ShortText(*answer);
  return 0;
}
