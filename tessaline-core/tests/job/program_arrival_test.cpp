/*
 * Tests how a G-code program enters the store, whether from memory, a reader, an upload queue or a
 * writer used directly. An arrival is written to a ".part" file first and then moved to a name
 * made from its sha256; the caller receives a counted handle, and the files go when the last
 * handle does. The tests therefore check three things together: the returned value or error, the
 * files in the folder and the open count. The durability test runs this same program again under
 * strace to see the order in which data reaches the disk.
 */
#include "job/program_arrival.hpp"

#include "tests/job/store_testing.hpp"

#include <gtest/gtest.h>
#include <tessaline/job/product_writer.hpp>
#include <tessaline/testing/temp_dir.hpp>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <sstream>
#include <unistd.h>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

namespace tessaline::job {
namespace {

namespace fs = std::filesystem;
using tessaline::testing::names_in;
using tessaline::testing::open_count;
using tessaline::testing::read_file;
using tessaline::testing::sha256_of;
using tessaline::testing::TempDir;
using tessaline::testing::write_file;

// Whatever the outcome, an arrival leaves no temporary file.
bool no_part_file(const fs::path& folder) {
    // A folder that does not exist holds no part file; the iterator would throw on it.
    if (!fs::exists(folder)) return true;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path().extension() == ".part") return false;
    }
    return true;
}

// Counts ".gcode" files only, so runs files and part files beside them do not change the result.
std::size_t program_files(const fs::path& folder) {
    std::size_t count = 0;
    for (const auto& entry : fs::directory_iterator(folder)) count += entry.path().extension() == ".gcode";
    return count;
}

// A file of a given length, made up as it is read: big programs without
// holding them in memory.
class PatternReader final : public cnc::io::ByteReader {
public:
    explicit PatternReader(std::uint64_t size) : left_(size) {}
    cnc::io::IoResult<std::size_t> read(std::span<std::uint8_t> buffer) override {
        // Once nothing is left this returns 0, which is how a reader signals its end.
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), left_));
        // The position carries over between reads, so the bytes do not depend on the buffer size.
        // Newlines fall at 63, 127 and so on, which gives one line for every 64 bytes.
        for (std::size_t i = 0; i < n; ++i) buffer[i] = (position_ + i) % 64 == 63 ? '\n' : 'G';
        position_ += n;
        left_ -= n;
        return n;
    }

private:
    // Bytes still to hand out; together with the position it always adds up to the size given at
    // the start.
    std::uint64_t left_;
    std::uint64_t position_ = 0;
};

class ProgramArrivalTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto created = create_program_store(dir.path());
        ASSERT_TRUE(created);
        store = std::move(*created);
    }
    const fs::path& folder() const { return store->folder(); }

    // An upload whose chunks are sent from another thread, as the route
    // does from its connection.
    ProgramArrival upload(std::vector<UploadChunk> chunks, std::string_view claimed) {
        // The queue is bounded and the upload task drains it on the calling thread, so the chunks
        // need a thread of their own. The sender moves into that thread and is destroyed with it,
        // which is how the task learns that the body has ended.
        auto [sender, receiver] = upload_chunk_queue();
        std::thread feeder([sender = std::move(sender), chunks = std::move(chunks)]() mutable {
            for (auto& chunk : chunks) {
                // The queue holds 8: wait for room as the route would.
                for (;;) {
                    // A refused chunk comes back inside the error and must be moved into place
                    // again before the next try, or an emptied chunk would be sent.
                    auto sent = sender.try_send(std::move(chunk));
                    if (sent) break;
                    // The receiver is gone, for example after the task stopped at an error. Trying
                    // on would loop forever and the join below would hang.
                    if (sent.error().kind == TrySendErrorKind::Closed) return;
                    chunk = std::move(sent.error().value);
                    std::this_thread::yield();
                }
            }
        });
        auto arrival = program_upload_task(*store, std::move(receiver), claimed);
        feeder.join();
        return arrival;
    }

    // Declared first and so destroyed last, after the fixture's reference to the store.
    TempDir dir;
    std::shared_ptr<ProgramStore> store;
};

TEST_F(ProgramArrivalTest, AProgramIsStoredUnderItsSha256WithItsLinesAndACount) {
    // The CR LF pair ends one line, and the last line counts without an end of its own, which
    // makes 2. The bytes are stored as they came, so size and sha256 are those of the original
    // text.
    const std::string program = "G0 X1\r\nG0 X2";
    auto stored = write_program(*store, program);
    ASSERT_TRUE(stored) << program_error_text(stored.error());
    EXPECT_EQ(stored->sha256(), sha256_of(program));
    EXPECT_EQ(stored->size(), program.size());
    EXPECT_EQ(stored->lines(), 2u);
    EXPECT_EQ(read_file(program_handle_path(*stored)), program);
    EXPECT_EQ(open_count(*store, stored->sha256()), 1u);
    EXPECT_TRUE(no_part_file(folder()));
}

TEST_F(ProgramArrivalTest, StoringAStoredProgramAgainGivesASecondReference) {
    auto first = write_program(*store, "G0 X1\n");
    // The same bytes through another entry point: both handles share one file, and the open count
    // rises to 2.
    auto second = store_program_text(*store, "G0 X1\n");
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->sha256(), second->sha256());
    EXPECT_EQ(second->lines(), 1u);
    EXPECT_EQ(open_count(*store, first->sha256()), 2u);
    EXPECT_EQ(program_files(folder()), 1u);
}

TEST_F(ProgramArrivalTest, EveryProducerRefusesAnEmptyProgram) {
    auto memory = write_program(*store, "");
    ASSERT_FALSE(memory);
    EXPECT_EQ(memory.error(), ProgramError::empty());
    EXPECT_EQ(store_program_text(*store, "").error(), "Empty G-code");
    EXPECT_EQ(import_program_file(*store, std::make_unique<PatternReader>(0)).error(), "Empty G-code");
    // No chunk at all, but the claimed sha256 is the right one for zero bytes, so the refusal is
    // for emptiness and not for a mismatch.
    auto uploaded = upload({}, sha256_of(""));
    ASSERT_FALSE(uploaded);
    EXPECT_EQ(program_error_text(uploaded.error()), "Empty G-code");
    EXPECT_TRUE(no_part_file(folder()));
    EXPECT_EQ(program_files(folder()), 0u);
}

TEST_F(ProgramArrivalTest, TheLimitIs256MiBExactly) {
    // The limit itself is still accepted. It is a multiple of 64, so the pattern ends on a newline
    // and the line count is exact: 4194304 lines for 256 MiB.
    auto at_limit = import_program_file(*store, std::make_unique<PatternReader>(kProgramSizeLimit));
    ASSERT_TRUE(at_limit) << at_limit.error();
    EXPECT_EQ(at_limit->size(), kProgramSizeLimit);
    EXPECT_EQ(at_limit->lines(), kProgramSizeLimit / 64);
    EXPECT_EQ(fs::file_size(program_handle_path(*at_limit)), kProgramSizeLimit);

    auto above = import_program_file(*store, std::make_unique<PatternReader>(kProgramSizeLimit + 1));
    ASSERT_FALSE(above);
    EXPECT_EQ(above.error(), "The program is larger than 256 MB");
    EXPECT_TRUE(no_part_file(folder()));
    // The one file is the program at the limit, still held by its handle; the refused one left
    // nothing.
    EXPECT_EQ(program_files(folder()), 1u);
}

TEST_F(ProgramArrivalTest, AnUploadIsCheckedAgainstItsClaimedSha256) {
    const std::string program = "G21\nG0 X10 Y10\nM2\n";
    const std::string name = sha256_of(program);
    // The digit is swapped for one that surely differs, so the claim keeps its length of 64 and is
    // wrong in one place only.
    std::string wrong_digit = name;
    wrong_digit[10] = wrong_digit[10] == '0' ? '1' : '0';
    struct Case {
        const char* what;
        std::string claimed;
        bool stored;
    } cases[] = {
        {"the right name", name, true},
        {"the right name in upper case", [&] {
             std::string text = name;
             std::transform(text.begin(), text.end(), text.begin(), ::toupper);
             return text;
         }(), true},
        {"a wrong digit", wrong_digit, false},
        {"one character short", name.substr(0, 63), false},
    };
    // The chunk border falls inside a line, after "G0 X", so hash and line count must run on
    // across chunks.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Chunks of any size: the task reads them 64 KiB at a time.
        auto arrival = upload({std::string("G21\nG0 X"), std::string("10 Y10\nM2\n")}, c.claimed);
        ASSERT_EQ(arrival.has_value(), c.stored);
        if (c.stored) {
            // The handle carries the computed lower-case name even when the claim came in upper
            // case.
            EXPECT_EQ(arrival->sha256(), name);
            continue;
        }
        // The message names the computed sha256 first and then the claim as it was sent. A claim
        // that is one character short is reported as a mismatch too, not as a separate kind of
        // error.
        EXPECT_EQ(program_error_text(arrival.error()),
                  "The program arrived changed: its sha256 is " + name + ", not " + c.claimed);
        EXPECT_EQ(arrival.error(), ProgramError::mismatch(c.claimed, name));
        EXPECT_TRUE(no_part_file(folder()));
    }
    // The accepted uploads were released with their handles.
    EXPECT_EQ(program_files(folder()), 0u);
}

TEST_F(ProgramArrivalTest, AnUploadReadsLargeChunksWhole) {
    // 200000 bytes need four reads of 64 KiB, since three cover only 196608. One newline lies
    // inside the big chunk and one opens the next, so with the unended "end" there are 3 lines.
    std::string big(200000, 'X');
    big[100000] = '\n';
    auto arrival = upload({big, std::string("\nend")}, sha256_of(big + "\nend"));
    ASSERT_TRUE(arrival) << program_error_text(arrival.error());
    EXPECT_EQ(arrival->size(), big.size() + 4);
    EXPECT_EQ(arrival->lines(), 3u);
}

TEST_F(ProgramArrivalTest, ABodyThatBreaksOffIsNotStored) {
    // The claim matches the bytes that did arrive, so only the error in the second chunk can cause
    // the refusal.
    auto arrival = upload({std::string("G0 X1\n"), fail("connection reset by peer")}, sha256_of("G0 X1\n"));
    ASSERT_FALSE(arrival);
    EXPECT_EQ(program_error_text(arrival.error()), "Cannot store the program: connection reset by peer");
    EXPECT_TRUE(no_part_file(folder()));
    EXPECT_EQ(program_files(folder()), 0u);
}

TEST_F(ProgramArrivalTest, AFolderThatCannotBeCreatedIsAnIoError) {
    // A regular file where the programs folder must be (as root, permissions
    // would not stop the writer).
    fs::remove_all(folder());
    write_file(folder(), "in the way");
    auto stored = write_program(*store, "G0 X1\n");
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error().kind(), ProgramError::Kind::Io);
    EXPECT_EQ(program_error_text(stored.error()), "Cannot store the program: Not a directory");
}

TEST_F(ProgramArrivalTest, ARunsFileMovesInBesideItsProgram) {
    // Declared outside the block so that the handle outlives the writer and is then the only thing
    // that holds the files.
    std::optional<ProgramHandle> stored;
    {
        auto writer = ProgramWriter::start(*store);
        ASSERT_TRUE(writer);
        ASSERT_TRUE(writer->write_all("G0 X1\n"));
        // The runs file is a second writer, to be filled before finish, which moves both files
        // into place.
        auto runs = writer->runs_file();
        ASSERT_TRUE(runs);
        ASSERT_TRUE((*runs)->write_all("{\"runs\":[]}"));
        auto finished = writer->finish();
        ASSERT_TRUE(finished);
        stored = std::move(*finished);
    }
    EXPECT_EQ(read_file(program_runs_path(folder(), stored->sha256())), "{\"runs\":[]}");
    EXPECT_TRUE(no_part_file(folder()));
    // Dropping the last handle removes the runs file along with the program. The path below is
    // computed from the text because the handle is gone by then.
    stored.reset();
    EXPECT_FALSE(fs::exists(program_runs_path(folder(), sha256_of("G0 X1\n"))));
}

TEST_F(ProgramArrivalTest, ARunsFileThatCannotMoveInFailsTheArrivalWithoutAReference) {
    const std::string name = sha256_of("G0 X1\n");
    // A folder with something in it cannot be renamed over.
    fs::create_directories(program_runs_path(folder(), name) / "x");
    // The folder now in the way has the runs file's final name, so the program's own move works
    // and only the second one fails.
    auto writer = ProgramWriter::start(*store);
    ASSERT_TRUE(writer);
    ASSERT_TRUE(writer->write_all("G0 X1\n"));
    ASSERT_TRUE((*writer->runs_file())->write_all("{}"));
    auto stored = writer->finish();
    ASSERT_FALSE(stored);
    EXPECT_EQ(program_error_text(stored.error()), "Cannot store the program: Is a directory");
    // The program stays in place unreferenced: the next start's sweep takes it.
    EXPECT_TRUE(fs::exists(program_path(folder(), name)));
    EXPECT_EQ(open_count(*store, name), 0u);
    // Assigning an error destroys the writer held in the variable, and with it goes the runs
    // file's part file. Which error is used does not matter.
    writer = std::unexpected(ProgramError::empty());
    EXPECT_TRUE(no_part_file(folder()));
}

TEST_F(ProgramArrivalTest, AnAbandonedWriteLeavesNoPartFile) {
    {
        auto writer = ProgramWriter::start(*store);
        ASSERT_TRUE(writer);
        ASSERT_TRUE(writer->write_all("half a program"));
        ASSERT_TRUE(writer->runs_file());
        // Shows that a part file really existed, without which the check after the block would
        // prove nothing.
        EXPECT_FALSE(no_part_file(folder()));
    }
    EXPECT_TRUE(no_part_file(folder()));
}

TEST_F(ProgramArrivalTest, SixteenThreadsStoreTheSameAndDifferentProgramsAtOnce) {
    constexpr int kThreads = 16;
    // Both kinds are longer than 64 KiB, so storing one takes more than a moment and the threads
    // can overlap.
    auto program_of = [](int i) {
        // Even threads share one program; odd threads each have their own.
        return i % 2 == 0 ? std::string(100000, 'S') + "\n" : "G0 X" + std::to_string(i) + "\n" + std::string(70000, 'd');
    };
    // Sized up front, so each thread writes only its own slot and the vector never moves; no lock
    // is needed.
    std::vector<std::optional<ProgramArrival>> arrivals(kThreads);
    {
        // A jthread joins when it is destroyed, so the end of this block waits for all the writes
        // before the results are read.
        std::vector<std::jthread> threads;
        for (int i = 0; i < kThreads; ++i) {
            threads.emplace_back([&, i] { arrivals[i] = write_program(*store, program_of(i)); });
        }
    }
    for (int i = 0; i < kThreads; ++i) {
        ASSERT_TRUE(*arrivals[i]) << program_error_text(arrivals[i]->error());
        const auto& handle = **arrivals[i];
        EXPECT_EQ(handle.sha256(), sha256_of(program_of(i)));
        EXPECT_EQ(sha256_of(read_file(program_handle_path(handle))), handle.sha256());
    }
    // The 8 even threads hold 8 handles on one file, and the 8 odd ones have a file each: 9 files
    // in all.
    EXPECT_EQ(open_count(*store, sha256_of(program_of(0))), kThreads / 2u);
    EXPECT_EQ(program_files(folder()), 1u + kThreads / 2);
    EXPECT_TRUE(no_part_file(folder()));

    arrivals.clear();
    EXPECT_EQ(program_files(folder()), 0u);
    // Entries must disappear with their last handle and not stay behind with a count of zero.
    EXPECT_TRUE(lock_program_store(*store).open_counts().empty());
}

// ---------------------------------------------------------------------------
// Power loss: the order of the calls that reach the disk, seen by strace.

constexpr std::string_view kHandedOver = "the arrival handed over its handle";

// Run only by the test below, in a traced child: one arrival, then a mark.
TEST(ProgramArrivalDurability, DISABLED_TracedArrival) {
    const char* data_dir = std::getenv("TESSALINE_TRACED_DATA_DIR");
    ASSERT_NE(data_dir, nullptr);
    auto store = create_program_store(data_dir);
    ASSERT_TRUE(store);
    auto stored = write_program(**store, "G0 X1\nG0 X2\n");
    ASSERT_TRUE(stored);
    // A direct write call, not a buffered stream, so the mark shows up in the trace at this very
    // point. The handle is already in the caller's hands here.
    ASSERT_EQ(::write(STDOUT_FILENO, kHandedOver.data(), kHandedOver.size()), static_cast<ssize_t>(kHandedOver.size()));
}

TEST(ProgramArrivalDurability, TheProgramAndItsFolderReachTheDiskBeforeTheHandleIsGiven) {
    if (::access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed";
    TempDir dir;
    const fs::path trace = dir / "trace";
    const fs::path data = dir / "data";
    // The child is this test program, running only the traced arrival (the
    // leak checker of a sanitized build does not work under a tracer).
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    // -f follows child threads and processes, and -s 256 keeps the 34-character mark whole, since
    // strace cuts strings at 32 by default. The openat calls are traced only to learn which path a
    // descriptor stands for.
    const std::string run = "ASAN_OPTIONS=detect_leaks=0 TESSALINE_TRACED_DATA_DIR='" + data.string() + "' /usr/bin/strace -f -qq -s 256 -o '" +
                            trace.string() + "' -e trace=openat,fsync,rename,write '" + self +
                            "' --gtest_also_run_disabled_tests "
                            "--gtest_filter=ProgramArrivalDurability.DISABLED_TracedArrival >/dev/null 2>&1";
    const int status = std::system(run.c_str());
    const std::string lines = read_file(trace);
    // A system that forbids tracing is no failure of the store. A child that fails after leaving a
    // trace still reaches the assertion below.
    if (lines.find("PTRACE") != std::string::npos || (status != 0 && lines.empty())) {
        GTEST_SKIP() << "tracing is refused here";
    }
    ASSERT_EQ(status, 0) << lines;

    const std::string folder = (data / "programs").string();
    const std::string name = sha256_of("G0 X1\nG0 X2\n");
    // The numbered events of the trace, in order.
    std::vector<std::string> events;
    // Descriptor numbers are reused, so each open overwrites the entry. This works because lines
    // are read in order and an fsync is resolved to its path at once.
    std::map<std::string, std::string> path_of_fd;
    std::istringstream in(lines);
    for (std::string line; std::getline(in, line);) {
        auto opened = line.find("openat(AT_FDCWD, \"");
        auto result = line.rfind(") = ");
        if (opened != std::string::npos && result != std::string::npos) {
            // 18 is the length of the searched text up to and including its opening quote, so the
            // path starts right after it.
            const auto start = opened + 18;
            path_of_fd[line.substr(result + 4)] = line.substr(start, line.find('"', start) - start);
        } else if (auto sync = line.find("fsync("); sync != std::string::npos) {
            const auto start = sync + 6;
            events.push_back("fsync " + path_of_fd[line.substr(start, line.find(')', start) - start)]);
        } else if (line.find("rename(") != std::string::npos) {
            // Takes the second argument, the new name: from behind the comma, space and quote up
            // to the last quote on the line.
            events.push_back("rename " + line.substr(line.find(", \"") + 3, line.rfind('"') - line.find(", \"") - 3));
        } else if (line.find(kHandedOver) != std::string::npos) {
            events.push_back("handed over");
        }
    }
    // Gives the number of events when nothing matches. A missing step then counts as later than
    // all others, and the order checks below fail as they should.
    auto first = [&](std::size_t from, auto matches) {
        auto it = std::find_if(events.begin() + static_cast<std::ptrdiff_t>(from), events.end(), matches);
        return static_cast<std::size_t>(it - events.begin());
    };
    auto starts = [](std::string prefix) { return [prefix](const std::string& e) { return e.starts_with(prefix); }; };
    auto is = [](std::string text) { return [text](const std::string& e) { return e == text; }; };

    // The part file's full name is not known here, so its start has to do.
    const std::size_t part_synced = first(0, starts("fsync " + folder + "/upload-"));
    const std::size_t renamed = first(0, is("rename " + folder + "/" + name + ".gcode"));
    // The search starts at the rename, because a sync of the folder before it would not make the
    // new name durable.
    const std::size_t folder_synced = first(renamed, is("fsync " + folder));
    const std::size_t handed = first(0, is("handed over"));
    ASSERT_LT(handed, events.size()) << lines;
    EXPECT_LT(part_synced, renamed) << lines;
    EXPECT_LT(renamed, folder_synced) << lines;
    EXPECT_LT(folder_synced, handed) << lines;
}

TEST(ProgramErrorText, NamesTheLimitInWholeMegabytes) {
    EXPECT_EQ(program_error_text(ProgramError::too_large(kProgramSizeLimit)), "The program is larger than 256 MB");
    // Megabytes here are units of 1048576 bytes, rounded down: 3145727 bytes are one short of 3
    // and read as 2.
    EXPECT_EQ(program_error_text(ProgramError::too_large(3 * 1048576 - 1)), "The program is larger than 2 MB");
    EXPECT_EQ(program_error_text(ProgramError::io("No space left on device")),
              "Cannot store the program: No space left on device");
}

}  // namespace
}  // namespace tessaline::job
