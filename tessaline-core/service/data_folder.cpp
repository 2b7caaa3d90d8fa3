/*
 * Creates the shared folder and its log folder, then hands both to root and one group. Each folder
 * is worked on through a descriptor opened right after creation: the log folder is made relative
 * to its opened parent, and the rights go to exactly what was opened. Both folders are open before
 * any rights change, and the first failure ends the work with what was created left in place.
 */
#include "service/data_folder.hpp"

#include "native/watch/open_beneath.hpp"
#include "platform/folders.hpp"

#include <cerrno>
#include <fcntl.h>
#include <fmt/format.h>
#include <grp.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace tessaline {
namespace {

std::string os_text(int code) { return std::generic_category().message(code); }

// mkdir that accepts a folder already there, then the folder itself opened
// without following a link: the rights are set on what was opened, never on
// what a link planted there would name.
Result<int> make_and_open(int at, const std::filesystem::path& name, const std::filesystem::path& shown) {
    if (::mkdirat(at, name.c_str(), 0755) != 0 && errno != EEXIST)
        return std::unexpected(Error(fmt::format("cannot create {}", shown.string()), {os_text(errno)}));
    // O_DIRECTORY turns down a plain file of that name, which the EEXIST case above lets through.
    // O_NOFOLLOW covers the last part of the path only.
    int fd = ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::unexpected(Error(fmt::format("cannot create {}", shown.string()), {os_text(errno)}));
    return fd;
}

Result<gid_t> users_group() {
    long size = ::sysconf(_SC_GETGR_R_SIZE_MAX);
    // sysconf gives -1 when the system names no limit, and 16384 bytes are used then. The entry's
    // strings point into this buffer, so only the number is handed out.
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    group entry{};
    group* found = nullptr;
    int rc = ::getgrnam_r("users", &entry, buffer.data(), buffer.size(), &found);
    // getgrnam_r returns its error code instead of setting errno. An unknown group is no error to
    // it: rc is 0 and found stays null.
    if (rc != 0) return fail(os_text(rc));
    if (!found) return fail("there is no group users");
    return found->gr_gid;
}

Result<> set_rights(int fd, gid_t group) {
    if (::fchown(fd, 0, group) != 0) return fail(os_text(errno));
    // A change of owner may clear the setgid bit, so the mode is set after it.
    if (::fchmod(fd, 03770) != 0) return fail(os_text(errno));
    return {};
}

}  // namespace

std::filesystem::path shared_data_folder() { return platform::program_data_dir() / "Tessaline"; }

Result<std::filesystem::path> prepare_data_folder() {
    const auto folder = shared_data_folder();
    std::error_code ec;
    std::filesystem::create_directories(folder.parent_path(), ec);
    if (ec) return std::unexpected(Error(fmt::format("cannot create {}", folder.parent_path().string()), {ec.message()}));

    auto opened = make_and_open(AT_FDCWD, folder, folder);
    if (!opened) return std::unexpected(std::move(opened.error()));
    native::UniqueFd data(*opened);
    auto logs_opened = make_and_open(data.get(), "logs", folder / "logs");
    if (!logs_opened) return std::unexpected(std::move(logs_opened.error()));
    native::UniqueFd logs(*logs_opened);

    const auto refused = [&](Error cause) {
        return std::unexpected(Error(fmt::format("could not set who may use {}", folder.string()), {cause.chain()}));
    };
    auto group = users_group();
    if (!group) return refused(std::move(group.error()));
    if (auto set = set_rights(data.get(), *group); !set) return refused(std::move(set.error()));
    if (auto set = set_rights(logs.get(), *group); !set) return refused(std::move(set.error()));
    return folder;
}

}  // namespace tessaline
