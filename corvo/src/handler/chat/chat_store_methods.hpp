#pragma once
// The methods of service "chat" that answer once: sessions, messages, worktrees, the queue jump,
// a turn's cost, input optimisation, export and fork. The chat handler dispatches to them; they are
// compiled apart from its streamed calls.
#include "domain/records/chat/agent_context.hpp"
#include "handler/base_handler.hpp"
#include "handler/request_records.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>

namespace corvo::handler::chat_methods {

using Context = std::shared_ptr<const chat::AgentContext>;

boost::asio::awaitable<void> delete_message(Request request, BaseHandler& base, Context context);
boost::asio::awaitable<void> delete_session(Request request, BaseHandler& base, Context context);
boost::asio::awaitable<void> revert_message(Request request, BaseHandler& base, Context context);
boost::asio::awaitable<void> jump_queue_task(Request request, BaseHandler& base, Context context);
boost::asio::awaitable<void> create_session(Request request, BaseHandler& base, Context context);
boost::asio::awaitable<void> get_sessions(Request request, BaseHandler& base, Context context);
boost::asio::awaitable<void> count_sessions(Request request, BaseHandler& base);
boost::asio::awaitable<void> get_messages(Request request, BaseHandler& base, Context context);
boost::asio::awaitable<void> get_messages_by_message_ids(Request request, BaseHandler& base, Context context);
boost::asio::awaitable<void> chat_migrate(Request request, BaseHandler& base, Context context);
boost::asio::awaitable<void> optimize_user_input(Request request, BaseHandler& base, Context context);
boost::asio::awaitable<void> chat_turn_cost_detail(Request request, BaseHandler& base, Context context);
boost::asio::awaitable<void> create_worktree(Request request, BaseHandler& base, Context context);
boost::asio::awaitable<void> remove_worktree(Request request, BaseHandler& base);
boost::asio::awaitable<void> update_worktree_after_merge(Request request, BaseHandler& base);
boost::asio::awaitable<void> export_past_chat(Request request, BaseHandler& base, Context context);
boost::asio::awaitable<void> fork_session(Request request, BaseHandler& base);

}  // namespace corvo::handler::chat_methods
