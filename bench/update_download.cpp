// A component download from the fake update server (HTTPS, the build's test
// CA): MB/s of the resumable download plus its verification (size, SHA-256,
// Ed25519), beside curl fetching the same URL, the ratio, and the peak memory
// of the download and check together.
//
//   update_download [MiB]   (default 256; needs node and the tests' npm modules)

#include "bench_support.hpp"

#include "http/update_transport.hpp"
#include "update/download.hpp"
#include "update/manifest.hpp"

#include <tessaline/json/reader.hpp>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

namespace {

// Returns the whole file unchanged, or an empty string when it cannot be opened.
std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

int main(int argc, char** argv) {
    using namespace tessaline;
    const int mib = argc > 1 ? std::atoi(argv[1]) : 256;
    const std::filesystem::path source = TESSALINE_SOURCE_DIR;
    // The variable set before node applies to that one command, which the shell started below
    // runs.
    const std::string command = "TESSALINE_BUILD_DIR='" + std::string(TESSALINE_BINARY_DIR) + "' node '" +
                                (source / "bench" / "update_download_server.mjs").string() + "' " + std::to_string(mib);
    // The server lives while its input pipe is open.
    int to_server[2];
    if (pipe(to_server) != 0) return 1;
    FILE* from_server = nullptr;
    {
        int out[2];
        if (pipe(out) != 0) return 1;
        // The child takes the pipes as its standard input and output, and closes the parent's
        // ends. If it kept the write end of its own input, it would never see that input end.
        if (fork() == 0) {
            dup2(to_server[0], 0);
            dup2(out[1], 1);
            close(to_server[1]);
            close(out[0]);
            execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
            // Reached only if the shell could not be started. _exit leaves without flushing the
            // stdio buffers copied from the parent.
            _exit(127);
        }
        close(to_server[0]);
        // With the parent's write end closed, a server that dies early makes fgets return null
        // instead of waiting forever.
        close(out[1]);
        from_server = fdopen(out[0], "r");
    }
    char line[8192];
    // Waits for the server's one line of JSON, which holds the release, the key and the path of
    // the CA file.
    if (from_server == nullptr || std::fgets(line, sizeof line, from_server) == nullptr) {
        std::fprintf(stderr, "the fake update server did not start\n");
        return 1;
    }
    auto info = json::parse(line);
    if (!info) return 1;
    const auto& object = info->as_object();
    const auto& release_json = object.at("release").as_object();
    update::ComponentRelease release;
    release.version = release_json.at("version").as_string();
    release.url = release_json.at("url").as_string();
    release.sha256 = release_json.at("sha256").as_string();
    release.size = *release_json.at("size").as_u64();
    release.key_id = release_json.at("key_id").as_string();
    release.signature = release_json.at("signature").as_string();
    const std::string ca = object.at("ca").as_string();
    auto key = update::parse_trusted_key(object.at("key").as_string());
    if (!key) return 1;
    // Decimal megabytes, though the argument is in MiB: 268,435,456 bytes count as 268.4 MB.
    const double megabytes = double(release.size) / 1e6;
    // The process id keeps two runs at once from sharing a partial file. The path is fixed here
    // because the callback writes the file and the code after it removes it.
    const auto partial = std::filesystem::temp_directory_path() / ("tessaline-update-bench-" + std::to_string(getpid()) + ".part");

    std::printf("%d MiB component\n", mib);
    int failures = bench::in_child(
        [&] {
            // The client is made before the clock starts, so reading the CA file is not timed. It
            // gets the certificate's text, while curl gets the path.
            auto client = http::new_https_client_with_root(read_text(ca));
            const auto start = bench::Clock::now();
            auto fetched = http::download_resumable(*client, release.url, partial, release.size);
            const double download_s = bench::seconds_since(start);
            if (!fetched) {
                std::printf("download failed: %s\n", fetched.error().message().c_str());
                return 1;
            }
            const auto check_start = bench::Clock::now();
            std::vector<update::TrustedKey> keys{*key};
            auto verified = update::verify_download(partial, release, keys);
            const double check_s = bench::seconds_since(check_start);
            if (!verified) {
                std::printf("check failed: %s\n", verified.error().text().c_str());
                return 1;
            }
            // The sum leaves out the work between the two clocks. With 268.4 MB, 2 s of download
            // and 1 s of checking print 134, 268 and 89 MB/s.
            const double total = download_s + check_s;
            std::printf("download_resumable: %.0f MB/s (%.2f s)\nverify_download:    %.0f MB/s (%.2f s)\n"
                        "download and check: %.0f MB/s (%.2f s)\n",
                        megabytes / download_s, download_s, megabytes / check_s, check_s, megabytes / total, total);
            // The total leaves the callback through a file, since only the return code comes back.
            // It is read again after the curl run.
            std::FILE* out = std::fopen("/tmp/tessaline-update-bench-seconds", "w");
            if (out) {
                std::fprintf(out, "%f\n", total);
                std::fclose(out);
            }
            return 0;
        },
        "peak memory of download and check");
    std::filesystem::remove(partial);

    const auto curl_start = bench::Clock::now();
    const std::string curl = "curl -s --cacert '" + ca + "' -o /dev/null '" + release.url + "'";
    // curl's time includes starting a shell and curl itself, and its output is thrown away rather
    // than written to disk. A failed fetch is printed but does not change the exit code.
    if (std::system(curl.c_str()) == 0) {
        const double curl_s = bench::seconds_since(curl_start);
        std::printf("curl --cacert:      %.0f MB/s (%.2f s)\n", megabytes / curl_s, curl_s);
        std::ifstream seconds("/tmp/tessaline-update-bench-seconds");
        double ours = 0;
        // Without a readable total, no ratio is printed. It is curl's time over ours, so 2 s
        // against 4 s gives 0.50, and above 1 the download with its check is faster.
        if (seconds >> ours && ours > 0) std::printf("ratio to curl:      %.2f\n", curl_s / ours);
    } else {
        std::printf("curl could not fetch the URL\n");
    }
    std::filesystem::remove("/tmp/tessaline-update-bench-seconds");
    // This ends the server's input and so its life, which is why it waits until curl has fetched
    // from it.
    close(to_server[1]);
    std::fclose(from_server);
    return failures;
}
