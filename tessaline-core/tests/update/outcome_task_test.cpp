#include "update/outcome_task.hpp"

#include "tests/push/push_fixture.hpp"
#include "tests/update/recording_platform.hpp"

#include <gtest/gtest.h>

namespace tessaline::push::testing {
namespace {

using update::UpdateOutcome;

class OutcomeTask : public PushFixture {};

// While the first outcome is pushed nine more are published: the receiver
// falls one behind its room of eight, so the oldest of them is skipped and
// the last eight are each pushed once, in order.
TEST_F(OutcomeTask, AnOutcomeTaskThatFallsBehindSkipsTheOldest) {
    start({{"a", relay_push("ta", R"({"update":true})"), ""}, {"off", relay_push("tb", R"({"update":false})"), ""}});
    update::UpdaterConfig config;
    config.data_dir = dir.path();
    auto updater = update::create_updater(std::move(config), [] { return update::ClockReading{0, 0}; }, DriverLink{},
                                          std::make_shared<update::test_support::RecordingPlatform>(),
                                          update::UpdateTransport{});
    auto [shutdown_tx, shutdown_rx] = watch_channel<bool>(false);  // never set
    auto outcomes = update::subscribe_outcomes(*updater);
    auto publish = [&](int n) {
        updater->outcomes.send(UpdateOutcome{UpdateOutcome::Kind::Installed, "0.6.0", fmt::format("0.7.{}", n)});
    };

    std::vector<std::string> tickets;
    RelayTransport counting = [&](RelayPost post) -> boost::asio::awaitable<RelayReply> {
        tickets.push_back(json::parse(post.body)->as_object().at("ticket").as_string());
        if (tickets.size() == 1) {
            for (int n = 1; n <= 9; ++n) publish(n);
        }
        // the updater goes away: the task ends once nothing is left to take
        if (tickets.size() == 9) updater->outcomes = BroadcastSender<UpdateOutcome>{};
        co_return RelayReply{200, ""};
    };
    publish(0);
    run(update::update_outcome_task(std::move(outcomes), PushHandles{counting, pairing}, "shop", std::move(shutdown_rx)));
    EXPECT_EQ(tickets, std::vector<std::string>(9, "ta"));
}

}  // namespace
}  // namespace tessaline::push::testing
