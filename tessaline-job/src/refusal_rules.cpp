/*
 * Decides whether something in an analysed program rules out an operation, and words the refusal
 * for the user. Each reason offers at most one line as a candidate, and the earliest line is the
 * one reported. The message joins an opening chosen by the operation to an ending chosen mostly by
 * the reason. The lack of any X/Y position is looked at last, and only for a grid, since it has no
 * line to compare with the others.
 */
#include "refusal_rules.hpp"

#include <vector>

namespace tessaline::job {

namespace {

enum class Operation { Grid, Rotate, Surface };

// Any name other than "grid" and "rotate" counts as Surface, a misspelt one included.
Operation operation_of(std::string_view type) {
    if (type == "grid") return Operation::Grid;
    if (type == "rotate") return Operation::Rotate;
    return Operation::Surface;
}

std::string_view opening_phrase(Operation operation) {
    switch (operation) {
        case Operation::Grid: return "Repeating in a grid is impossible";
        case Operation::Rotate: return "The rotation is impossible";
        case Operation::Surface: break;
    }
    return "The surface correction is impossible";
}

std::string_view closing_sentence(std::string_view reason, Operation operation) {
    if (reason == "originMove") {
        switch (operation) {
            case Operation::Grid: return "moves the origin. The next pieces would start from an origin nobody chose.";
            case Operation::Rotate: return "moves the origin. The program would turn around a point nobody chose.";
            case Operation::Surface: break;
        }
        return "moves the origin. The map would be applied elsewhere than where it was probed.";
    }
    if (reason == "homeReturn")
        return "sends the machine to a stored position. Remove it from the program, or export it without a return "
               "at its end.";
    if (reason == "workOffsetChange") return "changes the work coordinate system in the middle of the program.";
    if (reason == "expression") {
        switch (operation) {
            case Operation::Grid: return "holds an expression, worked out only when sent. It cannot be shifted.";
            case Operation::Rotate: return "holds an expression, worked out only when sent. It cannot be turned.";
            case Operation::Surface: break;
        }
        return "holds an expression, worked out only when sent. It cannot be corrected.";
    }
    return "moves in relative distances before the program's first position: where a piece starts would depend on "
           "where the machine is.";
}

// The text is a view borrowed from the analysis, and the reason a view of a literal. The winner's
// are copied into strings before the function returns, so a Refusal does not depend on the
// analysis staying alive.
struct Candidate {
    std::string_view reason;
    std::uint64_t line;
    std::string_view text;
};

}  // namespace

std::optional<Refusal> find_refusal(std::string_view type, const Analysis& analysis) {
    const Operation operation = operation_of(type);
    std::vector<Candidate> candidates;
    // Takes only the front entry, so finding the earliest line depends on each list being in
    // program order.
    auto first_of = [&](std::string_view reason, const std::vector<Entry>& entries) {
        if (!entries.empty()) candidates.push_back({reason, entries.front().line, entries.front().text});
    };
    first_of("originMove", analysis.origin_moves);
    first_of("homeReturn", analysis.home_returns);
    first_of("workOffsetChange", analysis.work_offset_changes);
    first_of("expression", analysis.expressions);
    if (operation == Operation::Grid) {
        if (analysis.relative_before_first_position)
            candidates.push_back({"relativeStart", analysis.relative_before_first_position->line,
                                  analysis.relative_before_first_position->text});
        if (!analysis.tools.empty() && analysis.first_cut && *analysis.first_cut < analysis.tools.front().line)
            candidates.push_back({"firstToolNotLoaded", *analysis.first_cut, {}});
    }

    if (!candidates.empty()) {
        // The earliest line wins; on one line the order above decides.
        const Candidate* winner = &candidates.front();
        for (const Candidate& c : candidates)
            if (c.line < winner->line) winner = &c;
        Refusal refusal;
        refusal.reason = std::string(winner->reason);
        refusal.line = winner->line;
        refusal.text = std::string(winner->text);
        refusal.message = std::string(opening_phrase(operation));
        // This candidate carries no text, so its message is written out whole. Reading
        // tools.front() is valid here because the candidate is added only when tools is not empty.
        if (winner->reason == "firstToolNotLoaded") {
            refusal.message += ": the program cuts (line " + std::to_string(winner->line) +
                               ") before its first tool change (line " + std::to_string(analysis.tools.front().line) +
                               "). Piece 2 would start with the wrong tool. Add a tool change at the start of the "
                               "program.";
        } else {
            refusal.message += ": line " + std::to_string(winner->line) + " (" + refusal.text + ") ";
            refusal.message += closing_sentence(winner->reason, operation);
        }
        return refusal;
    }

    // Reached only when no line was at fault, so a refusal that can point to a line takes
    // precedence. The line and text stay empty here.
    if (operation == Operation::Grid && !analysis.first_position) {
        Refusal refusal;
        refusal.reason = "noFootprint";
        refusal.message =
            "Repeating in a grid is impossible: the program never moves to an X/Y position, so there is nothing to "
            "repeat.";
        return refusal;
    }
    return std::nullopt;
}

}  // namespace tessaline::job
