#pragma once
// The machine configuration file "tessaline-config.json" in the data folder:
// everything the server remembers about its machine (the apps' machine
// settings, the last connection, the network machines, the tool, the macros,
// the surface map, the members already taken over from .cncrc) and every
// member it does not know, kept as read.
//
// The file is read once, when the machine service starts; from then on the
// store's document is the truth and each change is written through, whole.
// Every reader and writer goes through `MachineConfigStore`, whose mutex is
// the configuration lock: it is held for one whole operation (a read, or a
// change together with its save) and never while calling out to anything else.

#include "error.hpp"

#include <tessaline/job/points.hpp>
#include <tessaline/job/surface_map.hpp>
#include <tessaline/json/error.hpp>
#include <tessaline/json/value.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaline::machine {

// The surface map's points and work zero are the job model's records, so that
// a kept map becomes a job's surface map without conversion.
using Point2 = job::Xy;
using Point3 = job::Xyz;
using WorkZero = job::ProbedWith;

// The options a port is opened with; the defaults are what is used when
// nothing else is known.
struct PortOpenOptions {
    std::string controller_type = "Grbl";
    std::uint32_t baudrate = 115200;
    bool rtscts = false;
    std::optional<json::Value> pin;  // passed on unchanged; the serial opener reads "dtr" and "rts"
    friend bool operator==(const PortOpenOptions&, const PortOpenOptions&) = default;
};

// The connection last opened: the port name exactly as the app gave it.
struct RememberedConnection {
    std::string port;
    PortOpenOptions options;
    friend bool operator==(const RememberedConnection&, const RememberedConnection&) = default;
};

// A probing as kept in the file (the auto-levelling's probe state).
struct MachineSurfaceMap {
    std::vector<Point3> probed_positions;
    std::vector<Point2> probe_points;
    std::optional<double> min_z;
    std::optional<double> max_z;
    std::optional<json::Value> config;  // the probing parameters, stored whole
    std::optional<WorkZero> probed_with;
    std::optional<std::uint64_t> probed_at;  // Unix milliseconds
    friend bool operator==(const MachineSurfaceMap&, const MachineSurfaceMap&) = default;
};

struct MachineConfig {
    json::Object machine_settings;
    std::optional<RememberedConnection> connection;
    std::vector<std::string> network_machines;  // "tcp://" ports, most recent first
    json::Object tool;
    json::Array macros;
    std::vector<std::string> migrated;  // members already taken over from .cncrc
    std::optional<MachineSurfaceMap> surface_map;
    json::Object other;  // every top-level member not named above
    friend bool operator==(const MachineConfig&, const MachineConfig&) = default;
};

inline constexpr std::string_view kMachineConfigFileName = "tessaline-config.json";

// Reads the file's text strictly: one object; a known top-level member given
// twice is refused, while inside the objects it holds a repeated key keeps
// its last value. The error names what was wrong and its line and column.
[[nodiscard]] json::Result<MachineConfig> read_machine_config(std::string_view text);

// The file's exact bytes: pretty, two spaces, no final line break; top-level
// members machineSettings, connection (when set), networkMachines (when not
// empty), surfaceMap (when set), tool, macros, migrated, then the others in
// key order.
std::string encode_machine_config(const MachineConfig& config);

// The surface map in its stored form, as a value (members in key order).
json::Value surface_map_value(const MachineSurfaceMap& map);

// Writes the whole document through the atomic writer. The caller holds the
// configuration lock across its change and this save.
[[nodiscard]] Result<> save_machine_config(const std::filesystem::path& path, const MachineConfig& config);

class MachineConfigStore {
public:
    MachineConfigStore(std::filesystem::path path, MachineConfig config)
        : path_(std::move(path)), config_(std::move(config)) {}
    MachineConfigStore(const MachineConfigStore&) = delete;
    MachineConfigStore& operator=(const MachineConfigStore&) = delete;

    // The configuration lock, held for one operation:
    //   auto held = store.lock();
    //   held.config().tool["toolChangePolicy"] = 2;
    //   return held.save();
    class Held {
    public:
        MachineConfig& config() { return store_->config_; }
        const MachineConfig& config() const { return store_->config_; }
        const std::filesystem::path& path() const { return store_->path_; }
        [[nodiscard]] Result<> save() const { return save_machine_config(store_->path_, store_->config_); }

    private:
        friend class MachineConfigStore;
        explicit Held(MachineConfigStore& store) : lock_(store.mutex_), store_(&store) {}
        std::unique_lock<std::mutex> lock_;
        MachineConfigStore* store_;
    };

    [[nodiscard]] Held lock() { return Held(*this); }
    const std::filesystem::path& path() const { return path_; }

private:
    const std::filesystem::path path_;
    std::mutex mutex_;  // the configuration lock
    MachineConfig config_;
};

// Loads the file of the data folder, takes over what .cncrc still has to give
// (the CNCjs configuration object, when there is one) and saves at once when
// that changed something or the file is missing. Any failure is the error
// "the machine configuration" with the cause beneath it; the file is then
// left exactly as it was.
[[nodiscard]] Result<std::shared_ptr<MachineConfigStore>> load_machine_config(
    const std::filesystem::path& data_dir, const std::optional<json::Value>& cncjs_config);

}  // namespace tessaline::machine
