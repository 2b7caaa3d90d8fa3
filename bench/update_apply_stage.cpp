// The update task's preparation of a staged release with a 60 MB core: the
// capped copy into the install's incoming folder, the check (size, SHA-256,
// Ed25519) and the new version folder, beside cp plus sha256sum of the same
// file in the same run. Best of five, with the ratio.
//
//   update_apply_stage [MB]   (default 60; the folders are made under TMPDIR)

#include "bench_support.hpp"

#include "service/staged_release.hpp"
#include "update/install_layout.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>

namespace {

namespace fs = std::filesystem;
using namespace tessaline;

void write_bytes(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The encoded length from sodium counts the ending NUL, which the resize drops. A 64-byte
// signature needs a buffer of 89 and comes back as 88 characters, padding included.
std::string base64(const unsigned char* bytes, std::size_t size) {
    std::string out(sodium_base64_encoded_len(size, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), bytes, size, sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);
    return out;
}

// Signs the exact bytes given and returns the detached signature as base64. main uses it for the
// core and then for the manifest, with the same secret key.
std::string signature(const std::string& bytes, const unsigned char* secret) {
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), secret);
    return base64(sig, sizeof sig);
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t megabytes = argc > 1 ? static_cast<std::size_t>(std::atoi(argv[1])) : 60;
    // sodium_init returns 1 when the library is already set up, so only a negative value is a
    // failure. It comes before the key pair is made.
    if (sodium_init() < 0) return 1;
    update::TrustedKey key{};
    unsigned char secret[crypto_sign_SECRETKEYBYTES];
    // A new key pair for each run: the public half is the only trusted key in the context below,
    // so both signatures have to come from this secret.
    crypto_sign_keypair(key.data(), secret);

    // mkdtemp replaces the six X characters inside the string itself, so the folder's path can be
    // read from pattern only after the call.
    std::string pattern = (fs::temp_directory_path() / "tessaline-stage-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return 1;
    const fs::path dir = pattern;
    const fs::path root = dir / "T";
    const fs::path data = dir / "data";
    const fs::path staging = data / "update" / "staging" / "0.6.1";
    fs::create_directories(root / "versions" / "0.6.0");
    fs::create_directories(staging);
    write_bytes(root / "versions" / "0.6.0" / "tessaline-core", "core 0.6.0");
    write_bytes(root / "versions" / "0.6.0" / "tessaline-driver", "driver 0.6.0");
    write_bytes(root / "versions" / "0.6.0" / "components.json", R"({"core": "0.6.0", "driver": "0.6.0"})");
    // The link's target is relative and resolves from the folder that holds the link, so
    // root/current leads to root/versions/0.6.0.
    fs::create_directory_symlink(fs::path("versions") / "0.6.0", root / "current");

    std::string core(megabytes * 1'000'000, '\0');
    // The fixed seed gives the same core bytes in every run of one size. A megabyte here is
    // 1,000,000 bytes, a multiple of 8, so the loop leaves no tail unfilled: 60 MB takes 7,500,000
    // draws.
    std::mt19937_64 random(7);
    for (std::size_t i = 0; i + 8 <= core.size(); i += 8) {
        const auto word = random();
        std::memcpy(core.data() + i, &word, 8);
    }
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(core.data()), core.size());
    std::string hex;
    // Two digits for each byte keep leading zeros: 0x0a becomes "0a", and the 32-byte digest 64
    // characters.
    for (auto b : digest) hex += fmt::format("{:02x}", b);
    // Doubled braces are literal ones to fmt. The manifest carries the core's digest, size and
    // signature, so the core must be final before this text is built.
    const std::string manifest = fmt::format(
        R"({{"schema": 1, "channel": "stable", "version": "0.6.1", "protocol": 3, "published_at": "2026-12-01T00:00:00Z", "platforms": {{"{}": {{"core": {{"version": "0.6.1", "url": "https://u/core", "sha256": "{}", "size": {}, "key_id": "{}", "signature": "{}"}}}}}}}})",
        update::release_platform_key(*update::build_release_platform()), hex, core.size(), update::key_id_of(key),
        signature(core, secret));
    write_bytes(staging / "manifest.json", manifest);
    // The signature covers the same string that was written as manifest.json, so a change to
    // either file alone would break the match.
    write_bytes(staging / "manifest.json.sig",
                fmt::format(R"({{"key_id": "{}", "signature": "{}"}})", update::key_id_of(key), signature(manifest, secret)));
    write_bytes(staging / "core", core);
    // The core is on disk now, so its memory is given up before the timed rounds start.
    core.clear();
    core.shrink_to_fit();

    const TaskContext context{root, data, {key}, "0.6.0", *update::build_release_platform()};
    const InstallRequest request{"bench", "0.6.1", *update::parse_version("0.6.1")};
    // The copy is hashed rather than the source, and && makes a failed cp fail the whole command.
    const std::string tools = fmt::format("cp '{}' '{}' && sha256sum '{}' > /dev/null", (staging / "core").string(),
                                          (dir / "core.copy").string(), (dir / "core.copy").string());

    // Both start far above any real time, so the first round replaces them.
    double prepare_best = 1e9;
    double tools_best = 1e9;
    for (int round = 0; round < 5; ++round) {
        // The last round's version folder goes before the clock starts, so each round builds it
        // anew. The staged files are written once and serve all five rounds.
        fs::remove_all(root / "versions" / "0.6.1");
        auto start = bench::Clock::now();
        auto release = prepare_staged_release(context, request);
        prepare_best = std::min(prepare_best, bench::seconds_since(start));
        if (!release) {
            std::fprintf(stderr, "prepare_staged_release: %s\n", release.error().c_str());
            fs::remove_all(dir);
            return 1;
        }
        // Removing the copy outside the timed part makes cp create a new file each time. In the
        // first round there is none, which is no error.
        fs::remove(dir / "core.copy");
        start = bench::Clock::now();
        if (std::system(tools.c_str()) != 0) {
            std::fprintf(stderr, "cp or sha256sum failed\n");
            fs::remove_all(dir);
            return 1;
        }
        tools_best = std::min(tools_best, bench::seconds_since(start));
    }
    fs::remove_all(dir);

    const double mb = double(megabytes);
    std::printf("%zu MB core, best of 5\n", megabytes);
    std::printf("prepare_staged_release (copy, SHA-256, Ed25519, version folder): %.3f s, %.0f MB/s\n", prepare_best,
                mb / prepare_best);
    std::printf("cp + sha256sum: %.3f s, %.0f MB/s\n", tools_best, mb / tools_best);
    // A ratio of times: 0.6 s against 0.5 s prints 1.20, so above 1 the preparation is the slower
    // side.
    std::printf("ratio prepare / (cp + sha256sum): %.2f\n", prepare_best / tools_best);
    return 0;
}
