// protoc-gen-quarnel: emits the runtime's tables for each schema file, and with the parameter
// register_all=<function> one function that registers every file given.
#include <google/protobuf/compiler/plugin.h>

#include "tools/protoc-gen-quarnel/generator.h"

int main(int argc, char* argv[]) {
  quarnel::gen::Generator generator;
  return google::protobuf::compiler::PluginMain(argc, argv, &generator);
}
