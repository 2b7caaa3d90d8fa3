// Stand-ins for the update hand-over until it is built: each says so.
#include "console/system_integration.hpp"

namespace tessaline {

Result<> run_update_task() { return fail("the update task runs from an install"); }

}  // namespace tessaline
