#pragma once
// Whether each checked operation can be applied to a given program, the
// combined check the product builder runs before it builds, and the choice of
// pieces with which a run of a grid job starts.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tessaline/job/analysis.hpp"
#include "tessaline/job/description.hpp"
#include "tessaline/job/job_error.hpp"
#include "tessaline/job/recipe.hpp"

namespace tessaline::job {

// None when the operation ("grid", "rotate" or "surfaceMap") can be applied
// to the program, else its "refused" error naming the line in the way.
[[nodiscard]] std::optional<JobError> operation_refusals(std::string_view operation, const Analysis& analysis);

// parse_operation_params, then the refusal of each operation in recipe order:
// a parameter error wins over any refusal, an earlier refusal over a later one.
[[nodiscard]] JobResult<std::vector<OperationParams>> checked_operations(const Recipe& recipe,
                                                                         const Analysis& analysis);

// The recipe whose first grid keeps the cells of the chosen pieces, in the
// order chosen; or the sentence that refuses the choice.
[[nodiscard]] std::expected<Recipe, std::string> choose_pieces(const Recipe& recipe, const std::vector<Piece>& pieces,
                                                               const std::vector<std::uint32_t>& chosen);

}  // namespace tessaline::job
