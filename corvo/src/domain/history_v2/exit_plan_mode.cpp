/*
 * Puts the text of a session's plan file into the ExitPlanMode call that a tool result answers.
 * The path comes from the plan file registry and the text from the reader passed in, for which
 * read_plan_file_from_ide fits. After a successful read the path leaves the registry and the
 * matching call's arguments are rewritten in place. The message list must stay unchanged while the
 * read is awaited, since the code goes on using it afterwards.
 */
#include "domain/history_v2/exit_plan_mode.hpp"

#include "domain/ide_command/typed_commands.hpp"
#include "domain/records/agent_v3/tools/catalogue.hpp"
#include "domain/records/plan/plan_files.hpp"

#include "corvo/base/log.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace corvo::history_v2 {

namespace bj = boost::json;

boost::asio::awaitable<std::expected<std::string, std::string>> read_plan_file_from_ide(
    chat::AgentContext context, std::string path) {
    auto read = co_await ide_command::invoke_read_file_command(context, std::move(path));
    if (!read) co_return std::unexpected(read.error().display());
    co_return std::move(read->data);
}

boost::asio::awaitable<void> substitute_exit_plan_mode_plan(chat::AgentContext context,
                                                            std::vector<LLMRawChatMessage>& messages,
                                                            plan::PlanFileRegistry& plan_files,
                                                            PlanFileReader read_file) {
    // The later rewrite goes through the front message's `tool_calls`, so these checks must come
    // before it; a lone message has no result to look at.
    if (messages.size() < 2 || messages.front().role != "assistant" || !messages.front().tool_calls ||
        messages.front().tool_calls->empty())
        co_return;
    const std::string session_id = context.chat_session_id.value_or(std::string());
    for (std::size_t i = 1; i < messages.size(); ++i) {
        const auto& m = messages[i];
        // Without a call id, the result could not be matched to the call whose arguments need the
        // plan.
        if (m.role != "tool" || m.name != agent_v3::tools::exit_plan_mode_tool_name || !m.tool_call_id) continue;
        std::string path = plan_files.path_for_session(session_id);
        if (path.empty()) {
            base::logger().warn("No plan file path found for session_id: {}", session_id);
            continue;
        }
        const std::string tool_call_id = *m.tool_call_id;
        auto content = co_await read_file(context, path);
        if (!content) {
            base::logger().warn("Failed to read ExitPlanMode plan file {}: {}", path, content.error());
            // The path stays registered after a failed read, so a later pass can try the file
            // again.
            co_return;
        }
        base::logger().info("ExitPlanMode plan file content ({}): {}", path, *content);
        // Removed only once the text is in hand.
        plan_files.remove(session_id);
        base::logger().info("Removed plan file path from cache for session_id: {}", session_id);
        for (auto& call : *messages.front().tool_calls) {
            if (call.id != tool_call_id) continue;
            boost::system::error_code ec;
            bj::value parsed = bj::parse(call.function_call.arguments, ec);
            // Other arguments are kept: {"a":1} becomes {"a":1,"plan":"..."}. Arguments that do
            // not parse, or parse to something other than an object, are replaced by an object
            // holding just the plan.
            bj::object arguments = !ec && parsed.is_object() ? std::move(parsed.as_object()) : bj::object();
            arguments["plan"] = *content;
            call.function_call.arguments = bj::serialize(arguments);
            base::logger().info("Updated ExitPlanMode tool_call arguments with plan content from file");
            break;
        }
        // The first result whose file was read ends the work; later results are not looked at.
        co_return;
    }
}

}  // namespace corvo::history_v2
