#pragma once
// The methods of service "chat" that answer once: sessions, messages, worktrees, the queue jump,
// a turn's cost, input optimisation, the stop, appended messages, titles, export and fork. Each
// takes its decoded argument record and returns its reply record or the error envelope it answers
// with; the chat handler's method table decodes, calls and replies. They are compiled apart from
// its streamed calls.
#include "domain/records/chat/agent_context.hpp"
#include "domain/chat/chat_operation_records.hpp"
#include "domain/records/chat_turn/message_info_records.hpp"
#include "handler/base_handler.hpp"
#include "handler/chat/chat_args.hpp"
#include "handler/request_records.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace corvo::handler::chat_methods {

using Context = std::shared_ptr<const chat::AgentContext>;

// A method's answer: its reply (none: the empty success), or the error it answers with.
template <class Reply>
using Answer = boost::asio::awaitable<std::expected<Reply, ErrorResponse>>;

// A reply already written as the JSON text of its data, and what it was written from, released
// once the reply has been sent.
struct ReplyText {
    std::string text;
    std::shared_ptr<const void> written_from{};
};

Answer<void> delete_message(DeleteMessageArgs args, BaseHandler& base, Context context);
Answer<void> delete_session(DeleteSessionArgs args, BaseHandler& base, Context context);
Answer<void> revert_message(ArchiveMessageArgs args, BaseHandler& base, Context context);
Answer<void> jump_queue_task(JumpQueueTaskArgs args, BaseHandler& base, Context context);
Answer<CreateSessionResponse> create_session(CreateSessionArgs args, BaseHandler& base, Context context);
Answer<GetSessionsResponse> get_sessions(GetSessionsArgs args, BaseHandler& base, Context context);
Answer<CountSessionsResponse> count_sessions(CountSessionsArgs args, BaseHandler& base, Context context);
Answer<ReplyText> get_messages(GetMessagesArgs args, BaseHandler& base, Context context);
Answer<ReplyText> get_messages_by_message_ids(GetMessagesByMessageIdsArgs args, BaseHandler& base, Context context);
Answer<void> chat_migrate(ChatMigrateArgs args, BaseHandler& base, Context context);
Answer<std::optional<chat::MessageInfo>> stop_chat(StopChatArgs args, BaseHandler& base, Context context);
Answer<OptimizeUserInputResponse> optimize_user_input(OptimizeUserInputArgs args, BaseHandler& base, Context context);
Answer<chat::ChatTurnCostDetail> chat_turn_cost_detail(GetChatTurnCostDetailArgs args, BaseHandler& base,
                                                       Context context);
Answer<void> append_msg(SendMsgToChatArgs args, BaseHandler& base, Context context);
Answer<void> update_session_title(UpdateSessionTitleArgs args, BaseHandler& base, Context context);
Answer<CreateWorkTreeResponse> create_worktree(CreateWorkTreeArgs args, BaseHandler& base, Context context);
Answer<bj::value> remove_worktree(RemoveWorkTreeArgs args, BaseHandler& base, Context context);
Answer<UpdateWorkTreeAfterMergeResponse> update_worktree_after_merge(UpdateWorkTreeAfterMergeArgs args,
                                                                     BaseHandler& base, Context context);
Answer<ExportPastChatResponse> export_past_chat(ExportPastChatArgs args, BaseHandler& base, Context context);
Answer<chat::ForkSessionResponse> fork_session(ForkSessionArgs args, BaseHandler& base, Context context);

}  // namespace corvo::handler::chat_methods
