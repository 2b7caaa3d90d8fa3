#pragma once
// Bringing a chosen update onto the disk: the staging folder of its version
// (with the verified manifest pair beside the files), each component
// downloaded with resume and then checked for size, SHA-256 and signature.

#include "update/updater.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace tessaline::update {

// refused: a component file failed its check (it is deleted, and the version
// counts as failed); otherwise the download failed and is tried again later.
struct DownloadError {
    std::string message;
    bool refused = false;
};

// Checks the file's size, digest and signature, in that order, reading it
// once in bounded pieces (its bytes are never held whole). Blocking.
std::expected<void, CheckError> verify_download(const std::filesystem::path& file, const ComponentRelease& release,
                                                std::span<const TrustedKey> keys);

boost::asio::awaitable<std::expected<std::vector<StagedComponent>, DownloadError>> update_download(
    std::shared_ptr<Updater> updater, AvailableUpdate update);

}  // namespace tessaline::update
