/*
 * Holds a tree of commands, parses their flags and runs the command that the arguments select.
 * Execute first walks down the tree by the leading words, then hands what is left to ParseFlags of
 * the command it found, which writes the values through FlagValue objects straight into the
 * caller's variables. After that come the argument check, the nearest pre-run hook and the
 * command's own function. Commands may put off their setup: the members that read or add flags
 * call Build first. A flag is looked up in the command's local flags, then in its persistent ones,
 * then in those of its ancestors.
 */
#include "runtime/clipb/command.h"

#include <algorithm>
#include <functional>
#include <sstream>

#include "runtime/clipb/options.h"
#include "runtime/utils/fatal.h"
#include "runtime/utils/text.h"

namespace quarnel::clipb {

namespace {

// Writes into the caller's variable and keeps no copy, so that variable must outlive the flag. The
// other flag types here work the same way.
class StringFlag : public FlagValue {
 public:
  explicit StringFlag(std::string* t) : t_(t) {}
  utils::MaybeError Set(std::string_view text) override {
    *t_ = std::string(text);
    return std::nullopt;
  }
  std::string String() const override { return *t_; }
  std::string Type() const override { return "string"; }

 private:
  std::string* t_;
};

class BoolFlag : public FlagValue {
 public:
  explicit BoolFlag(bool* t) : t_(t) {}
  utils::MaybeError Set(std::string_view text) override {
    auto b = ParseBool(text);
    // Returns before the assignment, so a text that does not parse leaves the variable as it was.
    if (!b) return utils::Error::Plain("parsing " + utils::GoQuote(text) + ": invalid syntax");
    *t_ = *b;
    return std::nullopt;
  }
  std::string String() const override { return *t_ ? "true" : "false"; }
  std::string Type() const override { return "bool"; }
  // Tells the parser not to take the next argument: "--x false" sets x to true and leaves "false"
  // as a positional argument, while "--x=false" turns it off.
  bool IsBoolFlag() const override { return true; }

 private:
  bool* t_;
};

// Writes a duration in hours, minutes and seconds from one second up: 5,400,000,000,000 ns gives h
// = 1, m = 90 % 60 = 30 and s = 0, so "1h30m0s".
std::string DurationText(int64_t nanos) {
  if (nanos == 0) return "0s";
  std::string sign = nanos < 0 ? "-" : "";
  // The smallest int64 has no positive counterpart, so negating it directly would overflow. Adding
  // 1 first, negating, and adding the 1 back as unsigned gives its exact size.
  uint64_t n = nanos < 0 ? static_cast<uint64_t>(-(nanos + 1)) + 1 : static_cast<uint64_t>(nanos);
  if (n < 1'000'000'000) {
    const char* unit = n < 1000 ? "ns" : n < 1'000'000 ? "\xc2\xb5s" : "ms";
    const uint64_t div = n < 1000 ? 1 : n < 1'000'000 ? 1000 : 1'000'000;
    std::string frac = std::to_string(n % div);
    frac = std::string(std::to_string(div).size() - 1 - frac.size(), '0') + frac;
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    return sign + std::to_string(n / div) + (frac.empty() ? "" : "." + frac) + unit;
  }
  const uint64_t h = n / 3'600'000'000'000, m = n / 60'000'000'000 % 60;
  const uint64_t s = n / 1'000'000'000 % 60, f = n % 1'000'000'000;
  std::string frac = std::to_string(f);
  // The padding to nine digits keeps the place value: 1,050,000,000 ns leaves a remainder of
  // 50000000, which becomes "050000000" and then "05", so the text is "1.05s" and not "1.5s".
  frac = std::string(9 - frac.size(), '0') + frac;
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  std::string out = sign;
  if (h > 0) out += std::to_string(h) + "h";
  // Zero minutes are still written once there are hours: one hour is "1h0m0s".
  if (h > 0 || m > 0) out += std::to_string(m) + "m";
  return out + std::to_string(s) + (frac.empty() ? "" : "." + frac) + "s";
}

class DurationFlag : public FlagValue {
 public:
  explicit DurationFlag(int64_t* t) : t_(t) {}
  utils::MaybeError Set(std::string_view text) override {
    auto d = ParseDuration(text);
    if (!d.ok()) return d.error();
    *t_ = *d;
    return std::nullopt;
  }
  std::string String() const override { return DurationText(*t_); }
  std::string Type() const override { return "duration"; }

 private:
  int64_t* t_;
};

// Collects one entry for each use of the flag. The text is not split, so "a,b" stays a single
// entry.
class StringListFlag : public FlagValue {
 public:
  explicit StringListFlag(std::vector<std::string>* t) : t_(t) {}
  utils::MaybeError Set(std::string_view text) override {
    // The first value given drops the defaults and later ones add to it: with the default [x],
    // giving a and then b leaves [a,b].
    if (!changed_) t_->clear();
    changed_ = true;
    t_->emplace_back(text);
    return std::nullopt;
  }
  std::string String() const override {
    std::string out = "[";
    for (size_t i = 0; i < t_->size(); ++i) out += (i ? "," : "") + (*t_)[i];
    return out + "]";
  }
  std::string Type() const override { return "stringArray"; }

 private:
  std::vector<std::string>* t_;
  bool changed_ = false;
};

// Works on the text alone, whatever the flag's type, so a string flag whose default is "0" or
// "false" counts as zero too and its default is not shown.
bool IsZeroText(const std::string& text) {
  return text.empty() || text == "false" || text == "0" || text == "<nil>" || text == "[]" ||
         text == "null" || text == "{}" || text == "0s";
}

// Collects both columns first, because the widest left side sets where the usage texts start.
std::string FlagLines(const std::vector<const Flag*>& flags, bool with_help,
                      const std::string& name) {
  std::vector<std::pair<std::string, std::string>> lines;
  for (const Flag* f : flags) {
    // Four spaces stand in for a missing shorthand, as wide as "-o, ", so that the long names line
    // up.
    std::string left = "  " +
                       (f->shorthand.empty() ? std::string("    ") : "-" + f->shorthand + ", ") +
                       "--" + f->name;
    if (!f->value->IsBoolFlag()) left += " " + f->value->Type();
    std::string right = f->usage;
    // A usage text of several lines goes on under its first line; a final line break adds none.
    if (!right.empty() && right.back() == '\n') right.pop_back();
    // The default of a secret flag is kept out of the help text.
    if (!f->secret && !IsZeroText(f->default_text)) {
      right += f->value->Type() == "string" ? " (default \"" + f->default_text + "\")"
                                            : " (default " + f->default_text + ")";
    }
    lines.emplace_back(std::move(left), std::move(right));
  }
  // Help is in no flag set, since ParseFlags handles it itself, so its line is added by hand.
  if (with_help) lines.emplace_back("  -h, --help", "help for " + name);
  size_t width = 0;
  for (const auto& [left, right] : lines) width = std::max(width, left.size());
  std::string out;
  for (const auto& [left, right] : lines) {
    std::string usage;
    for (char c : right)
      usage += c == '\n' ? "\n" + std::string(width + 3, ' ') : std::string(1, c);
    out += left + std::string(width - left.size() + 3, ' ') + usage + "\n";
  }
  return out;
}

// A lone "-" is not a flag and is treated as an ordinary argument.
bool IsFlagArg(const std::string& a) { return a.size() > 1 && a[0] == '-'; }

// The flag that `find` answers at `command` or at any command below it, or null. Flags may stand
// before the words that select the command they belong to, so while the command is still being
// looked for, the definition below decides whether the flag takes the next argument.
Flag* FindFlagBelow(Command& command, const std::function<Flag*(Command&)>& find) {
  // The command itself is asked before its children, and the search goes depth first, so the first
  // match in child order decides when several commands define the name.
  if (Flag* f = find(command)) return f;
  for (const auto& child : command.children()) {
    if (Flag* f = FindFlagBelow(*child, find)) return f;
  }
  return nullptr;
}

}  // namespace

std::shared_ptr<FlagValue> StringValue(std::string* t) { return std::make_shared<StringFlag>(t); }
std::shared_ptr<FlagValue> BoolValue(bool* t) { return std::make_shared<BoolFlag>(t); }
std::shared_ptr<FlagValue> DurationValue(int64_t* t) { return std::make_shared<DurationFlag>(t); }
std::shared_ptr<FlagValue> StringListValue(std::vector<std::string>* t) {
  return std::make_shared<StringListFlag>(t);
}

void Command::Build() const {
  if (!build_) return;
  // Cleared first: the build adds flags through the members that call this.
  std::function<void(Command&)> build = std::move(build_);
  // A moved-from std::function is not guaranteed to be empty, so it is cleared explicitly;
  // otherwise the test above could let the build run again.
  build_ = nullptr;
  // Every command is made non-const (the tree owns it through unique_ptr), so the cast is sound.
  build(const_cast<Command&>(*this));
}

// The tree takes ownership. The returned reference stays good when more children are added,
// because the vector holds pointers to the commands and not the commands themselves.
Command& Command::AddCommand(std::unique_ptr<Command> child) {
  child->parent_ = this;
  children_.push_back(std::move(child));
  return *children_.back();
}

std::unique_ptr<Command> Command::RemoveCommand(std::string_view name) {
  for (auto it = children_.begin(); it != children_.end(); ++it) {
    if ((*it)->name_ == name) {
      std::unique_ptr<Command> removed = std::move(*it);
      children_.erase(it);
      // Once detached, the command must not climb to its former parent for flags or its path.
      // Ownership passes to the caller; null means that no child has the name.
      removed->parent_ = nullptr;
      return removed;
    }
  }
  return nullptr;
}

Command* Command::Child(std::string_view name) const {
  for (const auto& c : children_) {
    if (c->name_ == name) return c.get();
  }
  return nullptr;
}

namespace {
// A repeated name or shorthand within one set stops the program. Local and persistent flags are
// separate sets and are not compared with each other.
Flag& Add(std::vector<Flag>& set, const std::string& owner, Flag flag) {
  for (const Flag& f : set) {
    if (f.name == flag.name || (!flag.shorthand.empty() && f.shorthand == flag.shorthand)) {
      utils::Fatal(owner + " flag redefined: " + flag.name);
    }
  }
  // The default is read from the variable at this moment, so the variable must hold it before the
  // flag is added. Values parsed later do not change the help text.
  flag.default_text = flag.value->String();
  set.push_back(std::move(flag));
  // Refers into the vector, so the reference is good only until the next flag is added to the same
  // set.
  return set.back();
}
}  // namespace

Flag& Command::AddFlag(std::string name, std::string shorthand, std::string usage,
                       std::shared_ptr<FlagValue> value) {
  // Runs a pending build first, so its flags come before this one and a clash between them is
  // found at once.
  Build();
  return Add(local_, name_,
             Flag{std::move(name), std::move(shorthand), std::move(usage), std::move(value), {}});
}

Flag& Command::AddPersistentFlag(std::string name, std::string shorthand, std::string usage,
                                 std::shared_ptr<FlagValue> value) {
  Build();
  return Add(persistent_, name_,
             Flag{std::move(name), std::move(shorthand), std::move(usage), std::move(value), {}});
}

// Looks at the command's own two sets and leaves out what it inherits.
bool Command::HasLocalFlag(std::string_view name) const {
  Build();
  for (const Flag& f : local_) {
    if (f.name == name) return true;
  }
  for (const Flag& f : persistent_) {
    if (f.name == name) return true;
  }
  return false;
}

Flag* Command::FindFlag(std::string_view name) {
  Build();
  for (Flag& f : local_) {
    if (f.name == name) return &f;
  }
  // Starts at this command and climbs, so the nearest definition wins. Of an ancestor only the
  // persistent flags count; its local ones are not seen here.
  for (Command* c = this; c != nullptr; c = c->parent_) {
    c->Build();
    for (Flag& f : c->persistent_) {
      if (f.name == name) return &f;
    }
  }
  return nullptr;
}

// Follows the same order as FindFlag, but compares the one-letter shorthand.
Flag* Command::FindShorthand(char shorthand) {
  const std::string s(1, shorthand);
  Build();
  for (Flag& f : local_) {
    if (f.shorthand == s) return &f;
  }
  for (Command* c = this; c != nullptr; c = c->parent_) {
    c->Build();
    for (Flag& f : c->persistent_) {
      if (f.shorthand == s) return &f;
    }
  }
  return nullptr;
}

std::string Command::CommandPath() const {
  // Builds the path from the root down: "get" below "tool" gives "tool get".
  return parent_ == nullptr ? name_ : parent_->CommandPath() + " " + name_;
}

std::string Command::UsageString() const {
  Build();
  std::ostringstream out;
  out << "Usage:\n";
  if (run_) out << "  " << CommandPath() << " [flags]\n";
  if (!children_.empty()) out << "  " << CommandPath() << " [command]\n";
  if (!children_.empty()) {
    std::vector<const Command*> sorted;
    for (const auto& c : children_) sorted.push_back(c.get());
    // Sorts a list of pointers, which leaves the order of children_ itself unchanged.
    std::sort(sorted.begin(), sorted.end(),
              [](const Command* a, const Command* b) { return a->name_ < b->name_; });
    size_t width = 0;
    for (const Command* c : sorted) width = std::max(width, c->name_.size());
    out << "\nAvailable Commands:\n";
    for (const Command* c : sorted) {
      out << "  " << c->name_ << std::string(width - c->name_.size() + 3, ' ') << c->short_ << "\n";
    }
  }
  std::vector<const Flag*> own;
  for (const Flag& f : local_) own.push_back(&f);
  for (const Flag& f : persistent_) own.push_back(&f);
  out << "\nFlags:\n" << FlagLines(own, true, name_);
  std::vector<const Flag*> inherited;
  for (const Command* c = parent_; c != nullptr; c = c->parent_) {
    c->Build();
    for (const Flag& f : c->persistent_) {
      // A name already listed nearer to the command hides the one further up, which matches the
      // flag that FindFlag would return.
      const bool shadowed =
          std::any_of(own.begin(), own.end(), [&](const Flag* o) { return o->name == f.name; }) ||
          std::any_of(inherited.begin(), inherited.end(),
                      [&](const Flag* o) { return o->name == f.name; });
      if (!shadowed) inherited.push_back(&f);
    }
  }
  if (!inherited.empty()) out << "\nGlobal Flags:\n" << FlagLines(inherited, false, name_);
  if (!children_.empty()) {
    out << "\nUse \"" << CommandPath()
        << " [command] --help\" for more information about a command.\n";
  }
  return out.str();
}

// Sets flags as it goes, so those before a faulty argument keep their new values when an error is
// returned. Everything that is not a flag is added to rest in order.
utils::MaybeError Command::ParseFlags(const std::vector<std::string>& args,
                                      std::vector<std::string>* rest, bool* help) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // All that follows "--" is passed on as it stands, even when it starts with a dash.
    if (a == "--") {
      rest->insert(rest->end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      return std::nullopt;
    }
    if (!IsFlagArg(a)) {
      rest->push_back(a);
      continue;
    }
    Flag* flag = nullptr;
    std::optional<std::string> value;
    std::string shown;
    if (a.rfind("--", 0) == 0) {
      std::string name = a.substr(2);
      // Splits at the first equals sign: "--a=b=c" gives a the value "b=c". With "--a=" the value
      // is present but empty, so no further argument is taken.
      if (auto eq = name.find('='); eq != std::string::npos) {
        value = name.substr(eq + 1);
        name.resize(eq);
      }
      if (name == "help") {
        *help = true;
        // Parsing goes on after help, so an unknown flag later in the arguments still ends in an
        // error.
        continue;
      }
      flag = FindFlag(name);
      if (flag == nullptr) return utils::Error::Plain("unknown flag: --" + name);
      shown = "--" + name;
    } else {
      const char c = a[1];
      if (c == 'h' && a.size() == 2) {
        *help = true;
        continue;
      }
      flag = FindShorthand(c);
      if (flag == nullptr) {
        return utils::Error::Plain("unknown shorthand flag: '" + std::string(1, c) + "' in " + a);
      }
      // Both "-ofile" and "-o=file" give "file". Letters are not grouped: "-ab" is the flag a with
      // the value "b".
      if (a.size() > 2) value = a[2] == '=' ? a.substr(3) : a.substr(2);
      shown = "'" + std::string(1, c) + "' in -" + std::string(1, c);
    }
    if (!value) {
      if (flag->value->IsBoolFlag()) {
        value = "true";
      } else if (i + 1 < args.size()) {
        // Takes the next argument whatever it looks like, so in "--out --x" the value is "--x".
        // Moving i on keeps it from being read again as a flag.
        value = args[++i];
      } else {
        return utils::Error::Plain("flag needs an argument: " + shown);
      }
    }
    if (auto err = flag->value->Set(*value)) {
      const std::string names =
          (flag->shorthand.empty() ? "" : "-" + flag->shorthand + ", ") + "--" + flag->name;
      return utils::Error::Plain("invalid argument " + utils::GoQuote(*value) + " for \"" + names +
                                 "\" flag: " + err->Text());
    }
    flag->changed = true;
  }
  return std::nullopt;
}

// Returns 0 on success and when only usage is shown, and 1 on any error.
int Command::Execute(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  // Find the command: leading words that name children, flags (and their values) skipped.
  Command* cmd = this;
  // Marks the words that chose a command, so that just those are removed later. If --out takes a
  // value and get has no child y, then "--out x get y" selects get and leaves "--out x y" to be
  // parsed.
  std::vector<bool> used(args.size(), false);
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") break;
    if (IsFlagArg(a)) {
      // Help takes no value, and looking for it below would make every command there.
      if (a == "--help" || a == "-h") continue;
      Flag* f = nullptr;
      // The form with an equals sign carries its value with it, so no lookup is needed and nothing
      // is skipped.
      if (a.rfind("--", 0) == 0 && a.find('=') == std::string::npos) {
        const std::string name = a.substr(2);
        f = FindFlagBelow(*cmd, [&](Command& c) { return c.FindFlag(name); });
      } else if (a.rfind("--", 0) != 0 && a.size() == 2) {
        f = FindFlagBelow(*cmd, [&](Command& c) { return c.FindShorthand(a[1]); });
      }
      // Steps over the flag's value; otherwise a value that happens to equal a child's name would
      // select that command.
      if (f != nullptr && !f->value->IsBoolFlag()) ++i;
      continue;
    }
    Command* child = cmd->Child(a);
    // The first word that names no child ends the search, so later words are arguments even if
    // they match a command.
    if (child == nullptr) break;
    cmd = child;
    used[i] = true;
  }
  std::vector<std::string> remaining;
  for (size_t i = 0; i < args.size(); ++i) {
    if (!used[i]) remaining.push_back(args[i]);
  }
  std::vector<std::string> positional;
  bool help = false;
  // ParseFlags builds the command only when it looks up a flag, so this call makes sure that the
  // build has run before args_ and run_ are read.
  cmd->Build();
  if (auto e = cmd->ParseFlags(remaining, &positional, &help)) {
    err << "Error: " << e->Text() << "\n" << cmd->UsageString();
    return 1;
  }
  // Comes before the argument check, so help is shown even when the positional arguments would be
  // refused.
  if (help) {
    out << cmd->UsageString();
    return 0;
  }
  // A command that cannot run only groups others: a leftover word is an unknown command, and no
  // word at all prints the usage as a success.
  if (!cmd->run_) {
    if (!positional.empty()) {
      err << "Error: unknown command " << utils::GoQuote(positional[0]) << " for "
          << utils::GoQuote(cmd->CommandPath()) << "\n"
          << cmd->UsageString();
      return 1;
    }
    out << cmd->UsageString();
    return 0;
  }
  if (cmd->args_) {
    if (auto e = cmd->args_(positional)) {
      err << "Error: " << e->Text() << "\n" << cmd->UsageString();
      return 1;
    }
  }
  // Only the nearest hook runs, from the command upwards; those further up are not called. It
  // receives the selected command, not the one that defines the hook.
  for (Command* c = cmd; c != nullptr; c = c->parent_) {
    if (!c->pre_run_) continue;
    if (auto e = c->pre_run_(*cmd, positional)) {
      err << e->Text() << "\n";
      return 1;
    }
    break;
  }
  // A failure while running prints its text alone, without the usage, unlike the parsing errors
  // above.
  if (auto e = cmd->run_(*cmd, positional)) {
    err << e->Text() << "\n";
    return 1;
  }
  return 0;
}

Command::Args NoArgs() {
  return [](const std::vector<std::string>& args) -> utils::MaybeError {
    // With no arguments allowed, a leftover word is reported as a mistyped command.
    if (!args.empty()) return utils::Error::Plain("unknown command " + utils::GoQuote(args[0]));
    return std::nullopt;
  };
}

Command::Args MaximumNArgs(int n) {
  return [n](const std::vector<std::string>& args) -> utils::MaybeError {
    // The cast keeps the comparison signed; otherwise a negative n would turn into a huge unsigned
    // limit. Exactly n arguments still pass.
    if (static_cast<int>(args.size()) > n) {
      return utils::Error::Plain("accepts at most " + std::to_string(n) + " arg(s), received " +
                                 std::to_string(args.size()));
    }
    return std::nullopt;
  };
}

Command::Args ExactArgs(int n) {
  // Captures n by value, because the check is called after this function has returned.
  return [n](const std::vector<std::string>& args) -> utils::MaybeError {
    if (static_cast<int>(args.size()) != n) {
      return utils::Error::Plain("accepts " + std::to_string(n) + " arg(s), received " +
                                 std::to_string(args.size()));
    }
    return std::nullopt;
  };
}

}  // namespace quarnel::clipb
