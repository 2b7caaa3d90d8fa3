#pragma once
// What a built product holds: its pieces with their product lines, the links
// between them, the markers of lines that need the operator, the build
// warnings, and what the server adds while it runs the product.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tessaline/job/points.hpp"
#include "tessaline/json/error.hpp"
#include "tessaline/json/value.hpp"

namespace tessaline::json {
class Writer;
}

namespace tessaline::job {

// Further members of a marker or a warning, in byte order of their names.
using ExtraMembers = std::map<std::string, json::Value, std::less<>>;

struct Piece {
    std::uint32_t piece = 1;
    std::array<std::uint32_t, 2> cell{1, 1};  // column, row
    Xy offset;
    std::array<std::uint64_t, 2> lines{0, 0};  // first and last product line; [0, 0] when none
    friend bool operator==(const Piece&, const Piece&) = default;
};

struct Link {
    std::uint32_t after = 0;
    std::array<std::uint64_t, 2> lines{0, 0};
    friend bool operator==(const Link&, const Link&) = default;
};

struct Marker {
    std::string type;  // "toolChange", "pause" or "programEnd"
    std::uint32_t version = 1;
    std::uint64_t line = 0;
    std::uint32_t piece = 0;
    std::uint64_t source_line = 0;
    ExtraMembers extra;
    friend bool operator==(const Marker&, const Marker&) = default;
};

struct Warning {
    std::string kind;
    std::optional<std::string> operation;
    ExtraMembers extra;
    std::string message;
    friend bool operator==(const Warning&, const Warning&) = default;
};

struct RuntimeAddition {
    std::string kind;
    std::uint64_t count = 0;
    friend bool operator==(const RuntimeAddition&, const RuntimeAddition&) = default;
};

struct Description {
    std::uint32_t version = 1;
    std::vector<Piece> pieces;
    std::vector<Link> links;
    std::vector<Marker> markers;
    std::vector<Warning> warnings;
    std::vector<RuntimeAddition> runtime_additions;
    friend bool operator==(const Description&, const Description&) = default;
};

// The text form, members in declared order (the caller has written the
// member name).
void write_description(json::Writer& writer, const Description& description);
void write_warning(json::Writer& writer, const Warning& warning);
// The value form, members in byte order of their names.
json::Value description_value(const Description& description);
json::Value warning_value(const Warning& warning);

[[nodiscard]] json::Result<Description> read_description(const json::Value& value);
[[nodiscard]] json::Result<Warning> read_warning(const json::Value& value);

}  // namespace tessaline::job
