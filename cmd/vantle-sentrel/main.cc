// vantle-sentrel: the command-line client of the Sentrel network-probing service.
#include <iostream>
#include <string>
#include <vector>

#include "cli/root.h"
#include "schemas.h"

int main(int argc, char** argv) {
  quarnel::generated::RegisterAll();
  auto root = vantle::cli::MakeRootCommand();
  if (!root.ok()) {
    std::cerr << "Error: " << root.error().Text() << "\n";
    return 1;
  }
  return (*root)->Execute(std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr);
}
