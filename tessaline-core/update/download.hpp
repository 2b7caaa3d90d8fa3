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

// Reads the whole file and checks its size, digest and signature, in that
// order; gives the bytes. Blocking.
std::expected<std::string, CheckError> verify_download(const std::filesystem::path& file, const ComponentRelease& release,
                                                       std::span<const TrustedKey> keys);

boost::asio::awaitable<std::expected<std::vector<StagedComponent>, DownloadError>> update_download(
    std::shared_ptr<Updater> updater, AvailableUpdate update);

}  // namespace tessaline::update
