#pragma once
// The file diffs of the AI's edits for one user message, as the snapshot store lists them.

#include <boost/json.hpp>

namespace corvo::snapshot {

using AiEditFileDiffListRequest = boost::json::value;
using AiEditFileDiff = boost::json::value;

}  // namespace corvo::snapshot
