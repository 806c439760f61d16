#pragma once
// The JSON form of one IDE command call and of the IDE's reply, as they travel over the host IPC
// inside the params of an "execute_command" request: the IDE command service's own messages.

#include "infrastructure/rpc/manager_messages.hpp"

namespace corvo::ide_command {

using rpc::BaseResp;
using rpc::CommandResultPayload;
using rpc::ExecuteCommandRequest;
using rpc::ExecuteCommandResponse;

}  // namespace corvo::ide_command
