/*
 * Matches argument words against a tree of command definitions and renders the help, usage and
 * error texts for that tree. A stack of levels, the root first and one more per subcommand named,
 * decides which options a word may refer to and whose matches receive the value. After the last
 * word a closing pass checks conflicts and required arguments, then fills in environment values
 * and defaults, and the levels are linked from parent to subcommand. The first error, or a request
 * for help or version, ends the parse at once with an Exit. Definitions are held by pointer, so
 * the root must outlive the parse.
 */
#include "options/command_line.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <set>

namespace tessaline::cli {

// A flag is stored as an empty string, so a flag that was given yields an empty string here, while
// nullopt means that nothing was stored for the id.
std::optional<std::string> Matches::value(std::string_view id) const {
    auto it = values_.find(id);
    if (it == values_.end() || it->second.empty()) return std::nullopt;
    return it->second.back();
}

// Counts stored entries: a counted flag v given as -vv yields 2, while an option that is not
// counted holds one entry. A value filled in from a default or the environment also counts as 1,
// so flag() is true for it.
unsigned Matches::count(std::string_view id) const {
    auto it = values_.find(id);
    return it == values_.end() ? 0 : static_cast<unsigned>(it->second.size());
}

namespace {

constexpr std::string_view kHelpAbout = "Print this message or the help of the given subcommand(s)";

// Both the help table and the error messages name options this way: "--port <PORT>" for an option
// with a value, plain "--force" for a flag.
std::string option_display(const OptionDef& o) {
    std::string text = "--" + o.long_name;
    if (!o.value_name.empty()) text += " <" + o.value_name + ">";
    return text;
}

std::string join_possible(const std::vector<PossibleValue>& values) {
    std::string text;
    for (const auto& v : values) {
        if (!text.empty()) text += ", ";
        text += v.name;
    }
    return text;
}

// The chain of commands from the root to the one named by path.
std::optional<std::vector<const CommandDef*>> resolve(const CommandDef& root, const std::vector<std::string>& path) {
    // An empty path gives a chain of just the root, so a returned chain has at least one element.
    // The pointers refer into the tree of root and are valid as long as that tree is unchanged.
    // Hidden commands resolve like the others.
    std::vector<const CommandDef*> chain{&root};
    for (const auto& name : path) {
        const auto& subs = chain.back()->subcommands;
        auto it = std::find_if(subs.begin(), subs.end(), [&](const CommandDef& c) { return c.name == name; });
        if (it == subs.end()) return std::nullopt;
        chain.push_back(&*it);
    }
    return chain;
}

// Needs a chain with at least one command. All names are printed, but the last command alone
// decides the positionals and the subcommand marker, which is <COMMAND> when a subcommand is
// mandatory and [COMMAND] otherwise.
std::string usage_of(const std::vector<const CommandDef*>& chain) {
    std::string text;
    for (const auto* c : chain) {
        if (!text.empty()) text += ' ';
        text += c->name;
    }
    text += " [OPTIONS]";
    const CommandDef& last = *chain.back();
    for (const auto& p : last.positionals) text += p.required ? " <" + p.value_name + ">" : " [" + p.value_name + "]";
    if (!last.subcommands.empty()) text += last.help_without_subcommand ? " <COMMAND>" : " [COMMAND]";
    return text;
}

// Takes two passes, because the second column can be placed only once the longest left cell is
// known.
std::string render_table(const std::vector<std::pair<std::string, std::string>>& rows) {
    std::size_t width = 0;
    for (const auto& row : rows) width = std::max(width, row.first.size());
    std::string text;
    for (const auto& [left, right] : rows) {
        text += "  " + left;
        // With a longest cell of 14 and a left cell of 10 bytes, the gap is 14 - 10 + 2 = 6
        // spaces. The subtraction cannot wrap below zero, since width is the maximum over the same
        // rows. A row without help text gets no trailing spaces.
        if (!right.empty()) text += std::string(width - left.size() + 2, ' ') + right;
        text += '\n';
    }
    return text;
}

// Builds the right-hand cell of the help table: the help sentence, then the environment variable,
// the default and the possible values in brackets, joined by single spaces.
std::string option_help(const OptionDef& o) {
    std::string text = o.help;
    auto add = [&](const std::string& part) {
        if (!text.empty()) text += ' ';
        text += part;
    };
    if (!o.env.empty()) add("[env: " + o.env + "]");
    if (o.default_value) add("[default: " + *o.default_value + "]");
    if (!o.possible_values.empty()) {
        // One value with its own help is enough to switch from the short bracketed list to a list
        // with one line per value.
        const bool described = std::any_of(o.possible_values.begin(), o.possible_values.end(),
                                           [](const PossibleValue& v) { return !v.help.empty(); });
        if (!described) {
            add("[possible values: " + join_possible(o.possible_values) + "]");
        } else {
            text += "\n\n          Possible values:";
            for (const auto& v : o.possible_values)
                text += "\n          - " + v.name + (v.help.empty() ? "" : ": " + v.help);
            // The table adds its own line feed after the cell, so this one leaves a blank line
            // between the list and the next option.
            text += '\n';
        }
    }
    return text;
}

std::string error_text(const std::vector<const CommandDef*>& chain, const std::string& message) {
    return fmt::format("error: {}\n\nUsage: {}\n\nFor more information, try '--help'.\n", message, usage_of(chain));
}

// A lone "-" counts as an ordinary word, but "-5" counts as an option. A value that begins with a
// dash must therefore be attached, as in --name=-5.
bool looks_like_option(std::string_view word) { return word.size() > 1 && word.front() == '-'; }

}  // namespace

// A path that does not resolve gives an empty string rather than an error, so callers that need a
// message must check the path first, as help_command does.
std::string help_text(const CommandDef& root, const std::vector<std::string>& path) {
    auto chain = resolve(root, path);
    if (!chain) return {};
    const CommandDef& command = *chain->back();
    std::string text;
    if (!command.about.empty()) text += command.about + "\n\n";
    text += "Usage: " + usage_of(*chain) + "\n";

    if (!command.subcommands.empty()) {
        std::vector<std::pair<std::string, std::string>> rows;
        for (const auto& sub : command.subcommands)
            if (!sub.hidden) rows.emplace_back(sub.name, sub.about);
        // No definition exists for this entry; Parser::positional handles the word "help" itself
        // wherever a command has subcommands.
        rows.emplace_back("help", std::string(kHelpAbout));
        text += "\nCommands:\n" + render_table(rows);
    }
    if (!command.positionals.empty()) {
        std::vector<std::pair<std::string, std::string>> rows;
        for (const auto& p : command.positionals) {
            std::string help = p.help;
            if (!p.possible_values.empty())
                help += (help.empty() ? "" : " ") + std::string("[possible values: ") + join_possible(p.possible_values) + "]";
            rows.emplace_back("<" + p.value_name + ">", help);
        }
        text += "\nArguments:\n" + render_table(rows);
    }

    std::vector<std::pair<std::string, std::string>> rows;
    auto add_option = [&](const OptionDef& o) {
        if (o.hidden) return;
        // The four spaces are as wide as "-x, ", so the long names line up whether or not an
        // option has a short one.
        std::string left = o.short_name ? fmt::format("-{}, ", o.short_name) : std::string("    ");
        rows.emplace_back(left + option_display(o), option_help(o));
    };
    for (const auto& o : command.options) add_option(o);
    // Visits the ancestors from the root down and leaves out the command itself, whose options are
    // already listed. An inherited option is dropped when the command defines one with the same
    // long or short name, just as find() prefers the command's own definition.
    for (std::size_t i = 0; command.lists_global_options && i + 1 < chain->size(); ++i)
        for (const auto& o : (*chain)[i]->options)
            if (o.global && std::none_of(command.options.begin(), command.options.end(), [&](const OptionDef& own) {
                    return own.long_name == o.long_name || (o.short_name && own.short_name == o.short_name);
                }))
                add_option(o);
    // Help and version are not OptionDefs either; long_option and short_options recognize them
    // before looking at the definitions.
    rows.emplace_back("-h, --help", "Print help");
    if (!command.version.empty()) rows.emplace_back("-V, --version", "Print version");
    text += "\nOptions:\n" + render_table(rows);
    return text;
}

// Holds the state of one parse. run() moves the root's matches out at the end, so an object serves
// for a single run.
class Parser {
public:
    // Both arguments are kept by reference or pointer and must outlive the parser. The root level
    // is pushed here, so levels_.back() is valid from the start.
    Parser(const CommandDef& root, const std::function<const char*(const char*)>& getenv) : getenv_(getenv) {
        levels_.push_back({&root, std::make_shared<Matches>()});
    }

    std::variant<Matches, Exit> run(const std::vector<std::string>& args) {
        // Once set, this stays set for the remaining words, including a second "--", which is then
        // an ordinary word. Such words still go through positional(), so they can name a
        // subcommand.
        bool only_positionals = false;
        for (std::size_t i = 0; i < args.size(); ++i) {
            // The handlers take i by reference, because an option's value or the names after
            // "help" use up further words.
            const std::string& word = args[i];
            std::optional<Exit> exit;
            if (only_positionals || !looks_like_option(word)) {
                exit = positional(word, args, i);
            } else if (word == "--") {
                // This case has to come before the test for a leading "--", which would otherwise
                // treat the separator as a long option with an empty name.
                only_positionals = true;
            } else if (word.starts_with("--")) {
                exit = long_option(word, args, i);
            } else {
                exit = short_options(word, args, i);
            }
            if (exit) return std::move(*exit);
        }
        // Runs after all words are read, because a conflicting option or a missing requirement can
        // be settled as late as the last word.
        if (auto exit = finish()) return std::move(*exit);
        // Link each level's matches to its subcommand's.
        for (std::size_t i = levels_.size() - 1; i > 0; --i)
            levels_[i - 1].matches->subcommand_ = std::make_pair(levels_[i].command->name, levels_[i].matches);
        return std::move(*levels_.front().matches);
    }

private:
    // One command on the path named so far, with the matches collected for it and the index of its
    // next free positional.
    struct Level {
        const CommandDef* command;
        std::shared_ptr<Matches> matches;
        std::size_t positionals_taken = 0;
    };
    struct Found {
        const OptionDef* option;
        std::size_t definer;  // index of the level that defines it
    };

    std::vector<const CommandDef*> chain() const {
        std::vector<const CommandDef*> result;
        for (const auto& level : levels_) result.push_back(level.command);
        return result;
    }
    // Leaves out the root's name, because resolve() and help_text() expect names below the root.
    std::vector<std::string> path() const {
        std::vector<std::string> result;
        for (std::size_t i = 1; i < levels_.size(); ++i) result.push_back(levels_[i].command->name);
        return result;
    }
    // The usage line shows the command reached so far: the same mistake after "service" prints the
    // usage of service, not of the root.
    Exit error(const std::string& message) const { return Exit{2, error_text(chain(), message)}; }

    template <typename Pred>
    std::optional<Found> find(Pred pred) const {
        // The innermost command is searched first and with all its options. The levels above
        // follow from the nearest to the root, and there an option must be global to match. With
        // three levels the order is 2, 1, 0.
        const std::size_t current = levels_.size() - 1;
        for (const auto& o : levels_[current].command->options)
            if (pred(o)) return Found{&o, current};
        for (std::size_t i = current; i-- > 0;)
            for (const auto& o : levels_[i].command->options)
                if (o.global && pred(o)) return Found{&o, i};
        return std::nullopt;
    }

    // Shared by command-line and environment values; from is inserted after the option's name to
    // say where the value came from and is empty for the command line. The list of possible values
    // is tested before the option's own check, and names must match exactly, including case.
    std::optional<Exit> check_value(const OptionDef& o, const std::string& value, std::string_view from) const {
        if (!o.possible_values.empty() &&
            std::none_of(o.possible_values.begin(), o.possible_values.end(),
                         [&](const PossibleValue& v) { return v.name == value; }))
            return error(fmt::format("invalid value '{}' for '{}'{}\n  [possible values: {}]", value, option_display(o),
                                     from, join_possible(o.possible_values)));
        if (o.check)
            if (auto reason = o.check(value))
                return error(fmt::format("invalid value '{}' for '{}'{}: {}", value, option_display(o), from, *reason));
        return std::nullopt;
    }

    // Stores one occurrence of an option, with nullopt standing for a flag. Two levels matter:
    // repetition is judged at the level where the option was typed, but the value goes to the
    // level that defines it, so a global root option typed after a subcommand is still read from
    // the root's matches.
    std::optional<Exit> record(const Found& found, std::optional<std::string> value) {
        const OptionDef& o = *found.option;
        if (value)
            if (auto exit = check_value(o, *value, "")) return exit;
        const std::size_t here = levels_.size() - 1;
        auto& given = given_[here];
        if (!o.counted && given.contains(o.id))
            return error(fmt::format("the argument '{}' cannot be used multiple times", option_display(o)));
        given.insert(o.id);
        auto& values = levels_[found.definer].matches->values_;
        // A replaced option is forgotten at every level, in the values and in the record of what
        // was given. If a overrides b, "--b --a --b" is therefore accepted, where the second b
        // would otherwise be refused as a repetition.
        for (const auto& other : o.overrides) {
            values.erase(other);
            for (auto& [level, ids] : given_) ids.erase(other);
        }
        auto& slot = values[o.id];
        // Occurrences of a counted flag add up across levels: one before the subcommand name and
        // one after it give a count of 2.
        if (o.counted) {
            slot.emplace_back();
        } else {
            // The same global option at another level: the later one wins.
            slot.assign(1, value.value_or(std::string()));
        }
        return std::nullopt;
    }

    // Advances i past the value, so that run() does not read it again as a word of its own. A
    // following word that looks like an option is not taken, and the value counts as missing.
    std::optional<Exit> take_value(const Found& found, const std::vector<std::string>& args, std::size_t& i) {
        if (i + 1 < args.size() && !looks_like_option(args[i + 1])) return record(found, args[++i]);
        return error(fmt::format("a value is required for '{}' but none was supplied", option_display(*found.option)));
    }

    std::optional<Exit> long_option(const std::string& word, const std::vector<std::string>& args, std::size_t& i) {
        const auto eq = word.find('=');
        // The name lies between the dashes and the first equals sign: in "--port=80" the sign is
        // at 6, so 6 - 2 = 4 characters are taken. Later equals signs belong to the value.
        const std::string name = word.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
        // Help wins over whatever follows and over missing required arguments, since it returns
        // before finish() runs. An error in an earlier word still comes first.
        if (name == "help") return Exit{0, help_text(*levels_.front().command, path())};
        if (name == "version" && !levels_.back().command->version.empty())
            return Exit{0, levels_.back().command->name + " " + levels_.back().command->version + "\n"};
        auto found = find([&](const OptionDef& o) { return o.long_name == name; });
        if (!found) return error(fmt::format("unexpected argument '{}' found", word.substr(0, eq)));
        if (found->option->value_name.empty()) {
            if (eq != std::string::npos)
                return error(fmt::format("unexpected value '{}' for '{}' found; no more were expected", word.substr(eq + 1),
                                         option_display(*found->option)));
            return record(*found, std::nullopt);
        }
        // An attached value may be empty or begin with a dash, as it does not pass through the
        // test in take_value().
        if (eq != std::string::npos) return record(*found, word.substr(eq + 1));
        return take_value(*found, args, i);
    }

    // Reads a cluster letter by letter. If v is a flag and p takes a value, "-vp80" records v and
    // then p with 80; the first letter that takes a value claims the rest of the word, or the next
    // word when nothing is left.
    std::optional<Exit> short_options(const std::string& word, const std::vector<std::string>& args, std::size_t& i) {
        for (std::size_t k = 1; k < word.size(); ++k) {
            const char c = word[k];
            if (c == 'h') return Exit{0, help_text(*levels_.front().command, path())};
            if (c == 'V' && !levels_.back().command->version.empty())
                return Exit{0, levels_.back().command->name + " " + levels_.back().command->version + "\n"};
            auto found = find([&](const OptionDef& o) { return o.short_name == c; });
            if (!found) return error(fmt::format("unexpected argument '-{}' found", c));
            if (found->option->value_name.empty()) {
                if (auto exit = record(*found, std::nullopt)) return exit;
                continue;
            }
            if (k + 1 < word.size()) {
                std::string rest = word.substr(k + 1);
                // Removes one equals sign, so "-p=80" and "-p80" mean the same.
                if (rest.starts_with('=')) rest.erase(0, 1);
                return record(*found, rest);
            }
            return take_value(*found, args, i);
        }
        return std::nullopt;
    }

    std::optional<Exit> positional(const std::string& word, const std::vector<std::string>& args, std::size_t& i) {
        Level& level = levels_.back();
        const CommandDef& command = *level.command;
        // A command with subcommands reads a plain word as a subcommand name, so positionals
        // belong on commands that have none.
        if (!command.subcommands.empty()) {
            if (word == "help") return help_command(args, i);
            auto it = std::find_if(command.subcommands.begin(), command.subcommands.end(),
                                   [&](const CommandDef& c) { return c.name == word; });
            if (it == command.subcommands.end()) return error(fmt::format("unrecognized subcommand '{}'", word));
            // From here on, options are looked up in the new command first. The push may move the
            // elements of levels_, so the reference level above must not be used after it.
            levels_.push_back({&*it, std::make_shared<Matches>()});
            return std::nullopt;
        }
        if (level.positionals_taken >= command.positionals.size())
            return error(fmt::format("unexpected argument '{}' found", word));
        const PositionalDef& p = command.positionals[level.positionals_taken++];
        if (!p.possible_values.empty() &&
            std::none_of(p.possible_values.begin(), p.possible_values.end(),
                         [&](const PossibleValue& v) { return v.name == word; }))
            return error(fmt::format("invalid value '{}' for '<{}>'\n  [possible values: {}]", word, p.value_name,
                                     join_possible(p.possible_values)));
        level.matches->values_[p.id].assign(1, word);
        return std::nullopt;
    }

    // "help" names the command whose help to print: "help", "help service",
    // "help service install".
    std::optional<Exit> help_command(const std::vector<std::string>& args, std::size_t& i) {
        // Starts from the commands already entered: "service help install" and "help service
        // install" print the same text. Resolving after each added name lets the message point to
        // the first unknown one.
        std::vector<std::string> target = path();
        for (++i; i < args.size(); ++i) {
            if (looks_like_option(args[i])) continue;
            target.push_back(args[i]);
            if (!resolve(*levels_.front().command, target)) {
                target.pop_back();
                return error(fmt::format("unrecognized subcommand '{}'", args[i]));
            }
        }
        return Exit{0, help_text(*levels_.front().command, target)};
    }

    // Checks the levels from the root down, then decides whether the innermost command may run at
    // all. Within a level the checks come before the environment and the defaults, so conflicts
    // and requirements are judged by what was typed; a default cannot cause a conflict or satisfy
    // a requirement.
    std::optional<Exit> finish() {
        for (std::size_t index = 0; index < levels_.size(); ++index) {
            Level& level = levels_[index];
            auto& values = level.matches->values_;
            for (const auto& o : level.command->options) {
                if (o.conflicts.empty()) continue;
                for (const auto& other : o.conflicts) {
                    if (values.contains(o.id) && values.contains(other)) {
                        // The message needs the other option's definition, so an id in conflicts
                        // has to name an option of the same command.
                        auto it = std::find_if(level.command->options.begin(), level.command->options.end(),
                                               [&](const OptionDef& d) { return d.id == other; });
                        return Exit{2, error_text(chain(), fmt::format("the argument '{}' cannot be used with '{}'",
                                                                      option_display(o), option_display(*it)))};
                    }
                }
            }
            for (const auto& o : level.command->options) {
                if (o.required_unless && !values.contains(o.id) && !values.contains(*o.required_unless))
                    return Exit{2, error_text(chain(), fmt::format("the following required arguments were not provided:\n  {}",
                                                                  option_display(o)))};
            }
            // Positionals fill in order, so those from positionals_taken onwards are exactly the
            // ones not given.
            for (std::size_t k = level.positionals_taken; k < level.command->positionals.size(); ++k) {
                const auto& p = level.command->positionals[k];
                if (p.required)
                    return Exit{2, error_text(chain(), fmt::format("the following required arguments were not provided:\n  <{}>",
                                                                  p.value_name))};
            }
            for (const auto& o : level.command->options) {
                // A typed value has precedence over the environment, and the environment over the
                // default.
                if (values.contains(o.id)) continue;
                if (!o.env.empty()) {
                    // A variable that is set but empty still counts as a value and goes through
                    // the same check as a typed one. getenv_ must hold a callable here, since
                    // calling an empty std::function throws.
                    if (const char* env = getenv_(o.env.c_str())) {
                        if (auto exit = check_value(o, env, fmt::format(" (from the environment variable {})", o.env)))
                            return exit;
                        values[o.id].assign(1, env);
                        continue;
                    }
                }
                // Defaults are stored without check_value(), so a definition has to supply one
                // that is valid.
                if (o.default_value) values[o.id].assign(1, *o.default_value);
            }
        }
        const CommandDef& last = *levels_.back().command;
        // The last level is the innermost command named, so no subcommand of it was given. Coming
        // last, this gives way to the more specific errors above.
        if (last.help_without_subcommand) return Exit{2, help_text(*levels_.front().command, path())};
        return std::nullopt;
    }

    const std::function<const char*(const char*)>& getenv_;
    std::vector<Level> levels_;
    // Keyed by the index of the level where an option was typed, not the one that defines it. That
    // lets a global option appear once before and once after a subcommand name.
    std::map<std::size_t, std::set<std::string>> given_;
};

std::variant<Matches, Exit> parse(const CommandDef& root, const std::vector<std::string>& args,
                                  const std::function<const char*(const char*)>& getenv) {
    return Parser(root, getenv).run(args);
}

}  // namespace tessaline::cli
