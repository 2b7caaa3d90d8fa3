/*
 * Opens names relative to a folder handle with open_beneath and compares the error code, 0
 * standing for success. Each case runs once per Containment value on its own WatchTree, so a
 * difference between the two ways shows up as a failure of one of them.
 */
#include "native/watch/open_beneath.hpp"

#include "tests/native/watch/watch_tree.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <tuple>

namespace tessaline::native {
namespace {

struct OpenCase {
    const char* label;
    std::string relative;
    Want want;
    int error;  // 0: opened
};

// Both ways of keeping links inside give the same answers: the kernel's
// RESOLVE_BENEATH with its fallback, and the check of the opened handle's
// real path that stands in where the kernel has no openat2.
class OpenBeneath : public ::testing::TestWithParam<std::tuple<Containment, OpenCase>> {
protected:
    testing::WatchTree tree;
};

TEST_P(OpenBeneath, FollowsLinksOnlyWhileTheyStayInside) {
    const auto& [containment, c] = GetParam();
    // root owns the handle that open_beneath is given through get(), so it has to live until the
    // call is done.
    auto root = open_folder_root(tree.folder().string());
    ASSERT_TRUE(root);
    auto opened = open_beneath(root->get(), c.relative, c.want, containment);
    EXPECT_EQ(opened ? 0 : opened.error(), c.error) << (opened ? "opened" : std::strerror(opened.error()));
}

// EXDEV marks a name that leads out, whatever is wanted, even a mere Handle. link_abs_in and
// link_back_in end inside, but RESOLVE_BENEATH alone refuses absolute links and any step above the
// root, so these cases need the fallback. No process writes to the fifo, so a blocking open for
// reading would hang; ENXIO is expected instead.
INSTANTIATE_TEST_SUITE_P(
    Table, OpenBeneath,
    ::testing::Combine(
        ::testing::Values(Containment::Beneath, Containment::Checked),
        ::testing::Values(OpenCase{"file", "b.nc", Want::File, 0},
                          OpenCase{"folder", "A", Want::Folder, 0},
                          OpenCase{"the_folder", ".", Want::Folder, 0},
                          OpenCase{"link_in", "link_in", Want::File, 0},
                          OpenCase{"absolute_link_in", "link_abs_in", Want::File, 0},
                          OpenCase{"link_out_and_back_in", "link_back_in", Want::File, 0},
                          OpenCase{"folder_link_in", "link_dir_in", Want::Folder, 0},
                          OpenCase{"link_up_from_a_subfolder", "A/link_up_in", Want::File, 0},
                          OpenCase{"link_out", "link_out", Want::File, EXDEV},
                          OpenCase{"link_out_handle", "link_out", Want::Handle, EXDEV},
                          OpenCase{"absolute_link_out", "link_out_abs", Want::File, EXDEV},
                          OpenCase{"chained_link_out", "A/link_up_out", Want::Handle, EXDEV},
                          OpenCase{"folder_link_out", "link_dir_out", Want::Folder, EXDEV},
                          OpenCase{"through_a_folder_link_out", "link_dir_out/x.nc", Want::File, EXDEV},
                          OpenCase{"dotdot", "..", Want::Folder, EXDEV},
                          OpenCase{"fifo_is_no_file", "fifo", Want::File, ENXIO},
                          OpenCase{"folder_is_no_file", "A", Want::File, EISDIR},
                          OpenCase{"file_is_no_folder", "b.nc", Want::Folder, ENOTDIR},
                          OpenCase{"dangling", "dangling", Want::Handle, ENOENT},
                          OpenCase{"loop", "loop", Want::Handle, ELOOP})),
    [](const auto& info) {
        // The prefix keeps the names unique, as every label occurs once for each containment and
        // gtest rejects duplicate test names.
        const bool beneath = std::get<0>(info.param) == Containment::Beneath;
        return std::string(beneath ? "beneath_" : "checked_") + std::get<1>(info.param).label;
    });

}  // namespace
}  // namespace tessaline::native
