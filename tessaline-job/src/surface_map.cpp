/*
 * Reads and writes surface maps as JSON and names them by their content. The name is a hash of the
 * same text the writer produces, so any change to that text also changes the names of maps.
 */
#include "tessaline/job/surface_map.hpp"

#include <openssl/evp.h>

#include "tessaline/job/records.hpp"
#include "tessaline/json/writer.hpp"

namespace tessaline::job {

std::string write_surface_map_json(const SurfaceMap& map) {
    return json::write_compact(map, json::DoubleForm::Canonical);
}

// Gives the SHA-256 digest in lowercase hex, two digits per byte, which makes 64 characters.
std::string surface_map_name(const SurfaceMap& map) {
    const std::string text = write_surface_map_json(map);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string name;
    name.reserve(2 * length);
    for (unsigned int k = 0; k < length; ++k) {
        name.push_back(kHex[digest[k] >> 4]);
        name.push_back(kHex[digest[k] & 0x0f]);
    }
    return name;
}

JobResult<SurfaceMap> read_surface_map(const json::Value& document) {
    // The version is checked before decoding, so a version error is reported ahead of any
    // complaint about fields.
    if (auto newer = check_surface_map_version(document); !newer) return std::unexpected(std::move(newer.error()));
    auto map = json::from_value<SurfaceMap>(document);
    if (!map) {
        JobError error;
        error.code = JobErrorCode::InvalidDocument;
        error.message = "This surface map cannot be read: " + map.error().message + ".";
        return std::unexpected(std::move(error));
    }
    // No conversion takes place: a map in other units is rejected.
    if (map->units != "mm") {
        JobError error;
        error.code = JobErrorCode::InvalidDocument;
        error.message = "A surface map is kept in millimetres.";
        return std::unexpected(std::move(error));
    }
    return std::move(*map);
}

std::optional<SurfaceInterpolation> build_interpolation(const SurfaceMap& map) {
    return build_interpolation(map.points);
}

// Writes a key and its value, so the writer must be inside an open object.
void write_probed_with_field(json::Writer& writer, const std::optional<ProbedWith>& probed_with) {
    writer.key("probedWith");
    json::write(writer, probed_with);
}

}  // namespace tessaline::job
