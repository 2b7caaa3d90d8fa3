// Routes registered for paired devices only: the router authenticates before
// the handler runs, against a real pairing service with one paired device.

#include "http/auth.hpp"
#include "http/router.hpp"
#include "pairing/device_token.hpp"
#include "pairing/service.hpp"
#include "state/app_state.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <tessaline/testing/temp_dir.hpp>

#include <stdexcept>
#include <string>
#include <vector>

namespace tessaline::http {
namespace {

// Milliseconds, used as the service's clock; token_for divides by 1000 because tokens are issued
// in seconds. Both sides share this moment, so a token is never too old or from the future.
constexpr std::int64_t kAccessNow = 1'767'225'600'000;

// Every test has its own service, directory and counter. runs_ tells whether a handler was
// reached, which a status alone would not prove.
class RouterAccess : public ::testing::Test {
protected:
    // secret_ already has its value from the member initializer, so the service and the tokens
    // made later use the same one.
    void SetUp() override {
        pairing::CoreState core;
        core.secret = secret_;
        core.server_id = "00000000-0000-4000-8000-000000000000";
        core.paired_devices.push_back(
            pairing::PairedDevice{"d1", "Phone", "2026-01-01T00:00:00.000Z", std::string(64, 'f'), {}});
        state_.pairing = pairing::start_pairing(
            core, dir_ / "tessaline-core.json", [] { return kAccessNow; }, io_.get_executor());
        token_ = token_for("d1", "Phone");
    }

    // Issues a token directly, without going through pairing, so a test can make one for a device
    // that was never paired. Without a third argument the service's own secret is used; another
    // one gives a token of the right form that does not verify.
    std::string token_for(std::string_view device_id, std::string_view name, std::string_view secret = {}) const {
        return pairing::issue_device_token(secret.empty() ? secret_ : secret, device_id, name, kAccessNow / 1000);
    }

    // GET "/devices/me" for paired devices, answering with the device it was
    // handed; "/open" for anyone.
    Router paired_router() {
        // The authenticator is given when the router is made, before any route that needs it. The
        // handler keeps a pointer to the fixture to count its runs, so the router must not outlive
        // the test.
        Router router(paired_device_authenticator(state_));
        router.get("/devices/me", Access::paired_device, [this](Request&, const pairing::PairedDevice& caller) {
            ++runs_;
            return Response::text(200, caller.device_id + " " + caller.device_name, "text/plain");
        });
        // Does not touch runs_, so the counter stands for the device route alone.
        router.get("/open", [](Request&) { return Response::text(200, "open", "text/plain"); });
        return router;
    }

    // Sets no peer address: these tests differ in method, target and headers only.
    static Response call(const Router& router, std::string method, std::string target,
                         std::vector<Header> headers = {}) {
        Request r;
        r.method = std::move(method);
        r.target = std::move(target);
        for (auto& [name, value] : headers) r.headers.add(std::move(name), std::move(value));
        return router.handle(r);
    }

    // The refusal of every failed authentication, byte for byte: 401,
    // "Unauthorized", one content-type.
    static void expect_refused(const Response& r) {
        EXPECT_EQ(r.status, 401);
        EXPECT_EQ(r.body, "Unauthorized");
        // Must be fatal, since the next lines read field 0. It leaves only this helper, and the
        // calling test goes on.
        ASSERT_EQ(r.headers.fields().size(), 1u);
        EXPECT_EQ(r.headers.fields()[0].name, "content-type");
        EXPECT_EQ(r.headers.fields()[0].value, "text/plain; charset=utf-8");
        EXPECT_FALSE(r.stream || r.deferred || r.upgrade);
    }

    testing::TempDir dir_;
    boost::asio::io_context io_;
    std::string secret_ = std::string(64, 'a');
    AppState state_;
    std::string token_;
    int runs_ = 0;
};

TEST_F(RouterAccess, RefusesWhomThePairingStateDoesNotKnowAndHandsTheHandlerTheDevice) {
    struct Case {
        const char* what;
        std::vector<Header> headers;
        bool admitted;
    };
    // The token for d2 is signed with the right secret and still refused, so the device must also
    // be in the paired list. Once an authorization header is there it decides alone: a good cookie
    // does not make up for a bad bearer token. The scheme is matched without regard to case, and
    // extra spaces around the token are dropped.
    const std::vector<Case> cases = {
        {"no token", {}, false},
        {"a token of no form", {{"authorization", "Bearer nonsense"}}, false},
        {"a token under another secret",
         {{"authorization", "Bearer " + token_for("d1", "Phone", std::string(64, 'b'))}},
         false},
        {"a token of an unpaired device", {{"authorization", "Bearer " + token_for("d2", "Tablet")}}, false},
        {"another scheme", {{"authorization", "Basic " + token_}}, false},
        {"the scheme alone", {{"authorization", "Bearer"}}, false},
        {"a cookie of another name", {{"cookie", "token=" + token_}}, false},
        {"a wrong bearer before a good cookie",
         {{"authorization", "Bearer x"}, {"cookie", "auth_token=" + token_}},
         false},
        {"the bearer token", {{"authorization", "Bearer " + token_}}, true},
        {"the scheme in another case", {{"authorization", "bEARER  " + token_ + " "}}, true},
        {"the cookie", {{"cookie", "a=1; auth_token=" + token_}}, true},
    };
    const auto router = paired_router();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The counter runs on over all cases, so each one is compared with its value just before
        // the call.
        const int before = runs_;
        auto r = call(router, "GET", "/devices/me", c.headers);
        if (c.admitted) {
            EXPECT_EQ(runs_, before + 1);
            EXPECT_EQ(r.status, 200);
            EXPECT_EQ(r.body, "d1 Phone");
        } else {
            // An unchanged counter shows that the refusal came from the router and not from the
            // handler.
            EXPECT_EQ(runs_, before);
            expect_refused(r);
        }
    }
}

// The path and method are matched first: no token is asked of a request the
// route would not take, and HEAD is authenticated as its GET.
TEST_F(RouterAccess, MatchesBeforeItAuthenticates) {
    struct Case {
        const char* method;
        const char* target;
        bool with_token;
        int status;
        const char* body;
        const char* allow;
    };
    // Without a token, a POST to the device route gives 405 and an unknown path 404, not 401. A
    // null allow means that the header is not checked for that case.
    const Case cases[] = {
        {"POST", "/devices/me", false, 405, "", "GET,HEAD"},
        {"GET", "/devices/you", false, 404, "", nullptr},
        {"GET", "/open", false, 200, "open", nullptr},
        {"HEAD", "/devices/me", false, 401, "Unauthorized", nullptr},
        {"HEAD", "/devices/me", true, 200, "d1 Phone", nullptr},
    };
    const auto router = paired_router();
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.target);
        std::vector<Header> headers;
        if (c.with_token) headers.push_back({"authorization", "Bearer " + token_});
        auto r = call(router, c.method, c.target, headers);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.body);
        if (c.allow) {
            EXPECT_EQ(r.headers.find("allow"), c.allow);
        }
    }
    // Only the HEAD with a token reached the device handler; the request to /open is not counted.
    EXPECT_EQ(runs_, 1);
}

// A nested or merged route keeps its check, and layers wrap the refusal too.
TEST_F(RouterAccess, TheCheckTravelsWithTheRoute) {
    Router nested;
    // This outer router has no authenticator. The routes still ask for a token, so the check must
    // come along with them from the router they were registered on.
    nested.nest("/api/pair", paired_router());
    Router merged;
    merged.merge(nested);
    // The layer is put on the merged router only; nested is called below as well and stays without
    // it.
    merged.layer([](Handler inner) -> Handler {
        return [inner](Request& r) {
            auto out = inner(r);
            out.headers.add("x-layer", "1");
            return out;
        };
    });
    for (const Router* router : {&nested, &merged}) {
        auto refused = call(*router, "GET", "/api/pair/devices/me");
        EXPECT_EQ(refused.status, 401);
        EXPECT_EQ(refused.body, "Unauthorized");
        auto admitted = call(*router, "GET", "/api/pair/devices/me", {{"authorization", "Bearer " + token_}});
        EXPECT_EQ(admitted.body, "d1 Phone");
    }
    // A call without a token, so the header here was added to a refusal.
    EXPECT_EQ(call(merged, "GET", "/api/pair/devices/me").headers.find("x-layer"), "1");
    // One admitted call for each of the two routers; the three refused ones never got to the
    // handler.
    EXPECT_EQ(runs_, 2);
}

TEST_F(RouterAccess, ARemovedDeviceIsRefusedAtItsNextRequest) {
    const auto router = paired_router();
    const std::vector<Header> with_token = {{"authorization", "Bearer " + token_}};
    EXPECT_EQ(call(router, "GET", "/devices/me", with_token).status, 200);
    // The router and the token stay the same and only the service's state changes. A list of
    // devices copied when the router was made would still let d1 in.
    state_.pairing->change(
        [](pairing::PairingState& s, std::int64_t now) { return pairing::remove_device(s, "d1", now); });
    expect_refused(call(router, "GET", "/devices/me", with_token));
    EXPECT_EQ(runs_, 1);
}

TEST_F(RouterAccess, ADeviceRouteNeedsAnAuthenticatorAndThePairedAccess) {
    auto handler = [](Request&, const pairing::PairedDevice&) { return Response::empty(200); };
    Router without;
    // The mistake shows when the route is registered, at startup, and not at the first request.
    EXPECT_THROW(without.get("/x", Access::paired_device, handler), std::logic_error);
    Router with(paired_device_authenticator(state_));
    // The reverse mistake: a route open to anyone would have no device to hand to this handler.
    EXPECT_THROW(with.get("/x", Access::anyone, handler), std::logic_error);
}

}  // namespace
}  // namespace tessaline::http
