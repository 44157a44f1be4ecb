// vantle-sentrel as the end-to-end tests run it: the program's own entry, configuration and
// trees, with one more leaf in every tree, "get-test-probe [NAME]", which dials through the
// tree's dialer and calls the test schemas' GetProbe with the tree's request headers, printing
// the answer as JSON; and, in the Sentrel tree, the commands of the test schemas' services in
// place of the Sentrel services' own. VANTLE_E2E_IDP_CA_FILE makes the identity provider's
// certificate trusted.
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "cli/root.h"
#include "common/auth/auth.h"
#include "quarnel/gentest/fixture.pb.h"
#include "runtime/client/call.h"
#include "runtime/clipb/out_of_memory.h"
#include "runtime/object/json.h"
#include "schemas.h"

namespace quarnel::generated {
void RegisterGeneratorFixtures();
}

namespace {

namespace qc = quarnel::clipb;

void AddTestLeaf(qc::Command& tree, const std::shared_ptr<vantle::cli::TreeSetup>& setup) {
  auto leaf = std::make_unique<qc::Command>("get-test-probe");
  leaf->set_args(qc::MaximumNArgs(1));
  leaf->set_run(
      [setup](qc::Command&, const std::vector<std::string>& args) -> quarnel::utils::MaybeError {
        auto conn = setup->Dial();
        if (!conn.ok()) return conn.error().Wrap("dial failed: ");
        auto credentials = conn->CallMetadata();
        if (!credentials.ok()) return credentials.error();
        auto headers = qc::RequestHeaders(setup->options.input.http_headers);
        for (const auto& [k, v] : *credentials) headers[k].push_back(v);
        quarnel::gentest::GetProbeRequest request;
        if (!args.empty()) request.set_name(args[0]);
        quarnel::gentest::Probe response;
        quarnel::client::Metadata response_headers;
        if (auto err =
                quarnel::client::UnaryCall(*conn->channel, "/quarnel.gentest.ProbeService/GetProbe",
                                           headers, request, &response, &response_headers)) {
          return err;
        }
        auto json = quarnel::object::MessageToJson(response);
        if (!json.ok()) return json.error();
        std::cout << *json << "\n";
        return std::nullopt;
      });
  tree.AddCommand(std::move(leaf));
}

}  // namespace

int main(int argc, char** argv) {
  quarnel::clipb::EndOnOutOfMemory();
  quarnel::generated::RegisterAll();
  quarnel::generated::RegisterGeneratorFixtures();
  if (const char* ca = std::getenv("VANTLE_E2E_IDP_CA_FILE")) {
    vantle::auth::SetIdentityProviderCaFileForTesting(ca);
  }
  // The Sentrel tree holds the commands of the test schemas' services in place of its own.
  vantle::cli::End(vantle::cli::Run(std::vector<std::string>(argv + 1, argv + argc), AddTestLeaf,
                                    "quarnel.gentest"));
}
