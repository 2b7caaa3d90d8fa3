/*
 * Checks the engine.io packet coding in both directions, along with the base64 that carries binary
 * data in text. Two tables feed one parameterised test each: the first decodes single packets, the
 * second whole polling bodies in which packets are joined by the byte 1E. Refused input is
 * expected as an empty optional, with no reason given. The encoder and base64 have plain tests
 * after the tables.
 */
#include "socketio/engine_packet.hpp"

#include <gtest/gtest.h>

namespace tessaline::socketio {
namespace {

// The name becomes part of the gtest name, so it must be unique in its table and hold just
// letters, digits and underscores.
struct DecodeCase {
    const char* name;
    std::string text;
    std::optional<EnginePacket> expected;
};

class EnginePacketDecode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(EnginePacketDecode, ReadsTypeAndData) {
    EXPECT_EQ(decode_engine_packet(GetParam().text), GetParam().expected);
}

// A leading "b" takes the place of the type digit and gives a Message with the binary flag set:
// "bAQID" decodes AQID to the bytes 01 02 03. Padding is required, so "bAQ" is refused for its two
// characters. "bAQ==AQID" has a correct length of eight after the "b", and is refused because its
// padding stands before the last group.
INSTANTIATE_TEST_SUITE_P(
    Table, EnginePacketDecode,
    ::testing::Values(
        DecodeCase{"open", "0{\"sid\":\"x\"}", EnginePacket{EngineType::Open, "{\"sid\":\"x\"}"}},
        DecodeCase{"close", "1", EnginePacket{EngineType::Close, ""}},
        DecodeCase{"probe", "2probe", EnginePacket{EngineType::Ping, "probe"}},
        DecodeCase{"pong", "3", EnginePacket{EngineType::Pong, ""}},
        DecodeCase{"message", "4hello", EnginePacket{EngineType::Message, "hello"}},
        DecodeCase{"upgrade", "5", EnginePacket{EngineType::Upgrade, ""}},
        DecodeCase{"noop", "6", EnginePacket{EngineType::Noop, ""}},
        DecodeCase{"binary", "bAQID", EnginePacket{EngineType::Message, std::string("\x01\x02\x03"), true}},
        DecodeCase{"binary_padded", "bAQI=", EnginePacket{EngineType::Message, std::string("\x01\x02"), true}},
        DecodeCase{"binary_empty", "b", EnginePacket{EngineType::Message, "", true}},
        DecodeCase{"empty", "", std::nullopt},
        DecodeCase{"type_seven", "7", std::nullopt},
        DecodeCase{"type_letter", "x1", std::nullopt},
        DecodeCase{"binary_bad_length", "bAQ", std::nullopt},
        DecodeCase{"binary_bad_character", "bA*ID", std::nullopt},
        DecodeCase{"binary_padding_inside", "bA=ID", std::nullopt},
        DecodeCase{"binary_padding_before_end", "bAQ==AQID", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// A body is taken whole or not at all: one bad piece gives an empty optional, even if the pieces
// before it were good.
struct PayloadCase {
    const char* name;
    std::string body;
    std::optional<std::vector<EnginePacket>> expected;
};

class EnginePayloadDecode : public ::testing::TestWithParam<PayloadCase> {};

TEST_P(EnginePayloadDecode, SplitsAtTheRecordSeparator) {
    EXPECT_EQ(decode_payload(GetParam().body), GetParam().expected);
}

// A separator at the end leaves an empty last piece, which is no packet, so the body is refused.
// The literals are broken after \x1e because a hex escape takes in the hex digits that follow it:
// "\x1e3" would be a single escape.
INSTANTIATE_TEST_SUITE_P(
    Table, EnginePayloadDecode,
    ::testing::Values(
        PayloadCase{"one", "40", std::vector<EnginePacket>{{EngineType::Message, "0"}}},
        PayloadCase{"three",
                    "42[\"a\"]\x1e"
                    "3\x1e"
                    "bAQID",
                    std::vector<EnginePacket>{{EngineType::Message, "2[\"a\"]"},
                                              {EngineType::Pong, ""},
                                              {EngineType::Message, std::string("\x01\x02\x03"), true}}},
        PayloadCase{"empty", "", std::nullopt}, PayloadCase{"empty_piece", "40\x1e\x1e" "3", std::nullopt},
        PayloadCase{"trailing_separator", "40\x1e", std::nullopt},
        PayloadCase{"bad_piece", "40\x1e" "9", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(EnginePacketEncode, PutsTheTypeDigitFirst) {
    EXPECT_EQ(encode_engine_packet(EngineType::Pong, "probe"), "3probe");
    EXPECT_EQ(encode_engine_packet(EngineType::Noop), "6");
    EXPECT_EQ(encode_engine_packet(EngineType::Message, "2[\"x\"]"), "42[\"x\"]");
}

TEST(Base64, RoundTripsEveryLength) {
    std::string bytes;
    // Lengths 0 to 39 meet each remainder of a division by three, so no, one and two padding
    // characters all occur. The bytes start at 200 and wrap past 255 (200, 237, 18), which brings
    // in values above 127 that are negative where char is signed.
    for (int i = 0; i < 40; ++i) {
        auto text = base64_encode(bytes);
        EXPECT_EQ(text.size() % 4, 0u);
        EXPECT_EQ(base64_decode(text), bytes) << text;
        bytes += static_cast<char>(i * 37 + 200);
    }
    // The bits of FB FF split into 62, 63 and 60, which covers "+" and "/", the last two
    // characters of the alphabet, and one "=".
    EXPECT_EQ(base64_encode("\xfb\xff"), "+/8=");
}

}  // namespace
}  // namespace tessaline::socketio
