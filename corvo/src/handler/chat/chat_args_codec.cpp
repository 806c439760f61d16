// The codec of the records of chat_args.hpp, compiled once here.
#include "handler/chat/chat_args.hpp"

// Each line answers one CORVO_JSON_RECORD_EXTERN line of the header, here for the argument
// records. A new record needs both, and its instantiation may appear only once in the program.
CORVO_JSON_RECORD_INSTANTIATE(corvo::handler::CreateSessionArgs);
CORVO_JSON_RECORD_INSTANTIATE(corvo::handler::GetSessionsArgs);
CORVO_JSON_RECORD_INSTANTIATE(corvo::handler::CountSessionsArgs);
CORVO_JSON_RECORD_INSTANTIATE(corvo::handler::DeleteSessionArgs);
// Listed although it has no field rules: the codec and the validation of a record are independent
// of each other.
CORVO_JSON_RECORD_INSTANTIATE(corvo::handler::UpdateSessionTitleArgs);
CORVO_JSON_RECORD_INSTANTIATE(corvo::handler::ForkSessionArgs);
CORVO_JSON_RECORD_INSTANTIATE(corvo::handler::ExportPastChatArgs);
CORVO_JSON_RECORD_INSTANTIATE(corvo::handler::ChatMigrateArgs);
CORVO_JSON_RECORD_INSTANTIATE(corvo::handler::GetMessagesArgs);
CORVO_JSON_RECORD_INSTANTIATE(corvo::handler::GetMessagesByMessageIdsArgs);
CORVO_JSON_RECORD_INSTANTIATE(corvo::handler::ArchiveMessageArgs);
CORVO_JSON_RECORD_INSTANTIATE(corvo::handler::DeleteMessageArgs);
CORVO_JSON_RECORD_INSTANTIATE(corvo::handler::GetChatTurnCostDetailArgs);
CORVO_JSON_RECORD_INSTANTIATE(corvo::handler::StopChatArgs);
CORVO_JSON_RECORD_INSTANTIATE(corvo::handler::JumpQueueTaskArgs);
CORVO_JSON_RECORD_INSTANTIATE(corvo::handler::OptimizeUserInputArgs);
// This record and ProvideUserResponseArgs adjust their codec through a corvo_json_options
// overload, which has to stay in the header beside the record so that it is visible when the codec
// is compiled here.
CORVO_JSON_RECORD_INSTANTIATE(corvo::handler::SendMsgToChatArgs);
CORVO_JSON_RECORD_INSTANTIATE(corvo::handler::ProvideUserResponseArgs);
CORVO_JSON_RECORD_INSTANTIATE(corvo::handler::CreateWorkTreeArgs);
CORVO_JSON_RECORD_INSTANTIATE(corvo::handler::RemoveWorkTreeArgs);
CORVO_JSON_RECORD_INSTANTIATE(corvo::handler::UpdateWorkTreeAfterMergeArgs);
// The reply records follow, in the order the header defines them.
CORVO_JSON_RECORD_INSTANTIATE(corvo::handler::CreateSessionResponse);
CORVO_JSON_RECORD_INSTANTIATE(corvo::handler::GetSessionsResponse);
CORVO_JSON_RECORD_INSTANTIATE(corvo::handler::CountSessionsResponse);
CORVO_JSON_RECORD_INSTANTIATE(corvo::handler::ExportPastChatResponse);
CORVO_JSON_RECORD_INSTANTIATE(corvo::handler::OptimizeUserInputResponse);
CORVO_JSON_RECORD_INSTANTIATE(corvo::handler::CreateWorkTreeResponse);
CORVO_JSON_RECORD_INSTANTIATE(corvo::handler::UpdateWorkTreeAfterMergeResponse);
