/*
 * Maps the configuration document to JSON text and back, and brings it from disk into a store at
 * start-up. Each field table serves reading and writing alike, so a member's name and flags are
 * stated once. Loading parses the file, lets the migration fill in older members, saves when that
 * changed something or no file is found, and then hands path and document to the store. No lock is
 * taken here: while loading, nothing else can reach the document yet, and later the caller of a
 * save holds it.
 */
#include "machine/config/machine_config.hpp"

#include "atomic_file.hpp"
#include "state_file_read.hpp"
#include "machine/config/migration.hpp"

#include <tessaline/job/byte_io.hpp>
#include <tessaline/job/records.hpp>
#include <tessaline/json/record.hpp>

#include <fmt/format.h>

#include <array>
#include <system_error>

namespace tessaline::machine {
namespace {

// The connection as it stands in the file: the port beside its options, in
// one flat object.
struct StoredConnection {
    std::string port;
    std::string controller_type;
    std::uint32_t baudrate = 0;
    bool rtscts = false;
    std::optional<json::Value> pin;
};

inline auto json_record(json::tag<StoredConnection>) {
    return json::Record<StoredConnection>("RememberedConnection")
        .field("port", &StoredConnection::port)
        .field("controllerType", &StoredConnection::controller_type)
        .field("baudrate", &StoredConnection::baudrate)
        .field("rtscts", &StoredConnection::rtscts, json::defaulted)
        .field("pin", &StoredConnection::pin, json::omit_empty)
        .no_array_form();
}

// Filled by position, so the order here must follow the declaration of StoredConnection.
StoredConnection stored(const RememberedConnection& c) {
    return {c.port, c.options.controller_type, c.options.baudrate, c.options.rtscts, c.options.pin};
}

}  // namespace

inline auto json_record(json::tag<MachineSurfaceMap>) {
    return json::Record<MachineSurfaceMap>("MachineSurfaceMap")
        .field("probedPositions", &MachineSurfaceMap::probed_positions, json::defaulted)
        .field("probePoints", &MachineSurfaceMap::probe_points, json::defaulted)
        .field("minZ", &MachineSurfaceMap::min_z)
        .field("maxZ", &MachineSurfaceMap::max_z)
        .field("config", &MachineSurfaceMap::config)
        .field("probedWith", &MachineSurfaceMap::probed_with)
        .field("probedAt", &MachineSurfaceMap::probed_at, json::omit_empty)
        .no_array_form();
}

}  // namespace tessaline::machine

namespace tessaline::json {

// Routes RememberedConnection through the flat StoredConnection, so that the nested options never
// show in the file. A specialization has to be declared in its template's namespace and before its
// first use, which is why the machine namespace is closed here and the table of MachineConfig
// comes after it.
template <>
struct Codec<machine::RememberedConnection> {
    template <class S>
    static bool read(S& s, machine::RememberedConnection& out) {
        machine::StoredConnection in;
        // A failed read returns before `out` is touched.
        if (!Codec<machine::StoredConnection>::read(s, in)) return false;
        out.port = std::move(in.port);
        // Again by position: the order of the members of PortOpenOptions.
        out.options = {std::move(in.controller_type), in.baudrate, in.rtscts, std::move(in.pin)};
        return true;
    }
    static void write(Writer& w, const machine::RememberedConnection& c) {
        Codec<machine::StoredConnection>::write(w, machine::stored(c));
    }
    static Value to_value(const machine::RememberedConnection& c) {
        return Codec<machine::StoredConnection>::to_value(machine::stored(c));
    }
};

}  // namespace tessaline::json

namespace tessaline::machine {

inline auto json_record(json::tag<MachineConfig>) {
    return json::Record<MachineConfig>("MachineConfig")
        .field("machineSettings", &MachineConfig::machine_settings, json::defaulted)
        .field("connection", &MachineConfig::connection, json::omit_empty)
        .field("networkMachines", &MachineConfig::network_machines, json::defaulted | json::omit_empty)
        .field("surfaceMap", &MachineConfig::surface_map, json::omit_empty)
        .field("tool", &MachineConfig::tool, json::defaulted)
        .field("macros", &MachineConfig::macros, json::defaulted)
        .field("migrated", &MachineConfig::migrated, json::defaulted)
        .rest(&MachineConfig::other);
}

namespace {

std::unexpected<Error> config_error(std::string cause) {
    return std::unexpected(Error("the machine configuration", {std::move(cause)}));
}

}  // namespace

json::Result<MachineConfig> read_machine_config(std::string_view text) {
    // The file is edited by people: a null is called a null.
    return json::read<MachineConfig>(text, json::ReadOptions{.null_name = "null"});
}

std::string encode_machine_config(const MachineConfig& config) {
    // A kept surface map makes up most of the file; room for it up front saves
    // the copies of a string that doubles its way up to a megabyte.
    std::string out;
    // Only an estimate: 1000 positions and 1000 points reserve 4096 + 100000 + 70000 = 174096
    // bytes, and a longer text still grows the string as usual.
    if (config.surface_map) {
        out.reserve(4096 + 100 * config.surface_map->probed_positions.size() +
                    70 * config.surface_map->probe_points.size());
    }
    json::Writer writer(out, {.style = json::Style::Pretty});
    json::write(writer, config);
    return out;
}

json::Value surface_map_value(const MachineSurfaceMap& map) { return json::to_value(map); }

Result<> save_machine_config(const std::filesystem::path& path, const MachineConfig& config) {
    return write_file_atomically(path, encode_machine_config(config));
}

Result<std::shared_ptr<MachineConfigStore>> load_machine_config(const std::filesystem::path& data_dir,
                                                                const std::optional<json::Value>& cncjs_config) {
    std::filesystem::path path = data_dir / kMachineConfigFileName;
    // Stays at its defaults when the file is missing, which is an ordinary first start.
    MachineConfig config;
    StateFileProblem problem = StateFileProblem::None;
    if (auto bytes = read_state_file(path, kStateFileMaxBytes, &problem)) {
        auto read = read_machine_config(*bytes);
        if (!read) return config_error(read.error().text());
        config = std::move(*read);
    } else if (problem != StateFileProblem::Missing) {
        // A file that is there but cannot be read ends the load; going on with defaults would let
        // the save below replace it.
        return config_error(bytes.error().message());
    }

    // True as soon as a member name is newly marked as migrated, even when there was no CNCjs
    // configuration to take it from.
    bool save = migrate_from_cncjs_config(config, cncjs_config);
    if (!save) {
        std::error_code ec;
        const auto status = std::filesystem::status(path, ec);
        // A status that cannot be had counts as a missing file. The error_code form reports such a
        // failure here instead of throwing.
        save = ec || status.type() == std::filesystem::file_type::not_found;
    }
    if (save) {
        // A failed first save fails the whole load, so no store is handed out whose document never
        // reached the disk.
        if (auto saved = save_machine_config(path, config); !saved) return config_error(saved.error().chain());
    }
    return std::make_shared<MachineConfigStore>(std::move(path), std::move(config));
}

}  // namespace tessaline::machine
