/*
 * Checks how a socket.io packet is read from text and written back. One table gives the decoder
 * both good texts and bad ones, and a variant in each row says whether a packet or an exact error
 * text is expected. The encoder is then compared with fixed strings, and a final test sends a
 * packet through both directions.
 */
#include "socketio/packet.hpp"

#include <tessaline/json/reader.hpp>

#include <gtest/gtest.h>

namespace tessaline::socketio {
namespace {

// Takes the parse result without a check, so it must be given valid JSON.
json::Value json_of(std::string_view text) { return *json::parse(text); }

struct PacketDecodeCase {
    const char* name;
    std::string text;
    // the packet, or the error's text
    std::variant<Packet, std::string> expected;
};

class PacketDecode : public ::testing::TestWithParam<PacketDecodeCase> {};

TEST_P(PacketDecode, ReadsEveryPartOrSaysWhy) {
    // The 10 is the most attachments a binary packet may announce; the table has rows at 10 and at
    // 11.
    auto decoded = decode_packet(GetParam().text, 10);
    if (auto* packet = std::get_if<Packet>(&GetParam().expected)) {
        // Stops here on an error, because the next line reads the value.
        ASSERT_TRUE(decoded) << decoded.error();
        EXPECT_EQ(*decoded, *packet);
    } else {
        ASSERT_FALSE(decoded);
        EXPECT_EQ(decoded.error(), std::get<std::string>(GetParam().expected));
    }
}

// The parts come in a fixed order: type digit, attachment count with a dash, namespace up to a
// comma, ack id, payload. So "212[\"a\"]" is type 2 with ack id 12, "2/x,7[\"a\"]" has namespace
// /x and ack id 7, and "510-" is type 5 with ten attachments. A missing namespace reads as "/". A
// count too long for an integer gets the same answer as 11, and an oversized ack id has an error
// of its own, so neither may wrap round to a small number. An event needs a non-empty array whose
// first item is a string or a number and not a reserved name such as "disconnect".
INSTANTIATE_TEST_SUITE_P(
    Table, PacketDecode,
    ::testing::Values(
        PacketDecodeCase{"connect", "0", Packet{PacketType::Connect, "/", {}, 0, {}}},
        PacketDecodeCase{"connect_with_auth", "0{\"token\":\"t\"}",
                   Packet{PacketType::Connect, "/", {}, 0, json_of("{\"token\":\"t\"}")}},
        PacketDecodeCase{"connect_namespace", "0/x,", Packet{PacketType::Connect, "/x", {}, 0, {}}},
        PacketDecodeCase{"connect_namespace_without_comma", "0/x", Packet{PacketType::Connect, "/x", {}, 0, {}}},
        PacketDecodeCase{"disconnect", "1", Packet{PacketType::Disconnect, "/", {}, 0, {}}},
        PacketDecodeCase{"event", "2[\"hello\",1]", Packet{PacketType::Event, "/", {}, 0, json_of("[\"hello\",1]")}},
        PacketDecodeCase{"event_with_ack", "212[\"a\"]", Packet{PacketType::Event, "/", 12, 0, json_of("[\"a\"]")}},
        PacketDecodeCase{"event_namespace_ack", "2/x,7[\"a\"]", Packet{PacketType::Event, "/x", 7, 0, json_of("[\"a\"]")}},
        PacketDecodeCase{"event_numeric_name", "2[5]", Packet{PacketType::Event, "/", {}, 0, json_of("[5]")}},
        PacketDecodeCase{"ack", "33[true]", Packet{PacketType::Ack, "/", 3, 0, json_of("[true]")}},
        PacketDecodeCase{"connect_error", "4{\"message\":\"m\"}",
                   Packet{PacketType::ConnectError, "/", {}, 0, json_of("{\"message\":\"m\"}")}},
        PacketDecodeCase{"binary_event", "52-[\"up\",{\"_placeholder\":true,\"num\":0}]",
                   Packet{PacketType::BinaryEvent, "/", {}, 2, json_of("[\"up\",{\"_placeholder\":true,\"num\":0}]")}},
        PacketDecodeCase{"binary_ten", "510-[\"up\"]", Packet{PacketType::BinaryEvent, "/", {}, 10, json_of("[\"up\"]")}},
        PacketDecodeCase{"empty", "", std::string("empty packet")},
        PacketDecodeCase{"unknown_type", "7", std::string("unknown packet type")},
        PacketDecodeCase{"letter_type", "a", std::string("unknown packet type")},
        PacketDecodeCase{"binary_eleven", "511-[\"up\"]", std::string("too many attachments")},
        PacketDecodeCase{"binary_huge", "599999999999999999999999-[\"up\"]", std::string("too many attachments")},
        PacketDecodeCase{"binary_no_dash", "51[\"up\"]", std::string("illegal attachments")},
        PacketDecodeCase{"binary_no_count", "5-[\"up\"]", std::string("illegal attachments")},
        PacketDecodeCase{"ack_id_overflow", "299999999999999999999[\"a\"]", std::string("ack id out of range")},
        PacketDecodeCase{"event_not_json", "2[\"a\"", std::string("invalid payload")},
        PacketDecodeCase{"event_object", "2{\"a\":1}", std::string("invalid payload")},
        PacketDecodeCase{"event_empty_array", "2[]", std::string("invalid payload")},
        PacketDecodeCase{"event_without_data", "2", std::string("invalid payload")},
        PacketDecodeCase{"event_reserved_name", "2[\"disconnect\"]", std::string("invalid payload")},
        PacketDecodeCase{"event_name_object", "2[{}]", std::string("invalid payload")},
        PacketDecodeCase{"connect_array", "0[1]", std::string("invalid payload")},
        PacketDecodeCase{"disconnect_with_data", "1{}", std::string("invalid payload")},
        PacketDecodeCase{"ack_object", "31{}", std::string("invalid payload")},
        PacketDecodeCase{"ack_without_data", "31", std::string("invalid payload")},
        PacketDecodeCase{"connect_error_number", "42", std::string("invalid payload")},
        PacketDecodeCase{"trailing_garbage", "2[\"a\"]x", std::string("invalid payload")}),
    [](const auto& info) { return std::string(info.param.name); });

// The root namespace is implied by its absence, while "/x" is written with a closing comma that
// parts it from what follows. In "342[1,\"a\"]" the 3 is the Ack type and 42 the ack id. A packet
// without data ends after its header, so a root disconnect is just "1".
TEST(PacketEncode, LeavesOutTheRootNamespace) {
    EXPECT_EQ(encode_packet({PacketType::Connect, "/", {}, 0, json_of("{\"sid\":\"s\"}")}), "0{\"sid\":\"s\"}");
    EXPECT_EQ(encode_packet({PacketType::ConnectError, "/x", {}, 0, json_of("{\"message\":\"Invalid namespace\"}")}),
              "4/x,{\"message\":\"Invalid namespace\"}");
    EXPECT_EQ(encode_packet({PacketType::Ack, "/", 42, 0, json_of("[1,\"a\"]")}), "342[1,\"a\"]");
    EXPECT_EQ(encode_packet({PacketType::Disconnect, "/", {}, 0, {}}), "1");
}

TEST(PacketEncode, RoundTripsThroughTheDecoder) {
    // Written as 29["name",{"a":[1,2]},null]: type 2, ack id 9, then the payload. The decoder has
    // to tell the id from the type digit before it, and nested values and null must come back
    // equal.
    Packet packet{PacketType::Event, "/", 9, 0, json_of("[\"name\",{\"a\":[1,2]},null]")};
    EXPECT_EQ(decode_packet(encode_packet(packet), 10), packet);
}

}  // namespace
}  // namespace tessaline::socketio
