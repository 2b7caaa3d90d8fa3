#pragma once
// A small command-line parser: commands with subcommands, long and short
// options, flags and counted flags, global options that may stand before or
// after a subcommand name, environment variables, defaults, possible values,
// hidden entries, help and version output. Definitions are plain data; the
// parse gives the matched values, or the text to print and the exit code.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tessaline::cli {

struct PossibleValue {
    std::string name;
    std::string help;  // may be empty
};

struct OptionDef {
    std::string id;            // the name the values are read back by
    std::string long_name;     // without the dashes
    char short_name = 0;
    std::string value_name;    // empty: a flag that takes no value
    std::string help;
    std::string env;           // environment variable read when the option is absent
    std::optional<std::string> default_value;
    std::vector<PossibleValue> possible_values;  // checked exactly when not empty
    // Refuses a value with the reason, for example "65536 is not in 0..=65535".
    std::function<std::optional<std::string>(std::string_view)> check;
    bool hidden = false;
    bool global = false;   // also accepted after the name of any subcommand
    bool counted = false;  // a flag that may repeat, counting its occurrences
    std::vector<std::string> overrides;         // ids of options that this one replaces
    std::vector<std::string> conflicts;         // ids that may not be given with it
    std::optional<std::string> required_unless; // required unless that id is present
};

struct PositionalDef {
    std::string id;
    std::string value_name;
    std::string help;
    bool required = false;
    std::vector<PossibleValue> possible_values;
};

struct CommandDef {
    std::string name;
    std::string about;
    std::string version;  // non-empty: -V and --version print it (this level only)
    bool hidden = false;
    std::vector<OptionDef> options;
    std::vector<PositionalDef> positionals;
    std::vector<CommandDef> subcommands;
    // The command cannot run without a subcommand: its help is printed on
    // standard error instead, with exit code 2.
    bool help_without_subcommand = false;
    // Its help lists the global options of the levels above (they are
    // accepted either way).
    bool lists_global_options = true;
};

class Matches {
public:
    std::optional<std::string> value(std::string_view id) const;
    bool flag(std::string_view id) const { return count(id) > 0; }
    unsigned count(std::string_view id) const;
    bool present(std::string_view id) const { return values_.contains(std::string(id)); }

    // The subcommand given, with its own matches.
    const std::optional<std::pair<std::string, std::shared_ptr<Matches>>>& subcommand() const { return subcommand_; }

private:
    friend class Parser;
    std::map<std::string, std::vector<std::string>, std::less<>> values_;
    std::optional<std::pair<std::string, std::shared_ptr<Matches>>> subcommand_;
};

// The parse ended without a command to run: help, version or an error. The
// text goes to standard output when the code is 0, else to standard error.
struct Exit {
    int code;
    std::string text;
};

// Parses args (without the program name) against the definition. getenv is
// asked for the options' environment variables.
std::variant<Matches, Exit> parse(const CommandDef& root, const std::vector<std::string>& args,
                                  const std::function<const char*(const char*)>& getenv);

// The help text of the command at path (names below the root).
std::string help_text(const CommandDef& root, const std::vector<std::string>& path);

}  // namespace tessaline::cli
