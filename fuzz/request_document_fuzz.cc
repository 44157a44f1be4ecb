// Fuzzes request documents (-f): the first byte picks the request of one of the program's
// commands, the rest is the document, read as the command reads it (JSON as it is, else YAML to
// JSON, the request's JSON form, the string-backed fields and masks, the command's own check).
// What it accepts must be canonical already and must come back unchanged from the JSON the
// program writes.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cli/root.h"
#include "meta/mixin/cli/v1alpha2/request_checks.h"
#include "resources/v1alpha2/hooks.h"
#include "runtime/client/registry.h"
#include "runtime/clipb/method_command.h"
#include "runtime/clipb/method_run.h"
#include "runtime/object/json.h"
#include "runtime/object/protobuf_forms.h"
#include "runtime/object/string_backed.h"
#include "schemas.h"

namespace {

namespace pb = google::protobuf;
namespace qc = quarnel::clipb;

struct Target {
  qc::MethodCommand command;
  std::shared_ptr<pb::Message> request;
};

// Every command's method in the trees of the program, with the check its tree gives it.
std::vector<Target> MakeTargets() {
  quarnel::generated::RegisterAll();
  ovex::sentrel::v1alpha2::RegisterResourceHooks();
  const qc::RequestChecks mixin_checks = ovex::meta::mixin::v1alpha2::CommandRequestChecks();
  std::vector<Target> targets;
  for (const char* package : {vantle::cli::kSentrelPackage, "ovex.audit.v1alpha2",
                              "ovex.meta.mixin.v1alpha2", "ovex.limits.mixin.v1alpha2"}) {
    for (const quarnel::client::ApiDescriptor* api :
         quarnel::client::ApiDescriptorsOfPackage(package)) {
      for (const quarnel::client::MethodDescriptor* method : api->AllMethodDescriptors()) {
        if (!qc::HasCommand(*method)) continue;
        Target t{qc::DeriveMethodCommand(*method), method->NewEmptyClientMsg()};
        if (auto it = mixin_checks.find(method->GetFullMethodName()); it != mixin_checks.end()) {
          t.command.check = it->second;
        }
        targets.push_back(std::move(t));
      }
    }
  }
  // One byte chooses the request; more commands than that would leave some unreached.
  if (targets.empty() || targets.size() > 256) {
    std::fprintf(stderr, "%zu commands do not fit the selector byte\n", targets.size());
    std::abort();
  }
  return targets;
}

[[noreturn]] void Fail(const char* what, const pb::Message& request) {
  std::fprintf(stderr, "%s: %s\n", what, request.ShortDebugString().c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::vector<Target> targets = MakeTargets();
  if (size == 0) return 0;
  Target& target = targets[data[0] % targets.size()];
  const std::string document(reinterpret_cast<const char*>(data) + 1, size - 1);

  qc::CommonOptions options;
  options.input.input_file = "request.yaml";
  qc::RunEnv env;
  env.options = &options;
  env.read_file = [&document](const std::string&) -> quarnel::utils::Result<std::string> {
    return document;
  };
  qc::Command leaf("fuzz");
  pb::Message& request = *target.request;
  if (qc::BuildRequest(target.command, env, leaf, {}, request)) return 0;

  // Checking again finds nothing to change: the stored texts are the canonical ones.
  const std::string accepted = quarnel::object::DeterministicBytes(request);
  if (quarnel::object::NormalizeStringBackedFields(request) ||
      quarnel::object::DeterministicBytes(request) != accepted) {
    Fail("the canonical form of an accepted request is not stable", request);
  }
  // What the program writes of a request it reads back as the same request.
  auto json = quarnel::object::MessageToJson(request);
  if (!json.ok()) Fail("an accepted request cannot be written as JSON", request);
  std::unique_ptr<pb::Message> again(request.New());
  if (quarnel::object::ReadProtobufJson(*json, *again) ||
      quarnel::object::NormalizeStringBackedFields(*again) ||
      quarnel::object::DeterministicBytes(*again) != accepted) {
    std::fprintf(stderr, "JSON: %s\n", json->c_str());
    Fail("an accepted request does not come back from its JSON", request);
  }
  return 0;
}
