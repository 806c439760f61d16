#pragma once
// Outcome texts shared by several monitoring payloads.

#include <boost/describe/enum.hpp>

namespace corvo::telemetry {

enum class DrelmEventStatus { Success, Failed, None };
BOOST_DESCRIBE_ENUM(DrelmEventStatus, Success, Failed, None)

}  // namespace corvo::telemetry
