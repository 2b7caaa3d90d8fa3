/*
 * Brings one chosen update into its staging folder and checks each component before reporting it
 * as staged. The coroutine sends the downloads, checks and other long file work to the blocking
 * pool and awaits each job before it makes the next: the folder comes first, then the manifest
 * pair, the clearing of other versions, and the components in turn. Files that passed stay on disk
 * when a later component fails, so the next attempt finds them and only checks them again.
 * verify_download needs no updater state, which lets the install step run it on placed copies as
 * well.
 */
#include "update/download.hpp"

#include "byte_text.hpp"
#include "runtime/task.hpp"
#include "update/fetch.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <cstdio>
#include <exception>
#include <vector>

namespace tessaline::update {
namespace {

// Only the expected side is folded to lower case, because the computed digest comes from
// lower_hex: "AB" in a manifest matches a computed "ab".
bool same_digest(std::string_view expected, std::string_view computed) {
    if (expected.size() != computed.size()) return false;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        char c = expected[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != computed[i]) return false;
    }
    return true;
}

}  // namespace

std::expected<void, CheckError> verify_download(const std::filesystem::path& file, const ComponentRelease& release,
                                                std::span<const TrustedKey> keys) {
    if (sodium_init() < 0) return std::unexpected(CheckError::io("the crypto library did not start"));
    // One pass feeds the digest and the signature check together; which
    // check speaks is decided after it, in the order size, digest, signature.
    SignatureCheck signature(keys, release.key_id, release.signature);
    crypto_hash_sha256_state sha256;
    crypto_hash_sha256_init(&sha256);

    std::FILE* in = std::fopen(file.c_str(), "rb");
    if (in == nullptr) return std::unexpected(CheckError::io(std::error_code(errno, std::generic_category()).message()));
    // The bytes are counted as they are read, so the size compared below belongs to the same bytes
    // that were hashed.
    std::uint64_t size = 0;
    std::vector<char> buffer(std::size_t{1} << 20);
    for (;;) {
        auto n = std::fread(buffer.data(), 1, buffer.size(), in);
        crypto_hash_sha256_update(&sha256, reinterpret_cast<const unsigned char*>(buffer.data()), n);
        signature.update(std::string_view(buffer.data(), n));
        size += n;
        // A short read means the end of the file or an error, told apart by ferror below. A file
        // of exactly 2 MiB takes three reads, the last one of 0 bytes.
        if (n < buffer.size()) break;
    }
    bool failed = std::ferror(in) != 0;
    // errno is kept before fclose, which may overwrite it.
    int saved = errno;
    std::fclose(in);
    if (failed) return std::unexpected(CheckError::io(std::error_code(saved, std::generic_category()).message()));

    // The size comes first, so a truncated file is reported by its byte counts and not as a digest
    // mismatch.
    if (size != release.size) return std::unexpected(CheckError::size_mismatch(release.size, size));
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256_final(&sha256, digest);
    auto computed = lower_hex(digest, sizeof digest);
    if (!same_digest(release.sha256, computed)) return std::unexpected(CheckError::sha256_mismatch(release.sha256, computed));
    return signature.finish();
}

boost::asio::awaitable<std::expected<std::vector<StagedComponent>, DownloadError>> update_download(
    std::shared_ptr<Updater> updater, AvailableUpdate update) {
    using Out = std::expected<std::vector<StagedComponent>, DownloadError>;
    // Every pool job is made in a statement of its own before it is awaited:
    // g++ 12 destroys the captures of a lambda temporary that spans a
    // suspension twice.
    auto root = staging_folder(*updater);
    auto folder = root / update.version;

    auto prepare = spawn_blocking([folder]() -> Result<> {
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
        if (ec) return fail(ec.message());
        return {};
    });

    auto prepared = co_await std::move(prepare);
    if (!prepared) co_return Out(std::unexpect, DownloadError{fmt::format("{}: {}", folder.string(), prepared.error().message())});

    // Under the lock, so the copies match the state that chose this update.
    auto saved = updater->with_state([&](UpdaterState& state) -> Result<> {
        // Having no verified manifest in the state is not an error here; the folder is then used
        // without the pair.
        if (!state.verified_manifest) return {};
        return save_manifest_pair(folder, state.verified_manifest->manifest, state.verified_manifest->signature);
    });
    if (!saved) co_return Out(std::unexpect, DownloadError{fmt::format("{}: {}", folder.string(), saved.error().message())});

    auto clear_others = spawn_blocking([root, version = update.version] {
        std::error_code ec;
        // Clearing is best effort: a listing error ends the loop, a failed removal is passed over,
        // and the download goes on either way.
        for (std::filesystem::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
            if (it->path().filename() == version) continue;
            // remove_all removes a link, never what it points at
            std::error_code ignored;
            std::filesystem::remove_all(it->path(), ignored);
        }
    });

    co_await std::move(clear_others);

    std::vector<StagedComponent> staged;
    for (const auto& [kind, release] : update.components) {
        auto name = std::string(component_kind_text(kind));
        auto file = folder / name;
        // Unfinished bytes live under a name of their own, so a file under the final name is one
        // whose download was reported complete.
        auto partial = folder / (name + ".part");
        auto look = spawn_blocking([file] {
            std::error_code ec;
            // The link itself is looked at, so a dangling link counts as present, is not
            // downloaded over, and is left to the check below.
            return std::filesystem::exists(std::filesystem::symlink_status(file, ec));
        });
        bool present = co_await std::move(look);
        if (!present) {
            auto fetch = spawn_blocking([download = updater->transport.download, url = release.url, partial,
                                         size = release.size, limits = updater->config.fetch_limits] {
                return download(url, partial, size, limits);
            });
            auto fetched = co_await std::move(fetch);
            // The partial file is not removed here, so that the next attempt can resume from its
            // length.
            if (!fetched) co_return Out(std::unexpect, DownloadError{fmt::format("{}: {}", name, fetched.error().message())});
            auto move_in = spawn_blocking([partial, file]() -> Result<> {
                std::error_code ec;
                std::filesystem::rename(partial, file, ec);
                if (ec) return fail(ec.message());
                return {};
            });
            auto renamed = co_await std::move(move_in);
            if (!renamed) {
                co_return Out(std::unexpect, DownloadError{fmt::format("{}: {}", file.string(), renamed.error().message())});
            }
        }
        // A check that fails for want of resources is this attempt's
        // failure, not the component's.
        struct Checked {
            // refused with a failure text means that the check turned the file down; a failure
            // text alone means that the check could not run to its end; neither means that the
            // file passed.
            bool refused = false;
            std::optional<std::string> failure;
        };
        auto check = spawn_blocking([file, release, keys = updater->config.trusted_keys]() -> Checked {
            try {
                auto verified = verify_download(file, release, keys);
                if (verified) return {};
                std::error_code ignored;
                // Without this removal the next attempt would find the file present, skip the
                // download and refuse the same bytes again.
                std::filesystem::remove(file, ignored);
                return {true, verified.error().text()};
            } catch (const std::exception& failure) {
                return {false, fmt::format("background task failed: {}", failure.what())};
            }
        });
        auto checked = co_await std::move(check);
        if (checked.refused) co_return Out(std::unexpect, DownloadError{fmt::format("{}: {}", name, *checked.failure), true});
        if (checked.failure) co_return Out(std::unexpect, DownloadError{*checked.failure, false});
        // The list reaches the caller only when every component has passed; any earlier co_return
        // drops what was collected.
        staged.push_back({release.version, kind, file, release});
    }
    co_return Out(std::move(staged));
}

}  // namespace tessaline::update
