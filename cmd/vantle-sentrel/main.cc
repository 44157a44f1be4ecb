// vantle-sentrel: the command-line client of the Sentrel network-probing service.
#include <CLI/CLI.hpp>

#include "schemas.h"

int main(int argc, char** argv) {
  quarnel::generated::RegisterAll();

  CLI::App root{"", "vantle-sentrel"};
  root.require_subcommand(0, 1);
  try {
    root.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return root.exit(e) == 0 ? 0 : 1;
  }
  if (argc <= 1) std::cout << root.help();
  return 0;
}
