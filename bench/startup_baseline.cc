// Links what vantle-sentrel links, registers nothing and exits: the floor of start-up time.
#include "schemas.h"

int main(int argc, char** argv) {
  if (argc > 1000) quarnel::generated::RegisterAll();  // keeps the libraries linked
  return 0;
}
