// A program loaded into the controller takes the loaded job's analysis and
// its estimate when it is the job's own program, so that a job shows its
// estimated time at once instead of waiting for a second computation.

#include "native/hub/jobs/job_runner.hpp"

#include "native/hub/hub.hpp"
#include "tests/native/hub/hub_harness.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace tessaline::hub {
namespace {

namespace ev = cc::event;
using testing::HubHarness;

// How far the loaded job has come. WithOperations has no product analysis yet,
// WithOperationsStarted has both the product's analysis and its program, and a Plain job shares
// the source's analysis as its product's.
enum class JobKind { None, Plain, WithOperations, WithOperationsStarted };
enum class Loaded { Source, Product, Other };
// Names the object that the hub must point to, either a whole analysis or the estimate inside it;
// expected() turns it into an address.
enum class Expect { Nothing, SourceAnalysis, SourceEstimate, ProductAnalysis, ProductEstimate };

struct EstimateCase {
    std::string name;
    JobKind job;
    Loaded loaded;
    bool same_settings;  // the analysis was made with the hub's planner settings
    Expect analysis;     // the analysis the estimate is made from
    Expect estimate;     // the estimate adopted at once; Nothing: one is asked for
};

// Holds a hub with an open port, three stored programs and two analyses. A test puts a job into
// the hub, reports a program as loaded and then looks at which analysis and estimate the hub took.
class JobEstimateTest : public ::testing::TestWithParam<EstimateCase> {
protected:
    HubHarness h;
    // The three texts differ, so their sha256 values do too, and a loaded program can be told to
    // be the job's source, its product or neither.
    job::ProgramHandle source = h.store_program("G1 X1 F100\nG1 X2\n");
    job::ProgramHandle product = h.store_program("G1 X1 F100\nG1 X2\nG1 X11\nG1 X12\n");
    job::ProgramHandle other = h.store_program("G0 Z5\n");
    std::shared_ptr<job::ProgramScan> source_scan = std::make_shared<job::ProgramScan>();
    std::shared_ptr<job::ProgramScan> product_scan = std::make_shared<job::ProgramScan>();

    void SetUp() override {
        h.connect("s1");
        h.open_port("/dev/ttyACM0");
        h.hub.recipients.insert("s1");
        // The planner settings come from the hub and its current snapshot, so they are read after
        // the port has been opened.
        auto settings = hub_planner_settings(h.hub, h.snapshot->read());
        // Flipping a single setting is enough to make the analysis one of other settings, whose
        // estimate may not be adopted.
        if (!GetParam().same_settings) settings.laser_mode = !settings.laser_mode;
        source_scan->estimate.settings = settings;
        product_scan->estimate.settings = settings;
        source_scan->estimate.feed_seconds = 2;
        product_scan->estimate.feed_seconds = 4;
    }

    // Places the job in the hub directly, without a request, so that each stage can be set up
    // without running the work that leads to it.
    void load_job(JobKind kind) {
        if (kind == JobKind::None) return;
        job::Job job;
        job.id = "0b7e1f9c-5a51-4c1e-9d3b-6f0e6a3b2c11";
        job.revision = 1;
        job.port = "/dev/ttyACM0";
        job.source.sha256 = source.sha256();
        // Without operations the product's analysis is the source's own.
        const bool plain = kind == JobKind::Plain;
        // Sharing the pointer, not a copy, matters here: the test compares addresses.
        std::shared_ptr<const job::ProgramScan> product_analysis = plain ? source_scan : product_scan;
        if (kind == JobKind::WithOperations) product_analysis = nullptr;  // not yet built
        std::optional<job::ProgramHandle> product_program;
        if (kind == JobKind::WithOperationsStarted) product_program = product;
        h.hub.loaded_job = LoadedJob{std::move(job), source_scan, product_analysis, source, product_program};
    }

    // The controller reports the program of a plain load as loaded.
    void controller_loads(const job::ProgramHandle& program) {
        // The load has to be in flight before the event arrives, and the event repeats its name.
        // The handle stored with the load is what tells the hub which program was loaded.
        LoadOptions options;
        options.name = "loaded";
        h.hub.loads_in_flight.push_back(ProgramLoad{std::move(options), json::Value(), program});
        hub_fan_out_controller_event(h.hub, ev::ProgramLoaded{2, "loaded"});
    }

    // Gives an address rather than a value, so a test proves that the hub shares the job's
    // analysis and did not compute or copy an equal one.
    const void* expected(Expect what) const {
        switch (what) {
        case Expect::Nothing: return nullptr;
        case Expect::SourceAnalysis: return source_scan.get();
        case Expect::SourceEstimate: return &source_scan->estimate;
        case Expect::ProductAnalysis: return product_scan.get();
        case Expect::ProductEstimate: return &product_scan->estimate;
        }
        return nullptr;
    }
};

TEST_P(JobEstimateTest, TheJobsOwnProgramTakesItsAnalysisAndEstimate) {
    load_job(GetParam().job);
    const auto& program = GetParam().loaded == Loaded::Source    ? source
                          : GetParam().loaded == Loaded::Product ? product
                                                                 : other;
    controller_loads(program);
    const auto& estimate = h.hub.run_estimate;
    // The estimate is a member of the analysis. The two pointers are therefore checked separately:
    // the first to the scan itself, the second to the estimate inside it.
    EXPECT_EQ(static_cast<const void*>(estimate.analysis.get()), expected(GetParam().analysis));
    EXPECT_EQ(static_cast<const void*>(estimate.estimate.get()), expected(GetParam().estimate));
    // A computation must be pending exactly when no estimate was adopted, also when no job is
    // loaded or the program is a foreign one.
    EXPECT_EQ(estimate.pending.has_value(), GetParam().estimate == Expect::Nothing)
        << "an estimate not adopted is asked for";
}

// An analysis can be taken without its estimate. PlainJobsSourceOtherSettings does so because the
// settings differ. StartedJobsSource does so with equal settings: once the job has a product of
// its own, loading the source takes the source's analysis but asks for a new estimate.
INSTANTIATE_TEST_SUITE_P(
    Loads, JobEstimateTest,
    ::testing::Values(
        EstimateCase{"NoJob", JobKind::None, Loaded::Source, true, Expect::Nothing, Expect::Nothing},
        EstimateCase{"PlainJobsSource", JobKind::Plain, Loaded::Source, true, Expect::SourceAnalysis,
                     Expect::SourceEstimate},
        EstimateCase{"PlainJobsSourceOtherSettings", JobKind::Plain, Loaded::Source, false, Expect::SourceAnalysis,
                     Expect::Nothing},
        EstimateCase{"PlainJobOtherProgram", JobKind::Plain, Loaded::Other, true, Expect::Nothing, Expect::Nothing},
        EstimateCase{"BuiltJobsSource", JobKind::WithOperations, Loaded::Source, true, Expect::SourceAnalysis,
                     Expect::SourceEstimate},
        EstimateCase{"StartedJobsProduct", JobKind::WithOperationsStarted, Loaded::Product, true, Expect::ProductAnalysis,
                     Expect::ProductEstimate},
        EstimateCase{"StartedJobsSource", JobKind::WithOperationsStarted, Loaded::Source, true,
                     Expect::SourceAnalysis, Expect::Nothing}),
    [](const ::testing::TestParamInfo<EstimateCase>& info) { return info.param.name; });

}  // namespace
}  // namespace tessaline::hub
