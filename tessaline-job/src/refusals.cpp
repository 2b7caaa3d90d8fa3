/*
 * Checks a recipe's operations against the refusal rules and narrows a recipe to chosen pieces.
 * Parsed operations are tested one by one through find_refusal, and the first match becomes a
 * JobError that carries its details. Narrowing works on a copy, so the caller's recipe is left as
 * it was.
 */
#include "tessaline/job/refusals.hpp"

#include <algorithm>

#include "refusal_rules.hpp"

namespace tessaline::job {

std::optional<JobError> operation_refusals(std::string_view operation, const Analysis& analysis) {
    auto refusal = find_refusal(operation, analysis);
    if (!refusal) return std::nullopt;
    JobError error;
    error.code = JobErrorCode::Refused;
    error.message = std::move(refusal->message);
    error = with_text(std::move(error), "operation", std::string(operation));
    error = with_text(std::move(error), "reason", std::move(refusal->reason));
    // A refusal without a line still carries this key, with a null value, and an empty text below
    // becomes null in the same way, so both details are present in the error.
    error = with_detail(std::move(error), "line", refusal->line ? json::Value(*refusal->line) : json::Value());
    error = with_detail(std::move(error), "text",
                        refusal->text.empty() ? json::Value() : json::Value(std::move(refusal->text)));
    return error;
}

JobResult<std::vector<OperationParams>> checked_operations(const Recipe& recipe, const Analysis& analysis) {
    auto checked = parse_operation_params(recipe);
    if (!checked) return checked;
    // Stops at the first refused operation, so one call reports at most one refusal.
    for (const OperationParams& operation : *checked)
        if (auto refused = operation_refusals(operation.type_name(), analysis)) return std::unexpected(std::move(*refused));
    return checked;
}

std::expected<Recipe, std::string> choose_pieces(const Recipe& recipe, const std::vector<Piece>& pieces,
                                                 const std::vector<std::uint32_t>& chosen) {
    if (chosen.empty()) return std::unexpected(std::string("Choose at least one piece."));
    std::vector<std::array<std::uint32_t, 2>> cells;
    for (const std::uint32_t number : chosen) {
        const auto piece =
            std::find_if(pieces.begin(), pieces.end(), [&](const Piece& p) { return p.piece == number; });
        if (piece == pieces.end()) return std::unexpected("This job has no piece " + std::to_string(number) + ".");
        // Pieces that share a cell add it once: two pieces in cell [1, 0] leave a single entry.
        // Cells keep the order in which their pieces were first chosen.
        if (std::find(cells.begin(), cells.end(), piece->cell) == cells.end()) cells.push_back(piece->cell);
    }

    Recipe copy = recipe;
    for (Operation& operation : copy.operations) {
        if (operation.type != "grid") continue;
        if (json::Object* params = operation.params.if_object()) {
            json::Array kept;
            kept.reserve(cells.size());
            for (const auto& cell : cells) {
                // Built element by element: GCC 12 warns of a list-initialised
                // array of values moved into another (a false report).
                json::Array pair;
                pair.reserve(2);
                pair.emplace_back(cell[0]);
                pair.emplace_back(cell[1]);
                kept.emplace_back(std::move(pair));
            }
            params->insert_or_assign("kept", json::Value(std::move(kept)));
        }
        // Only the first grid operation is considered, even when its params are not an object.
        // Without a grid the copy goes back unchanged.
        break;
    }
    return copy;
}

}  // namespace tessaline::job
