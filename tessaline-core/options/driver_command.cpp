/*
 * Decides which driver program to start and builds the argument list for it. An explicit command
 * line is split into words by a small state machine, and without one the driver beside this
 * executable is the starting point. The two kinds of arguments stay apart: words after the program
 * land in DriverCommand, while driver_arguments derives its list from the run options.
 */
#include "options/driver_command.hpp"

#include "build_version.hpp"
#include "platform/program_path.hpp"
#include "state/app_state.hpp"
#include "update/install_layout.hpp"

#include <algorithm>

namespace tessaline {

Result<DriverCommand> resolve_driver_command(const RunArgs& args) {
    if (args.machine == MachineMode::Native) return DriverCommand{};
    // An explicit driver is final: text that cannot be split, or that holds no words, returns its
    // error instead of falling back to the installed driver.
    if (args.driver) return split_driver_command(*args.driver);
    // An install runs the driver of its current version, so that a driver
    // update takes effect at the next start; elsewhere the one beside us.
    auto layout = update::detect_update_mode(args.app_marker, false);
    if (auto driver = update::copy_driver_out_of_app(layout, driver_next_to_program(), kVersion)) {
        return DriverCommand{*driver, {}};
    }
    return fail("no machine driver: install tessaline-driver next to this program, or pass --driver");
}

// Reads one character at a time, with the state telling how to take it. Quotes do not end a word,
// so a"b c"d gives the single word "ab cd".
Result<DriverCommand> split_driver_command(std::string_view text) {
    enum class State { Between, Word, Escape, Single, Double, DoubleEscape, Comment };
    State state = State::Between;
    std::vector<std::string> words;
    std::string word;
    // Tells an empty word from no word: '' yields an empty argument although word has no
    // characters.
    bool in_word = false;
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n'; };
    auto end_word = [&] {
        words.push_back(std::move(word));
        // A moved-from string has an unspecified value, so it is cleared before the next word
        // starts.
        word.clear();
        in_word = false;
    };

    for (char c : text) {
        switch (state) {
        case State::Between:
            if (blank(c)) break;
            // A # opens a comment only where a word could begin; a#b is one word.
            if (c == '#') {
                state = State::Comment;
            } else if (c == '\'') {
                in_word = true;
                state = State::Single;
            } else if (c == '"') {
                in_word = true;
                state = State::Double;
            } else if (c == '\\') {
                // in_word is left alone, because the next character decides: \# starts a word with
                // a literal #, while a line feed starts none.
                state = State::Escape;
            } else {
                in_word = true;
                word.push_back(c);
                state = State::Word;
            }
            break;
        case State::Comment:
            if (c == '\n') state = State::Between;
            break;
        case State::Word:
            if (blank(c)) {
                end_word();
                state = State::Between;
            } else if (c == '\'') {
                state = State::Single;
            } else if (c == '"') {
                state = State::Double;
            } else if (c == '\\') {
                state = State::Escape;
            } else {
                word.push_back(c);
            }
            break;
        case State::Escape:
            // A backslash and a line feed join lines: no character, and at the
            // start of a word no word yet.
            if (c != '\n') {
                word.push_back(c);
                in_word = true;
            }
            state = in_word ? State::Word : State::Between;
            break;
        case State::Single:
            if (c == '\'') {
                // Goes back to Word, not Between, so that text directly after the closing quote
                // joins the same word.
                state = State::Word;
            } else {
                word.push_back(c);
            }
            break;
        case State::Double:
            if (c == '"') {
                state = State::Word;
            } else if (c == '\\') {
                state = State::DoubleEscape;
            } else {
                word.push_back(c);
            }
            break;
        case State::DoubleEscape:
            // Inside double quotes the backslash escapes just these four characters and the line
            // feed, which vanishes with it. Before another character it is kept: "\n" gives a
            // backslash and an n.
            if (c == '$' || c == '`' || c == '"' || c == '\\') {
                word.push_back(c);
            } else if (c != '\n') {
                word.push_back('\\');
                word.push_back(c);
            }
            state = State::Double;
            break;
        }
    }
    // The end of the text closes an open word, but not an open quote. A backslash at the very end
    // has nothing to escape and is kept as a character.
    switch (state) {
    case State::Single:
    case State::Double:
    case State::DoubleEscape: return fail("missing closing quote");
    case State::Escape:
        word.push_back('\\');
        end_word();
        break;
    case State::Word: end_word(); break;
    case State::Between:
    case State::Comment: break;
    }
    if (words.empty()) return fail("empty driver command");
    DriverCommand command;
    // words is not empty here, so front() and begin() + 1 are valid; a single word leaves args
    // empty.
    command.program = std::filesystem::path(words.front());
    command.args.assign(std::make_move_iterator(words.begin() + 1), std::make_move_iterator(words.end()));
    return command;
}

std::optional<std::filesystem::path> driver_next_to_program() {
    auto exe = platform::current_exe();
    if (!exe || !exe->has_parent_path()) return std::nullopt;
    auto driver = exe->parent_path() / "tessaline-driver";
    std::error_code ec;
    // symlink_status does not follow links, so a link counts as present even if its target is
    // gone. With ec passed, a failed query does not throw and counts as not present.
    if (!std::filesystem::exists(std::filesystem::symlink_status(driver, ec))) return std::nullopt;
    return driver;
}

std::vector<std::string> driver_arguments(const RunArgs& args, const std::filesystem::path& config_path) {
    std::vector<std::string> out = {"--config", config_path.string()};
    if (args.controller) {
        out.push_back("--controller");
        out.push_back(*args.controller);
    }
    if (args.watch_directory) {
        out.push_back("--watch-directory");
        out.push_back(args.watch_directory->string());
    }
    // Verbosity is capped at three letters: 2 gives -vv, 5 gives -vvv, and 0 adds no argument.
    if (args.verbose > 0) out.push_back("-" + std::string(std::min<unsigned>(args.verbose, 3), 'v'));
    return out;
}

}  // namespace tessaline
