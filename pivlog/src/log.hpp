#pragma once

#include <spdlog/logger.h>

namespace pivlog {

// Warnings of the library go to standard error.
spdlog::logger& logger();

}  // namespace pivlog
