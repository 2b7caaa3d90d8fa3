/*
 * Turns a run's record into a complete job when its program is all there is to go by, so that
 * store_run files such a run in the same form as the others.
 */
#include "history/ran_job.hpp"

namespace tessaline::history {

RanJob ran_job_of_bare_program(const RunRecord& record) {
    RanJob ran;
    ran.revision = 1;
    ran.source = RanSource{record.program_hash, record.program_bytes, record.program_lines, std::nullopt};
    ran.recipe = job::Recipe{.version = 1, .operations = {}};
    job::Piece piece;
    piece.piece = 1;
    piece.cell = {1, 1};
    piece.offset = job::Xy{0.0, 0.0};
    // The range starts at 1 and includes its last line: 120 lines give {1, 120}, an empty program
    // {0, 0}.
    piece.lines = record.program_lines == 0 ? std::array<std::uint64_t, 2>{0, 0}
                                            : std::array<std::uint64_t, 2>{1, record.program_lines};
    ran.description.version = 1;
    ran.description.pieces.push_back(piece);
    ran.product = RanProduct{record.program_hash, record.program_bytes, record.program_lines, std::nullopt};
    return ran;
}

}  // namespace tessaline::history
