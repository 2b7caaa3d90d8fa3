#pragma once
// Taking the machine members of a CNCjs configuration (.cncrc) over, once
// each: machine settings, the connection, the probed surface map (inside
// "autolevel"), the tool and the macros. A member's name goes into
// "migrated" when it is taken over (or found missing), and is never taken
// again, so later edits of .cncrc no longer reach the machine configuration.

#include "machine/config/machine_config.hpp"

#include <tessaline/json/value.hpp>

#include <array>
#include <optional>
#include <string_view>

namespace tessaline::machine {

// The members taken over, in the order they are considered.
inline constexpr std::array<std::string_view, 5> kMigratedMembers = {"machineSettings", "connection", "surfaceMap",
                                                                      "tool", "macros"};

// Replaces each member not yet in "migrated" by the CNCjs configuration's
// (its empty value when that lacks it or holds something unusable); with no
// CNCjs configuration the members stay as they are. Appends the names and
// returns whether any was missing, that is, whether the file must be saved.
bool migrate_from_cncjs_config(MachineConfig& config, const std::optional<json::Value>& cncjs_config);

// A CNCjs connection object: it must hold "port" as a non-empty text; the
// options are read as an open request's, without a fallback.
std::optional<RememberedConnection> connection_from_json(const json::Value& value);

// A CNCjs probe state: the positions whose coordinates all read as finite
// numbers (at least one), the probe points likewise, the work zero, minZ and
// maxZ only as JSON numbers, the config as it is; never a probe time.
std::optional<MachineSurfaceMap> surface_map_from_json(const json::Value& value);

}  // namespace tessaline::machine
