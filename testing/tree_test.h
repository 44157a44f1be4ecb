// A command tree of a program tested as users run it: the program as a process, a configuration
// whose active context reaches the scripted peer for one service, and the calls the peer records.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "testing/process.h"

namespace vantle::testing {

class TreeTest : public ::testing::Test {
 protected:
  // Commands run as `program TREE... ARGS...`; the peer serves `service`'s endpoint.
  TreeTest(std::string program, std::vector<std::string> tree, std::string service)
      : program_(std::move(program)), tree_(std::move(tree)), service_(std::move(service)) {}

  // A folder of the test's own, the home folder of its runs.
  void SetUp() override;
  void TearDown() override;

  // A peer answering from `scenario` in plain text, and a configuration whose context reaches it
  // and holds `defaults` as its default name values.
  void Start(const std::string& scenario,
             const nlohmann::json& defaults = nlohmann::json::object());

  // A run with a token, the configuration and `env`; its standard input reads `input`.
  ProgramRun Run(std::vector<std::string> args, const std::optional<std::string>& input = {},
                 std::map<std::string, std::string> env = {}, const RunControl& control = {});

  // A run as Run makes it, under `tree` in place of the fixture's own.
  ProgramRun RunUnder(const std::vector<std::string>& tree, std::vector<std::string> args,
                      const std::optional<std::string>& input = {},
                      std::map<std::string, std::string> env = {}, const RunControl& control = {});

  // The calls the peer received, each as {method name, first request}; the peer stops. With
  // `metadata`, it receives the request metadata of each call too, in the same order.
  std::vector<std::pair<std::string, nlohmann::json>> Calls(
      std::vector<nlohmann::json>* metadata = nullptr);

  // A file of the test's folder holding `content`; its path.
  std::string File(const std::string& name, const std::string& content);

  std::filesystem::path dir_;
  std::unique_ptr<PeerProcess> peer_;

 private:
  std::string program_;
  std::vector<std::string> tree_;
  std::string service_;
};

// The member of a request at a dotted schema path, by JSON names; null when absent.
nlohmann::json At(nlohmann::json value, const std::string& path);

// The command names listed under "Available Commands:" in a help text, in their order.
std::vector<std::string> HelpCommands(const std::string& help);

}  // namespace vantle::testing
