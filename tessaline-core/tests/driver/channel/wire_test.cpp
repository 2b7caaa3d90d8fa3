/*
 * Checks both directions of the driver's wire format as exact text. Incoming lines go through
 * split_driver_line and are flattened to one string, so that one table can compare the three
 * outcomes (log text, message, unreadable) in the same way. Outgoing messages are compared byte
 * for byte, from the leading \x1e to the closing newline.
 */
#include "driver/channel/wire.hpp"

#include "build_version.hpp"

#include <tessaline/json/reader.hpp>
#include <tessaline/json/writer.hpp>

#include <gtest/gtest.h>

namespace tessaline {
namespace {

std::string line_text(std::string_view line) {
    auto split = split_driver_line(line);
    if (auto* log = std::get_if<driver_line::Log>(&split)) return "log " + log->text;
    if (auto* bad = std::get_if<driver_line::Unreadable>(&split)) return "unreadable " + bad->fault;
    // After the two get_if tests a message is the one outcome left, so std::get does not throw
    // here.
    return "message " + json::write_compact(std::get<driver_line::Message>(split).message);
}

TEST(SplitDriverLine, FramingCases) {
    struct Case {
        std::string line;
        std::string expected;
    };
    // Only a \x1e as the very first byte marks a message; a single space before it makes the line
    // a log. The line end is removed with one \r at most, so "two CRs\r\r\n" keeps a \r. Columns
    // count from after the \x1e: 28 characters of event, a space, then x at column 30. An absent
    // data reads as null and an absent driver as "".
    const Case cases[] = {
        {"\x1e{\"type\":\"event\",\"event\":\"x\"}\r\n", R"(message {"type":"event","event":"x","data":null})"},
        {"\x1e{\"type\":\"event\",\"event\":\"x\"}\n", R"(message {"type":"event","event":"x","data":null})"},
        {"\x1e{\"type\":\"event\",\"event\":\"x\"}   \n", R"(message {"type":"event","event":"x","data":null})"},
        {"\x1e{\"type\":\"event\",\"event\":\"x\"} x\n", "unreadable trailing characters at line 1 column 30"},
        {"\x1e\n", "unreadable EOF while parsing a value at line 1 column 0"},
        {" \x1e{\"type\":\"hello\",\"protocol\":1}\n", "log  \x1e{\"type\":\"hello\",\"protocol\":1}"},
        {"\n", "log "},
        {"", "log "},
        {"plain words\r\n", "log plain words"},
        {"two CRs\r\r\n", "log two CRs\r"},
        {"bad \xff bytes\n", "log <log line that is not UTF-8>"},
        {"\x1e{\"type\":\"hello\",\"driver\":\"d\"}\n", "unreadable missing field `protocol` at line 1 column 29"},
        {"\x1e{\"protocol\":1,\"type\":\"hello\"}", R"(message {"type":"hello","protocol":1,"driver":""})"},
        {"\x1e{\"type\":\"ping\"}\n",
         "unreadable unknown variant `ping`, expected one of `hello`, `refused`, `event`, `response` at line 1 column 14"},
        {"\x1e{\"type\":\"response\",\"id\":7,\"result\":1,\"error\":{\"code\":\"c\",\"message\":\"m\"}}",
         R"(message {"type":"response","id":7,"result":1,"error":{"code":"c","message":"m"}})"},
        {"\x1e{\"type\":\"event\",\"event\":\"\xff\"}", "unreadable invalid unicode code point at line 1 column 27"},
    };
    for (const auto& c : cases) EXPECT_EQ(line_text(c.line), c.expected) << c.line;
}

TEST(EncodeDriverMessage, ExactBytes) {
    EXPECT_EQ(encode_driver_message(outbound::Welcome{}),
              "\x1e{\"type\":\"welcome\",\"protocol\":1,\"core\":\"" + std::string(kVersion) + "\"}\n");
    EXPECT_EQ(encode_driver_message(outbound::Refused{"no \"way\""}),
              "\x1e{\"type\":\"refused\",\"protocol\":1,\"reason\":\"no \\\"way\\\"\"}\n");
    // Inserted as event, then data, but expected as data, then event: args are written sorted by
    // key.
    json::Object args;
    args.emplace("event", json::Value("x"));
    args.emplace("data", json::Value());
    EXPECT_EQ(encode_driver_message(outbound::Request{7, "broadcast", json::Value(std::move(args))}),
              "\x1e{\"type\":\"request\",\"id\":7,\"command\":\"broadcast\",\"args\":{\"data\":null,\"event\":\"x\"}}\n");
    // The sorting reaches objects inside arrays too. The id below is the largest unsigned 64-bit
    // value and must keep all its digits.
    auto nested = json::parse(R"({"b":{"z":1,"a":[{"y":1,"x":2}]},"a":1})");
    ASSERT_TRUE(nested);
    EXPECT_EQ(encode_driver_message(outbound::Request{18446744073709551615u, "c", *nested}),
              "\x1e{\"type\":\"request\",\"id\":18446744073709551615,\"command\":\"c\","
              "\"args\":{\"a\":1,\"b\":{\"a\":[{\"x\":2,\"y\":1}],\"z\":1}}}\n");
}

}  // namespace
}  // namespace tessaline
