/*
 * Most tests build an Updater over a temporary data directory, a clock the test holds and a
 * recording platform, then read or set its state through with_state. The coroutine tests run a
 * check or a download on a local io_context until it finishes, the check against a scripted HTTP
 * server. The others call the pieces directly: verification of downloaded files, the unit name
 * taken from a control group, the Linux restart decision and the jitter bound. Settings files must
 * be written before make(), because the updater takes them in when it is created.
 */
#include "update/check.hpp"
#include "update/download.hpp"
#include "update/linux_platform.hpp"
#include "update/status.hpp"
#include "update/updater.hpp"

#include "platform/system_unit.hpp"
#include "tests/update/publisher.hpp"
#include "tests/update/recording_platform.hpp"
#include "tests/update/scripted_server.hpp"
#include "byte_text.hpp"
#include "time_text.hpp"

#include <tessaline/testing/temp_dir.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sodium.h>

namespace tessaline::update {
namespace {

using tessaline::testing::read_file;
using tessaline::testing::TempDir;
using tessaline::testing::write_file;

using test_support::RecordingPlatform;

struct UpdaterFixture : ::testing::Test {
    TempDir dir;
    // The clock given to the updater reads this member on each call, so a change here moves its
    // time. The callback captures the fixture, so an updater must not use its clock after the test
    // ends.
    std::int64_t now = kNoon;
    std::shared_ptr<RecordingPlatform> platform = std::make_shared<RecordingPlatform>();

    std::shared_ptr<Updater> make(std::string url = "http://127.0.0.1:9", InstallLayout layout = InstallLayout::managed("/x")) {
        UpdaterConfig config;
        config.update_url = std::move(url);
        config.data_dir = dir.path();
        config.install_mode = std::move(layout);
        config.platform = ReleasePlatform::LinuxX64;
        // Short limits keep a fetch that gets no answer from holding up the test run.
        config.fetch_limits = {std::chrono::seconds(5), std::chrono::seconds(5)};
        return create_updater(std::move(config), [this] { return ClockReading{now, 720}; }, DriverLink{}, platform,
                              http_transport());
    }
    std::int64_t next_check(Updater& updater) {
        // The value is copied out inside with_state, so no reference to the state leaves the
        // callback.
        return updater.with_state([](UpdaterState& s) { return s.next_check_at; });
    }
};

TEST_F(UpdaterFixture, FirstCheckADayAfterTheLastOne) {
    write_file(dir / "tessaline-update.json", R"({"last_check": "2026-01-01T00:00:00.000Z"})");
    auto updater = make();
    auto at = next_check(*updater);
    // The next check is one day after the last one plus a random delay of less than an hour. With
    // a last check at midnight on January 1 it falls between 00:00 and 01:00 on January 2. The
    // range is tested because the delay differs between runs.
    EXPECT_GE(at, *parse_timestamp_ms("2026-01-02T00:00:00.000Z"));
    EXPECT_LT(at, *parse_timestamp_ms("2026-01-02T01:00:00.000Z"));
}

TEST_F(UpdaterFixture, FirstCheckWithinHalfAnHourWithoutALastCheck) {
    auto updater = make();
    EXPECT_GE(next_check(*updater), now);
    // The bound is 1,800,000 ms, half an hour. Creating the updater must also leave the disk
    // alone: the settings are the defaults, yet no file appears.
    EXPECT_LT(next_check(*updater), now + 1'800'000);
    EXPECT_EQ(updater->with_state([](UpdaterState& s) { return s.settings; }), UpdateSettings{});
    EXPECT_FALSE(std::filesystem::exists(dir / "tessaline-update.json"));
}

TEST_F(UpdaterFixture, ALastCheckAheadOfTheClockCountsAsNow) {
    write_file(dir / "tessaline-update.json", R"({"last_check": "2031-01-01T00:00:00.000Z"})");
    auto updater = make();
    // Taken literally, a last check in 2031 would put off the next one for years. Counted as now,
    // it gives the usual day plus less than an hour.
    EXPECT_GE(next_check(*updater), now + 86'400'000);
    EXPECT_LT(next_check(*updater), now + 86'400'000 + 3'600'000);
}

TEST_F(UpdaterFixture, AThreeDayOldLastCheckIsDueAtOnce) {
    write_file(dir / "tessaline-update.json", fmt::format(R"({{"last_check": "{}"}})", format_timestamp_ms(now - 3 * 86'400'000)));
    // Three days back plus one day plus less than an hour is still more than 46 hours in the past,
    // so the check is already due.
    EXPECT_LT(next_check(*make()), now);
}

TEST_F(UpdaterFixture, InstallerFailuresJoinTheListWithoutRepeatingAVersion) {
    write_file(dir / "tessaline-update.json", R"({"failed": [{"version": "0.7.0", "reason": "mine", "at": "t"}]})");
    // Both sources report 0.7.0 with different reasons. The record from the settings file wins,
    // and the installer's list adds just the version that is new, after the existing one.
    platform->installer_failures = {{"0.7.0", "theirs", "t"}, {"0.7.1", "theirs", "t"}};
    auto failed = make()->with_state([](UpdaterState& s) { return s.settings.failed; });
    EXPECT_EQ(failed, (std::vector<Failure>{{"0.7.0", "mine", "t"}, {"0.7.1", "theirs", "t"}}));
}

TEST_F(UpdaterFixture, StatusOfAnUnmanagedInstall) {
    auto updater = make("http://127.0.0.1:9", InstallLayout::unmanaged("the app the core runs in updates it"));
    auto status = build_update_status(*updater);
    EXPECT_EQ(status.as_object().at("layout").as_string(), "unmanaged");
    EXPECT_EQ(status.as_object().at("unmanagedReason").as_string(), "the app the core runs in updates it");
    EXPECT_EQ(status.as_object().at("window").as_object().at("start").as_string(), "02:00");
}

TEST_F(UpdaterFixture, AChannelChangeDropsWhatTheOtherChannelOffered) {
    auto updater = make();
    // The state is set by hand to a finished download. The next check at 1 is a marker: the change
    // of channel has to replace it with the current time.
    updater->with_state([](UpdaterState& s) {
        s.phase = UpdatePhase::Ready;
        s.staged = StagedUpdate{"0.6.1", {}};
        s.available = AvailableUpdate{"0.6.1", "t", {}, {}};
        s.next_check_at = 1;
    });
    // Naming the channel already in use is not a change, so the staged update survives and the
    // state stays ready.
    auto same = change_update_settings(*updater, {std::nullopt, "stable", std::nullopt});
    ASSERT_TRUE(same);
    EXPECT_EQ(same->as_object().at("state").as_string(), "ready");
    // Moving to beta clears both the offered and the staged update, returns the phase to idle and
    // makes a check due at once. The new channel is saved to disk too.
    auto changed = change_update_settings(*updater, {"auto", "beta", WindowChange{"22:00", "02:00"}});
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->as_object().at("state").as_string(), "idle");
    EXPECT_TRUE(changed->as_object().at("available").is_null());
    EXPECT_EQ(next_check(*updater), now);
    EXPECT_FALSE(updater->with_state([](UpdaterState& s) { return s.staged.has_value(); }));
    EXPECT_EQ(load_update_settings(dir / "tessaline-update.json").channel, Channel::Beta);
    // Both words are wrong here, and the policy is the one reported. A bad channel gets the prefix
    // malformed:, which a bad policy does not.
    EXPECT_EQ(change_update_settings(*updater, {"Auto", "nope", std::nullopt}).error(), "unknown policy Auto");
    EXPECT_EQ(change_update_settings(*updater, {std::nullopt, "nightly", std::nullopt}).error(), "malformed: unknown channel nightly");
}

TEST_F(UpdaterFixture, OnlyACoreUpdateOfAManagedInstallCanNeedAdministratorRights) {
    // This standing is the right unit, started by the service manager, but without root, which is
    // the combination that asks for administrator rights.
    auto needs_root = std::make_shared<LinuxUpdatePlatform>(
        [] { return platform::ProcessStanding{"tessaline.service", true, false}; });
    UpdaterConfig config;
    config.data_dir = dir.path();
    config.install_mode = InstallLayout::managed("/x");
    config.platform = ReleasePlatform::LinuxX64;
    // The config is passed by copy because the updaters below reuse it with one field changed at a
    // time.
    auto managed =
        create_updater(config, [this] { return ClockReading{now, 0}; }, DriverLink{}, needs_root, http_transport());
    StagedUpdate core{"0.6.1", {{"0.6.1", ComponentKind::Core, "/s/core", {}}}};
    StagedUpdate driver{"0.6.1", {{"0.6.1", ComponentKind::Driver, "/s/driver", {}}}};
    EXPECT_EQ(install_needs_admin(*managed, core), "needs-admin: restarting tessaline.service needs root");
    // A driver alone does not call for a restart of the service, so the missing root rights do not
    // matter.
    EXPECT_EQ(install_needs_admin(*managed, driver), std::nullopt);
    config.install_mode = InstallLayout::unmanaged("not here");
    auto unmanaged =
        create_updater(config, [this] { return ClockReading{now, 0}; }, DriverLink{}, needs_root, http_transport());
    EXPECT_EQ(install_needs_admin(*unmanaged, core), std::nullopt);
    EXPECT_EQ(unmanaged_reason(*unmanaged), "not here");
    // The layout is still unmanaged with its own reason, so this shows that a missing release
    // platform takes precedence over it.
    config.platform.reset();
    auto nowhere =
        create_updater(config, [this] { return ClockReading{now, 0}; }, DriverLink{}, needs_root, http_transport());
    EXPECT_EQ(unmanaged_reason(*nowhere), "no updates are published for this system");
}

TEST_F(UpdaterFixture, TheWorkPermitIsTryOnlyAndComesBackWithItsHolder) {
    auto updater = make();
    auto first = updater->work_permit->try_take();
    ASSERT_TRUE(first);
    EXPECT_FALSE(updater->work_permit->try_take());
    auto moved = std::move(*first);
    // Destroying the moved-from permit must not give the permit back, since the new holder still
    // has it. It becomes free again on the explicit release.
    first.reset();
    EXPECT_TRUE(updater->work_permit->taken());
    moved.release();
    EXPECT_TRUE(updater->work_permit->try_take());
}

// A check during an install only records what it found.
TEST_F(UpdaterFixture, ACheckWhileInstallingKeepsThePhaseAndTheStagedUpdate) {
    if (sodium_init() < 0) GTEST_FAIL();
    unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
    crypto_sign_keypair(pk, sk);
    TrustedKey key;
    std::copy(std::begin(pk), std::end(pk), key.begin());
    // The core entry is a placeholder with a digest of 00. That is enough because a check during
    // an install reads the manifest without fetching the component.
    std::string manifest = R"({"schema": 1, "channel": "stable", "version": "0.7.0", "protocol": 1, "published_at": "t",
        "platforms": {"linux-x64": {"core": {"version": "0.7.0", "url": "http://127.0.0.1:9/core", "sha256": "00", "size": 1,
        "key_id": "k", "signature": "s"}}}})";
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(manifest.data()), manifest.size(), sk);
    char b64[128];
    sodium_bin2base64(b64, sizeof b64, sig, sizeof sig, sodium_base64_VARIANT_ORIGINAL);
    // The key id is derived from the public key, which lets the updater find the matching trusted
    // key. The signature covers the manifest text exactly as it is served.
    std::string signature = fmt::format(R"({{"key_id": "{}", "signature": "{}"}})", key_id_of(key), b64);
    // The space after .sig is the one before the HTTP version in the request line, so it matches a
    // path that ends in .sig. The script runs on the server's thread and refers to the two strings
    // above, which therefore have to be declared before the server and outlive it.
    ScriptedServer server([&](const std::string& head) {
        return ScriptedServer::Answer{answer(200, "OK", head.find(".sig ") != std::string::npos ? signature : manifest)};
    });

    auto updater = make(server.url(""));
    // The manifest is signed with a key made in this test, so that key must be trusted before the
    // check starts.
    updater->config.trusted_keys = {key};
    StagedUpdate staged{"0.6.1", {}};
    updater->with_state([&](UpdaterState& s) {
        s.phase = UpdatePhase::Installing;
        s.staged = staged;
    });
    boost::asio::io_context io;
    // The check loop takes ownership of the permit. Taking it here mirrors a real start, and the
    // test later confirms that the loop gave it back.
    auto permit = updater->work_permit->try_take();
    ASSERT_TRUE(permit);
    auto done = boost::asio::co_spawn(io, update_check_loop(updater, std::move(*permit), true), boost::asio::use_future);
    // run() returns once the coroutine has no work left, and get() then rethrows an exception that
    // escaped it.
    io.run();
    done.get();
    updater->with_state([&](UpdaterState& s) {
        EXPECT_EQ(s.phase, UpdatePhase::Installing);
        EXPECT_EQ(s.staged, staged);
        // A failed assertion leaves just this callback, which is enough to protect the dereference
        // on the next line.
        ASSERT_TRUE(s.available);
        EXPECT_EQ(s.available->version, "0.7.0");
        EXPECT_TRUE(s.settings.last_check);
        EXPECT_GE(s.next_check_at, now + 86'400'000);
    });
    EXPECT_FALSE(updater->work_permit->taken());
    EXPECT_EQ(server.heads().size(), 2u);  // the manifest pair, no file
}

TEST_F(UpdaterFixture, AComponentFarLargerThanMemoryIsCheckedLikeAnyOther) {
    auto updater = make();
    std::filesystem::create_directories(dir / "update" / "staging" / "0.6.1");
    // A directory left from another version, which the download is expected to clear away.
    std::filesystem::create_directories(dir / "update" / "staging" / "0.5.0");
    write_file(dir / "update" / "staging" / "0.6.1" / "core", "bytes");
    ComponentRelease release;
    release.version = "0.6.1";
    // This is 2^63, which a signed 64-bit integer cannot hold, so the size has to stay unsigned
    // through the comparison and into the message.
    release.size = std::uint64_t{1} << 63;
    AvailableUpdate update{"0.6.1", "t", {{ComponentKind::Core, release}}, {}};
    boost::asio::io_context io;
    auto done = boost::asio::co_spawn(io, update_download(updater, update), boost::asio::use_future);
    io.run();
    auto result = done.get();
    ASSERT_FALSE(result);
    // The five-byte file already in staging is what gets measured. A mismatch counts as a refusal,
    // and the file is deleted so that a later attempt does not find it again.
    EXPECT_TRUE(result.error().refused);
    EXPECT_EQ(result.error().message, "core: size mismatch: expected 9223372036854775808 bytes, got 5");
    EXPECT_FALSE(std::filesystem::exists(dir / "update" / "staging" / "0.6.1" / "core"));
    EXPECT_FALSE(std::filesystem::exists(dir / "update" / "staging" / "0.5.0"));
}

// A file of several read pieces, with the piece boundaries off the hash
// blocks: every byte counts for the digest and for the signature alike.
TEST(VerifyDownload, EveryByteOfALargeFileCounts) {
    if (sodium_init() < 0) GTEST_FAIL();
    TrustedKey key{};
    unsigned char secret[crypto_sign_SECRETKEYBYTES];
    crypto_sign_keypair(key.data(), secret);
    // That is 3,145,735 bytes: three pieces of 1 MiB and a tail of 7.
    std::string bytes((std::size_t{3} << 20) + 7, '\0');
    // The first term repeats every 256 bytes, and the second shifts the pattern from one 4 KiB
    // block to the next, so neighbouring blocks differ.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 + (i >> 12));
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), secret);
    // The macro's length includes the terminating NUL, so the buffer can be assigned as a C string
    // below.
    char sig_text[sodium_base64_ENCODED_LEN(crypto_sign_BYTES, sodium_base64_VARIANT_ORIGINAL)];
    sodium_bin2base64(sig_text, sizeof sig_text, sig, sizeof sig, sodium_base64_VARIANT_ORIGINAL);

    ComponentRelease release;
    release.size = bytes.size();
    release.sha256 = lower_hex(digest, sizeof digest);
    release.key_id = key_id_of(key);
    release.signature = sig_text;
    std::vector<TrustedKey> keys{key};
    TempDir dir;
    write_file(dir / "core", bytes);
    EXPECT_TRUE(verify_download(dir / "core", release, keys));

    // The last byte changed, digest and signature updated to match the
    // changed file except for one: only the signature speaks.
    bytes.back() ^= 1;
    write_file(dir / "core", bytes);
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    release.sha256 = lower_hex(digest, sizeof digest);
    // The digest was recomputed for the changed file, so that step passes and the old signature is
    // what fails.
    EXPECT_EQ(verify_download(dir / "core", release, keys).error(), CheckError::bad_signature());
    bytes.back() ^= 1;
    bytes[(std::size_t{1} << 20) + 1] ^= 1;  // just past the first piece
    write_file(dir / "core", bytes);
    EXPECT_EQ(verify_download(dir / "core", release, keys).error().kind, CheckError::Kind::Sha256Mismatch);
}

TEST(VerifyDownload, SizeThenDigestThenSignature) {
    TempDir dir;
    write_file(dir / "core", "abc");
    ComponentRelease release;
    release.size = 4;
    // With no trusted keys, unknown key is the furthest result a file can reach here. Getting it
    // proves that size and digest were accepted.
    std::vector<TrustedKey> keys;
    EXPECT_EQ(verify_download(dir / "core", release, keys).error().text(), "size mismatch: expected 4 bytes, got 3");
    release.size = 3;
    // The digest is compared without regard to case, although messages print it in lower case.
    release.sha256 = "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD";  // of "abc", upper case
    release.key_id = "k";
    EXPECT_EQ(verify_download(dir / "core", release, keys).error().text(), "signed by unknown key k");
    // The key is still unknown, yet the digest is what gets reported, so the digest is checked
    // first.
    release.sha256 = "00";
    EXPECT_EQ(verify_download(dir / "core", release, keys).error().text(),
              "sha256 mismatch: expected 00, got ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(verify_download(dir / "missing", release, keys).error().kind, CheckError::Kind::Io);
}

struct CgroupCase {
    const char* name;
    const char* text;
    const char* unit;  // or null
};
class SystemUnit : public ::testing::TestWithParam<CgroupCase> {};

TEST_P(SystemUnit, FromTheControlGroup) {
    auto unit = platform::system_unit_of(GetParam().text);
    // The dash stands for no unit on both sides, which avoids building a string from a null
    // pointer.
    EXPECT_EQ(unit.value_or("-"), GetParam().unit ? GetParam().unit : "-");
}

// A unit is recognised when the path is a service directly under system.slice with nothing below
// it. Services of a user session, a child group and a bare root give none. In the legacy form the
// name=systemd line supplies the unit, not the cpu line before it. Other services are returned by
// name too, and it is up to the caller to reject them.
INSTANTIATE_TEST_SUITE_P(
    Updates, SystemUnit,
    ::testing::Values(CgroupCase{"unified", "0::/system.slice/tessaline.service\n", "tessaline.service"},
                      CgroupCase{"legacy", "12:cpu:/\n1:name=systemd:/system.slice/tessaline.service\n", "tessaline.service"},
                      CgroupCase{"other_unit", "0::/system.slice/gitlab-runner.service\n", "gitlab-runner.service"},
                      CgroupCase{"user_session", "0::/user.slice/user-1000.slice/session-2.scope\n", nullptr},
                      CgroupCase{"user_service", "0::/user.slice/user-1000.slice/user@1000.service/app.slice/x.service\n", nullptr},
                      CgroupCase{"nested", "0::/system.slice/tessaline.service/child\n", nullptr},
                      CgroupCase{"container_root", "0::/\n", nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LinuxUpdatePlatform, RestartsOnlyAsTheMainProcessOfItsOwnUnit) {
    TempDir dir;
    write_file(dir / "cgroup", "0::/system.slice/gitlab-runner.service\n");
    // This constructor reads the standing from a control group file, so the test can place the
    // process in a unit of its choice.
    LinuxUpdatePlatform runner(dir / "cgroup");
    EXPECT_EQ(runner.restart_strategy().error(), "this server is not run by the system unit tessaline.service");
    write_file(dir / "own", "0::/system.slice/tessaline.service\n");
    LinuxUpdatePlatform own(dir / "own");
    // a test is never the unit's main process: its parent is not the service manager
    EXPECT_FALSE(own.restart_strategy());
    EXPECT_FALSE(own.installs_through_task());
    EXPECT_TRUE(own.install_update_settings().empty());
    EXPECT_FALSE(own.install_via_update_task(dir.path()));
    // The platform keeps the names of the methods called on it in order, refused ones included.
    EXPECT_EQ(own.asked(), (std::vector<std::string>{"restart_strategy", "installs_through_task", "install_update_settings",
                                                      "install_via_update_task"}));
}

TEST(LinuxUpdatePlatform, RestartStrategyByStanding) {
    auto strategy = [](std::optional<std::string> unit, bool parent_is_init, bool root) {
        return LinuxUpdatePlatform([=] { return platform::ProcessStanding{unit, parent_is_init, root}; }).restart_strategy();
    };
    // A restart needs three things: the unit tessaline.service, the service manager as parent, and
    // root. Lacking just root gives the needs-admin answer, which elevated rights can resolve.
    // With a wrong unit or parent, having root does not help, and the error names the expected
    // unit.
    EXPECT_EQ(strategy("tessaline.service", true, true).value(), Strategy(SystemdStrategy{"tessaline.service"}));
    EXPECT_EQ(strategy("tessaline.service", true, false).error(), "needs-admin: restarting tessaline.service needs root");
    EXPECT_EQ(strategy("tessaline.service", false, true).error(), "this server is not run by the system unit tessaline.service");
    EXPECT_EQ(strategy("gitlab-runner.service", true, true).error(), "this server is not run by the system unit tessaline.service");
    EXPECT_EQ(strategy(std::nullopt, true, true).error(), "this server is not run by the system unit tessaline.service");
}

TEST(Jitter, StaysBelowItsBound) {
    using namespace std::chrono_literals;
    // A bound of zero leaves no value below it, so 0 is returned. The next line reaches the same
    // case by truncation, as 999 microseconds become 0 milliseconds.
    EXPECT_EQ(jitter_ms(0ms), 0u);
    EXPECT_EQ(jitter_ms(std::chrono::duration_cast<std::chrono::milliseconds>(999us)), 0u);
    // The result is random, so the exclusive bound of one hour, 3,600,000 ms, is tried many times.
    for (int i = 0; i < 100; ++i) EXPECT_LT(jitter_ms(1h), 3'600'000u);
}

}  // namespace
}  // namespace tessaline::update
