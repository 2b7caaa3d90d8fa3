/*
 * Checks the program store on a real temporary folder, mostly by looking at which files remain
 * after each step. A program lies there under the SHA-256 of its bytes with the extension .gcode,
 * and may have a .runs.json file beside it. Two things hold it in place: open handles, counted per
 * name, and being kept for the history. The tests plant files, take and drop these holds, and
 * compare the folder, the counts and the captured log with what they expect. Files go when the
 * last hold goes or in a sweep. The creation tests make their own stores and observe the folder's
 * lock from other processes.
 */
#include "job/program_store.hpp"

#include "job/program_arrival.hpp"
#include "tests/job/store_testing.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <tessaline/job/product_writer.hpp>
#include <tessaline/testing/temp_dir.hpp>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

namespace tessaline::job {
namespace {

namespace fs = std::filesystem;
using tessaline::testing::LogCapture;
using tessaline::testing::names_in;
using tessaline::testing::open_count;
using tessaline::testing::read_file;
using tessaline::testing::sha256_of;
using tessaline::testing::TempDir;
using tessaline::testing::write_file;

// Turns the digits a to f of a hash into A to F and leaves 0 to 9 as they are. The cast to
// unsigned char is needed because toupper is undefined for negative values, which a plain char can
// hold.
std::string upper(std::string text) {
    for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// Gives each test a fresh store on its own temporary data folder. Nothing is kept or open at the
// start, so whatever a test finds in the store's folder it put there itself.
class ProgramStoreTest : public ::testing::Test {
protected:
    // A failed assertion here makes GoogleTest skip the test body, so the tests may use store
    // without checking it for null.
    void SetUp() override {
        auto created = create_program_store(dir.path());
        ASSERT_TRUE(created) << created.error().message();
        store = std::move(*created);
    }

    // Puts a program straight into the folder, as an earlier run left it.
    std::string plant(std::string_view bytes, bool with_runs_file = false) {
        // The name must be the hash of the bytes, as the store would choose it. Equal bytes
        // therefore give the same file, so tests that need several programs plant different texts.
        const std::string name = sha256_of(bytes);
        write_file(program_path(store->folder(), name), bytes);
        // The runs file holds two bytes, which the size test below counts on.
        if (with_runs_file) write_file(program_runs_path(store->folder(), name), "{}");
        return name;
    }

    // Opens a program that must exist. The result has two layers: the outer one tells whether the
    // lookup failed, the inner one whether such a program is stored. The handle is moved out, so
    // the caller ends up with the one reference that was taken.
    ProgramHandle open(std::string_view name) {
        auto handle = open_program(*store, name);
        EXPECT_TRUE(handle && *handle);
        return std::move(**handle);
    }

    // Declared before store so that it is destroyed after it: the store lets go of its folder
    // while the folder still exists.
    TempDir dir;
    std::shared_ptr<ProgramStore> store;
};

// ---------------------------------------------------------------------------
// Line counts

struct LineCase {
    // Becomes the last part of the test's name, so it may hold only letters, digits and
    // underscores.
    const char* name;
    std::string bytes;
    // A line ends at LF, at CR, or at CR and LF together, and text after the last line end counts
    // as one more line. So "a\n\rb" has three: "a", an empty one ended by the CR, and "b".
    std::uint64_t lines;
};

std::string piece_then(std::string_view tail) {
    // 65,535 bytes and one more make the first 65,536-byte piece exactly.
    return std::string(65535, 'x') + std::string(tail);
}

class LineCounts : public ProgramStoreTest, public ::testing::WithParamInterface<LineCase> {};

// Lines are counted on two paths, when a program already on disk is opened and when bytes are
// written through the store, and both must agree. The planted file is still there and open when
// the same bytes are written, so this also covers storing a program that already exists.
TEST_P(LineCounts, OpeningAndStoringCountTheSameLines) {
    const LineCase& c = GetParam();
    const std::string name = plant(c.bytes);
    auto opened = open(name);
    EXPECT_EQ(opened.lines(), c.lines);
    EXPECT_EQ(opened.size(), c.bytes.size());

    auto stored = write_program(*store, c.bytes);
    // The two paths differ for empty input: an empty file in the folder opens with 0 lines and
    // size 0, while writing one is refused.
    if (c.bytes.empty()) {
        ASSERT_FALSE(stored);
        EXPECT_EQ(program_error_text(stored.error()), "Empty G-code");
    } else {
        ASSERT_TRUE(stored) << program_error_text(stored.error());
        EXPECT_EQ(stored->lines(), c.lines);
        EXPECT_EQ(stored->sha256(), name);
    }
}

// The long cases put a line end on the border between two pieces. With 65,535 x's followed by
// "\r\ny", the CR is the last byte of the first piece and the LF the first of the second; a
// counter that forgot the CR between pieces would give 3 instead of 2. With 65,536 x's and "\n",
// the second piece holds nothing but the LF that ends the first line, so the count stays 1.
INSTANTIATE_TEST_SUITE_P(
    ProgramStore, LineCounts,
    ::testing::Values(LineCase{"CrLfBetweenTwoLines", "a\r\nb", 2}, LineCase{"CrThenLfAtTheEnd", "a\rb\n", 2},
                      LineCase{"TwoLineFeeds", "\n\n", 2}, LineCase{"LfThenCr", "a\n\rb", 3},
                      LineCase{"NoLineEnd", "abc", 1}, LineCase{"Empty", "", 0},
                      LineCase{"OneLineEndedByLf", "G0 X1\n", 1},
                      LineCase{"CrEndsAPieceAndLfStartsTheNext", piece_then("\r\ny"), 2},
                      LineCase{"LfEndsAPieceAfterACr", std::string(65534, 'x') + "\r\ny", 2},
                      LineCase{"CrEndsAPieceAndATextFollows", piece_then("\ry"), 2},
                      LineCase{"LfStartsTheSecondPiece", std::string(65536, 'x') + "\n", 1}),
    [](const ::testing::TestParamInfo<LineCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Names

TEST_F(ProgramStoreTest, TextsThatAreNotNamesOpenNothingAndTouchNoCount) {
    const std::string name = plant("G0 X1\n");
    // A file really exists under the upper-case name, so the refusal must come from the form of
    // the name and not from a missing file.
    write_file(store->folder() / (upper(name) + ".gcode"), "G0 X1\n");
    // In order: upper-case digits, 63 digits, 65 digits, 64 characters of which the first is no
    // hex digit, and the empty text. Each gives a successful result without a handle, not an
    // error.
    for (const std::string& text : {upper(name), name.substr(1), name + "0", "g" + name.substr(1), std::string()}) {
        auto handle = open_program(*store, text);
        ASSERT_TRUE(handle);
        EXPECT_FALSE(*handle) << text;
    }
    // The map itself must be empty: a refused name may not even leave an entry with a count of
    // zero.
    EXPECT_TRUE(lock_program_store(*store).open_counts().empty());
}

TEST_F(ProgramStoreTest, ProgramsThatAreNotStoredOpenAsNone) {
    auto handle = open_program(*store, sha256_of("never stored"));
    ASSERT_TRUE(handle);
    EXPECT_FALSE(*handle);
}

TEST_F(ProgramStoreTest, EveryEntryPointRefusesTextsThatAreNotNames) {
    // Names read back from history records reach these calls: a planted
    // "../" or an upper-case name must neither be kept nor delete anything.
    const std::string name = plant("G0 X1\n", true);
    const std::string shouting = upper(name);
    write_file(store->folder() / (shouting + ".gcode"), "x");
    // With the extension added, "../victim" leads from the store's folder to these two files in
    // its parent, so an unchecked name would delete them.
    write_file(dir / "victim.gcode", "precious");
    write_file(dir / "victim.runs.json", "precious");

    // Keeping comes first, so that the later calls would find the name if it had been accepted.
    // Removal is then tried both ways, through the release and directly.
    for (const std::string& text : {shouting, std::string("../victim"), name + "/"}) {
        keep_program_for_history(*store, text);
        EXPECT_FALSE(is_kept_for_history(*store, text)) << text;
        EXPECT_EQ(kept_program_size(*store, text), 0u) << text;
        release_program_for_history(*store, text);
        remove_program_files(store->folder(), text);
    }
    EXPECT_TRUE(fs::exists(dir / "victim.gcode"));
    EXPECT_TRUE(fs::exists(dir / "victim.runs.json"));
    EXPECT_TRUE(fs::exists(store->folder() / (shouting + ".gcode")));
    EXPECT_TRUE(fs::exists(program_path(store->folder(), name)));

    // Not a name the store makes: the sweep leaves it too.
    sweep_programs(*store);
    EXPECT_TRUE(fs::exists(store->folder() / (shouting + ".gcode")));
}

// ---------------------------------------------------------------------------
// Handles

TEST_F(ProgramStoreTest, TheLastHandleRemovesTheFilesUnlessTheHistoryKeepsThem) {
    for (bool kept : {false, true}) {
        SCOPED_TRACE(kept ? "kept for the history" : "not kept");
        // The two rounds share one store, so they use different texts and thereby different names.
        // The hold from one round cannot affect the other.
        const std::string name = plant(kept ? "G1 X2\n" : "G1 X1\n", true);
        if (kept) keep_program_for_history(*store, name);
        std::optional<ProgramHandle> first = open(name);
        std::optional<ProgramHandle> second = open(name);
        EXPECT_EQ(open_count(*store, name), 2u);

        // A copy shares its handle's reference.
        std::optional<ProgramHandle> copy = *first;
        EXPECT_EQ(open_count(*store, name), 2u);
        // The count stays at 2 because the copy still holds the first reference. Only when the
        // copy goes too does it fall to 1.
        first.reset();
        EXPECT_EQ(open_count(*store, name), 2u);
        copy.reset();
        EXPECT_EQ(open_count(*store, name), 1u);
        EXPECT_TRUE(fs::exists(program_path(store->folder(), name)));

        // This drops the last reference. The program and its runs file share one fate: both go in
        // the first round, both stay in the second.
        second.reset();
        EXPECT_EQ(open_count(*store, name), 0u);
        EXPECT_EQ(fs::exists(program_path(store->folder(), name)), kept);
        EXPECT_EQ(fs::exists(program_runs_path(store->folder(), name)), kept);
    }
}

TEST_F(ProgramStoreTest, ReleasingForTheHistoryWaitsForTheLastHandle) {
    const std::string held = plant("held\n", true);
    const std::string free = plant("free\n", true);
    keep_program_for_history(*store, held);
    keep_program_for_history(*store, free);
    // Keeping is a flag and not a count, so the single release below is enough to remove the
    // files.
    keep_program_for_history(*store, free);  // twice is once
    EXPECT_TRUE(is_kept_for_history(*store, free));

    std::optional<ProgramHandle> handle = open(held);
    LogCapture log("tessaline_core::programs");
    // The program held is still open, so its release only ends the keeping and its files wait for
    // the handle. The program free has no handle, so its files go at once. That is why free comes
    // first in the log.
    release_program_for_history(*store, held);
    release_program_for_history(*store, free);
    EXPECT_FALSE(is_kept_for_history(*store, held));
    EXPECT_TRUE(fs::exists(program_path(store->folder(), held)));
    EXPECT_FALSE(fs::exists(program_path(store->folder(), free)));
    EXPECT_FALSE(fs::exists(program_runs_path(store->folder(), free)));

    handle.reset();
    EXPECT_FALSE(fs::exists(program_path(store->folder(), held)));
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"DEBUG removed the program " + free,
                                                     "DEBUG removed the program " + held}));
}

TEST_F(ProgramStoreTest, OnceTheServerStopsNoReleaseRemovesFilesAndTheNextStartSweepsThem) {
    const std::string held = plant("held\n", true);
    const std::string kept = plant("kept\n", true);
    keep_program_for_history(*store, kept);
    std::optional<ProgramHandle> handle = open(held);
    const auto before = names_in(store->folder());

    // From here on, dropping a hold still updates the store's records, as the open count of 0
    // shows, but no longer deletes or logs anything.
    stop_removing_programs(*store);
    LogCapture log("tessaline_core::programs");
    handle.reset();
    release_program_for_history(*store, kept);
    EXPECT_EQ(open_count(*store, held), 0u);
    EXPECT_EQ(names_in(store->folder()), before);
    EXPECT_TRUE(log.lines().empty());

    // Copied because the path is still needed once the store is gone.
    const fs::path folder = store->folder();
    // The first store has to go before the next is created, since its lock would make the second
    // creation fail.
    store.reset();
    auto next = create_program_store(dir.path());
    ASSERT_TRUE(next) << next.error().message();
    // Neither program has a hold in the new store, so the sweep clears what the stopped one left
    // behind.
    sweep_programs(**next);
    EXPECT_TRUE(names_in(folder).empty());
}

TEST_F(ProgramStoreTest, KeptSizeCountsTheProgramAndItsRunsFile) {
    // The size is 5 bytes of program plus 2 of runs file. Nothing was kept here: the size comes
    // from the files, and a missing file adds 0.
    const std::string name = plant("12345", true);  // and "{}"
    EXPECT_EQ(kept_program_size(*store, name), 7u);
    fs::remove(program_runs_path(store->folder(), name));
    EXPECT_EQ(kept_program_size(*store, name), 5u);
    EXPECT_EQ(kept_program_size(*store, sha256_of("absent")), 0u);
}

TEST_F(ProgramStoreTest, AProgramThatCannotBeReadIsAnErrorAndGivesItsReferenceBack) {
    // A folder in the program's place: its information reads, its bytes do not.
    const std::string name = sha256_of("a folder");
    fs::create_directory(program_path(store->folder(), name));
    auto handle = open_program(*store, name);
    ASSERT_FALSE(handle);
    EXPECT_EQ(handle.error().message(), "Is a directory");
    // A reference left behind would make the name look open, and the sweep spares open programs.
    EXPECT_EQ(open_count(*store, name), 0u);
}

TEST_F(ProgramStoreTest, StoredProgramsOpenForReading) {
    const std::string name = plant("G0 X1\nG0 X2\n");
    auto handle = open(name);
    EXPECT_EQ(program_handle_path(handle), store->folder() / (name + ".gcode"));
    auto reader = open_stored_program(handle);
    ASSERT_TRUE(reader);
    std::uint8_t buffer[64];
    // The text is 12 bytes long and the buffer 64, so one read is expected to bring all of it; the
    // result is the number of bytes read.
    auto got = (*reader)->read(buffer);
    ASSERT_TRUE(got);
    EXPECT_EQ(cnc::io::text_of(std::span(buffer, *got)), "G0 X1\nG0 X2\n");
}

// ---------------------------------------------------------------------------
// The sweep

TEST_F(ProgramStoreTest, TheSweepSparesWhatIsKeptOrOpenAndRemovesTheRest) {
    const std::string kept = plant("kept\n", true);
    const std::string open_name = plant("open\n", true);
    const std::string orphan = plant("orphan\n", true);
    const std::string kept_runs_only = sha256_of("kept runs only");
    const std::string stray_runs_only = sha256_of("stray runs only");
    const fs::path folder = store->folder();
    // Keeping goes by name and does not need the program file: a runs file alone is spared if its
    // name is kept and swept if not.
    write_file(program_runs_path(folder, kept_runs_only), "{}");
    write_file(program_runs_path(folder, stray_runs_only), "{}");
    write_file(folder / "upload-0b7c1d2e-3f40-4a51-8b62-7c83d94ea5f6.part", "half");
    write_file(folder / "runs-0b7c1d2e-3f40-4a51-8b62-7c83d94ea5f6.part", "half");
    fs::create_directory(folder / "sub");
    // This directory has a name the store makes, so the sweep tries to remove it, but it stays.
    // The directory "sub" has no such name and is the 1 in the INFO record.
    fs::create_directory(folder / (sha256_of("a folder") + ".gcode"));

    keep_program_for_history(*store, kept);
    keep_program_for_history(*store, kept_runs_only);
    // The handle must outlive the sweep, as it is the only thing that holds this program.
    auto handle = open(open_name);
    LogCapture log("tessaline_core::programs");
    sweep_programs(*store);

    EXPECT_EQ(names_in(folder), (std::set<std::string>{
                                    kept + ".gcode",
                                    kept + ".runs.json",
                                    open_name + ".gcode",
                                    open_name + ".runs.json",
                                    kept_runs_only + ".runs.json",
                                    "sub",
                                    sha256_of("a folder") + ".gcode",
                                }));
    auto lines = log.lines();
    // Six removals (the folder counts: its removal is tried and fails) and the one INFO line.
    EXPECT_EQ(lines.size(), 7u) << ::testing::PrintToString(lines);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "DEBUG removing " + program_path(folder, orphan).string()),
              lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "INFO leaving alone 1 files in " + folder.string() + " that the program store did not make"),
              lines.end());
}

// The data folder is often the user's home: whatever the user keeps in
// "programs" under a name the store does not make stays as it was, with the
// extensions the store uses and names that come close to the store's.
TEST_F(ProgramStoreTest, TheSweepAndEveryReleaseLeaveTheUsersOwnFilesAlone) {
    const fs::path folder = store->folder();
    const std::string hex = sha256_of("the user's");
    // Each name misses the store's form in one respect. The upload name without hyphens is as long
    // as a proper one, 36 characters before .part, so checking the length alone would not tell
    // them apart.
    const std::vector<std::string> foreign = {
        "bracket.gcode",
        "notes.runs.json",
        "x.part",
        ".gcode",
        hex.substr(1) + ".gcode",                       // 63 digits
        hex + "0.gcode",                                // 65 digits
        upper(hex) + ".gcode",                          // upper-case digits
        upper(hex) + ".runs.json",
        hex + ".nc",                                    // a program's name, another extension
        hex + ".gcode.bak",
        hex + ".GCODE",
        hex + ".runs.json.old",
        "upload-.part",
        "upload-0b7c1d2e-3f40-4a51-8b62-7c83d94ea5f.part",   // one digit short
        "upload-0B7C1D2E-3F40-4A51-8B62-7C83D94EA5F6.part",  // upper case
        "upload-0b7c1d2e3f404a518b627c83d94ea5f6abcd.part",  // no hyphens
        "mine-0b7c1d2e-3f40-4a51-8b62-7c83d94ea5f6.part",
        std::string("\xff.gcode"),                     // not text
    };
    for (const auto& name : foreign) write_file(folder / name, "the user's own " + name);
    const std::string stored = plant("G0 X1\n", true);
    // The keeping carries this program through the sweep; the release further down then removes
    // it, so only the foreign files are expected at the end.
    keep_program_for_history(*store, stored);

    LogCapture log("tessaline_core::programs");
    sweep_programs(*store);
    {
        // A program that arrives and goes again removes only its own files.
        auto written = write_program(*store, "G0 X2\n");
        ASSERT_TRUE(written);
    }
    release_program_for_history(*store, stored);

    std::set<std::string> expected(foreign.begin(), foreign.end());
    EXPECT_EQ(names_in(folder), expected);
    for (const auto& name : foreign) EXPECT_EQ(read_file(folder / name), "the user's own " + name) << name;
    const auto lines = log.lines();
    // Removals are logged as DEBUG records in the same capture, so only the INFO records are
    // counted.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& line) { return line.starts_with("INFO"); }),
              1);
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "INFO leaving alone " + std::to_string(foreign.size()) + " files in " + folder.string() +
                            " that the program store did not make"),
              lines.end());
}

TEST_F(ProgramStoreTest, AFolderThatCannotBeListedIsNotSwept) {
    fs::remove_all(store->folder());
    // A regular file in the folder's place makes the listing fail. The sweep must return without
    // throwing and leave the file alone.
    write_file(store->folder(), "a file where the folder was");
    sweep_programs(*store);
    EXPECT_TRUE(fs::is_regular_file(store->folder()));
}

// ---------------------------------------------------------------------------
// The store's folder

TEST(ProgramStoreCreation, AFolderThatCannotBeCreatedLeavesAStoreThatCannotStore) {
    TempDir dir;
    write_file(dir / "data", "a file where the data folder must be");
    LogCapture log("tessaline_core::programs");
    auto store = create_program_store(dir / "data");
    // Creation succeeds although the folder is missing: the failure is logged now and returned by
    // each attempt to write. A folder in use by another server, in contrast, makes creation itself
    // fail.
    ASSERT_TRUE(store) << store.error().message();
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"WARN cannot create the programs' folder " +
                                                     (dir / "data/programs").string() + ": Not a directory"}));
    auto stored = write_program(**store, "G0 X1\n");
    ASSERT_FALSE(stored);
    EXPECT_EQ(program_error_text(stored.error()), "Cannot store the program: Not a directory");
}

TEST(ProgramStoreCreation, AProgramTheServerStartsDoesNotInheritTheLock) {
    TempDir dir;
    auto store = create_program_store(dir.path());
    ASSERT_TRUE(store);
    // The shell lists the descriptors it was started with.
    const fs::path listing = dir / "fds";
    // Here $$ is the shell's own process number, and readlink prints what each descriptor points
    // to. A descriptor may be closed between the listing and readlink; "|| true" keeps that from
    // failing the command. The store must stay alive meanwhile, or there would be no open folder
    // to inherit.
    const std::string command = "for f in /proc/$$/fd/*; do readlink \"$f\" || true; done > '" + listing.string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    const std::string fds = read_file(listing);
    EXPECT_EQ(fds.find((dir / "programs").string()), std::string::npos) << fds;
}

TEST(ProgramStoreCreation, ASecondServerOnTheSameFolderIsRefused) {
    TempDir dir;
    auto first = create_program_store(dir.path());
    ASSERT_TRUE(first);

    // Another process: the lock belongs to the first store's open folder.
    const std::string expected = "the program store " + (dir / "programs").string() + " is in use by another server";
    pid_t pid = ::fork();
    // The child reports through its exit status and leaves by _exit, so it neither runs the
    // remaining tests nor destroys its copies of dir and first.
    if (pid == 0) {
        auto second = create_program_store(dir.path());
        ::_exit(!second && second.error().message() == expected ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the second store was not refused with: " << expected;

    // The lock goes with the store.
    first->reset();
    pid = ::fork();
    if (pid == 0) ::_exit(create_program_store(dir.path()) ? 0 : 1);
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace tessaline::job
