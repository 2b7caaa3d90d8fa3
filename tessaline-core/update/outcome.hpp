#pragma once
// What an install came to, as the updater reports it to paired devices.

#include <cstdint>
#include <string>

namespace tessaline::update {

struct UpdateOutcome {
    enum class Kind : std::uint8_t { Installed, RolledBack };
    Kind kind = Kind::Installed;
    std::string from;
    std::string to;
    friend bool operator==(const UpdateOutcome&, const UpdateOutcome&) = default;
};

// The log form: Installed { from: "0.6.0", to: "0.6.1" }, the versions quoted
// with quotes, backslashes and control characters escaped, so that a version
// text can never forge a second record.
std::string outcome_text(const UpdateOutcome& outcome);

}  // namespace tessaline::update
