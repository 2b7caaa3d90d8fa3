/*
 * Takes members over from a CNCjs configuration into the machine configuration, once for each
 * member. The names listed in `migrated` are the guard: a listed member is not touched again, and
 * a newly handled one is added, after which the caller has to save the document. Each member is
 * replaced, not merged, through a converter that checks its shape. The converters for connection
 * and surface map return none when the essential part, a port or a usable probed position, is
 * absent.
 */
#include "machine/config/migration.hpp"

#include "machine/config/connection.hpp"
#include "machine/config/json_number.hpp"
#include "machine/autolevel/probe_records.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace tessaline::machine {
namespace {

// The member's value read as a finite number, when it is there and reads so.
std::optional<double> finite_member(const json::Value& object, std::string_view name) {
    // Goes through json_number, so a value of another kind counts when that reads it as finite.
    const json::Value* member = object.find(name);
    if (!member) return std::nullopt;
    const double n = json_number(*member);
    if (!std::isfinite(n)) return std::nullopt;
    return n;
}

// Stricter than finite_member: the value must be a JSON number, and other kinds are not converted.
std::optional<double> number_member(const json::Value& object, std::string_view name) {
    const json::Value* member = object.find(name);
    if (!member || !member->is_number()) return std::nullopt;
    return member->as_number().as_double();
}

json::Object object_or_empty(const json::Value* value) {
    return value && value->is_object() ? value->as_object() : json::Object{};
}

// What the source lacks or holds in the wrong shape becomes empty here, even if `config` had a
// value before, so this must run only for members not yet migrated.
void take_member(MachineConfig& config, std::string_view name, const json::Value& cncjs) {
    if (name == "machineSettings") {
        config.machine_settings = object_or_empty(cncjs.find("machineSettings"));
    } else if (name == "connection") {
        const json::Value* connection = cncjs.find("connection");
        config.connection = connection ? connection_from_json(*connection) : std::nullopt;
    } else if (name == "surfaceMap") {
        // The surface map sits one level deeper in the source, under "autolevel".
        const json::Value* autolevel = cncjs.find("autolevel");
        const json::Value* map = autolevel ? autolevel->find("surfaceMap") : nullptr;
        config.surface_map = map ? surface_map_from_json(*map) : std::nullopt;
    } else if (name == "tool") {
        config.tool = object_or_empty(cncjs.find("tool"));
    } else if (name == "macros") {
        config.macros.clear();
        if (const json::Value* macros = cncjs.find("macros"); macros && macros->is_array()) {
            for (const auto& macro : macros->as_array()) {
                // Elements that are not objects are left behind, null included; the others keep
                // their order and go over whole, with or without an id.
                if (macro.is_object()) config.macros.push_back(macro);
            }
        }
    }
}

}  // namespace

bool migrate_from_cncjs_config(MachineConfig& config, const std::optional<json::Value>& cncjs_config) {
    std::vector<std::string_view> missing;
    for (const auto name : kMigratedMembers) {
        if (std::find(config.migrated.begin(), config.migrated.end(), name) == config.migrated.end()) {
            missing.push_back(name);
        }
    }
    // False tells the caller that nothing changed and no save is needed on this account.
    if (missing.empty()) return false;
    for (const auto name : missing) {
        // Without a CNCjs configuration the names are marked all the same, so one that turns up at
        // a later start is not taken over any more.
        if (cncjs_config) take_member(config, name, *cncjs_config);
        config.migrated.emplace_back(name);
    }
    return true;
}

std::optional<RememberedConnection> connection_from_json(const json::Value& value) {
    const json::Value* port = value.find("port");
    if (!port || !port->is_string() || port->as_string().empty()) return std::nullopt;
    // The options are read from the same object that holds the port, as the source has them side
    // by side.
    return RememberedConnection{port->as_string(), connection_to_json(port->as_string(), value, std::nullopt)};
}

std::optional<MachineSurfaceMap> surface_map_from_json(const json::Value& value) {
    const json::Value* positions = value.find("probedPositions");
    if (!positions || !positions->is_array() || positions->as_array().empty()) return std::nullopt;
    MachineSurfaceMap map;
    for (const auto& item : positions->as_array()) {
        const auto x = finite_member(item, "x");
        const auto y = finite_member(item, "y");
        const auto z = finite_member(item, "z");
        // A position lacking a finite coordinate is dropped alone: of three items, one without
        // "z", two are kept.
        if (x && y && z) map.probed_positions.push_back({*x, *y, *z});
    }
    // Tested again after the filtering, since a list that was not empty may have held no usable
    // position.
    if (map.probed_positions.empty()) return std::nullopt;

    if (const json::Value* points = value.find("probePoints"); points && points->is_array()) {
        for (const auto& item : points->as_array()) {
            const auto x = finite_member(item, "x");
            const auto y = finite_member(item, "y");
            // Probe points are optional. Unusable ones are skipped without giving up the map, so
            // the two lists may differ in length.
            if (x && y) map.probe_points.push_back({*x, *y});
        }
    }
    if (const json::Value* with = value.find("probedWith"); with && with->is_object()) {
        const json::Value* wcs = with->find("wcs");
        const json::Value* wco = with->find("wco");
        // A null value takes the place of a missing axis, so the offsets always number three, in
        // the order x, y, z.
        const json::Value none;
        const auto coordinate = [&](std::string_view axis) -> json::Value {
            const json::Value* v = wco ? wco->find(axis) : nullptr;
            return v ? *v : none;
        };
        const json::Value offsets[] = {coordinate("x"), coordinate("y"), coordinate("z")};
        // A "wcs" that is not a text is passed as none, while the offsets are still handed over.
        map.probed_with = hub::work_zero_record(wcs && wcs->is_string() ? std::optional<std::string_view>(wcs->as_string())
                                                                        : std::nullopt,
                                                offsets);
    }
    // Taken as stored, not worked out from the positions; anything but a number leaves the limit
    // unset.
    map.min_z = number_member(value, "minZ");
    map.max_z = number_member(value, "maxZ");
    // An explicit null is treated like an absent member, so `config` is either unset or holds a
    // real value.
    if (const json::Value* config = value.find("config"); config && !config->is_null()) map.config = *config;
    return map;
}

}  // namespace tessaline::machine
