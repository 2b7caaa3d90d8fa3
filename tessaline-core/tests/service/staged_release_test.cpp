/*
 * Checks that a staged release becomes a new version folder only when its manifest, signature,
 * version and files all pass, and that a refusal leaves the versions folder and the current link
 * as they were. Each test starts from the Staged fixture, an install at 0.6.0, arranges the
 * staging folder and then calls prepare(). The first test follows a good release into
 * versions/0.6.1. The table of refusals compares the whole error text, so it also fixes which
 * check speaks first when several could fail.
 */
#include "service/staged_release.hpp"

#include "tests/service/staged_fixture.hpp"

#include <tessaline/testing/temp_dir.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>

namespace tessaline {
namespace {

namespace fs = std::filesystem;
using tessaline::testing::read_file;
using tessaline::testing::TempDir;
using tessaline::testing::write_file;
using update::ComponentKind;
using test_support::Staged;

TEST(StagedRelease, OnlyNewerComponentsAreCopiedAndTheFolderHoldsEveryComponent) {
    Staged s;
    // Signs a core at 0.6.1 and a driver at 0.6.0, the version already installed, so only the core
    // has to come from staging.
    s.stage();
    // The driver is not newer: its staged file is never read.
    write_file(s.staging() / "driver", "not what the manifest signed");
    fs::create_directories(s.incoming());
    // The release must be built without this file, and the incoming folder must be gone
    // afterwards.
    write_file(s.incoming() / "left-over", "from an earlier run");

    auto release = s.prepare();
    ASSERT_TRUE(release) << release.error();
    EXPECT_EQ(release->from_version, "0.6.0");
    EXPECT_EQ(release->to_version, "0.6.1");
    EXPECT_EQ(release->version_folder, s.root / "versions" / "0.6.1");
    EXPECT_EQ(release->components,
              (update::ComponentVersions{{ComponentKind::Core, "0.6.1"}, {ComponentKind::Driver, "0.6.0"}}));
    EXPECT_EQ(read_file(release->version_folder / "tessaline-core"), "core 0.6.1");
    // Taken from the installed 0.6.0 folder, since the staged driver was overwritten above with
    // other text.
    EXPECT_EQ(read_file(release->version_folder / "tessaline-driver"), "driver 0.6.0");
    // The new folder records the version of each component, not that of the release: the driver
    // stays at 0.6.0 inside versions/0.6.1.
    EXPECT_EQ(update::read_components(release->version_folder), release->components);
    EXPECT_FALSE(fs::exists(s.incoming()));
    // Preparing does not switch versions; current still leads to the old one.
    EXPECT_EQ(fs::read_symlink(s.root / "current"), fs::path("versions") / "0.6.0");
    // The staging folder is only read.
    EXPECT_TRUE(fs::exists(s.staging() / "manifest.json"));
    EXPECT_EQ(read_file(s.staging() / "core"), "core 0.6.1");
}

struct RefusalCase {
    const char* name;
    std::function<void(Staged&)> arrange;
    // {staging} and {incoming} stand for those folders.
    std::string error;
    // Left empty, the request is for the fixture's own version.
    std::string requested = "";
};

class StagedRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(StagedRefusal, EndsWithItsText) {
    Staged s;
    GetParam().arrange(s);
    auto release = s.prepare(GetParam().requested);
    ASSERT_FALSE(release);
    // The pattern comes from the table, so it is known only at run time and needs fmt::runtime. A
    // text without placeholders comes out unchanged.
    auto expected = fmt::format(fmt::runtime(GetParam().error), fmt::arg("staging", s.staging().string()),
                                fmt::arg("incoming", s.incoming().string()));
    EXPECT_EQ(release.error(), expected);
    // One entry means that 0.6.0 is still alone and no half-made version folder was left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(s.root / "versions"), fs::directory_iterator()), 1);
    EXPECT_EQ(fs::read_symlink(s.root / "current"), fs::path("versions") / "0.6.0");
}

// Takes the wording from the C library, so the expected text fits the system the test runs on.
std::string enoent() { return std::error_code(ENOENT, std::generic_category()).message(); }
std::string enotdir() { return std::error_code(ENOTDIR, std::generic_category()).message(); }

// GoogleTest builds the test names from the name field, so each must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    Cases, StagedRefusal,
    ::testing::Values(
        RefusalCase{"NothingStaged", [](Staged&) {}, "{staging}/manifest.json: " + enoent()},
        RefusalCase{"IncomingCannotBeMade",
                    [](Staged& s) {
                        s.stage();
                        // incoming lies in update under the install root, so a plain file of that
                        // name makes its creation fail with ENOTDIR. The staging folder is under
                        // data and stays intact.
                        write_file(s.root / "update", "a file");
                    },
                    "{incoming}: " + enotdir()},
        RefusalCase{"ManifestOf1048577Bytes",
                    [](Staged& s) {
                        s.stage();
                        // One byte more than 1024 × 1024 = 1,048,576. Blanks would fail the
                        // signature too, so the size must be checked first.
                        write_file(s.staging() / "manifest.json", std::string(1'048'577, ' '));
                    },
                    "{staging}/manifest.json is larger than expected"},
        RefusalCase{"SignatureOf4097Bytes",
                    [](Staged& s) {
                        s.stage();
                        // One byte more than 4096.
                        write_file(s.staging() / "manifest.json.sig", std::string(4097, ' '));
                    },
                    "{staging}/manifest.json.sig is larger than expected"},
        RefusalCase{"ManifestAlteredAfterSigning",
                    [](Staged& s) {
                        s.stage();
                        // A trailing space leaves the JSON valid, so only a signature over the
                        // exact bytes can notice it.
                        write_file(s.staging() / "manifest.json", read_file(s.staging() / "manifest.json") + " ");
                    },
                    "manifest: bad signature"},
        RefusalCase{"ManifestForAnotherVersion",
                    [](Staged& s) {
                        // Signs a proper manifest for 0.7.0, moves its folder to the name 0.6.1,
                        // and sets the version back so that prepare() asks for 0.6.1.
                        s.version = "0.7.0";
                        s.stage();
                        fs::rename(s.staging(), s.data / "update" / "staging" / "0.6.1");
                        s.version = "0.6.1";
                    },
                    "the manifest is for 0.7.0, not 0.6.1"},
        RefusalCase{"NotNewer",
                    [](Staged& s) {
                        // The same version as the installed one is refused, not only an older one.
                        s.version = "0.6.0";
                        s.stage();
                    },
                    "0.6.0 is not newer than the installed 0.6.0", "0.6.0"},
        RefusalCase{"FailedBefore",
                    [](Staged& s) {
                        s.stage();
                        update::UpdateSettings settings;
                        update::add_failure(settings, "0.6.1", "did not answer", "2026-12-01T00:00:00.000Z");
                        // The earlier failure is read from the settings under the install root, so
                        // it has to be saved there and not in the data folder.
                        ASSERT_TRUE(update::save_update_settings(update_settings_path(s.root), settings));
                    },
                    "0.6.1 failed to install before"},
        RefusalCase{"ChangesNothing",
                    [](Staged& s) {
                        // The release is newer as a whole, but both its components now match the
                        // installed 0.6.0, so there is nothing to copy.
                        s.core_release_version = "0.6.0";
                        s.stage();
                    },
                    "0.6.1 changes nothing installed here"},
        RefusalCase{"InstalledComponentIsNoVersion",
                    [](Staged& s) {
                        s.stage();
                        // The bad version is in the installed folder, not in the manifest; it
                        // comes to light when the two are compared.
                        write_file(s.root / "versions" / "0.6.0" / "components.json", R"({"core": "six", "driver": "0.6.0"})");
                    },
                    "manifest: malformed: version six is not semver"},
        RefusalCase{"CoreLargerThanItsSize",
                    [](Staged& s) {
                        s.stage();
                        // One byte longer than the size signed in the manifest.
                        write_file(s.staging() / "core", s.core + "!");
                    },
                    "{staging}/core is larger than expected"},
        RefusalCase{"CoreMissing",
                    [](Staged& s) {
                        s.stage();
                        fs::remove(s.staging() / "core");
                    },
                    "{staging}/core: " + enoent()}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

TEST(StagedRelease, ACoreOfTheRightSizeWithAnotherDigestIsNamedByItsKind) {
    Staged s;
    s.stage();
    std::string altered = s.core;
    // Changing one letter keeps the length at 10 bytes, so the size check passes and only the
    // digest can differ.
    altered[0] = 'C';
    write_file(s.staging() / "core", altered);
    auto release = s.prepare();
    ASSERT_FALSE(release);
    EXPECT_EQ(release.error(), fmt::format("core: sha256 mismatch: expected {}, got {}", s.publisher.release("0.6.1", s.core).sha256,
                                           s.publisher.release("0.6.1", altered).sha256));
    EXPECT_FALSE(fs::exists(s.root / "versions" / "0.6.1"));
}

}  // namespace
}  // namespace tessaline
