// vantle-sentrel: the command-line client of the Sentrel network-probing service.
#include <string>
#include <vector>

#include "cli/root.h"
#include "resources/v1alpha2/hooks.h"
#include "runtime/clipb/out_of_memory.h"
#include "schemas.h"

int main(int argc, char** argv) {
  quarnel::clipb::EndOnOutOfMemory();
  quarnel::generated::RegisterAll();
  ovex::sentrel::v1alpha2::RegisterResourceHooks();
  vantle::cli::End(vantle::cli::Run(std::vector<std::string>(argv + 1, argv + argc)));
}
