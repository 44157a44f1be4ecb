// A small command-line parser for trees of commands: nested commands found by name, local and
// persistent flags (a persistent flag applies to its command and every command below it; the
// definition nearest to the command wins), Boolean flags that may stand bare, list flags that
// collect every occurrence, argument-count checks, help, and "Error: " plus usage on failure.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/utils/error.h"

namespace quarnel::clipb {

// What a flag writes into when the parser reads it.
class FlagValue {
 public:
  virtual ~FlagValue() = default;
  virtual utils::MaybeError Set(std::string_view text) = 0;
  virtual std::string String() const = 0;
  virtual std::string Type() const = 0;
  // A Boolean flag may stand without a value (meaning true).
  virtual bool IsBoolFlag() const { return false; }
};

// Flag values bound to plain variables.
std::shared_ptr<FlagValue> StringValue(std::string* target);
std::shared_ptr<FlagValue> BoolValue(bool* target);
std::shared_ptr<FlagValue> DurationValue(int64_t* nanos);
// Every occurrence adds one entry; the first occurrence drops the entries held before.
std::shared_ptr<FlagValue> StringListValue(std::vector<std::string>* target);

struct Flag {
  std::string name;
  std::string shorthand;  // one character or empty
  std::string usage;
  std::shared_ptr<FlagValue> value;
  std::string default_text;  // the value's text when the flag was added
  bool changed = false;
  bool secret = false;  // the help never shows its value
};

class Command {
 public:
  using Run =
      std::function<utils::MaybeError(Command& command, const std::vector<std::string>& args)>;
  using Args = std::function<utils::MaybeError(const std::vector<std::string>& args)>;

  explicit Command(std::string name, std::string short_help = "")
      : name_(std::move(name)), short_(std::move(short_help)) {}

  const std::string& name() const { return name_; }
  void set_name(std::string name) { name_ = std::move(name); }
  const std::string& short_help() const { return short_; }
  void set_run(Run run) {
    Build();
    run_ = std::move(run);
  }
  void set_args(Args args) {
    Build();
    args_ = std::move(args);
  }
  // Makes the command's flags, argument check and run the first time anything needs them (a
  // flag looked up, its usage, a run), not when the tree is made: a tree with a leaf per method
  // of many services would otherwise read every schema at each start, while a run selects one
  // leaf. `build` adds no commands; a command with one is made as plain once it is built.
  void set_build(std::function<void(Command&)> build) { build_ = std::move(build); }
  // Runs before the run of this command or of any command below it that has no such check of its
  // own nearer to it, after the argument check; its error is reported as the run's would be.
  void set_persistent_pre_run(Run check) { pre_run_ = std::move(check); }
  Command* parent() const { return parent_; }
  // Keeps an object (such as the records the flags are bound to) alive as long as the command.
  void Keep(std::shared_ptr<void> object) { kept_.push_back(std::move(object)); }

  Command& AddCommand(std::unique_ptr<Command> child);
  // Removes and answers the direct child of that name, or null.
  std::unique_ptr<Command> RemoveCommand(std::string_view name);
  Command* Child(std::string_view name) const;
  const std::vector<std::unique_ptr<Command>>& children() const { return children_; }

  // A flag name registered twice in one set stops the program (a programming error).
  Flag& AddFlag(std::string name, std::string shorthand, std::string usage,
                std::shared_ptr<FlagValue> value);
  Flag& AddPersistentFlag(std::string name, std::string shorthand, std::string usage,
                          std::shared_ptr<FlagValue> value);
  bool HasLocalFlag(std::string_view name) const;
  // The flag that applies here: local first, then the persistent flags from here up.
  Flag* FindFlag(std::string_view name);
  Flag* FindShorthand(char shorthand);

  // "vantle-sentrel v1alpha2 get probe"
  std::string CommandPath() const;
  std::string UsageString() const;

  // Parses `args` (without the program name), runs the command found and answers the exit status:
  // 0 on success or help, 1 after printing "Error: ..." (and usage for parse errors) to `err`.
  int Execute(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

 private:
  utils::MaybeError ParseFlags(const std::vector<std::string>& args, std::vector<std::string>* rest,
                               bool* help);
  // Runs the pending build, if any, once.
  void Build() const;

  std::string name_;
  std::string short_;
  Run run_;
  Run pre_run_;
  Args args_;
  Command* parent_ = nullptr;
  std::vector<std::unique_ptr<Command>> children_;
  std::vector<Flag> local_;
  std::vector<Flag> persistent_;
  std::vector<std::shared_ptr<void>> kept_;
  mutable std::function<void(Command&)> build_;
};

// Argument checks.
Command::Args NoArgs();
Command::Args MaximumNArgs(int n);
Command::Args ExactArgs(int n);

}  // namespace quarnel::clipb
