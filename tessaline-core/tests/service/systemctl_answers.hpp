#pragma once
// systemctl's answers to `show --property=...`, as the service tests script
// them for the recording service manager.

#include "platform/service_manager.hpp"

#include <string>

namespace tessaline::test_support {

inline platform::RecordingServiceManager::Answer load_state(const char* state) {
    return {0, std::string("LoadState=") + state + "\n"};
}
inline platform::RecordingServiceManager::Answer active_state(const char* state) {
    return {0, std::string("ActiveState=") + state + "\n"};
}

}  // namespace tessaline::test_support
