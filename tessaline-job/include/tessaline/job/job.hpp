#pragma once
// The job document: one source program, the recipe applied to it and the
// product built from them. The hub keeps each revision as a file of its own
// (the text form) and sends jobs to the apps as JSON values.

#include <cstdint>
#include <optional>
#include <string>

#include "tessaline/job/analysis.hpp"
#include "tessaline/job/description.hpp"
#include "tessaline/job/job_error.hpp"
#include "tessaline/job/points.hpp"
#include "tessaline/job/recipe.hpp"
#include "tessaline/json/value.hpp"

namespace tessaline::json {
class Writer;
}

namespace tessaline::job {

struct Device {
    std::string device_id;
    std::string device_name;
    friend bool operator==(const Device&, const Device&) = default;
};

struct Source {
    std::uint32_t version = 1;
    std::string kind;
    std::string sha256;
    std::uint64_t size = 0;
    std::uint64_t lines = 0;
    std::optional<json::Value> origin;
    std::optional<json::Value> generator;
    Analysis analysis;
    friend bool operator==(const Source&, const Source&) = default;
};

enum class ProductState { Pending, Ready, Failed };
std::string_view product_state_name(ProductState state);  // "pending", "ready", "failed"

struct Product {
    ProductState state = ProductState::Pending;
    std::uint32_t engine = 1;
    std::optional<std::string> checksum;
    std::optional<std::uint64_t> size;
    std::optional<std::uint64_t> lines;
    std::optional<Bounds> bounds;
    std::optional<json::Value> estimate;
    std::optional<json::Value> error;
    friend bool operator==(const Product&, const Product&) = default;
};

struct Job {
    std::uint32_t version = 1;
    std::string id;
    std::uint64_t revision = 0;
    std::string port;
    std::string name;
    json::Value context;  // what the app gave, null when absent
    std::uint64_t created_at = 0;
    std::uint64_t updated_at = 0;
    std::optional<Device> updated_by;
    Source source;
    Recipe recipe;
    std::optional<Product> product;
    std::optional<Description> description;
    std::optional<json::Value> run;  // the hub's record of the latest run, opaque here
    friend bool operator==(const Job&, const Job&) = default;
};

// Reads a whole job document under the version rule.
[[nodiscard]] JobResult<Job> read_job_document(const json::Value& document);

// The job file's text: compact, members in declared order.
std::string write_job_json(const Job& job);
void write_job(json::Writer& writer, const Job& job);
// What the apps receive: the same members, in byte order of their names.
json::Value job_value(const Job& job);

// The records on their own, wherever they occur.
void write_source(json::Writer& writer, const Source& source);
void write_product(json::Writer& writer, const Product& product);
void write_device(json::Writer& writer, const Device& device);
void write_bounds(json::Writer& writer, const Bounds& bounds);
void write_xyz(json::Writer& writer, const Xyz& point);
void write_xy(json::Writer& writer, const Xy& point);

// The analysis as the "analysis" member of a source holds it.
void write_analysis(json::Writer& writer, const Analysis& analysis);
json::Value analysis_value(const Analysis& analysis);
[[nodiscard]] json::Result<Analysis> read_analysis(const json::Value& value);

}  // namespace tessaline::job
