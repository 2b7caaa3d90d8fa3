/*
 * Turns a plan into indented JSON and writes it to a file. The text grows in one string shared by
 * nested object writers, so the order of calls is the order in the file: a parent names a key, the
 * child writes its members and closes, and only then may the parent go on. A path that is not
 * valid text is thrown out of the nesting and becomes an error result before the file is touched.
 */
#include "update/plan.hpp"

#include "atomic_file.hpp"
#include "utf8_text.hpp"

#include <tessaline/json/writer.hpp>

#include <fmt/format.h>

namespace tessaline::update {
namespace {

// Writes members one a line at a given depth; the caller closes the object.
class PrettyObject {
public:
    // Keeps a reference to the string, which must outlive the writer. Each depth is two blanks: at
    // depth 3 the members start after 8 blanks and the closing brace after 6.
    PrettyObject(std::string& out, int depth) : out_(out), depth_(depth) {}

    void key(std::string_view name) {
        // The opening brace comes with the first key and a comma before each later one, so no
        // comma is left over at the end.
        out_ += first_ ? "{\n" : ",\n";
        first_ = false;
        out_.append(static_cast<std::size_t>(depth_ + 1) * 2, ' ');
        json::append_string(out_, name);
        out_ += ": ";
    }
    void text(std::string_view name, std::string_view value) {
        key(name);
        json::append_string(out_, value);
    }
    void number(std::string_view name, std::uint64_t value) {
        key(name);
        out_ += fmt::format("{}", value);
    }
    void close() {
        // Without a key the opening brace was never written either, so both are written here. A
        // switch with neither links nor bundle ends up as {}.
        if (first_) {
            out_ += "{}";
            return;
        }
        out_ += '\n';
        out_.append(static_cast<std::size_t>(depth_) * 2, ' ');
        out_ += '}';
    }

private:
    std::string& out_;
    int depth_;
    bool first_ = true;
};

struct BadPath {};

std::string path_text(const std::filesystem::path& path) {
    const auto& bytes = path.native();
    // A path that to_valid_utf8 would change is refused, because writing the changed text would
    // name a different path to the reader.
    if (to_valid_utf8(bytes) != bytes) throw BadPath{};
    return bytes;
}

std::uint64_t whole_ms(std::chrono::milliseconds duration) {
    // A negative duration counts as 0; the cast alone would turn -1 into 18446744073709551615.
    return duration.count() < 0 ? 0 : static_cast<std::uint64_t>(duration.count());
}

}  // namespace

std::string_view strategy_kind(const Strategy& strategy) {
    // Indexed by the active alternative of the variant, so the entries must stand in the order in
    // which Strategy declares its types.
    static constexpr std::string_view kinds[] = {"systemd", "launchd", "mac-app", "windows-task"};
    return kinds[strategy.index()];
}

Result<std::string> plan_text(const Plan& plan) {
    try {
        std::string out;
        PrettyObject top(out, 0);
        top.text("from_version", plan.from_version);
        top.text("to_version", plan.to_version);
        top.text("expected_core_version", plan.expected_core_version);

        top.key("switch");
        PrettyObject change(out, 1);
        // An empty list leaves the key out altogether, as do a missing bundle and a missing log
        // file.
        if (!plan.switch_.links.empty()) {
            change.key("links");
            out += "[";
            for (std::size_t i = 0; i < plan.switch_.links.size(); ++i) {
                const auto& link = plan.switch_.links[i];
                out += i == 0 ? "\n" : ",\n";
                // The object writer does not indent its own opening brace, so the six blanks are
                // added here; depth 3 then puts the closing brace in the same column.
                out.append(6, ' ');
                PrettyObject entry(out, 3);
                entry.text("link", path_text(link.link));
                entry.text("from", path_text(link.from));
                entry.text("to", path_text(link.to));
                entry.close();
            }
            out += "\n    ]";
        }
        if (const auto& bundle = plan.switch_.bundle) {
            change.key("bundle");
            PrettyObject swap(out, 2);
            swap.text("installed", path_text(bundle->installed));
            swap.text("staged", path_text(bundle->staged));
            swap.text("previous", path_text(bundle->previous));
            swap.close();
        }
        change.close();

        top.key("strategy");
        PrettyObject strategy(out, 1);
        strategy.text("kind", strategy_kind(plan.strategy));
        std::visit(
            [&]<typename Kind>(const Kind& kind) {
                // The last branch takes whatever type is left and needs a name member, so a new
                // strategy without one fails to compile here.
                if constexpr (std::is_same_v<Kind, SystemdStrategy>) {
                    strategy.text("unit", kind.unit);
                } else if constexpr (std::is_same_v<Kind, LaunchdStrategy>) {
                    strategy.text("label", kind.label);
                } else if constexpr (std::is_same_v<Kind, MacAppStrategy>) {
                    strategy.text("bundle", path_text(kind.bundle));
                    strategy.key("args");
                    out += "[";
                    for (std::size_t i = 0; i < kind.args.size(); ++i) {
                        if (i > 0) out += ", ";
                        json::append_string(out, kind.args[i]);
                    }
                    out += "]";
                } else {
                    strategy.text("name", kind.name);
                }
            },
            plan.strategy);
        strategy.close();

        top.number("pid", plan.pid);
        top.number("health_port", plan.health_port);
        top.text("settings_file", path_text(plan.settings_file));
        if (plan.log_file) top.text("log_file", path_text(*plan.log_file));

        top.key("timings");
        PrettyObject timings(out, 1);
        timings.number("stop_within", whole_ms(plan.timings.stop_within));
        timings.number("healthy_within", whole_ms(plan.timings.healthy_within));
        timings.number("stable_for", whole_ms(plan.timings.stable_for));
        timings.number("poll_every", whole_ms(plan.timings.poll_every));
        timings.close();
        top.close();
        return out;
    } catch (const BadPath&) {
        return std::unexpected(Error("path contains invalid UTF-8 characters"));
    }
}

Result<> write_plan(const Plan& plan, const std::filesystem::path& path) {
    auto text = plan_text(plan);
    if (!text) return std::unexpected(std::move(text.error()));
    return write_file_atomically(path, *text);
}

}  // namespace tessaline::update
