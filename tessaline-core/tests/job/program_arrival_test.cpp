#include "job/program_arrival.hpp"

#include <gtest/gtest.h>
#include <tessaline/job/product_writer.hpp>
#include <tessaline/testing/temp_dir.hpp>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

namespace tessaline::job {
namespace {

namespace fs = std::filesystem;
using tessaline::testing::read_file;
using tessaline::testing::TempDir;
using tessaline::testing::write_file;

std::string sha256_of(std::string_view bytes) {
    Sha256 hash;
    hash.update(bytes);
    return hash.finish_hex();
}

std::uint64_t open_count(ProgramStore& store, std::string_view name) {
    auto lock = lock_program_store(store);
    auto it = lock.open_counts().find(name);
    return it == lock.open_counts().end() ? 0 : it->second;
}

// Whatever the outcome, an arrival leaves no temporary file.
bool no_part_file(const fs::path& folder) {
    if (!fs::exists(folder)) return true;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path().extension() == ".part") return false;
    }
    return true;
}

std::size_t program_files(const fs::path& folder) {
    std::size_t count = 0;
    for (const auto& entry : fs::directory_iterator(folder)) count += entry.path().extension() == ".gcode";
    return count;
}

// A file of a given length, made up as it is read: big programs without
// holding them in memory.
class PatternReader final : public ByteReader {
public:
    explicit PatternReader(std::uint64_t size) : left_(size) {}
    IoResult<std::size_t> read(std::span<char> buffer) override {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), left_));
        for (std::size_t i = 0; i < n; ++i) buffer[i] = (position_ + i) % 64 == 63 ? '\n' : 'G';
        position_ += n;
        left_ -= n;
        return n;
    }

private:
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
        auto [sender, receiver] = upload_chunk_queue();
        std::thread feeder([sender = std::move(sender), chunks = std::move(chunks)]() mutable {
            for (auto& chunk : chunks) {
                // The queue holds 8: wait for room as the route would.
                for (;;) {
                    auto sent = sender.try_send(std::move(chunk));
                    if (sent) break;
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

    TempDir dir;
    std::shared_ptr<ProgramStore> store;
};

TEST_F(ProgramArrivalTest, AProgramIsStoredUnderItsSha256WithItsLinesAndACount) {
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
    auto uploaded = upload({}, sha256_of(""));
    ASSERT_FALSE(uploaded);
    EXPECT_EQ(program_error_text(uploaded.error()), "Empty G-code");
    EXPECT_TRUE(no_part_file(folder()));
    EXPECT_EQ(program_files(folder()), 0u);
}

TEST_F(ProgramArrivalTest, TheLimitIs256MiBExactly) {
    auto at_limit = import_program_file(*store, std::make_unique<PatternReader>(kProgramSizeLimit));
    ASSERT_TRUE(at_limit) << at_limit.error();
    EXPECT_EQ(at_limit->size(), kProgramSizeLimit);
    EXPECT_EQ(at_limit->lines(), kProgramSizeLimit / 64);
    EXPECT_EQ(fs::file_size(program_handle_path(*at_limit)), kProgramSizeLimit);

    auto above = import_program_file(*store, std::make_unique<PatternReader>(kProgramSizeLimit + 1));
    ASSERT_FALSE(above);
    EXPECT_EQ(above.error(), "The program is larger than 256 MB");
    EXPECT_TRUE(no_part_file(folder()));
    EXPECT_EQ(program_files(folder()), 1u);
}

TEST_F(ProgramArrivalTest, AnUploadIsCheckedAgainstItsClaimedSha256) {
    const std::string program = "G21\nG0 X10 Y10\nM2\n";
    const std::string name = sha256_of(program);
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
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Chunks of any size: the task reads them 64 KiB at a time.
        auto arrival = upload({std::string("G21\nG0 X"), std::string("10 Y10\nM2\n")}, c.claimed);
        ASSERT_EQ(arrival.has_value(), c.stored);
        if (c.stored) {
            EXPECT_EQ(arrival->sha256(), name);
            continue;
        }
        EXPECT_EQ(program_error_text(arrival.error()),
                  "The program arrived changed: its sha256 is " + name + ", not " + c.claimed);
        EXPECT_EQ(arrival.error(), ProgramError::mismatch(c.claimed, name));
        EXPECT_TRUE(no_part_file(folder()));
    }
    // The accepted uploads were released with their handles.
    EXPECT_EQ(program_files(folder()), 0u);
}

TEST_F(ProgramArrivalTest, AnUploadReadsLargeChunksWhole) {
    std::string big(200000, 'X');
    big[100000] = '\n';
    auto arrival = upload({big, std::string("\nend")}, sha256_of(big + "\nend"));
    ASSERT_TRUE(arrival) << program_error_text(arrival.error());
    EXPECT_EQ(arrival->size(), big.size() + 4);
    EXPECT_EQ(arrival->lines(), 3u);
}

TEST_F(ProgramArrivalTest, ABodyThatBreaksOffIsNotStored) {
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
    std::optional<ProgramHandle> stored;
    {
        auto writer = ProgramWriter::start(*store);
        ASSERT_TRUE(writer);
        ASSERT_TRUE(writer->write_all("G0 X1\n"));
        auto runs = writer->runs_file();
        ASSERT_TRUE(runs);
        ASSERT_TRUE((*runs)->write_all("{\"runs\":[]}"));
        auto finished = writer->finish();
        ASSERT_TRUE(finished);
        stored = std::move(*finished);
    }
    EXPECT_EQ(read_file(program_runs_path(folder(), stored->sha256())), "{\"runs\":[]}");
    EXPECT_TRUE(no_part_file(folder()));
    stored.reset();
    EXPECT_FALSE(fs::exists(program_runs_path(folder(), sha256_of("G0 X1\n"))));
}

TEST_F(ProgramArrivalTest, AnAbandonedWriteLeavesNoPartFile) {
    {
        auto writer = ProgramWriter::start(*store);
        ASSERT_TRUE(writer);
        ASSERT_TRUE(writer->write_all("half a program"));
        ASSERT_TRUE(writer->runs_file());
        EXPECT_FALSE(no_part_file(folder()));
    }
    EXPECT_TRUE(no_part_file(folder()));
}

TEST_F(ProgramArrivalTest, SixteenThreadsStoreTheSameAndDifferentProgramsAtOnce) {
    constexpr int kThreads = 16;
    auto program_of = [](int i) {
        // Even threads share one program; odd threads each have their own.
        return i % 2 == 0 ? std::string(100000, 'S') + "\n" : "G0 X" + std::to_string(i) + "\n" + std::string(70000, 'd');
    };
    std::vector<std::optional<ProgramArrival>> arrivals(kThreads);
    {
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
    EXPECT_EQ(open_count(*store, sha256_of(program_of(0))), kThreads / 2u);
    EXPECT_EQ(program_files(folder()), 1u + kThreads / 2);
    EXPECT_TRUE(no_part_file(folder()));

    arrivals.clear();
    EXPECT_EQ(program_files(folder()), 0u);
    EXPECT_TRUE(lock_program_store(*store).open_counts().empty());
}

TEST(ProgramErrorText, NamesTheLimitInWholeMegabytes) {
    EXPECT_EQ(program_error_text(ProgramError::too_large(kProgramSizeLimit)), "The program is larger than 256 MB");
    EXPECT_EQ(program_error_text(ProgramError::too_large(3 * 1048576 - 1)), "The program is larger than 2 MB");
    EXPECT_EQ(program_error_text(ProgramError::io("No space left on device")),
              "Cannot store the program: No space left on device");
}

}  // namespace
}  // namespace tessaline::job
