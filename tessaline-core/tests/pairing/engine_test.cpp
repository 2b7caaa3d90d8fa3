/*
 * Drives the pairing engine through plain function calls on a PairingState, with the time passed
 * in as milliseconds, so deadlines are tested without waiting. Each operation changes the state
 * and queues effects, such as saving, arming a timer or answering waiting clients, which the
 * caller collects with take_effects. The tests therefore check two things: the new state and the
 * list of effects in its order. Requests go through submit_pairing_request, which refuses them,
 * pairs at once through an open window, or leaves one pending for a paired device to approve or
 * deny.
 */
#include "pairing/engine.hpp"

#include "pairing/device_token.hpp"
#include "time_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessaline::pairing {
namespace {

constexpr std::int64_t T0 = 1'767'225'600'000;  // 2026-01-01T00:00:00.000Z

// A store with a secret and a server id but no devices, which is how a first start looks.
CoreState base_core() {
    CoreState core;
    core.secret = std::string(64, 'a');
    core.server_id = "00000000-0000-4000-8000-000000000000";
    return core;
}

// The fingerprint is filler that no test client produces, so this device cannot be mistaken for
// one that sends a request.
PairedDevice device(std::string id) {
    return PairedDevice{std::move(id), "Phone", "2026-01-01T00:00:00.000Z", std::string(64, 'f'), {}};
}

// A state with one paired device ("d1") and the window closed.
PairingState one_device() {
    auto core = base_core();
    core.paired_devices.push_back(device("d1"));
    // The window starts closed because a device is already known and no request is stored.
    auto state = pairing_state_from_loaded(std::move(core), T0);
    // Drops what loading may have queued, so the tests see just the effects of their own calls.
    state.take_effects();
    return state;
}

std::vector<std::string> effect_names(const std::vector<PairingEffect>& effects) {
    // Indexed by the position of the alternative in the PairingEffect variant, so the names must
    // stand in that same order. A new alternative needs a name at its place, or the ones after it
    // are mislabelled and the last index reads past the array.
    static const char* names[] = {"Save", "SummaryChanged", "ArmWindowExpiry", "ArmRequestExpiry",
                                  "ArmRequestCleanup", "ResolveWaiters", "RequestAwaitingApproval", "DevicePaired"};
    std::vector<std::string> out;
    for (const auto& e : effects) out.push_back(names[e.index()]);
    return out;
}

using Kind = SubmitOutcome::Kind;

TEST(PairingEngineRateLimit, OverallAndPerAddressArithmetic) {
    // Each step submits at T0 + at from an address (or none) and expects an outcome.
    struct Step {
        // Milliseconds after T0, not after the previous step. One case goes backwards on purpose.
        std::int64_t at;
        // Null stands for a request whose address is not known.
        const char* address;
        Kind expected;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    // The wait for one address is 10 s from its last accepted request: 9'999 ms is too soon and
    // 10'000 is enough. A refusal at 5'000 must not restart the wait, or a client that keeps
    // trying would never get through. After a clock step back, the stored time lies in the future
    // and still counts as recent.
    std::vector<Case> cases = {
        {"same address at 9999 ms is refused, at 10000 accepted",
         {{0, "10.0.0.1", Kind::Pending}, {9'999, "10.0.0.1", Kind::RateLimited}, {10'000, "10.0.0.1", Kind::Pending}}},
        {"a refused request does not move the address's time",
         {{0, "10.0.0.1", Kind::Pending},
          {5'000, "10.0.0.1", Kind::RateLimited},
          {10'000, "10.0.0.1", Kind::Pending}}},
        {"requests without an address skip the per-address check",
         {{0, nullptr, Kind::Pending}, {1, nullptr, Kind::Pending}, {2, nullptr, Kind::Pending}}},
        {"other addresses are not held back",
         {{0, "10.0.0.1", Kind::Pending}, {1, "10.0.0.2", Kind::Pending}}},
        {"a time in the future counts as recent",
         {{10'000, "10.0.0.1", Kind::Pending}, {0, "10.0.0.1", Kind::RateLimited}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh state for each case, so that one case's requests do not count towards another's
        // limits.
        auto state = one_device();
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const auto& step = c.steps[i];
            std::optional<std::string> address;
            if (step.address) address = step.address;
            // Each step uses another client, so what holds a request back is the address and not
            // the identity.
            auto outcome = submit_pairing_request(state, "Tablet", "uuid-" + std::to_string(i), address, T0 + step.at);
            EXPECT_EQ(outcome.kind, step.expected) << "step " << i;
        }
    }
}

// A refused request says how long until one is taken again: from the same
// address, 10 s after its last; overall, once the oldest of the minute ages.
TEST(PairingEngineRateLimit, ARefusalSaysHowLongToWait) {
    auto state = one_device();
    ASSERT_EQ(submit_pairing_request(state, "n", "u", "10.0.0.1", T0).kind, Kind::Pending);
    // The address was last accepted at T0 and is free again at T0 + 10'000, so 7'500 ms are left.
    auto refused = submit_pairing_request(state, "n", "u", "10.0.0.1", T0 + 2'500);
    EXPECT_EQ(refused.kind, Kind::RateLimited);
    EXPECT_EQ(refused.retry_after_ms, 7'500);
    // Together with the first one these 29 make the 30 requests allowed in a minute. They carry no
    // address, so the check by address does not interfere.
    for (int i = 1; i < 30; ++i)
        ASSERT_EQ(submit_pairing_request(state, "n", "u", std::nullopt, T0 + 3'000 + i).kind, Kind::Pending) << i;
    refused = submit_pairing_request(state, "n", "u", std::nullopt, T0 + 20'000);
    EXPECT_EQ(refused.kind, Kind::RateLimited);
    // The oldest of the 30 was accepted at T0 and stops counting at T0 + 60'000. Seen from T0 +
    // 20'000 that is 40'000 ms away.
    EXPECT_EQ(refused.retry_after_ms, 40'000);
}

TEST(PairingEngineRateLimit, ThirtyPerMinuteThenTheOldestAges) {
    auto state = one_device();
    for (int i = 0; i < 30; ++i)
        ASSERT_EQ(submit_pairing_request(state, "n", "u", std::nullopt, T0 + i).kind, Kind::Pending) << i;
    // The first request is 59'999 ms old here and still counts, so all 30 places are taken.
    EXPECT_EQ(submit_pairing_request(state, "n", "u", std::nullopt, T0 + 59'999).kind, Kind::RateLimited);
    // exactly 60 s after the oldest accepted one, that one no longer counts
    EXPECT_EQ(submit_pairing_request(state, "n", "u", std::nullopt, T0 + 60'000).kind, Kind::Pending);
    // Just one place became free, and the request before this one took it. The next oldest is from
    // T0 + 1 and counts for another millisecond.
    EXPECT_EQ(submit_pairing_request(state, "n", "u", std::nullopt, T0 + 60'000).kind, Kind::RateLimited);
}

TEST(PairingEngineRateLimit, AddressMemoryIsBoundedAndEvictsTheOldest) {
    auto state = one_device();
    std::int64_t now = T0;
    // 1024 addresses spaced so that the overall limit never bites
    for (int i = 0; i < 1024; ++i, now += 2'001)
        ASSERT_EQ(submit_pairing_request(state, "n", "u", "a" + std::to_string(i), now).kind, Kind::Pending);
    // Both containers have to stay in step. An eviction that took the address out of just one of
    // them would let the other grow or leave a stale time behind.
    EXPECT_EQ(state.recent_addresses.size(), 1024u);
    EXPECT_EQ(state.last_request_by_address.size(), 1024u);
    // a 1025th address evicts "a0"
    ASSERT_EQ(submit_pairing_request(state, "n", "u", "new", now).kind, Kind::Pending);
    // The size stays at the bound, as the new address takes the place of the oldest.
    EXPECT_EQ(state.recent_addresses.size(), 1024u);
    EXPECT_FALSE(state.last_request_by_address.contains("a0"));
    // the last address is still held back
    EXPECT_EQ(submit_pairing_request(state, "n", "u", "a1023", now + 1).kind, Kind::RateLimited);
    // while the evicted one may ask again at once
    EXPECT_EQ(submit_pairing_request(state, "n", "u", "a0", now + 2'001).kind, Kind::Pending);
}

TEST(PairingEngineWindow, StatusArithmetic) {
    // The remaining time is rounded up to whole seconds, so 1'001 ms reads as 2 and an open window
    // never shows 0. A deadline equal to now already reads as closed, although the stored flag
    // still says open. Without a deadline the window is open and there is no time to show.
    struct Case {
        const char* name;
        bool open;
        std::optional<std::int64_t> deadline;
        std::int64_t now;
        PairingWindowStatus expected;
    };
    std::vector<Case> cases = {
        {"closed", false, std::nullopt, T0, {}},
        {"open without deadline", true, std::nullopt, T0, {true, std::nullopt, std::nullopt, std::nullopt}},
        {"deadline equals now reads closed", true, T0, T0, {}},
        {"deadline passed reads closed", true, T0, T0 + 5, {}},
        {"1 ms left is one second", true, T0 + 1, T0, {true, T0 + 1, 1, std::nullopt}},
        {"1000 ms left is one second", true, T0 + 1000, T0, {true, T0 + 1000, 1, std::nullopt}},
        {"1001 ms left is two seconds", true, T0 + 1001, T0, {true, T0 + 1001, 2, std::nullopt}},
        {"120 s", true, T0 + 120'000, T0, {true, T0 + 120'000, 120, std::nullopt}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A bare state is enough, as the status follows from the window fields and the time passed
        // in.
        PairingState state;
        state.window_open = c.open;
        state.window_deadline = c.deadline;
        EXPECT_EQ(window_status_at(state, c.now), c.expected);
    }
}

TEST(PairingEngineWindow, OpeningUsesTheConfiguredLengthAndReplacesTheRestriction) {
    // A configured length of 0 is treated like none and gives the default of 120 s; it does not
    // mean a window that closes at once.
    for (auto [configured, expected] : std::vector<std::pair<std::optional<std::uint64_t>, std::uint64_t>>{
             {std::nullopt, 120}, {0, 120}, {45, 45}}) {
        auto state = one_device();
        state.core.pairing_window_seconds = configured;
        open_pairing_window(state, "F", WindowReason::LocalRequest, configured_window_seconds(state.core), T0);
        // The length is in seconds and the deadline in milliseconds.
        EXPECT_EQ(state.window_deadline, T0 + static_cast<std::int64_t>(expected) * 1000);
        // The restriction holds the fingerprint of the one client the window is meant for. Without
        // it, the window admits whoever asks first.
        EXPECT_EQ(state.window_restriction, "F");
        EXPECT_EQ(effect_names(state.take_effects()), (std::vector<std::string>{"ArmWindowExpiry", "SummaryChanged"}));
        open_pairing_window(state, std::nullopt, WindowReason::LocalRequest, 10, T0 + 1);
        // Opening again replaces the old deadline even where the new one is earlier: T0 + 1 plus
        // 10 s. The restriction goes with it, so an unrestricted opening does not inherit the one
        // before.
        EXPECT_EQ(state.window_deadline, T0 + 10'001);
        EXPECT_FALSE(state.window_restriction);
    }
}

TEST(PairingEngineWindow, AbsurdLengthsDoNotWrapIntoThePast) {
    auto state = one_device();
    // The largest 64-bit value. Turned into milliseconds and added to T0 it does not fit the
    // signed deadline, so the engine has to limit it; a wrapped result could lie before T0 and
    // read as closed.
    open_pairing_window(state, std::nullopt, WindowReason::LocalRequest, ~std::uint64_t{0}, T0);
    ASSERT_TRUE(state.window_deadline);
    EXPECT_GT(*state.window_deadline, T0);
    EXPECT_TRUE(window_status_at(state, T0).open);
}

TEST(PairingEngineWindow, AtBootOnlyWithDevices) {
    // Without devices the first-boot window is already open and has no deadline. Opening at boot
    // must leave it so, as a deadline would shut out the first device once it passed.
    auto empty = pairing_state_from_loaded(base_core(), T0);
    empty.take_effects();
    open_pairing_window_at_boot(empty, T0);
    EXPECT_TRUE(empty.effects.empty());
    EXPECT_FALSE(empty.window_deadline);

    auto state = one_device();
    open_pairing_window_at_boot(state, T0);
    // Ten minutes, not the configured length that a local request uses.
    EXPECT_EQ(state.window_deadline, T0 + 600'000);
}

TEST(PairingEngineWindow, CloseWhenClosedDoesNothing) {
    auto state = one_device();
    // Nothing changed, so there is nothing to announce; a repeated close or a late timer has no
    // effect.
    close_pairing_window(state, "expired");
    EXPECT_TRUE(state.effects.empty());
}

TEST(PairingEngineSubmit, InvalidWithoutNameOrUuidAndNotCounted) {
    auto state = one_device();
    // The address is the same in all three calls, and so is the time. Had an invalid request been
    // counted, the valid one at the end would be refused for coming within 10 s.
    EXPECT_EQ(submit_pairing_request(state, "", "u", "a", T0).kind, Kind::Invalid);
    EXPECT_EQ(submit_pairing_request(state, "n", "", "a", T0).kind, Kind::Invalid);
    EXPECT_TRUE(state.recent_requests.empty());
    EXPECT_EQ(submit_pairing_request(state, "n", "u", "a", T0).kind, Kind::Pending);
}

TEST(PairingEngineSubmit, FirstDevicePairsAtOnceAndClosesTheWindow) {
    // With no devices, loading leaves the window open, so the first request needs no approval.
    auto state = pairing_state_from_loaded(base_core(), T0);
    state.take_effects();
    auto outcome = submit_pairing_request(state, "Phone", "client-1", "a", T0);
    ASSERT_EQ(outcome.kind, Kind::Paired);
    ASSERT_EQ(state.core.paired_devices.size(), 1u);
    const auto& paired = state.core.paired_devices[0];
    EXPECT_EQ(outcome.device_id, paired.device_id);
    EXPECT_EQ(paired.fingerprint, client_fingerprint("client-1"));
    EXPECT_EQ(paired.issued_at, "2026-01-01T00:00:00.000Z");
    // The engine works in milliseconds while tokens use seconds, hence the division.
    EXPECT_EQ(verify_device_token(state.core.secret, outcome.token, T0 / 1000), paired.device_id);
    // The first-boot window serves one device. Left open, it would let the next client pair
    // without asking.
    EXPECT_FALSE(state.window_open);
    // One summary change goes with the new device and one with the closing window. There is no
    // DevicePaired effect for the very first device.
    EXPECT_EQ(effect_names(state.take_effects()), (std::vector<std::string>{"Save", "SummaryChanged", "SummaryChanged"}));
}

TEST(PairingEngineSubmit, PairedAtOnceTakesAwayThePendingRequest) {
    auto state = one_device();
    auto pending = submit_pairing_request(state, "Tablet", "u1", std::nullopt, T0);
    // Opened with no restriction after the request came in. Opening does not pair the client
    // already waiting; a new request is needed to use the window.
    open_pairing_window(state, std::nullopt, WindowReason::LocalRequest, 120, T0);
    state.take_effects();
    auto outcome = submit_pairing_request(state, "Laptop", "u2", std::nullopt, T0 + 1);
    ASSERT_EQ(outcome.kind, Kind::Paired);
    EXPECT_FALSE(state.core.pending_pairing_request);
    auto effects = state.take_effects();
    EXPECT_EQ(effect_names(effects), (std::vector<std::string>{"Save", "SummaryChanged", "DevicePaired", "SummaryChanged",
                                                               "Save", "ResolveWaiters"}));
    // The index follows the order checked just above. The client that was waiting is told its
    // request was superseded, or it would wait for a decision that can no longer come.
    EXPECT_EQ(std::get<effect::ResolveWaiters>(effects[5]),
              (effect::ResolveWaiters{pending.request_id, {PairingOutcome::Kind::Superseded}}));
    // The window admitted this device, so no paired device stands as its approver.
    EXPECT_EQ(std::get<effect::DevicePaired>(effects[2]).approved_by, std::nullopt);
}

TEST(PairingEngineSubmit, RestrictedWindowAdmitsOnlyItsFingerprint) {
    auto state = one_device();
    open_pairing_window(state, client_fingerprint("right"), WindowReason::FailsafeReboot, 120, T0);
    // A client that does not match is not refused but put up for approval like any other, and the
    // window stays open for the one it is meant for.
    EXPECT_EQ(submit_pairing_request(state, "n", "wrong", std::nullopt, T0).kind, Kind::Pending);
    EXPECT_TRUE(state.window_open);
    EXPECT_EQ(submit_pairing_request(state, "n", "right", std::nullopt, T0).kind, Kind::Paired);
}

TEST(PairingEngineSubmit, WindowWhoseDeadlineIsNowDoesNotAdmit) {
    auto state = one_device();
    open_pairing_window(state, std::nullopt, WindowReason::LocalRequest, 1, T0);
    // The deadline is T0 + 1'000, and a request at that very moment no longer gets in. The next
    // call goes back to T0 + 999 and does: each request is judged by the time it is given, and the
    // late one did not close the window.
    EXPECT_EQ(submit_pairing_request(state, "n", "u", std::nullopt, T0 + 1000).kind, Kind::Pending);
    EXPECT_EQ(submit_pairing_request(state, "n", "u", std::nullopt, T0 + 999).kind, Kind::Paired);
}

TEST(PairingEngineSubmit, NewRequestRecordAndEffects) {
    auto state = one_device();
    auto outcome = submit_pairing_request(state, "Tablet", "client-2", "a", T0);
    ASSERT_EQ(outcome.kind, Kind::Pending);
    // Refers into the state, so it is not to be used once the second request below has replaced
    // this one.
    const auto& r = *state.core.pending_pairing_request;
    EXPECT_EQ(r.request_id, outcome.request_id);
    EXPECT_EQ(r.request_id.size(), 36u);
    // In the text form of a UUID this character is the version digit, and 4 marks a random one.
    // The 36 characters are 32 hex digits and four hyphens.
    EXPECT_EQ(r.request_id[14], '4');
    EXPECT_EQ(r.created_at, "2026-01-01T00:00:00.000Z");
    // Half an hour after creation, the same 1'800'000 ms as the timer below. The text goes to the
    // store and the client, the number to the timer.
    EXPECT_EQ(r.expires_at, "2026-01-01T00:30:00.000Z");
    EXPECT_EQ(outcome.expires_at, r.expires_at);
    EXPECT_EQ(r.client_uuid, "client-2");
    EXPECT_EQ(r.status, PendingStatus::Waiting);
    auto effects = state.take_effects();
    // The timer is armed for the new request, and the approval notice comes after the save.
    EXPECT_EQ(effect_names(effects),
              (std::vector<std::string>{"ArmRequestExpiry", "Save", "SummaryChanged", "RequestAwaitingApproval"}));
    EXPECT_EQ(std::get<effect::ArmRequestExpiry>(effects[0]).at, T0 + 1'800'000);

    // a second request supersedes the waiting one
    auto second = submit_pairing_request(state, "Other", "client-3", "b", T0 + 5);
    effects = state.take_effects();
    // Clients waiting on the old request are answered before anything is queued for the new one.
    ASSERT_EQ(effect_names(effects)[0], "ResolveWaiters");
    EXPECT_EQ(std::get<effect::ResolveWaiters>(effects[0]).request_id, outcome.request_id);
    EXPECT_EQ(state.core.pending_pairing_request->request_id, second.request_id);
    // An approval meant for the replaced request must not reach the new one, so the id has to
    // match the request now pending.
    EXPECT_EQ(approve_request(state, outcome.request_id, "d1", T0).error().kind,
              DecisionError::Kind::NoMatchingPendingRequest);
}

TEST(PairingEngineDecision, RefusalsInTheirOrder) {
    using E = DecisionError::Kind;
    auto state = one_device();
    // Both the request and the approver are unknown here, and the approver is reported: whoever is
    // not paired learns nothing about requests.
    EXPECT_EQ(approve_request(state, "none", "ghost", T0).error().kind, E::ApproverNotPaired);
    EXPECT_EQ(deny_request(state, "none", "d1", T0).error().kind, E::NoMatchingPendingRequest);
    auto pending = submit_pairing_request(state, "Tablet", "u", std::nullopt, T0);
    EXPECT_EQ(approve_request(state, pending.request_id, "ghost", T0).error().kind, E::ApproverNotPaired);
    ASSERT_TRUE(approve_request(state, pending.request_id, "d1", T0));
    // An approved request stays stored for a while, so a second decision finds it and is told the
    // status that stands in the way.
    EXPECT_EQ(approve_request(state, pending.request_id, "d1", T0).error(),
              (DecisionError{E::WrongStatus, PendingStatus::Approved}));
    EXPECT_EQ(deny_request(state, pending.request_id, "d1", T0).error(),
              (DecisionError{E::WrongStatus, PendingStatus::Approved}));
}

TEST(PairingEngineDecision, ApprovalAddsTheDeviceAndKeepsTheTokenForFiveMinutes) {
    auto state = one_device();
    auto pending = submit_pairing_request(state, "Tablet", "u", std::nullopt, T0);
    state.take_effects();
    // The time of the decision is 10 ms after the request, so the cleanup time below shows which
    // of the two it is counted from.
    auto device_id = approve_request(state, pending.request_id, "d1", T0 + 10);
    ASSERT_TRUE(device_id);
    ASSERT_EQ(state.core.paired_devices.size(), 2u);
    EXPECT_EQ(state.core.paired_devices[1].device_id, *device_id);
    EXPECT_EQ(state.core.paired_devices[1].fingerprint, client_fingerprint("u"));
    const auto& r = *state.core.pending_pairing_request;
    EXPECT_EQ(r.status, PendingStatus::Approved);
    // The token is kept with the request so that a client that was not waiting at this moment can
    // still collect it.
    ASSERT_TRUE(r.issued_token);
    EXPECT_EQ(verify_device_token(state.core.secret, *r.issued_token, T0 / 1000), *device_id);
    auto effects = state.take_effects();
    EXPECT_EQ(effect_names(effects), (std::vector<std::string>{"Save", "SummaryChanged", "DevicePaired", "Save",
                                                               "SummaryChanged", "ResolveWaiters", "ArmRequestCleanup"}));
    // The approving device is named, unlike for a device let in by an open window.
    EXPECT_EQ(std::get<effect::DevicePaired>(effects[2]).approved_by, "d1");
    EXPECT_EQ(std::get<effect::ResolveWaiters>(effects[5]).outcome,
              (PairingOutcome{PairingOutcome::Kind::Approved, *r.issued_token}));
    // The 300'000 ms run from the approval, not from the request. No expected status is given, so
    // the cleanup removes the request by its id alone.
    EXPECT_EQ(std::get<effect::ArmRequestCleanup>(effects[6]),
              (effect::ArmRequestCleanup{pending.request_id, T0 + 10 + 300'000, std::nullopt}));
}

TEST(PairingEngineDecision, DenialCleanupLeavesANewerRequestAlone) {
    auto state = one_device();
    auto first = submit_pairing_request(state, "Tablet", "u", std::nullopt, T0);
    ASSERT_TRUE(deny_request(state, first.request_id, "d1", T0));
    auto effects = state.take_effects();
    // A denied request stays for just 30 s, and its cleanup names the status it expects to find.
    EXPECT_EQ(std::get<effect::ArmRequestCleanup>(effects.back()),
              (effect::ArmRequestCleanup{first.request_id, T0 + 30'000, PendingStatus::Denied}));
    auto second = submit_pairing_request(state, "Tablet", "u2", std::nullopt, T0 + 1);
    state.take_effects();
    // The timer of the first request goes off late, when another request has taken its place. The
    // id does not match, so nothing is removed or saved.
    forget_pending_request(state, first.request_id, PendingStatus::Denied);
    EXPECT_TRUE(state.effects.empty());
    EXPECT_EQ(state.core.pending_pairing_request->request_id, second.request_id);
    // the right id but another status than expected stays too
    forget_pending_request(state, second.request_id, PendingStatus::Denied);
    EXPECT_TRUE(state.core.pending_pairing_request);
    // Without an expected status the id is enough, so even a request that is still waiting is
    // removed.
    forget_pending_request(state, second.request_id, std::nullopt);
    EXPECT_FALSE(state.core.pending_pairing_request);
    EXPECT_EQ(effect_names(state.take_effects()), (std::vector<std::string>{"Save", "SummaryChanged"}));
}

TEST(PairingEngineDecision, ExpiryOnlyOfTheWaitingRequest) {
    auto state = one_device();
    auto pending = submit_pairing_request(state, "Tablet", "u", std::nullopt, T0);
    state.take_effects();
    // A timer that belongs to a replaced request carries the old id and must do nothing.
    expire_pending_request(state, "other");
    EXPECT_TRUE(state.effects.empty());
    expire_pending_request(state, pending.request_id);
    // The request is marked and not removed, so its outcome can still be read.
    EXPECT_EQ(state.core.pending_pairing_request->status, PendingStatus::Expired);
    EXPECT_EQ(effect_names(state.take_effects()), (std::vector<std::string>{"Save", "SummaryChanged", "ResolveWaiters"}));
    // It is no longer waiting, so a second expiry is ignored and clients are not answered twice.
    expire_pending_request(state, pending.request_id);
    EXPECT_TRUE(state.effects.empty());
}

TEST(PairingEngineDevices, RenameRemoveAndTheLastDevice) {
    auto state = one_device();
    // An unknown id gives an empty result and queues no save.
    EXPECT_FALSE(rename_device(state, "ghost", "x"));
    EXPECT_TRUE(state.effects.empty());
    auto renamed = rename_device(state, "d1", "Phone");  // unchanged name still saves
    ASSERT_TRUE(renamed);
    EXPECT_EQ(effect_names(state.take_effects()), (std::vector<std::string>{"Save", "SummaryChanged"}));
    EXPECT_FALSE(remove_device(state, "ghost", T0));
    EXPECT_TRUE(state.effects.empty());
    EXPECT_TRUE(remove_device(state, "d1", T0));
    // Removing the last device brings back the first-boot window, again without a deadline;
    // otherwise no device would be left to approve a new one.
    EXPECT_TRUE(state.window_open);
    EXPECT_FALSE(state.window_deadline);
    // The second summary change goes with the window opening.
    EXPECT_EQ(effect_names(state.take_effects()), (std::vector<std::string>{"Save", "SummaryChanged", "SummaryChanged"}));
}

TEST(PairingEngineDevices, LocalAppTokenMakesOneRecordAndKeepsItsName) {
    auto state = one_device();
    auto first = local_app_token(state, "Shop-PC", T0);
    // The record is found by its fixed fingerprint, so the second call adds no device and ignores
    // the new name. The count of 2 below is "d1" and this one.
    auto second = local_app_token(state, "Renamed", T0 + 2000);
    ASSERT_EQ(state.core.paired_devices.size(), 2u);
    EXPECT_EQ(state.core.paired_devices[1].fingerprint, "local-app");
    EXPECT_EQ(state.core.paired_devices[1].device_name, "Shop-PC");
    auto id = state.core.paired_devices[1].device_id;
    EXPECT_EQ(verify_device_token(state.core.secret, first, T0 / 1000), id);
    // Accepted although the time given is two seconds before the token was made.
    EXPECT_EQ(verify_device_token(state.core.secret, second, T0 / 1000), id);
}

TEST(PairingEngineDevices, TokenOfARemovedDeviceAuthenticatesAsNone) {
    auto state = one_device();
    // Made directly for the known id, as the ready-made device never went through a pairing.
    std::string token = issue_device_token(state.core.secret, "d1", "Phone", T0 / 1000);
    EXPECT_TRUE(device_for_token(state, token, T0));
    EXPECT_FALSE(device_for_token(state, token + "x", T0));
    ASSERT_TRUE(remove_device(state, "d1", T0));
    // The signature still holds. The token fails because its device is no longer in the list, so
    // removing a device is enough to end its access.
    EXPECT_FALSE(device_for_token(state, token, T0));
}

TEST(PairingEngineStart, StoredRequests) {
    // The fingerprint is derived from the same client id, as in a real request, so the restriction
    // of the reopened window can be compared with it below.
    auto request = [](PendingStatus status, std::string expires) {
        return PendingRequest{"r1", client_fingerprint("u"), "Tablet", "u", "2026-01-01T00:00:00.000Z",
                              std::move(expires), status, std::nullopt};
    };
    // Of the stored requests just a waiting one survives a restart. It goes when its expiry lies
    // before now, by 1 ms in the row that tests it, and stays when the expiry equals now or cannot
    // be read. Dropping a request changes the store, hence the Save. A surviving one reopens the
    // window for 120 s, restricted to its client.
    struct Case {
        const char* name;
        bool devices;
        std::optional<PendingRequest> pending;
        // Whether the request is still there after loading.
        bool kept;
        std::vector<std::string> effects;
        bool open;
        std::optional<std::int64_t> deadline;
    };
    std::vector<Case> cases = {
        {"no device: first-boot window without deadline", false, std::nullopt, false, {"SummaryChanged"}, true,
         std::nullopt},
        {"devices and nothing pending: closed", true, std::nullopt, false, {}, false, std::nullopt},
        {"a waiting request in the future reopens the window for it", true,
         request(PendingStatus::Waiting, "2026-01-01T00:10:00.000Z"), true,
         {"ArmWindowExpiry", "SummaryChanged", "ArmRequestExpiry"}, true, T0 + 120'000},
        {"expiry equal to now stays", true, request(PendingStatus::Waiting, "2026-01-01T00:00:00.000Z"), true,
         {"ArmWindowExpiry", "SummaryChanged", "ArmRequestExpiry"}, true, T0 + 120'000},
        {"an unreadable expiry stays", true, request(PendingStatus::Waiting, "soon"), true,
         {"ArmWindowExpiry", "SummaryChanged", "ArmRequestExpiry"}, true, T0 + 120'000},
        {"an expired waiting request is dropped", true, request(PendingStatus::Waiting, "2025-12-31T23:59:59.999Z"),
         false, {"Save"}, false, std::nullopt},
        {"an approved request is dropped", true, request(PendingStatus::Approved, "2026-01-01T00:10:00.000Z"), false,
         {"Save"}, false, std::nullopt},
        {"a denied request is dropped", true, request(PendingStatus::Denied, "2026-01-01T00:10:00.000Z"), false,
         {"Save"}, false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto core = base_core();
        if (c.devices) core.paired_devices.push_back(device("d1"));
        core.pending_pairing_request = c.pending;
        // Passed as a copy, so the state works on its own data.
        auto state = pairing_state_from_loaded(core, T0);
        EXPECT_EQ(state.core.pending_pairing_request.has_value(), c.kept);
        auto effects = state.take_effects();
        EXPECT_EQ(effect_names(effects), c.effects);
        EXPECT_EQ(state.window_open, c.open);
        EXPECT_EQ(state.window_deadline, c.deadline);
        if (c.kept) {
            EXPECT_EQ(state.window_restriction, client_fingerprint("u"));
            // Present just for a kept request, and then queued last, after the effects of the
            // window.
            auto arm = std::get<effect::ArmRequestExpiry>(effects.back());
            // An expiry that cannot be read gets the full half hour counted from the start, so
            // such a request still ends at some point. One equal to now gives a timer that is due
            // at once.
            auto expected = parse_timestamp_ms(c.pending->expires_at).value_or(T0 + 1'800'000);
            EXPECT_EQ(arm.at, expected);
        }
    }
}

}  // namespace
}  // namespace tessaline::pairing
