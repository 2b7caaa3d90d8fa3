/*
 * Runs the time estimate and the program analysis over small G-code programs, read from files in a
 * temporary directory or from an in-memory source that can split, interrupt or fail its reads. The
 * line ending cases pair each program with a reference and demand the same estimate and analysis
 * from both. The failure cases check that an estimate request is still answered under its own
 * number, with the cause in the log, while an analysis returns the cause as its error text.
 */
#include "machine/estimate/estimate_tasks.hpp"

#include "logging/logging.hpp"
#include "tessaline/testing/byte_streams.hpp"
#include "tessaline/testing/temp_dir.hpp"

#include <gtest/gtest.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <algorithm>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace tessaline::machine {
namespace {

namespace cc = cnc::controller;
using tessaline::testing::MemorySource;
using tessaline::testing::TempDir;
using tessaline::testing::write_file;

// The warn lines of the estimate's log target while it lives.
class LogCapture {
public:
    // `level_` is read from `logger_`, so `logger_` has to stay declared first: members are
    // initialised in declaration order. The ring buffer keeps the newest 16 lines.
    LogCapture() : logger_(log_target("tessaline_core::machine::estimate")), level_(logger_->level()) {
        sink_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
        // The pattern yields "warning <text>", and the empty line ending leaves no break at the
        // end, so tests can compare whole strings.
        sink_->set_formatter(
            std::make_unique<spdlog::pattern_formatter>("%l %v", spdlog::pattern_time_type::local, ""));
        logger_->sinks().push_back(sink_);
        logger_->set_level(spdlog::level::warn);
    }
    // Takes out its own sink and no other, then restores the level, which leaves the logger as the
    // constructor found it.
    ~LogCapture() {
        auto& sinks = logger_->sinks();
        sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
        logger_->set_level(level_);
    }
    std::vector<std::string> lines() const { return sink_->last_formatted(); }

private:
    Logger logger_;
    spdlog::level::level_enum level_;
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

// A fixed name in place of a computed hash: different programs are stored under it, so a test can
// tell that the code hands the name through unchanged.
constexpr std::string_view kName = "0f343b0931126a20f133d67c2b018a3b1eb3a4e5d6e3b0f0b0ae1d7e8e1c1bb0";

const std::string kProgram = "G21 G90\nG0 X0 Y0\nG1 X30 F600\nG2 X40 Y10 I0 J10\nG0 Z5\nM30\n";

// Marks and the last line must match exactly, while the seconds may differ by the few units in the
// last place that EXPECT_DOUBLE_EQ allows.
void expect_same_estimate(const job::Estimate& got, const job::Estimate& want) {
    EXPECT_EQ(got.marks, want.marks);
    EXPECT_EQ(got.last_line, want.last_line);
    EXPECT_DOUBLE_EQ(got.total_seconds(), want.total_seconds());
}

class EstimateTasksTest : public ::testing::Test {
protected:
    // A test that stores two programs must give them different file names, or the second would
    // overwrite the first.
    StoredProgram store(std::string_view bytes, std::string_view name = "program.gcode") {
        const auto path = dir_ / name;
        write_file(path, bytes);
        return StoredProgram{path, std::string(kName)};
    }

    TempDir dir_;
};

// Programs that must read as the same lines as a reference program.
struct SameLines {
    const char* name;
    std::string program;
    std::string reference;
    std::uint64_t lines;  // of the analysed program
};

// GoogleTest finds this function by argument lookup and prints the short name for a failing case
// instead of the program's raw bytes.
void PrintTo(const SameLines& c, std::ostream* out) { *out << c.name; }

class EstimateLineEndings : public EstimateTasksTest, public ::testing::WithParamInterface<SameLines> {};

TEST_P(EstimateLineEndings, EstimateAndAnalysisMatchTheReference) {
    const SameLines& c = GetParam();
    const auto program = store(c.program);
    const auto reference = store(c.reference, "reference.gcode");

    // The request numbers differ so that the check on 41 shows that each answer carries the number
    // of its own call.
    const EstimateReady ready = estimate_program_time(41, program, PlannerSettings{});
    const EstimateReady expected = estimate_program_time(42, reference, PlannerSettings{});
    EXPECT_EQ(ready.request, 41u);
    ASSERT_TRUE(ready.estimate);
    ASSERT_TRUE(expected.estimate);
    expect_same_estimate(*ready.estimate, *expected.estimate);

    const ProgramAnalysis analysis = analyse_program(program, PlannerSettings{});
    const ProgramAnalysis reference_analysis = analyse_program(reference, PlannerSettings{});
    ASSERT_TRUE(analysis) << analysis.error();
    ASSERT_TRUE(reference_analysis) << reference_analysis.error();
    EXPECT_EQ(analysis->program.path, program.path);
    EXPECT_EQ(analysis->program.sha256, kName);
    // The line count is compared with the number in the table and not with the reference, since
    // blank lines count here even where the two programs need not have equally many.
    EXPECT_EQ(analysis->scan.lines, c.lines);
    EXPECT_EQ(analysis->scan.analysis, reference_analysis->scan.analysis);
    expect_same_estimate(analysis->scan.estimate, reference_analysis->scan.estimate);
}

std::string with_endings(std::string text, std::string_view ending) {
    std::string out;
    for (const char c : text) {
        if (c == '\n') {
            out += ending;
        } else {
            out += c;
        }
    }
    return out;
}

// The byte E4 alone is not valid UTF-8 and must read like C3 A4, the UTF-8 form of the same
// letter. In BlankOnly a line feed, a CR LF pair, a lone CR and a last line feed each end one
// line, which gives 4; the third line is empty and the fourth holds a no-break space. A missing
// final break does not lower the count of 6.
INSTANTIATE_TEST_SUITE_P(
    Programs, EstimateLineEndings,
    ::testing::Values(SameLines{"CrOnly", with_endings(kProgram, "\r"), kProgram, 6},
                      SameLines{"CrLf", with_endings(kProgram, "\r\n"), kProgram, 6},
                      SameLines{"NoFinalBreak", kProgram.substr(0, kProgram.size() - 1), kProgram, 6},
                      SameLines{"Latin1Comment", "G0 X0 Y0\nG1 X30 F600 (Fr\xe4se)\nM30\n",
                                "G0 X0 Y0\nG1 X30 F600 (Fr\xc3\xa4se)\nM30\n", 3},
                      SameLines{"BlankOnly", "\n  \t\r\n\r\xc2\xa0\n", "", 4}),
    [](const ::testing::TestParamInfo<SameLines>& info) { return std::string(info.param.name); });

TEST_F(EstimateTasksTest, AProgramTakesTime) {
    const EstimateReady ready = estimate_program_time(1, store(kProgram), PlannerSettings{});
    ASSERT_TRUE(ready.estimate);
    // Six lines and the closing wait line of the program reader.
    EXPECT_EQ(ready.estimate->last_line, 7u);
    EXPECT_GT(ready.estimate->feed_seconds, 3.0);  // 30 mm at 600 mm/min, then the arc
}

TEST_F(EstimateTasksTest, InterruptedReadsAreRetried) {
    // Reads of 5 bytes cut through the lines and are interrupted in between, so an equal estimate
    // shows that no byte is lost or read twice.
    const MemorySource chunked(kProgram, {.chunk = 5, .interrupts = true});
    const EstimateReady chunks = estimate_program_time(5, kName, chunked.opener(), PlannerSettings{});
    const EstimateReady whole = estimate_program_time(6, store(kProgram), PlannerSettings{});
    ASSERT_TRUE(chunks.estimate);
    ASSERT_TRUE(whole.estimate);
    expect_same_estimate(*chunks.estimate, *whole.estimate);
}

TEST_F(EstimateTasksTest, AReadErrorMidwayGivesNoEstimate) {
    LogCapture log;
    // Three lines are out when the read fails.
    const MemorySource failing(kProgram, {.chunk = 5, .interrupts = true, .fail_after = 30});
    // The first three lines take 8 + 9 + 12 = 29 bytes, so a limit of 30 falls inside the fourth.
    // What was read up to there must not come back as a partial estimate.
    const EstimateReady ready = estimate_program_time(9, kName, failing.opener(), PlannerSettings{});
    EXPECT_EQ(ready.request, 9u);
    EXPECT_FALSE(ready.estimate);
    // Comparing the whole list also shows that the failure is logged exactly once.
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"warning cannot estimate the program " + std::string(kName) +
                                                     ": Input/output error"}));
}

TEST_F(EstimateTasksTest, AMissingProgramGivesNoEstimate) {
    LogCapture log;
    const EstimateReady ready =
        estimate_program_time(3, StoredProgram{dir_ / "gone.gcode", std::string(kName)}, PlannerSettings{});
    EXPECT_EQ(ready.request, 3u);
    EXPECT_FALSE(ready.estimate);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"warning cannot estimate the program " + std::string(kName) +
                                                     ": No such file or directory"}));
}

TEST_F(EstimateTasksTest, UnreadableProgramsAreRefusedWithTheCause) {
    const ProgramAnalysis missing = analyse_program(StoredProgram{dir_ / "gone.gcode", std::string(kName)}, {});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Cannot read the program: No such file or directory");

    // A directory exists, and Linux lets it be opened for reading and reports the error at the
    // read, so this is another kind of failure than the missing file.
    const ProgramAnalysis folder = analyse_program(StoredProgram{dir_.path(), std::string(kName)}, {});
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error(), "Cannot read the program: Is a directory");
}

TEST_F(EstimateTasksTest, TheRequestContextTravelsThroughUntouched) {
    auto context = std::make_unique<int>(17);
    // The address is taken before the move, because `context` is null afterwards. A unique_ptr
    // cannot be copied, so the same address at the end means that the object itself was passed
    // along.
    const int* held = context.get();
    ProgramAnalysed<std::unique_ptr<int>> analysed =
        analyse_program_file(std::move(context), store(kProgram), PlannerSettings{});
    EXPECT_EQ(analysed.context.get(), held);
    ASSERT_TRUE(analysed.result);
    // The scan counts the six lines of the text, without the closing wait line that the estimate's
    // last_line includes.
    EXPECT_EQ(analysed.result->scan.lines, 6u);
    ASSERT_TRUE(analysed.result->scan.analysis.program_end);
    EXPECT_EQ(analysed.result->scan.analysis.program_end->command, "M30");
}

}  // namespace
}  // namespace tessaline::machine
