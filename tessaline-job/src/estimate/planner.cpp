/*
 * Turns straight moves into seconds by imitating a look-ahead motion planner, and stores the
 * running time against line numbers. begin_line opens a record, plan_line_move adds a segment to
 * window_, and a segment is timed once the window overflows or is flushed, its seconds going back
 * to the record of its line. drain_line_times moves completed records into the totals and time
 * marks; finish flushes first and drains after. Junction speeds are kept squared, with exit_sq_
 * joining one timed segment to the next. time_between_lines interpolates between the finished
 * marks.
 */
#include "tessaline/job/planner.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tessaline::job {

namespace {

constexpr double kEpsilon = std::numeric_limits<double>::epsilon();

// Times a speed-up, cruise and slow-down profile. With distance 10, speed 10, acceleration 100 and
// rest at both ends, each ramp takes 0.5 of distance and 0.1 s, and the other 9 cruise for 0.9 s:
// 1.1 s in all.
double segment_seconds(double distance, double speed, double acceleration, double entry_sq,
                       double exit_sq) {
    if (!(distance > 0.0) || !(speed > 0.0)) return 0.0;
    // An infinite or non-positive acceleration gives no usable ramp, so the whole distance is
    // taken at cruising speed.
    if (!std::isfinite(acceleration) || !(acceleration > 0.0)) return distance / speed;
    const double speed_sq = speed * speed;
    const double accelerating = std::max(speed_sq - entry_sq, 0.0) / (2.0 * acceleration);
    const double braking = std::max(speed_sq - exit_sq, 0.0) / (2.0 * acceleration);
    const double entry = std::sqrt(entry_sq);
    const double exit = std::sqrt(exit_sq);
    if (distance >= accelerating + braking) {
        return std::max(speed - entry, 0.0) / acceleration + std::max(speed - exit, 0.0) / acceleration +
               (distance - accelerating - braking) / speed;
    }
    // Too short to reach full speed: the ramps meet at a peak. Distance 0.5 at acceleration 100
    // from rest to rest peaks at sqrt(50), about 7.07, and takes about 0.14 s.
    const double peak =
        std::min(std::sqrt((entry_sq + exit_sq + 2.0 * acceleration * distance) / 2.0), speed);
    return std::max(peak - entry, 0.0) / acceleration + std::max(peak - exit, 0.0) / acceleration;
}

// The least of each axis's limit divided by the direction's share of that
// axis, over the axes the direction uses.
double axis_limited(const Point3& limits, const Point3& unit) {
    // Limits 6000 and 6000 with direction (0.6, 0.8, 0) give 10000 and 7500, so 7500 wins; the
    // unused axis is skipped, which also avoids dividing by zero.
    double least = std::numeric_limits<double>::infinity();
    for (std::size_t axis = 0; axis < 3; ++axis) {
        const double share = std::fabs(unit[axis]);
        if (share > 0.0) least = std::min(least, limits[axis] / share);
    }
    return least;
}

}  // namespace

// The window holds at least one segment even when planner_blocks is 0. The zero mark seeded here
// is what lets later code read marks_.back() without an empty check; the extra reserved place is
// for the mark that triggers thinning.
PlannerModel::PlannerModel(const EstimateSettings& settings)
    : settings_(settings),
      window_limit_(static_cast<std::size_t>(std::max<std::uint64_t>(settings.planner_blocks, 1))),
      position_(settings.work_offset.value_or(Point3{0.0, 0.0, 0.0})) {
    marks_.reserve(kMaxTimeMarks + 1);
    marks_.push_back(TimeMark{});
}

// Folding happens here because the previous line can receive no more moves once a new one opens.
// Line numbers only grow along the queue, which the binary search in record_of needs.
std::uint64_t PlannerModel::begin_line(std::size_t text_length) {
    fold_idle_line();
    LineRecord record;
    record.line = ++line_counter_;
    record.text_length = text_length;
    queue_.push_back(record);
    return record.line;
}

void PlannerModel::add_other_seconds(double seconds) {
    if (queue_.empty() || queue_.back().run) return;
    queue_.back().other += seconds;
}

// A line that moved nothing and took no time joins the run of such lines
// before it, so that a long stretch of them behind a move still in the
// look-ahead does not pile up in the queue.
void PlannerModel::fold_idle_line() {
    if (queue_.size() < 2) return;
    LineRecord& newest = queue_.back();
    if (newest.run || newest.untimed != 0 || newest.feed != 0.0 || newest.rapid != 0.0 ||
        newest.other != 0.0)
        return;
    // If 5 is a move and 6, 7 and 8 are idle, 6 becomes the run and its number then advances to 7
    // and 8. A run thus carries the number of its last line, which keeps the queue sorted.
    LineRecord& before = queue_[queue_.size() - 2];
    if (before.run) {
        before.line = newest.line;
        queue_.pop_back();
    } else {
        newest.run = true;
    }
}

// Finds the first record at or after the line, which may be a run or a later line, so the caller
// has to compare the number itself. The pointer holds only until the queue changes.
PlannerModel::LineRecord* PlannerModel::record_of(std::uint64_t line) {
    auto it = std::lower_bound(queue_.begin(), queue_.end(), line,
                               [](const LineRecord& record, std::uint64_t wanted) { return record.line < wanted; });
    if (it == queue_.end()) return nullptr;
    return &*it;
}

void PlannerModel::plan_line_move(const Point3& target, MoveKind kind, double feed_rate, bool inverse_time,
                                  std::optional<double> inverse_time_length) {
    const Point3 delta{target[0] - position_[0], target[1] - position_[1], target[2] - position_[2]};
    const double distance = std::sqrt(delta[0] * delta[0] + delta[1] * delta[1] + delta[2] * delta[2]);
    // Updated before the early returns, so a move too short or too slow to time still shifts the
    // start of the next one.
    position_ = target;
    if (!(distance > kEpsilon)) return;
    const Point3 unit{delta[0] / distance, delta[1] / distance, delta[2] / distance};
    const double rate = axis_limited(settings_.max_rate, unit);
    double speed;
    if (kind == MoveKind::Rapid) {
        speed = rate / 60.0;
    } else {
        double feed = feed_rate;
        // An inverse-time rate counts moves per minute, so multiplying by a length gives distance
        // per minute: rate 2 over length 30 is 60 per minute, or 1 per second. A supplied length
        // replaces this segment's own distance.
        if (inverse_time) feed *= inverse_time_length.value_or(distance);
        speed = std::min(feed / 60.0, rate / 60.0);
    }
    if (!(speed > 0.0)) return;
    plan_segment(distance, unit, speed, axis_limited(settings_.acceleration, unit), kind);
}

void PlannerModel::plan_segment(double distance, const Point3& unit, double speed, double acceleration,
                                MoveKind kind) {
    // The count keeps the line in the queue until time_oldest has timed this segment, possibly
    // many lines later.
    if (!queue_.empty()) queue_.back().untimed += 1;

    double max_entry_sq = 0.0;
    if (previous_unit_) {
        const Point3& p = *previous_unit_;
        const Point3& q = unit;
        // Dot product of the two directions: 1 is straight on, 0 a right angle, -1 a full
        // reversal. With no previous direction, or close to a reversal, the entry speed stays 0.
        const double k = p[0] * q[0] + p[1] * q[1] + p[2] * q[2];
        double junction_sq = 0.0;
        if (!(k < -0.999999)) {
            // Clamped so that a straight joint keeps h below 1 and the division by 1 - h stays
            // finite.
            const double c = std::max(-k, -0.999999);
            Point3 j{q[0] - p[0], q[1] - p[1], q[2] - p[2]};
            const double length = std::sqrt(j[0] * j[0] + j[1] * j[1] + j[2] * j[2]);
            double junction_acceleration = acceleration;
            if (length > 0.0) {
                for (double& v : j) v /= length;
                // The change of direction has its own axis shares, so the limit is worked out
                // along it. Identical directions leave a zero vector, and the segment's own
                // acceleration is used.
                junction_acceleration = axis_limited(settings_.acceleration, j);
            }
            const double h = std::sqrt((1.0 - c) * 0.5);
            // At a right angle h is about 0.707 and h / (1 - h) about 2.414, so acceleration 100
            // and deviation 0.01 allow a squared speed of 2.414, a speed of about 1.55.
            junction_sq = junction_acceleration * settings_.junction_deviation * h / (1.0 - h);
        }
        const double slower = std::min(previous_speed_, speed);
        max_entry_sq = std::min(junction_sq, slower * slower);
    }

    window_.push_back(Segment{distance, unit, speed, acceleration, max_entry_sq, line_counter_, kind});
    previous_unit_ = unit;
    previous_speed_ = speed;

    while (window_.size() > window_limit_) {
        // Works backward from rest at the end of the newest segment to find how fast the second
        // one may be entered. Later segments can only raise that limit, so a speed already fixed
        // for an earlier joint stays within braking distance.
        double limit = 0.0;
        for (std::size_t k = window_.size() - 1; k >= 1; --k) {
            const Segment& s = window_[k];
            limit = std::min(s.max_entry_sq, limit + 2.0 * s.acceleration * s.distance);
        }
        const Segment& oldest = window_.front();
        // The exit is also held to what the oldest segment can reach by accelerating from its
        // entry.
        time_oldest(std::min(limit, exit_sq_ + 2.0 * oldest.acceleration * oldest.distance));
    }
}

void PlannerModel::time_oldest(double exit_sq) {
    // Copied because pop_front destroys the original.
    const Segment segment = window_.front();
    window_.pop_front();
    const double seconds =
        segment_seconds(segment.distance, segment.nominal_speed, segment.acceleration, exit_sq_, exit_sq);
    exit_sq_ = exit_sq;
    // Seconds are dropped when the line's record has already left the queue, rather than being
    // charged to its neighbour.
    if (LineRecord* record = record_of(segment.line); record && record->line == segment.line && !record->run) {
        if (segment.kind == MoveKind::Feed)
            record->feed += seconds;
        else
            record->rapid += seconds;
        if (record->untimed > 0) record->untimed -= 1;
    }
}

// Times everything in the window with the last segment ending at rest. limit[k] is the squared
// entry speed of segment k, so one backward pass serves them all, and the next move starts from a
// standstill.
void PlannerModel::flush_planner() {
    const std::size_t count = window_.size();
    if (count > 0) {
        std::vector<double> limit(count + 1, 0.0);
        for (std::size_t k = count - 1; k >= 1; --k) {
            const Segment& s = window_[k];
            limit[k] = std::min(s.max_entry_sq, limit[k + 1] + 2.0 * s.acceleration * s.distance);
        }
        for (std::size_t k = 0; k < count; ++k) {
            const Segment& s = window_.front();
            time_oldest(std::min(limit[k + 1], exit_sq_ + 2.0 * s.acceleration * s.distance));
        }
    }
    exit_sq_ = 0.0;
    previous_unit_.reset();
    previous_speed_ = 0.0;
}

void PlannerModel::push_time_mark(const TimeMark& mark) {
    marks_.push_back(mark);
    // Each round doubles the spacing and compacts in place. Sums 0, 1, 2, 3, 4 with the step
    // raised to 2 become 0, 2, 4. The last mark stays, as does a mark just before a long gap, so
    // that interpolation does not spread a slow line over quick ones.
    while (marks_.size() > kMaxTimeMarks) {
        mark_step_ *= 2.0;
        const std::size_t count = marks_.size();
        std::size_t kept = 1;  // the first mark always stays
        for (std::size_t i = 1; i < count; ++i) {
            const TimeMark current = marks_[i];
            const bool keep = i + 1 == count || current.sum() - marks_[kept - 1].sum() >= mark_step_ ||
                              marks_[i + 1].sum() - current.sum() >= mark_step_;
            if (keep) marks_[kept++] = current;
        }
        marks_.resize(kept);
    }
}

// Stops at the first line with an untimed segment, so totals grow in line order. Call it after the
// newest line has received all its moves and seconds, since a popped record can take no more.
void PlannerModel::drain_line_times() {
    while (!queue_.empty()) {
        LineRecord& front = queue_.front();
        if (front.run) {
            last_finished_ = front.line;
            queue_.pop_front();
            continue;
        }
        if (front.untimed > 0) break;
        const double motion = front.feed + front.rapid;
        if (motion > 0.0 && settings_.baud_rate > 0.0) {
            // A moving line lasts at least as long as its text takes to send, at ten bits per
            // character and one character more than the text. With 23 characters at 9600 baud the
            // floor is 0.025 s, so 0.01 s of motion adds 0.015 s to other.
            const double floor = (static_cast<double>(front.text_length) + 1.0) * 10.0 / settings_.baud_rate;
            front.other += std::max(floor - motion, 0.0);
        }
        if (motion + front.other >= mark_step_) {
            if (marks_.back().line + 1 < front.line)
                push_time_mark(TimeMark{front.line - 1, total_feed_, total_rapid_, total_other_});
            total_feed_ += front.feed;
            total_rapid_ += front.rapid;
            total_other_ += front.other;
            push_time_mark(TimeMark{front.line, total_feed_, total_rapid_, total_other_});
        } else {
            total_feed_ += front.feed;
            total_rapid_ += front.rapid;
            total_other_ += front.other;
            if (total_feed_ + total_rapid_ + total_other_ - marks_.back().sum() >= mark_step_)
                push_time_mark(TimeMark{front.line, total_feed_, total_rapid_, total_other_});
        }
        last_finished_ = front.line;
        queue_.pop_front();
    }
}

Estimate PlannerModel::finish() {
    flush_planner();
    drain_line_times();
    // The final mark makes the tail that was too short for a mark of its own count as well.
    if (marks_.back().line < last_finished_)
        push_time_mark(TimeMark{last_finished_, total_feed_, total_rapid_, total_other_});
    Estimate estimate;
    estimate.marks = std::move(marks_);
    estimate.mark_step = mark_step_;
    estimate.feed_seconds = total_feed_;
    estimate.rapid_seconds = total_rapid_;
    estimate.other_seconds = total_other_;
    estimate.last_line = last_finished_;
    estimate.settings = settings_;
    marks_.clear();
    marks_.push_back(TimeMark{});
    return estimate;
}

namespace {

TimeMark seconds_at(const std::vector<TimeMark>& marks, std::uint64_t line) {
    auto next = std::upper_bound(marks.begin(), marks.end(), line,
                                 [](std::uint64_t wanted, const TimeMark& mark) { return wanted < mark.line; });
    if (next == marks.begin()) return TimeMark{line, 0.0, 0.0, 0.0};
    const TimeMark& at = *std::prev(next);
    if (next == marks.end()) return at;
    const double share =
        static_cast<double>(line - at.line) / static_cast<double>(next->line - at.line);
    return TimeMark{line, at.feed_seconds + (next->feed_seconds - at.feed_seconds) * share,
                    at.rapid_seconds + (next->rapid_seconds - at.rapid_seconds) * share,
                    at.other_seconds + (next->other_seconds - at.other_seconds) * share};
}

}  // namespace

LineSeconds time_between_lines(const Estimate& estimate, std::uint64_t from, std::uint64_t to) {
    if (from >= to || estimate.marks.empty()) return {};
    const TimeMark start = seconds_at(estimate.marks, from);
    const TimeMark end = seconds_at(estimate.marks, to);
    return LineSeconds{std::max(end.feed_seconds - start.feed_seconds, 0.0),
                       std::max(end.rapid_seconds - start.rapid_seconds, 0.0),
                       std::max(end.other_seconds - start.other_seconds, 0.0)};
}

}  // namespace tessaline::job
