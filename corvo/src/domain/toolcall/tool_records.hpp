#pragma once
// Records that file tools report with their results.

#include "framework/tool/toolcall_result.hpp"

namespace corvo::toolcall {

using framework::tool::FileToolcallDataChangeDiffInfo;

}  // namespace corvo::toolcall
