#pragma once
// Stand-in for the shared {"msg": text} error reply until the route table's own lands.

#include "http/message.hpp"

#include <string>

namespace tessaline::native {

http::Response msg_reply(int status, std::string text);

}  // namespace tessaline::native
