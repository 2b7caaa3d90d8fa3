// A link's first words with a controller it did not restart, on a manual
// clock against a scripted GRBL: a line end before the first query when the
// controller reports without greeting, and the start-up queries it refuses
// as busy asked again once it is Idle.

#include "tests/machine/native/io_fixture.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace tessaline::machine {
namespace {

namespace cc = cnc::controller;
using testing::FakeLink;
using testing::kWelcome;
using testing::ScriptedGrbl;

// The lines the machine received, status and parser polls left out.
std::vector<std::string> queries(FakeLink& link) {
    return link.with_script([](ScriptedGrbl& s) {
        std::vector<std::string> lines;
        std::ranges::copy_if(s.lines, std::back_inserter(lines), [](const auto& line) { return line != "$G"; });
        return lines;
    });
}

struct OpeningCase {
    const char* label;
    bool greets;
    std::vector<std::string> first_lines;
};

class LinkOpening : public ::testing::TestWithParam<OpeningCase> {};

TEST_P(LinkOpening, ALineEndGoesFirstOnlyWhenTheControllerDidNotGreet) {
    FakeLink link;
    link.with_script([](ScriptedGrbl& s) {
        // The line end closes the half line a lost link left behind, which
        // the firmware refuses.
        s.answer = [](ScriptedGrbl&, const std::string& line) -> std::optional<std::string> {
            if (line.empty()) return std::string("error:2\r\n");
            return std::nullopt;
        };
    });
    if (GetParam().greets) link.reply(kWelcome);
    link.run_until(3000);
    link.command(cc::command::FeedLines{cc::ReplyTo{true, 5}, {"G0 X1"}});
    link.run_until(3500);
    EXPECT_EQ(queries(link), GetParam().first_lines);
    // The line end's answer was its own: the fed line's is the fed line's.
    auto replies = link.events_of<cc::event::Reply>();
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].id, 5u);
    EXPECT_FALSE(replies[0].error) << *replies[0].error;
}

INSTANTIATE_TEST_SUITE_P(Cases, LinkOpening,
                         ::testing::Values(OpeningCase{"AfterAGreeting", true, {"$$", "G0 X1"}},
                                           OpeningCase{"ReadyFromAStatusReport", false, {"", "$$", "G0 X1"}}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(LinkOpening, QueriesRefusedAsBusyAreAskedAgainOnceTheMachineIsIdle) {
    FakeLink link;
    link.with_script([](ScriptedGrbl& s) { s.state = "Run"; });
    link.run_until(2500);
    link.command(cc::command::WriteQuery{"$I"});
    link.run_until(6000);
    // Refused with error:8 while the machine runs, and not asked again meanwhile.
    EXPECT_EQ(queries(link), (std::vector<std::string>{"", "$$", "$I"}));
    link.with_script([](ScriptedGrbl& s) { s.state = "Idle"; });
    link.run_until(8000);
    EXPECT_EQ(queries(link), (std::vector<std::string>{"", "$$", "$I", "$$", "$I"}));
}

}  // namespace
}  // namespace tessaline::machine
