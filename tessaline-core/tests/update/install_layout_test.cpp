/*
 * Checks the versioned folder layout on disk: recognising it from the program's path, reading
 * which versions it holds, adding a version, switching the current link and pruning old versions.
 * Most tests build a small tree with Install, call one function and compare paths, file texts or
 * error messages. In a managed tree, current points at one folder below versions, and
 * components.json in that folder records the version of each component. Several tests plant
 * leftovers of an interrupted run first, since a new attempt has to clear them.
 */
#include "update/install_layout.hpp"

#include <tessaline/testing/temp_dir.hpp>

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace tessaline::update {
namespace {

using tessaline::testing::read_file;
using tessaline::testing::TempDir;
using tessaline::testing::write_file;

// An install under the temporary folder: versions/<v>/ for each version
// (with a core program), current pointing at one of them.
struct Install {
    // Must stay before root, whose initial value is built from it.
    TempDir dir;
    fs::path root = dir / "T";

    explicit Install(std::initializer_list<const char*> versions, const char* current = nullptr) {
        for (auto version : versions) {
            fs::create_directories(root / "versions" / version);
            write_file(root / "versions" / version / "tessaline-core", std::string("core ") + version);
        }
        // The link text is relative and therefore read from root. The version is not checked, so a
        // name absent from the list gives a dangling link, which one test relies on.
        if (current != nullptr) fs::create_directory_symlink(fs::path("versions") / current, root / "current");
    }
    fs::path version(const char* name) const { return root / "versions" / name; }
};

TEST(InstallLayout, ProgramInAVersionFolderWithASoundCurrentIsManaged) {
    Install install({"1.3.0", "1.4.0"}, "1.4.0");
    EXPECT_EQ(locate_install(install.version("1.4.0") / "tessaline-core"), InstallLayout::managed(install.root));
    // This path has no versions folder in its text, so the answer depends on following current to
    // the real folder.
    EXPECT_EQ(locate_install(install.root / "current" / "tessaline-core"), InstallLayout::managed(install.root));
    // the program need not be the current version
    EXPECT_EQ(locate_install(install.version("1.3.0") / "tessaline-core"), InstallLayout::managed(install.root));
}

TEST(InstallLayout, EveryUnsoundShapeIsUnmanagedWithOneReason) {
    Install install({"1.4.0"}, "1.4.0");
    fs::create_directories(install.root / "versions" / "latest");
    fs::create_directories(install.root / "Versions" / "1.4.0");
    // Each path breaks the shape in its own way: latest is no version, Versions differs in case,
    // and the other three have no version folder above the program.
    const fs::path refused[] = {
        install.root / "versions" / "latest" / "tessaline-core",
        install.root / "Versions" / "1.4.0" / "tessaline-core",
        install.root / "tessaline-core",
        "tessaline-core",
        "/tessaline-core",
    };
    for (const auto& program : refused) {
        auto layout = locate_install(program);
        EXPECT_FALSE(layout.is_managed()) << program;
        EXPECT_EQ(layout.reason(), "not run from <root>/versions/<version>") << program;
    }
}

TEST(InstallLayout, CurrentMustNameAnExistingVersionFolder) {
    // The program path is sound in all three cases here, so the refusal comes from current alone.
    // In this one it points at an existing folder whose name is no version.
    Install not_a_version({"1.4.0"});
    fs::create_directories(not_a_version.root / "versions" / "next");
    fs::create_directory_symlink(not_a_version.root / "versions" / "next", not_a_version.root / "current");
    EXPECT_FALSE(locate_install(not_a_version.version("1.4.0") / "tessaline-core").is_managed());

    // 1.5.0 is never created, so current dangles.
    Install missing({"1.4.0"}, "1.5.0");
    EXPECT_FALSE(locate_install(missing.version("1.4.0") / "tessaline-core").is_managed());

    // Here current is a real folder and not a link, which could not be switched by replacing a
    // link.
    Install plain_folder({"1.4.0"});
    fs::create_directories(plain_folder.root / "current");
    EXPECT_FALSE(locate_install(plain_folder.version("1.4.0") / "tessaline-core").is_managed());
}

TEST(InstallLayout, StartUpReasons) {
    // Both flags are set and the first decides. The path is not what gives the reason in this line
    // or the next.
    EXPECT_EQ(detect_update_mode(true, true, fs::path("/x")).reason(), "the app the core runs in updates it");
    EXPECT_EQ(detect_update_mode(false, true, fs::path("/x")).reason(), "the driver is given on the command line");
    // The failed path lookup matters once both flags are false, and its message is appended to the
    // reason.
    EXPECT_EQ(detect_update_mode(false, false, Result<fs::path>(std::unexpected(Error("gone")))).reason(),
              "cannot tell where this program is: gone");
    Install install({"0.6.0"}, "0.6.0");
    EXPECT_EQ(detect_update_mode(false, false, install.root / "current" / "tessaline-core"),
              InstallLayout::managed(install.root));
}

TEST(InstallLayout, StableProgramPathGoesThroughCurrent) {
    // A path through current stays valid when the link moves to another version, while one that
    // names 0.6.0 would keep starting the old program.
    EXPECT_EQ(stable_program_path("/P/versions/0.6.0/tessaline-core"), fs::path("/P/current/tessaline-core"));
    // Unlike locate_install, this does not ask whether the folder name is a version, and nothing
    // under /P needs to exist.
    EXPECT_EQ(stable_program_path("/P/versions/anything/tessaline-core"), fs::path("/P/current/tessaline-core"));
    EXPECT_EQ(stable_program_path("/P/tessaline-core"), fs::path("/P/tessaline-core"));
    EXPECT_EQ(stable_program_path("/P/Versions/0.6.0/tessaline-core"), fs::path("/P/Versions/0.6.0/tessaline-core"));
    EXPECT_EQ(stable_program_path("tessaline-core"), fs::path("tessaline-core"));
    // A relative path is rewritten too and stays relative.
    EXPECT_EQ(stable_program_path("versions/0.6.0/tessaline-core"), fs::path("current/tessaline-core"));
}

TEST(InstallLayout, SwitchLinkRenamesANewLinkOverTheOld) {
    Install install({"0.6.0", "0.6.1"}, "0.6.0");
    auto link = install.root / "current";
    // a stale entry of an interrupted switch goes first
    fs::create_directory_symlink(install.version("0.6.0"), install.root / "current.switching");
    // The replacement is prepared as current.switching, so a leftover of that name would block its
    // creation.
    ASSERT_TRUE(switch_link(link, "versions/0.6.1"));
    EXPECT_TRUE(fs::is_symlink(link));
    // The target was given relative but is stored absolute, resolved against the link's folder and
    // not the working directory.
    EXPECT_EQ(fs::read_symlink(link), install.version("0.6.1"));
    EXPECT_TRUE(fs::read_symlink(link).is_absolute());
    // symlink_status looks at the entry itself; a plain exists would also report false for a link
    // that dangles.
    EXPECT_FALSE(fs::exists(fs::symlink_status(install.root / "current.switching")));
    EXPECT_EQ(path_file_name_text(link), "0.6.1");
    EXPECT_EQ(read_file(link / "tessaline-core"), "core 0.6.1");
    // the old version's folder is untouched
    EXPECT_EQ(read_file(install.version("0.6.0") / "tessaline-core"), "core 0.6.0");
}

TEST(InstallLayout, LinkTargetsAreReadFromTheLinksFolder) {
    Install install({"0.6.0"});
    // The trailing slash is deliberate: left in place, it would make the last path element empty
    // instead of 0.6.0.
    fs::create_directory_symlink("versions/0.6.0/", install.root / "current");
    EXPECT_EQ(absolute_path(install.root / "current").value(), install.version("0.6.0"));
    EXPECT_EQ(path_file_name_text(install.root / "current"), "0.6.0");
    // A real folder is an error and not its own target; a missing path fails in the same way.
    EXPECT_FALSE(absolute_path(install.root / "versions"));
    EXPECT_FALSE(path_file_name_text(install.root / "missing"));
}

TEST(InstallLayout, ComponentsJsonFormAndReading) {
    EXPECT_EQ(components_json({}), "{}");
    // The driver is passed first, yet core is written first: the output follows the kind and not
    // the order given.
    EXPECT_EQ(components_json({{ComponentKind::Driver, "0.6.2"}, {ComponentKind::Core, "0.6.1"}}),
              "{\n  \"core\": \"0.6.1\",\n  \"driver\": \"0.6.2\"\n}");
    TempDir dir;
    write_file(dir / "components.json", R"({"core": "0.6.1", "gizmo": "1.0.0"})");
    // The unknown gizmo is dropped without losing the entries that are known.
    EXPECT_EQ(read_components(dir.path()), (ComponentVersions{{ComponentKind::Core, "0.6.1"}}));
    write_file(dir / "components.json", "not json");
    // Unreadable and missing files both give an empty result, so a caller cannot tell them apart
    // and needs its own fallback.
    EXPECT_TRUE(read_components(dir.path()).empty());
    EXPECT_TRUE(read_components(dir / "missing").empty());
}

TEST(InstallLayout, PlaceComponentLinksTheRestAndCopiesTheStagedFiles) {
    Install install({"0.6.0"}, "0.6.0");
    write_file(install.version("0.6.0") / "tessaline-driver", "driver 0.6.0");
    write_file(install.version("0.6.0") / "components.json", R"({"core": "0.6.0", "driver": "0.6.0"})");
    fs::create_directories(install.version("0.6.0") / "share" / "doc");
    write_file(install.version("0.6.0") / "share" / "doc" / "notes", "notes");
    // a leftover of an interrupted attempt
    fs::create_directories(install.root / "versions" / ".0.6.1.partial");
    write_file(install.root / "versions" / ".0.6.1.partial" / "junk", "junk");
    auto staged = install.dir / "staged-driver";
    write_file(staged, "driver 0.6.1");

    // Takes the version to build from, the new version, the staged files that replace components,
    // and the versions to record. Here the driver alone is new.
    auto placed = place_component(install.root, "0.6.0", "0.6.1", {{ComponentKind::Driver, staged}},
                                  {{ComponentKind::Core, "0.6.0"}, {ComponentKind::Driver, "0.6.1"}});
    ASSERT_TRUE(placed) << placed.error().chain();
    EXPECT_EQ(*placed, install.version("0.6.1"));
    EXPECT_FALSE(fs::exists(install.root / "versions" / ".0.6.1.partial"));
    EXPECT_FALSE(fs::exists(*placed / "junk"));
    EXPECT_EQ(read_file(*placed / "tessaline-driver"), "driver 0.6.1");
    // The staged file was written without any mode being set, so the execute permission comes from
    // placing it. The mask leaves out the set-id and sticky bits.
    EXPECT_EQ(fs::status(*placed / "tessaline-driver").permissions() & fs::perms::all, fs::perms(0755));
    // equivalent is true when both paths lead to the same file, so this tells a link from a copy
    // with equal bytes.
    EXPECT_TRUE(fs::equivalent(*placed / "tessaline-core", install.version("0.6.0") / "tessaline-core"));
    EXPECT_TRUE(fs::equivalent(*placed / "share" / "doc" / "notes", install.version("0.6.0") / "share" / "doc" / "notes"));
    // It must be a file of its own: writing through a shared one would change the record of 0.6.0
    // as well.
    EXPECT_FALSE(fs::equivalent(*placed / "components.json", install.version("0.6.0") / "components.json"));
    EXPECT_EQ(read_file(*placed / "components.json"), "{\n  \"core\": \"0.6.0\",\n  \"driver\": \"0.6.1\"\n}");
    EXPECT_EQ(read_file(install.version("0.6.0") / "tessaline-driver"), "driver 0.6.0");
}

TEST(InstallLayout, PlaceComponentRefusesTheInstalledVersionAndUnparsedTexts) {
    Install install({"0.6.0"}, "0.6.0");
    auto same = place_component(install.root, "0.6.0", "0.6.0", {}, {});
    ASSERT_FALSE(same);
    EXPECT_EQ(same.error().message(), "version 0.6.0 is the one installed");
    // From root/versions this name would lead to dir/x, which is why that path is checked below. A
    // version text must parse before it becomes part of a path.
    auto escape = place_component(install.root, "0.6.0", "../../x", {}, {});
    ASSERT_FALSE(escape);
    EXPECT_EQ(escape.error().message(), "malformed: version ../../x is not semver");
    EXPECT_FALSE(fs::exists(install.dir / "x"));
}

TEST(InstallLayout, PruneKeepsTheTwoVersionsAndEverythingThatIsNoVersion) {
    Install install({"0.5.0", "0.6.0", "0.6.1"}, "0.6.1");
    fs::create_directories(install.root / "versions" / ".0.7.0.partial");
    write_file(install.root / "versions" / "notes", "n");
    // The two named versions stay. 0.5.0 goes, while .0.7.0.partial and notes remain because their
    // names do not parse as versions.
    ASSERT_TRUE(prune_versions(install.root / "versions", "0.6.1", "0.6.0"));
    EXPECT_FALSE(fs::exists(install.version("0.5.0")));
    EXPECT_TRUE(fs::exists(install.version("0.6.0")));
    EXPECT_TRUE(fs::exists(install.version("0.6.1")));
    EXPECT_TRUE(fs::exists(install.root / "versions" / ".0.7.0.partial"));
    EXPECT_TRUE(fs::exists(install.root / "versions" / "notes"));
}

TEST(InstallLayout, PruneRemovesALinkNotWhatItPointsAt) {
    Install install({"0.6.0", "0.6.1"});
    TempDir elsewhere;
    write_file(elsewhere / "precious", "p");
    // The link has a version's name, so it is due for removal, but deleting through it would empty
    // a folder outside the install.
    fs::create_directory_symlink(elsewhere.path(), install.root / "versions" / "0.5.0");
    ASSERT_TRUE(prune_versions(install.root / "versions", "0.6.1", "0.6.0"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(install.root / "versions" / "0.5.0")));
    EXPECT_EQ(read_file(elsewhere / "precious"), "p");
}

TEST(InstallLayout, CopyProgramIntoAFolderItMakes) {
    TempDir dir;
    write_file(dir / "prog", "bytes");
    auto copy = copy_program_into(dir / "prog", dir / "a" / "b");
    ASSERT_TRUE(copy);
    EXPECT_EQ(*copy, dir / "a" / "b" / "prog");
    EXPECT_EQ(read_file(*copy), "bytes");
    EXPECT_FALSE(fs::exists(dir / "a" / "b" / "prog.partial"));
    // The last element of this path is .. and gives no usable file name for the copy.
    auto nameless = copy_program_into(dir / "a" / "..", dir / "c");
    ASSERT_FALSE(nameless);
    EXPECT_EQ(nameless.error().message(), "the program has no name");
    // The target folder is made before the name is checked, so a refused call still leaves it
    // behind.
    EXPECT_TRUE(fs::is_directory(dir / "c"));
}

TEST(InstallLayout, DriverThroughCurrentInAManagedInstall) {
    Install install({"0.6.0"}, "0.6.0");
    auto layout = InstallLayout::managed(install.root);
    fs::path found = "/opt/found/tessaline-driver";
    // The version folder has no driver yet, so the one found elsewhere is returned unchanged.
    EXPECT_EQ(copy_driver_out_of_app(layout, found, "0.6.0"), found);
    write_file(install.version("0.6.0") / "tessaline-driver", "d");
    // Once the version holds a driver, it wins over the found one, and its path goes through
    // current so that it survives a switch.
    EXPECT_EQ(copy_driver_out_of_app(layout, found, "0.6.0"), install.root / "current" / "tessaline-driver");
    EXPECT_EQ(copy_driver_out_of_app(InstallLayout::unmanaged("x"), found, "0.6.0"), found);
    EXPECT_EQ(copy_driver_out_of_app(InstallLayout::unmanaged("x"), std::nullopt, "0.6.0"), std::nullopt);
}

TEST(InstallLayout, InstalledVersions) {
    // Without a managed tree there is nothing to read, so each component takes the version passed
    // in.
    auto unmanaged = installed_versions(InstallLayout::unmanaged("x"), ReleasePlatform::LinuxX64, "0.6.0");
    EXPECT_EQ(unmanaged, (InstalledState{"0.6.0", {{ComponentKind::Core, "0.6.0"}, {ComponentKind::Driver, "0.6.0"}}}));

    Install listed({"0.6.1"}, "0.6.1");
    write_file(listed.version("0.6.1") / "components.json", R"({"core": "0.6.1", "driver": "0.6.2"})");
    // components.json names core and driver but no app, so the app falls back to the version
    // passed in, 0.6.0. The overall version comes from the folder behind current.
    EXPECT_EQ(installed_versions(InstallLayout::managed(listed.root), ReleasePlatform::WindowsX64, "0.6.0"),
              (InstalledState{"0.6.1",
                              {{ComponentKind::Core, "0.6.1"}, {ComponentKind::App, "0.6.0"}, {ComponentKind::Driver, "0.6.2"}}}));

    Install bare({"0.6.1"}, "0.6.1");
    // Without components.json the fallbacks differ: core takes the passed 0.6.0, the driver takes
    // the folder's 0.6.1.
    EXPECT_EQ(installed_versions(InstallLayout::managed(bare.root), ReleasePlatform::LinuxX64, "0.6.0"),
              (InstalledState{"0.6.1", {{ComponentKind::Core, "0.6.0"}, {ComponentKind::Driver, "0.6.1"}}}));
}

TEST(ReleasePlatform, KindsTextsAndThisBuild) {
    EXPECT_EQ(parse_component_kind("driver").value(), ComponentKind::Driver);
    // Kinds are matched by case, and the rejected text is quoted as it came; an empty one leaves
    // the message ending in a space.
    EXPECT_EQ(parse_component_kind("Core").error().text(), "malformed: unknown component Core");
    EXPECT_EQ(parse_component_kind("").error().text(), "malformed: unknown component ");
    EXPECT_EQ(release_platform_key(ReleasePlatform::LinuxArm64), "linux-arm64");
#if defined(__x86_64__)
    EXPECT_EQ(build_release_platform(), ReleasePlatform::LinuxX64);
#endif
}

}  // namespace
}  // namespace tessaline::update
