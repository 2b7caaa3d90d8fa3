/*
 * Builds a resume plan from a request. The requested piece and source line are first turned into a
 * line of the product, through the provenance rows when there are any; then one pass over the
 * whole product folds its lines into a running state. Just before the target line that state, its
 * warnings and its plunge feed are copied, and the copies make the preamble and the plan. Failures
 * to open, read or find a line come back as a ResumeFailure.
 */
#include "machine/resume/resume_planning.hpp"

#include "machine/resume/plunge_feed.hpp"

#include <cnc/gcode/gcode.hpp>
#include <tessaline/job/provenance.hpp>

#include <algorithm>
#include <memory>

namespace tessaline::machine {

namespace {

std::unexpected<ResumeFailure> unreadable(std::string_view cause) {
    return std::unexpected(ResumeFailure{Unreadable{"Cannot read the program: " + std::string(cause)}});
}

// The first row that matches decides. The end of the file, or a line that parses to no row, ends
// the search with NoPieceOrLine.
std::expected<ResumeTarget, ResumeFailure> find_in_provenance(const cnc::io::ReaderOpener& opener, std::uint64_t piece,
                                                              std::optional<std::uint64_t> line) {
    auto opened = opener();
    if (!opened) return unreadable(opened.error().message);
    job::LineReader lines(std::move(*opened));

    auto header = lines.next_lf_line();
    if (!header) return unreadable(header.error().message);
    if (!*header) return unreadable("not a provenance file");
    if (auto version = job::parse_provenance_header(job::without_terminator(**header)); !version) {
        return unreadable(version.error().message);
    }
    for (;;) {
        auto next = lines.next_lf_line();
        if (!next) return unreadable(next.error().message);
        if (!*next) break;
        auto row = job::parse_provenance_row(job::without_terminator(**next));
        if (!row) return unreadable(row.error().message);
        if (!*row) break;
        if (auto target = match_provenance_row(**row, piece, line)) return *target;
    }
    return std::unexpected(ResumeFailure{NoPieceOrLine{}});
}

std::expected<ResumeTarget, ResumeFailure> choose_line(const ResumeQuery& query,
                                                       const std::optional<cnc::io::ReaderOpener>& provenance) {
    if (provenance) return find_in_provenance(*provenance, query.piece, query.line);
    if (query.piece != 1) return std::unexpected(ResumeFailure{NoPieceOrLine{}});
    const std::uint64_t line = query.line.value_or(1);
    return ResumeTarget{line, line};
}

}  // namespace

std::optional<ResumeTarget> match_provenance_row(const job::ProvenanceRun& row, std::uint64_t piece,
                                                 std::optional<std::uint64_t> line) {
    if (row.count == 0 || row.piece != piece) return std::nullopt;
    // The row's own extent, product and source side, must be representable.
    std::uint64_t last_product = 0;
    std::uint64_t source_span = 0;
    std::uint64_t last_source = 0;
    if (__builtin_add_overflow(row.first, row.count - 1, &last_product) ||
        __builtin_mul_overflow(row.count - 1, row.step, &source_span) ||
        __builtin_add_overflow(row.source_line, source_span, &last_source)) {
        return std::nullopt;
    }
    if (!line) return ResumeTarget{row.first, row.source_line};
    if (*line < row.source_line || *line > last_source) return std::nullopt;
    // With step 0 the whole run comes from one source line, so resuming there starts at the run's
    // first product line.
    if (row.step == 0) return ResumeTarget{row.first, *line};
    std::uint64_t program_line = 0;
    if (__builtin_add_overflow(row.first, *line - row.source_line, &program_line)) return std::nullopt;
    return ResumeTarget{program_line, *line};
}

ResumeOutcome read_run_provenance(const ResumeQuery& query, const cnc::io::ReaderOpener& product,
                                  const std::optional<cnc::io::ReaderOpener>& provenance) {
    const auto target = choose_line(query, provenance);
    if (!target) return std::unexpected(target.error());

    auto opened = product();
    if (!opened) return unreadable(opened.error().message);
    job::LineReader lines(std::move(*opened));

    ResumeState state;
    std::vector<ResumeWarning> warnings;
    std::optional<ResumeState> state_at_line;
    std::vector<ResumeWarning> warnings_at_line;
    PlungeFeed plunge;
    PlungeFeed plunge_at_line;
    std::uint64_t line_count = 0;
    std::uint64_t non_blank_before = 0;
    std::optional<double> program_safe_z;
    for (;;) {
        auto next = lines.next_program_line();
        if (!next) return unreadable(next.error().message);
        if (!*next) break;
        const std::uint64_t number = ++line_count;
        const cnc::gcode::LineText text = cnc::gcode::decode_line_text(job::without_terminator(**next));
        // Copied before the line is applied, as the plan describes the program's state just ahead
        // of it. The loop reads on for the line count and the safe height, and later lines must
        // not alter the copies.
        if (number == target->program_line) {
            state_at_line = state;
            warnings_at_line = warnings;
            plunge_at_line = plunge;
        }
        if (number < target->program_line && !cnc::gcode::is_blank_line(text)) ++non_blank_before;
        const auto words = resume_line_words(text);
        // Taken now because apply_resume_words overwrites Z, and an absolute descent shows only
        // against the old value.
        const std::optional<double> z_before = state.z;
        apply_resume_words(words, state, warnings);
        note_plunge_feed(words, z_before, state, plunge);
        // The safe height is the highest Z of the whole program, lines after
        // the resume line included.
        if (state.z) program_safe_z = program_safe_z ? std::max(*program_safe_z, *state.z) : *state.z;
    }
    // No copy means the target lies past the end or is 0. The reported limit is at least 1, even
    // for an empty program.
    if (!state_at_line) return std::unexpected(ResumeFailure{LineOutOfRange{std::max<std::uint64_t>(line_count, 1)}});

    // The same test leaves out the X/Y move in resume_preamble, so warning and preamble agree.
    if (!state_at_line->x || !state_at_line->y) warnings_at_line.push_back(ResumeWarning::position_unknown());
    // A machine height given in the request wins over the program's highest Z. With neither, the
    // preamble has no lift and no plunge.
    const bool use_program_safe_z = program_safe_z && !query.machine_safe_z;
    const ResumeOptions options{
        .machine_safe_z = query.machine_safe_z,
        .spindle_dwell = query.spindle_dwell,
        .many_pieces = query.piece_count > 1,
        .piece = query.piece,
        .source_line = target->source_line,
    };
    ResumePlan plan;
    plan.line = target->program_line;
    plan.send_index = 1 + non_blank_before;
    plan.source_line = target->source_line;
    plan.line_count = line_count;
    plan.preamble = resume_preamble(*state_at_line, use_program_safe_z, program_safe_z.value_or(0.0),
                                    target->program_line, options, plunge_feed_in(plunge_at_line, *state_at_line));
    plan.state = std::move(*state_at_line);
    plan.warnings = std::move(warnings_at_line);
    if (use_program_safe_z) plan.safe_z = program_safe_z;
    // Comes after the line and the preamble are set, since it hashes both.
    plan.fingerprint = resume_fingerprint(query.program.sha256, plan, options, query.job);
    return plan;
}

ResumeOutcome read_run_provenance(const ResumeQuery& query) {
    std::optional<cnc::io::ReaderOpener> provenance;
    if (query.provenance) provenance = job::file_opener(*query.provenance);
    return read_run_provenance(query, job::file_opener(query.program.path), provenance);
}

}  // namespace tessaline::machine
