// A run of the loaded job: marked running at its start, followed through its
// pieces by the piece tracker, and marked completed or interrupted at its end
// with where it stopped. The tracker reads the product's provenance forward
// on the blocking pool, one lookup at a time: its reader travels with the
// lookup and comes back with the answer.

#include "native/hub/jobs/job_runner.hpp"

#include "history/job_check.hpp"
#include "native/hub/hub.hpp"
#include "native/hub/hub_log.hpp"
#include "native/hub/jobs/job_requests.hpp"

#include <tessaline/job/byte_io.hpp>

#include <algorithm>
#include <limits>
#include <utility>

namespace tessaline::hub {

namespace {

// Hands the reader to a lookup of `line`; nothing without a reader.
void lend_reader(Hub& hub, PieceTracker& tracker, std::uint64_t line) {
    // Moving the reader out keeps lookups to one at a time: until the answer brings it back, a
    // second call finds no reader and returns with the tracker unchanged.
    if (!tracker.reader) return;
    tracker.reader_lent = true;
    // This stays set after the answer, so advance_piece_tracker does not ask again while the
    // reported line stands still, even when the lookup failed.
    tracker.last_asked_line = line;
    hub.work.provenance_lookups.push_back(ProvenanceLookup{std::move(tracker.reader), tracker.generation, line});
}

// The "run" member of the loaded job while its "state" is `state`.
json::Object* job_run_in_state(Hub& hub, std::string_view state) {
    // The pointer goes into the hub's own job and is good only until that job or its run is
    // replaced. A missing "state", or one that is not text, matches nothing.
    if (!hub.loaded_job || !hub.loaded_job->job.run) return nullptr;
    auto* run = hub.loaded_job->job.run->if_object();
    if (run == nullptr) return nullptr;
    const auto found = run->find("state");
    if (found == run->end() || !found->second.is_string() || found->second.as_string() != state) return nullptr;
    return run;
}

// The history's form of the job that runs `program`.
history::FinishedJob ran_job_facts(const LoadedJob& loaded, const job::ProgramHandle& program) {
    const auto& job = loaded.job;
    history::RanJob ran;
    ran.id = job.id;
    ran.revision = job.revision;
    if (const auto* run = job.run ? job.run->if_object() : nullptr) {
        const auto revision = run->find("revision");
        // The revision stored with the run goes before the job's own, which stays only when the
        // run has none that reads as an unsigned number.
        if (revision != run->end() && revision->second.as_u64()) ran.revision = *revision->second.as_u64();
    }
    ran.source = history::RanSource{job.source.sha256, job.source.size, job.source.lines, job.source.origin};
    ran.recipe = job.recipe;
    if (job.description) {
        ran.description = *job.description;
    } else {
        // A job without a description is one piece over the whole program.
        job::Piece piece;
        // Lines count from 1 and both ends belong to the piece: a program of 120 lines gives {1,
        // 120}, an empty one {0, 0}.
        piece.lines = program.lines() == 0 ? std::array<std::uint64_t, 2>{0, 0}
                                           : std::array<std::uint64_t, 2>{1, program.lines()};
        ran.description.pieces.push_back(piece);
    }
    ran.product = history::RanProduct{program.sha256(), program.size(), program.lines(),
                                      job.product ? std::optional<std::uint32_t>(job.product->engine) : std::nullopt};
    return history::FinishedJob{std::move(ran), loaded.source_program};
}

// Makes a new tracker for the run that starts. A job with operations needs the provenance file of
// its product; when that is absent the tracker is reset without a reader, so no position is ever
// found and no progress is reported.
void arm_piece_tracker(Hub& hub, const LoadedJob& loaded, const job::ProgramHandle& program) {
    const auto& job = loaded.job;
    const bool has_operations = !job.recipe.operations.empty();
    const auto runs_file = job::program_runs_path(hub.programs->folder(), program.sha256());
    // With an error code the check does not throw, and a file that cannot be examined counts as
    // absent.
    std::error_code error;
    if (has_operations && !std::filesystem::exists(runs_file, error)) {
        hub_jobs_log()->warn("the job {} runs without its provenance: no progress in pieces", job.id);
        reset_piece_tracker(hub);
        return;
    }
    // Read before emplace destroys the old tracker. The number must grow from one tracker to the
    // next: if generation 4 still has a lookup out, this one is 5 and the late answer is dropped.
    const auto generation = hub.piece_tracker ? hub.piece_tracker->generation : 0;
    auto& tracker = hub.piece_tracker.emplace();
    tracker.generation = generation + 1;
    std::optional<cnc::io::ReaderOpener> runs;
    // Without operations the product is the source itself, so the reader gets the program alone
    // and no provenance file.
    if (has_operations) runs = job::file_opener(runs_file);
    tracker.reader =
        std::make_unique<job::ProvenanceReader>(job::file_opener(job::program_handle_path(program)), std::move(runs));
    tracker.piece_count = job_piece_count(job);
    tracker.source_lines = job.source.lines;
}

// Announces the end of every piece up to `last` not yet announced.
void announce_pieces_done(Hub& hub, PieceTracker& tracker, std::uint32_t last) {
    // A job of one piece has no piece events; its end is the end of the run.
    if (tracker.piece_count < 2) return;
    last = std::min(last, tracker.piece_count);
    while (tracker.pieces_done < last) {
        // Counted before publishing, as pieces are numbered from 1: with 1 done and `last` 3, the
        // events are for 2 and 3. A later call with 3 or less publishes nothing.
        ++tracker.pieces_done;
        publish_machine_event(hub, machine_event::PieceCompleted{hub.open_port ? hub.open_port->port : std::string(),
                                                                 tracker.pieces_done, tracker.piece_count});
    }
}

}  // namespace

// Has to come before hub_end_job, which sets run_ended and so turns this into a no-op. It covers
// the last piece, which no lookup announces because no later piece follows it.
void announce_all_pieces_done(Hub& hub) {
    if (!hub.piece_tracker || hub.piece_tracker->run_ended) return;
    announce_pieces_done(hub, *hub.piece_tracker, hub.piece_tracker->piece_count);
}

// The form kept in the run's "stoppedAt". run_stop_line reads "piece" and "sourceLine" back from
// it to choose where a plan without a line starts.
json::Value stopped_at_json(const PiecePosition& position) {
    return json::Value(json::Object{{"piece", json::Value(position.piece)},
                                    {"productLine", json::Value(position.product_line)},
                                    {"sourceLine", json::Value(position.source_line)}});
}

// Ties a starting program to the loaded job by checksum. When they match, the job's run is
// replaced by a new running one, the tracker is armed and the facts for the history are returned;
// any other program leaves the job untouched and returns nothing.
std::optional<history::FinishedJob> start_job_run_job_step(Hub& hub, const LoadedProgram& program, std::int64_t now) {
    if (!hub.loaded_job) return std::nullopt;
    auto& loaded = *hub.loaded_job;
    const auto& sha256 = program.program.sha256();
    if (!loaded.product_program || loaded.product_program->sha256() != sha256) {
        // The source may stand for the product only while the recipe has no operations; otherwise
        // its checksum is that of a different program.
        if (!loaded.job.recipe.operations.empty() || loaded.source_program.sha256() != sha256) return std::nullopt;
        loaded.product_program = loaded.source_program;
    }
    // A reason left from before would make hub_end_job report this run as stopped abnormally, even
    // if it completes.
    hub.pending_end_reason.reset();
    // The start time is kept from going negative because run_stop_from_history reads it as
    // unsigned, and with the product checksum it finds this run in the history.
    json::Object run{{"product", json::Value(sha256)},
                     {"revision", json::Value(loaded.job.revision)},
                     {"startedAt", json::Value(std::max<std::int64_t>(now, 0))},
                     {"state", json::Value("running")}};
    // What a resume of this run compares the machine with.
    record_run_machine(run, read_controller_snapshot(hub));
    // Stored before ran_job_facts below, which takes the revision from it. Replacing the whole
    // value also drops the stop position of the previous run.
    loaded.job.run = json::Value(std::move(run));
    arm_piece_tracker(hub, loaded, program.program);
    return ran_job_facts(*hub.loaded_job, program.program);
}

// Follows the run line by line as far as lookups keep up. While one is out only the newest line
// waits: if 100 is being looked up when 140 and then 180 arrive, 180 is asked next and 140 is
// skipped.
void advance_piece_tracker(Hub& hub, std::uint64_t product_line) {
    if (!hub.piece_tracker) return;
    auto& tracker = *hub.piece_tracker;
    if (tracker.run_ended || product_line == tracker.last_asked_line || tracker.pending_line == product_line) return;
    if (!tracker.reader || tracker.reader_lent) {
        tracker.pending_line = product_line;
        return;
    }
    lend_reader(hub, tracker, product_line);
}

// Leaves a tracker without reader or pieces. The new generation makes hub_on_run_provenance drop a
// lookup still out, together with the reader it carries.
void reset_piece_tracker(Hub& hub) {
    const auto generation = hub.piece_tracker ? hub.piece_tracker->generation : 0;
    auto& tracker = hub.piece_tracker.emplace();
    tracker.generation = generation + 1;
    tracker.piece_count = 0;
}

// The position is the last one found, so it can lag behind the machine while a lookup is out.
// Before the first answer and after the end there is none to show.
std::optional<json::Value> piece_progress_json(const Hub& hub) {
    const auto& tracker = hub.piece_tracker;
    if (!tracker || tracker->run_ended || !tracker->position) return std::nullopt;
    return json::Value(json::Object{{"piece", json::Value(tracker->position->piece)},
                                    {"pieceCount", json::Value(tracker->piece_count)},
                                    {"sourceLine", json::Value(tracker->position->source_line)},
                                    {"sourceLines", json::Value(tracker->source_lines)}});
}

void hub_end_job(Hub& hub, JobEnd end) {
    const auto now = std::max<std::int64_t>(hub.clock(), 0);
    // A pending reason wins over the end passed in, even over a completed one, and is taken out so
    // that it applies to one run.
    if (auto pending = std::exchange(hub.pending_end_reason, std::nullopt)) {
        end = JobEnd{JobEnd::Outcome::StoppedAbnormally, std::move(pending->reason), pending->machine_lost};
    }
    const bool interrupted = end.outcome != JobEnd::Outcome::Completed;
    trust_on_run_end(hub.machine_trust);

    std::optional<PiecePosition> stopped_at;
    if (hub.piece_tracker) {
        auto& tracker = *hub.piece_tracker;
        const auto stop_line = std::exchange(tracker.stop_line, std::nullopt);
        // Set before any lookup below, so that answers coming back late can no longer move the
        // position or announce pieces.
        tracker.run_ended = true;
        tracker.pending_line.reset();
        if (interrupted && stop_line && *stop_line != 0) {
            // The last answer was for the very line the run stopped at, so its position can be
            // written at once. Otherwise the line is looked up, and hub_on_run_provenance adds the
            // position to the run later.
            if (tracker.position && tracker.position->asked_line == *stop_line) {
                stopped_at = tracker.position;
            } else {
                tracker.stop_line_wanted = *stop_line;
                tracker.stop_line_failures = 0;
                // A reader that is out cannot be lent again; when it returns, the wanted stop line
                // is asked then, unless the returning answer is already for that line.
                if (!tracker.reader_lent) lend_reader(hub, tracker, *stop_line);
            }
        }
        // A lent reader is let go when it comes back and no stop line is wanted any more.
        if (!tracker.reader_lent) tracker.reader.reset();
    }

    // Without a running run there is nothing to mark, so a second call for the same end leaves the
    // stored outcome and end time as they are.
    auto* run = job_run_in_state(hub, "running");
    if (run == nullptr) return;
    if (interrupted) {
        run->insert_or_assign("state", json::Value("interrupted"));
        run->insert_or_assign("reason", json::Value(end.reason));
        run->insert_or_assign("machineLost", json::Value(end.machine_lost));
        if (stopped_at) run->insert_or_assign("stoppedAt", stopped_at_json(*stopped_at));
    } else {
        run->insert_or_assign("state", json::Value("completed"));
    }
    run->insert_or_assign("endedAt", json::Value(now));
    notify_job_changed(hub);
}

void hub_on_run_provenance(Hub& hub, RunProvenanceResult answer) {
    if (!hub.piece_tracker) return;
    auto& tracker = *hub.piece_tracker;
    // An answer for an earlier tracker ends here and its reader goes with it; taking it would put
    // another program's reader into this run.
    if (answer.lookup.generation != tracker.generation) return;
    tracker.reader = std::move(answer.lookup.reader);
    tracker.reader_lent = false;

    const auto asked = answer.lookup.product_line;
    const bool stop_line_asked = tracker.stop_line_wanted == asked;
    std::optional<PiecePosition> stopped_at;
    if (!answer.outcome) {
        hub_jobs_log()->warn("cannot tell the piece of line {}: {}", asked, answer.outcome.error());
        // The stop line is asked once more after an error, then given up:
        // the run stays interrupted without its position.
        if (stop_line_asked && ++tracker.stop_line_failures > 1) tracker.stop_line_wanted.reset();
    } else if (!*answer.outcome) {
        // Past what the provenance covers: asking again finds nothing more.
        if (stop_line_asked) tracker.stop_line_wanted.reset();
    } else {
        const auto& traced = **answer.outcome;
        // The asked line is kept beside the traced one because hub_end_job compares it with the
        // stop line.
        const PiecePosition found{asked, traced.product_line, traced.source_line, traced.piece};
        if (stop_line_asked) {
            tracker.stop_line_wanted.reset();
            stopped_at = found;
        }
        if (traced.piece != 0 && !tracker.run_ended) {
            // A lookup can land several pieces on: each one passed is done.
            // The run's first piece (a run started from a later one) says
            // nothing of those before it.
            if (!tracker.position || tracker.position->piece == 0) {
                // For a run started at piece 3 the first answer sets the count to 2 without
                // events. If the next answer is in piece 5, pieces 3 and 4 are announced.
                tracker.pieces_done = std::max(tracker.pieces_done, traced.piece - 1);
            } else if (traced.piece > tracker.position->piece) {
                announce_pieces_done(hub, tracker, traced.piece - 1);
            }
            tracker.position = found;
        }
    }

    // The stop line goes before a waiting line. It is still set here after a first failed lookup,
    // which is how the second try is made.
    if (tracker.stop_line_wanted) {
        lend_reader(hub, tracker, *tracker.stop_line_wanted);
    } else if (tracker.pending_line) {
        const auto line = *std::exchange(tracker.pending_line, std::nullopt);
        lend_reader(hub, tracker, line);
    } else if (tracker.run_ended) {
        tracker.reader.reset();
    }

    if (!stopped_at) return;
    // The run was marked interrupted and announced before this answer came, so the position goes
    // out as a further change of the job.
    auto* run = job_run_in_state(hub, "interrupted");
    if (run == nullptr) return;
    run->insert_or_assign("stoppedAt", stopped_at_json(*stopped_at));
    notify_job_changed(hub);
}

// A run without a job has no recipe to read, and a recipe that names no maps leaves the history's
// set as it was.
void keep_history_surface_maps(history::HistoryStore& history, const history::FinishedRun& run) {
    if (!run.job) return;
    auto names = history::recipe_surface_maps(run.job->job.recipe);
    if (!names.empty()) history.add_maps_in_use(names);
}

}  // namespace tessaline::hub
