// Stand-in for the local client until it is built.
#include "local_client.hpp"

#include <fmt/format.h>

namespace tessaline {

Result<> pair_command(std::uint16_t port) {
    return fail(fmt::format("cannot open a pairing window on port {}: this build has no local client yet", port));
}

}  // namespace tessaline
