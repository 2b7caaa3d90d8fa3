// JSON throughput: parse and write MB/s over a 10 MB document of mixed
// records (history-like records, strings with escapes, nested values, doubles),
// printed beside a plain memcpy of the same bytes as the ceiling.
//
// Usage: json_bench [megabytes]   (default 10)

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "tessaline/json/json.hpp"

namespace bench {

namespace json = tessaline::json;

// Measures how fast JSON text turns into values and typed records and back again. make_runs()
// builds records from a fixed seed, and main() writes them once into the text that all the reads
// share. The steps depend on their order: the parsed value feeds the value-to-records and
// value-writing timings, and the records read from the text feed the typed writers. best_seconds()
// times each step, and a step that fails to read its input aborts the program.
struct Source {
  std::string sha256;
  bool kept = false;
};
// The tag parameter carries the type, so this overload and the one for Run can share a name.
inline auto json_record(json::tag<Source>) {
  return json::Record<Source>("KeptSource").field("sha256", &Source::sha256).field("kept", &Source::kept);
}

struct Run {
  std::string id;
  std::string name;
  std::uint64_t lines = 0;
  bool kept = false;
  std::int64_t started_at = 0;
  std::optional<std::uint64_t> estimated_ms;
  std::optional<std::string> alarm;
  std::optional<Source> source;
  std::vector<std::string> maps;
  std::vector<double> point;
  json::Value context;
};
inline auto json_record(json::tag<Run>) {
  return json::Record<Run>("JobRecord")
      .field("id", &Run::id)
      .field("name", &Run::name)
      .field("programLines", &Run::lines)
      .field("programKept", &Run::kept)
      .field("startedAt", &Run::started_at)
      .field("estimatedMs", &Run::estimated_ms)
      .field("alarm", &Run::alarm)
      .field("source", &Run::source, json::omit_empty)
      .field("maps", &Run::maps, json::defaulted | json::omit_empty)
      .field("point", &Run::point, json::defaulted)
      .field("context", &Run::context, json::defaulted);
}

std::vector<Run> make_runs(std::size_t bytes) {
  // The fixed seed makes the same build produce the same document on every run, so that its
  // figures can be compared.
  std::mt19937_64 random(7);
  std::uniform_real_distribution<double> coordinate(-500, 500);
  std::vector<Run> runs;
  std::size_t size = 0;
  while (size < bytes) {
    Run r;
    r.id = std::to_string(1700000000000 + runs.size());
    // The quotes, tab, newline and non-ASCII letter keep the name from being a plain run of
    // characters to copy.
    r.name = "part " + std::to_string(runs.size()) + " \"façade\"\tlayer\n";
    r.lines = random() % 1000000;
    r.kept = random() % 2;
    r.started_at = static_cast<std::int64_t>(1700000000000 + random() % 100000000);
    if (random() % 2) r.estimated_ms = random() % 10000000;
    if (random() % 5 == 0) r.alarm = "ALARM:1";
    // The remainder 0 to 5 picks a letter from a to f, so the text looks like a 64-digit hash: 2
    // gives 64 times "c".
    if (random() % 3 == 0) r.source = Source{std::string(64, 'a' + static_cast<char>(random() % 6)), true};
    // The limit is drawn anew on every pass, so there are at most two entries: none in 1/3 of the
    // records, one in 4/9 and two in 2/9.
    for (int i = 0; i < static_cast<int>(random() % 3); ++i) r.maps.push_back(std::string(64, 'f'));
    for (int i = 0; i < 3; ++i) r.point.push_back(coordinate(random));
    r.context = json::Value(json::Object{{"app", json::Value("phone")},
                                         {"offsets", json::Value(json::Array{json::Value(coordinate(random)),
                                                                             json::Value(1e-7), json::Value(1e16)})},
                                         {"retry", json::Value(static_cast<std::int64_t>(random() % 5) - 2)}});
    // The extra 1 stands for the comma between records, so the total follows the length of the
    // finished array closely.
    size += json::write_compact(r).size() + 1;
    runs.push_back(std::move(r));
  }
  return runs;
}

template <class F>
double best_seconds(int rounds, F&& f) {
  double best = 1e100;
  for (int i = 0; i < rounds; ++i) {
    const auto start = std::chrono::steady_clock::now();
    f();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    // The fastest round counts, since other load on the computer can only add time.
    best = std::min(best, took.count());
  }
  return best;
}

}  // namespace bench

int main(int argc, char** argv) {
  namespace json = tessaline::json;
  const std::size_t megabytes = argc > 1 ? static_cast<std::size_t>(std::atoi(argv[1])) : 10;
  const std::vector<bench::Run> runs = bench::make_runs(megabytes * 1000 * 1000);
  const std::string text = json::write_compact(runs);
  const double mb = static_cast<double>(text.size()) / 1e6;
  std::printf("document: %zu records, %.1f MB\n", runs.size(), mb);

  std::vector<char> copy(text.size());
  volatile char sink = 0;
  const double memcpy_s = bench::best_seconds(5, [&] {
    std::memcpy(copy.data(), text.data(), text.size());
    // Reading a byte into a volatile keeps the compiler from dropping the copy as unused.
    sink = copy[copy.size() / 2];
  });

  std::optional<json::Value> value;
  const double parse_s = bench::best_seconds(3, [&] {
    auto v = json::parse(text);
    if (!v) std::abort();
    // Kept for the two timings below that start from a value. From the second round on, this also
    // frees the previous tree within the measured time.
    value = std::move(*v);
  });
  std::vector<bench::Run> read_back;
  const double typed_s = bench::best_seconds(3, [&] {
    auto r = json::read<std::vector<bench::Run>>(text);
    if (!r) std::abort();
    read_back = std::move(*r);
  });
  const double from_value_s = bench::best_seconds(3, [&] {
    auto r = json::from_value<std::vector<bench::Run>>(*value);
    if (!r) std::abort();
  });
  std::size_t written = 0;
  const double write_value_s = bench::best_seconds(3, [&] { written = json::write_value(*value).size(); });
  const double write_typed_s = bench::best_seconds(3, [&] { written = json::write_compact(read_back).size(); });
  const double write_pretty_s = bench::best_seconds(3, [&] { written = json::write_pretty(read_back).size(); });
  // Checks the round trip outside the timings: the records read back must write the very same
  // bytes.
  if (json::write_compact(read_back) != text) std::abort();

  auto row = [&](const char* what, double seconds) {
    // Every rate uses the size of the compact text, also for the pretty writer, whose output is
    // longer. For 10 MB, 50 ms beside a memcpy of 1 ms prints 200 MB/s and 2.0%.
    std::printf("%-34s %9.1f MB/s  (%5.1f%% of memcpy)\n", what, mb / seconds, 100.0 * memcpy_s / seconds);
  };
  row("memcpy (the ceiling)", memcpy_s);
  row("parse text into a value", parse_s);
  row("read text into typed records", typed_s);
  row("read a value into typed records", from_value_s);
  row("write a value (compact)", write_value_s);
  row("write typed records (compact)", write_typed_s);
  row("write typed records (pretty)", write_pretty_s);
  (void)sink;
  (void)written;
  return 0;
}
