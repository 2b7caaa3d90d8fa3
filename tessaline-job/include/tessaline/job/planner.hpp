#pragma once
// The model of a GRBL-family planner that the time estimate runs moves
// through: straight segments with acceleration and junction speeds, looked
// ahead only as far as the controller's planner buffer reaches, timed as they
// leave that window, and the seconds they take booked on their program lines.

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

namespace tessaline::job {

using Point3 = std::array<double, 3>;

// The machine parameters of an estimate; the defaults are what the record
// holds when the controller reports nothing.
struct EstimateSettings {
    Point3 max_rate{500.0, 500.0, 500.0};        // mm/min, X Y Z
    Point3 acceleration{10.0, 10.0, 10.0};       // mm/s², X Y Z
    double junction_deviation = 0.01;            // mm
    double arc_tolerance = 0.002;                // mm
    std::uint64_t planner_blocks = 15;
    double baud_rate = 115200.0;                 // bits/s
    bool laser_mode = false;
    // The machine position of the work origin when the run starts (the
    // controller's work offset), mm: a move in machine coordinates (G53, a
    // grid's links) goes that far from the work moves around it. The program
    // starts at the work origin; none counts as 0, 0, 0.
    std::optional<Point3> work_offset;

    friend bool operator==(const EstimateSettings&, const EstimateSettings&) = default;
};

// Cumulative seconds at the end of one line.
struct TimeMark {
    std::uint64_t line = 0;
    double feed_seconds = 0.0;
    double rapid_seconds = 0.0;
    double other_seconds = 0.0;

    double sum() const { return feed_seconds + rapid_seconds + other_seconds; }
    friend bool operator==(const TimeMark&, const TimeMark&) = default;
};

struct Estimate {
    std::vector<TimeMark> marks;  // line numbers increasing, at most kMaxTimeMarks
    double mark_step = 0.0;
    double feed_seconds = 0.0;
    double rapid_seconds = 0.0;
    double other_seconds = 0.0;
    std::uint64_t last_line = 0;
    EstimateSettings settings;

    double total_seconds() const { return feed_seconds + rapid_seconds + other_seconds; }
};

inline constexpr std::size_t kMaxTimeMarks = 4096;

enum class MoveKind { Feed, Rapid };

class PlannerModel {
public:
    explicit PlannerModel(const EstimateSettings& settings);

    const EstimateSettings& settings() const { return settings_; }

    // Opens the record of the next line and gives its number. The text length
    // is the line's bytes without trailing white space (for the serial floor).
    std::uint64_t begin_line(std::size_t text_length);
    // Seconds that are not motion (dwells), booked on the newest line.
    void add_other_seconds(double seconds);

    const Point3& position() const { return position_; }
    // The last line whose time is final.
    std::uint64_t last_finished_line() const { return last_finished_; }

    // A straight move from the machine position to the target; the position
    // becomes the target whatever happens. `feed_rate` is mm/min, or the
    // inverse-time value when `inverse_time`; `inverse_time_length` replaces
    // the move's own length in inverse time (the pieces of an arc).
    void plan_line_move(const Point3& target, MoveKind kind, double feed_rate, bool inverse_time,
                        std::optional<double> inverse_time_length = std::nullopt);

    // Brings the planner to rest: every planned segment is timed, the last
    // one ending at speed 0.
    void flush_planner();
    // Finishes every line at the front of the queue whose segments are timed.
    void drain_line_times();
    // Rest, drain, and the closing mark; the model is spent afterwards.
    Estimate finish();

private:
    struct Segment {
        double distance;
        Point3 unit;
        double nominal_speed;
        double acceleration;
        double max_entry_sq;
        std::uint64_t line;
        MoveKind kind;
    };
    struct LineRecord {
        bool run = false;            // a run of lines that took no time, ending at `line`
        std::uint64_t line = 0;
        double feed = 0.0;
        double rapid = 0.0;
        double other = 0.0;
        std::uint64_t untimed = 0;
        std::size_t text_length = 0;
    };

    void plan_segment(double distance, const Point3& unit, double speed, double acceleration,
                      MoveKind kind);
    void time_oldest(double exit_sq);
    LineRecord* record_of(std::uint64_t line);
    void fold_idle_line();
    void push_time_mark(const TimeMark& mark);

    EstimateSettings settings_;
    std::size_t window_limit_;
    Point3 position_{0.0, 0.0, 0.0};
    std::uint64_t line_counter_ = 0;
    std::deque<LineRecord> queue_;
    std::deque<Segment> window_;
    std::optional<Point3> previous_unit_;
    double previous_speed_ = 0.0;
    double exit_sq_ = 0.0;
    double total_feed_ = 0.0;
    double total_rapid_ = 0.0;
    double total_other_ = 0.0;
    std::uint64_t last_finished_ = 0;
    std::vector<TimeMark> marks_;
    double mark_step_ = 0.000001;
};

// Feed, rapid and other seconds between the end of line `from` and the end of
// line `to`, read from the estimate's marks; each 0 or more.
struct LineSeconds {
    double feed_seconds = 0.0;
    double rapid_seconds = 0.0;
    double other_seconds = 0.0;
    double sum() const { return feed_seconds + rapid_seconds + other_seconds; }
    friend bool operator==(const LineSeconds&, const LineSeconds&) = default;
};
LineSeconds time_between_lines(const Estimate& estimate, std::uint64_t from, std::uint64_t to);

}  // namespace tessaline::job
