#pragma once
// Squaring: the whole program turned about a pivot by a small angle, one
// product line at a time. End points and XY arc centres are turned, radius
// arcs are kept valid after rounding, and arcs of the XZ and YZ planes are cut
// into straight segments, since a turned arc no longer lies in its plane.

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cnc/gcode/modes.hpp"
#include "tessaline/job/points.hpp"
#include "tessaline/job/program_line.hpp"
#include "tessaline/job/text.hpp"
#include "tessaline/job/transform.hpp"

namespace tessaline::job {

class RotateTransform final : public Transform {
public:
    // A positive angle turns counter-clockwise (X towards Y).
    RotateTransform(double degrees, Xy pivot);

    void apply(const ChainLine& line, std::vector<ChainLine>& out) override;
    std::vector<Warning> finish() override;

private:
    std::array<double, 2> turn_point(double x, double y) const;
    std::array<double, 2> turn_vector(double x, double y) const;
    // False when the arc's geometry cannot be set up.
    bool cut_arc(const ChainLine& line, const ProgramLine& parsed, const std::array<std::optional<double>, 3>& xyz,
                 std::vector<ChainLine>& out);
    void turn_line(const ChainLine& line, const ProgramLine& parsed, const std::array<std::optional<double>, 3>& xyz,
                   const std::optional<MotionWord>& prefix, std::vector<ChainLine>& out);

    cnc::gcode::ModalState modal_;
    double cos_;
    double sin_;
    Xy pivot_;
    std::array<double, 3> source_{0.0, 0.0, 0.0};  // millimetres
    std::array<double, 2> turned_{0.0, 0.0};
    std::optional<MotionWord> pending_motion_;
    std::uint64_t arcs_split_ = 0;
    std::optional<std::uint64_t> first_arc_line_;
    std::set<std::string> planes_;
    std::uint64_t machine_lines_ = 0;
    std::optional<NumberedText> first_machine_line_;
};

}  // namespace tessaline::job
