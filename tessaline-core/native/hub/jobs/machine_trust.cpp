/*
 * Judges whether a job can be resumed from where its last run left the machine, by setting facts
 * stored in the job's run object against the controller's present snapshot. record_run_machine
 * writes those facts, and resume_position_doubts reads them back and lists what no longer matches.
 * refuse_unconfirmed_position turns the first doubt into an error unless the trust is confirmed.
 * The trust_on_ functions move the two flags of MachineTrust that these decisions read, so they
 * have to be called as the events happen.
 */
#include "native/hub/jobs/machine_trust.hpp"

#include "native/hub/hub.hpp"

#include <cnc/gcode/gcode.hpp>
#include <cnc/gcode/modes.hpp>

#include <cmath>

namespace tessaline::hub {

namespace {

// Reported offsets carry three decimals.
constexpr double kOffsetTolerance = 0.001;

// Starts with the colon, so the reasons passed to doubt() carry no closing punctuation.
constexpr std::string_view kHomeFirst = ": home the machine and check the work zero before you resume.";

const json::Object* run_object(const job::Job& job) { return job.run ? job.run->if_object() : nullptr; }

// None means missing or not a boolean, which callers can tell apart from a recorded false.
std::optional<bool> run_flag(const json::Object& run, std::string_view name) {
    const auto found = run.find(name);
    if (found == run.end() || !found->second.is_bool()) return std::nullopt;
    return found->second.as_bool();
}

// The run's recorded work zero, when it has one that reads.
std::optional<job::ProbedWith> run_work_zero(const json::Object& run) {
    // A record that is incomplete or malformed in any part counts as no record, so no comparison
    // is made against half-read offsets.
    const auto found = run.find("workZero");
    if (found == run.end()) return std::nullopt;
    const auto* zero = found->second.if_object();
    if (zero == nullptr) return std::nullopt;
    const auto wcs = zero->find("wcs");
    const auto wco = zero->find("wco");
    if (wcs == zero->end() || !wcs->second.is_string() || wco == zero->end()) return std::nullopt;
    const auto* axes = wco->second.if_array();
    if (axes == nullptr || axes->size() != 3) return std::nullopt;
    double values[3];
    for (std::size_t i = 0; i < 3; ++i) {
        const auto value = (*axes)[i].as_double();
        if (!value || !std::isfinite(*value)) return std::nullopt;
        values[i] = *value;
    }
    return job::ProbedWith{wcs->second.as_string(), job::Xyz{values[0], values[1], values[2]}};
}

bool offsets_differ(const job::ProbedWith& a, const job::ProbedWith& b) {
    // The negated <= makes a NaN count as a difference, where a plain > would let it pass as
    // equal. Offsets of 10.000 and 10.002 differ; 10.000 and 10.0005 do not.
    return a.wcs != b.wcs || !(std::fabs(a.wco.x - b.wco.x) <= kOffsetTolerance) ||
           !(std::fabs(a.wco.y - b.wco.y) <= kOffsetTolerance) || !(std::fabs(a.wco.z - b.wco.z) <= kOffsetTolerance);
}

PositionDoubt doubt(std::string kind, std::string_view why) {
    return PositionDoubt{std::move(kind), std::string(why) + std::string(kHomeFirst)};
}

// G10 L2 and G10 L20 set a coordinate system's offset, G92 the offset of
// them all; G92.1 and the rest only clear or restore one.
bool sets_work_zero(std::string_view line) {
    bool g10 = false;
    bool g92 = false;
    std::optional<double> l;
    for (const auto& word : cnc::gcode::parse_words(cnc::gcode::strip_comments(line))) {
        if (!word.number) continue;
        if (word.letter == 'G') {
            // Codes are compared in tenths: G10 is 100 and G92 is 920, so G92.1 does not match.
            const auto code = cnc::gcode::word_code(*word.number);
            g10 = g10 || code == 100;
            g92 = g92 || code == 920;
        } else if (word.letter == 'L') {
            l = *word.number;
        }
    }
    // Decided after the whole line is read, so L may stand before or after G10. "G10 L20 P1 X0"
    // counts, "G10 L1" does not.
    return g92 || (g10 && l && (*l == 2 || *l == 20));
}

}  // namespace

void record_run_machine(json::Object& run, const machine::ControllerSnapshot& snapshot) {
    run.insert_or_assign("homed", json::Value(snapshot.homed));
    // Without a reported offset no work zero is written, and an entry already in the run object
    // stays.
    if (!snapshot.status.work_offset) return;
    const auto zero = work_zero_from_json(snapshot);
    run.insert_or_assign(
        "workZero",
        json::Value(json::Object{
            {"wco", json::Value(json::Array{json::Value(zero.wco.x), json::Value(zero.wco.y), json::Value(zero.wco.z)})},
            {"wcs", json::Value(zero.wcs)}}));
}

std::vector<PositionDoubt> resume_position_doubts(const MachineTrust& trust, const job::Job& job,
                                                  const machine::ControllerSnapshot& snapshot) {
    std::vector<PositionDoubt> doubts;
    const auto* run = run_object(job);
    // A restart raises its doubt even for a job with no run object, and takes the place of the
    // machineLost doubt, so positionLost appears at most once.
    if (trust.restarted) {
        doubts.push_back(doubt("positionLost", "The controller restarted since this job's run and lost its position"));
    } else if (run != nullptr && run_flag(*run, "machineLost").value_or(false)) {
        doubts.push_back(doubt("positionLost", "The machine lost its position when this job's run ended"));
    }
    if (run == nullptr) return doubts;
    if (const auto zero = run_work_zero(*run); zero && snapshot.status.work_offset &&
                                               offsets_differ(*zero, work_zero_from_json(snapshot))) {
        doubts.push_back(doubt("workZeroChanged", "The work offset is not the one this job's run had"));
    }
    // A change in either direction raises the doubt; a run without the flag raises none.
    if (const auto homed = run_flag(*run, "homed"); homed && *homed != snapshot.homed) {
        doubts.push_back(doubt("homingChanged", *homed ? "The machine is not homed as it was for this job's run"
                                                       : "The machine was homed since this job's run, which ran unhomed"));
    }
    return doubts;
}

json::Value position_doubt_json(const PositionDoubt& doubt) {
    return json::Value(json::Object{{"kind", json::Value(doubt.kind)}, {"message", json::Value(doubt.message)}});
}

std::optional<JobRequestError> refuse_unconfirmed_position(const MachineTrust& trust, const job::Job& job,
                                                           const machine::ControllerSnapshot& snapshot) {
    // Confirmation outweighs every kind of doubt here, while resume_position_doubts ignores it and
    // still lists them.
    if (trust.confirmed) return std::nullopt;
    const auto doubts = resume_position_doubts(trust, job, snapshot);
    if (doubts.empty()) return std::nullopt;
    return JobRequestError{"positionUnconfirmed", doubts.front().message};
}

// Homing done before the restart no longer counts.
void trust_on_restart(MachineTrust& trust) {
    trust.restarted = true;
    trust.confirmed = false;
}

// Leaves confirmed standing; it is cleared when the run ends.
void trust_on_run_start(MachineTrust& trust) { trust.restarted = false; }

// Keeps restarted, so a restart during the run still raises a doubt afterwards.
void trust_on_run_end(MachineTrust& trust) { trust.confirmed = false; }

void trust_on_homed(MachineTrust& trust) { trust.confirmed = true; }

void trust_on_operator_line(MachineTrust& trust, std::string_view line) {
    if (sets_work_zero(line)) trust.confirmed = true;
}

}  // namespace tessaline::hub
