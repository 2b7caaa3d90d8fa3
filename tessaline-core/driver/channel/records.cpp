/*
 * Turns JSON, as text or as parsed values, into the driver's records, and hands back the reader's
 * fault text when that fails. Event data takes two steps: the name is looked up for its index, and
 * the index picks a decoder from a table built at compile time. An index in that table is also an
 * index in MachineEvent, so the two orders must agree.
 */
#include "driver/channel/records.hpp"

#include <tessaline/json/reader.hpp>

#include <fmt/format.h>

namespace tessaline {


namespace {

// The driver's texts name a null met "null".
constexpr json::ReadOptions kDriverReading{.null_name = "null"};

template <class T>
Decoded<T> read_value(const json::Value& value) {
    auto read = json::from_value<T>(value, kDriverReading);
    if (!read) return std::unexpected(read.error().text());
    return std::move(*read);
}

template <std::size_t I>
Decoded<MachineEvent> decode_kind(const json::Value& data) {
    using K = std::variant_alternative_t<I, MachineEvent>;
    // This kind wraps a separate record, so that record is read under its own description and then
    // placed inside the wrapper.
    if constexpr (std::is_same_v<K, machine_event::JobProgress>) {
        auto progress = read_value<JobProgress>(data);
        if (!progress) return std::unexpected(std::move(progress.error()));
        return MachineEvent(std::in_place_index<I>, machine_event::JobProgress{std::move(*progress)});
    } else {
        auto event = read_value<K>(data);
        if (!event) return std::unexpected(std::move(event.error()));
        return MachineEvent(std::in_place_index<I>, std::move(*event));
    }
}

template <std::size_t... I>
constexpr auto kind_decoders(std::index_sequence<I...>) {
    return std::array<Decoded<MachineEvent> (*)(const json::Value&), sizeof...(I)>{&decode_kind<I>...};
}

// Entry i builds alternative i. The name "job.progress" stands at index 9, so alternative 9 must
// be the job progress one; reordering one side alone would pair names with the wrong data.
constexpr auto kKindDecoders = kind_decoders(std::make_index_sequence<kDriverEventKinds>{});

std::string expected_event_names() {
    std::string text = "one of ";
    for (std::size_t i = 0; i < kDriverEventNames.size(); ++i) {
        if (i > 0) text += ", ";
        text += fmt::format("`{}`", kDriverEventNames[i]);
    }
    return text;
}

}  // namespace

Decoded<Inbound> decode_driver_inbound(std::string_view text) {
    auto read = json::read<Inbound>(text, kDriverReading);
    if (!read) return std::unexpected(read.error().text());
    return std::move(*read);
}

Decoded<RemoteError> decode_remote_error(const json::Value& value) { return read_value<RemoteError>(value); }

Decoded<Snapshot> decode_driver_snapshot(const json::Value& data) { return read_value<Snapshot>(data); }

Decoded<SenderStatus> decode_sender_status(const json::Value& value) { return read_value<SenderStatus>(value); }

Decoded<MachineEvent> decode_event_data(std::size_t kind, const json::Value& data) {
    // With 16 kinds, 16 is the first index turned away, before it can reach past the table.
    if (kind >= kKindDecoders.size()) return std::unexpected(fmt::format("no machine event of kind {}", kind));
    return kKindDecoders[kind](data);
}

Decoded<MachineEvent> decode_machine_event(std::string_view name, const json::Value& data) {
    for (std::size_t i = 0; i < kDriverEventNames.size(); ++i) {
        if (kDriverEventNames[i] == name) return decode_event_data(i, data);
    }
    // Built at the first unknown name and reused for later ones.
    static const std::string expected = expected_event_names();
    return std::unexpected(fmt::format("unknown variant `{}`, expected {}", name, expected));
}

}  // namespace tessaline
