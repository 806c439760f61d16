/*
 * Turns the framework events of a run into records and carries each record out against the task's
 * message sink. The loop receives an event, has it converted to zero or more records, and delivers
 * these in order before it reads on. Tool calls take the longest path: they are rewritten for
 * display, a patch call is split into one update per file, and each update becomes a plan item
 * that is appended or replaces an earlier one. That choice rests on the run outcome, which
 * conversion only reads and delivery writes, so delivery must come before the next conversion.
 */
#include "domain/agent_v3/adapter/event_converter.hpp"

#include "domain/agent_v3/model/toolcall_result_reading.hpp"
#include "domain/records/agent_v3/tools/tool_params.hpp"
#include "domain/records/toolcall/tools/apply_patch_records.hpp"
#include "domain/records/toolcall/tools/tool_params.hpp"
#include "domain/toolcall/slim_toolcall.hpp"
#include "domain/toolcall/tool_name.hpp"
#include "domain/toolcall/tools/apply_patch.hpp"

#include "corvo/base/json_codec.hpp"
#include "corvo/base/log.hpp"

#include <boost/json.hpp>

namespace corvo::agent_v3 {

namespace bj = boost::json;
namespace asio = boost::asio;
namespace fe = framework::agent::framework_event;
using framework::core::ToolcallUpdateEvent;
using framework::tool::JsonToolcallResult;
using framework::tool::ToolcallStatus;

// For the framework kind the carried error's own text is preferred; `message` stands in when no
// error was set.
std::string EventConversionError::text() const {
    switch (kind) {
        case Kind::framework: return "Framework error: " + (error ? error->text() : message);
        case Kind::workflow_execution: return "Workflow execution failed: " + message;
        case Kind::event_conversion: return "Event conversion failed: " + message;
    }
    // Reached only by a kind outside the enumerators; it keeps a return on every path.
    return message;
}

namespace {

// Calling an empty std::function throws, so the resolver is tested first.
std::string base_type(const EventConversionContext& context, std::string_view agent_type) {
    return context.base_agent_type_name ? context.base_agent_type_name(agent_type) : std::string(agent_type);
}

// Builds the encoded envelope of status, error message and data for states that bring no readable
// envelope of their own.
bj::value result_value(ToolcallStatus status, std::string error_message, bj::value data) {
    JsonToolcallResult r;
    r.status = status;
    r.error_message = std::move(error_message);
    r.data = std::move(data);
    return json::encode(r);
}

// The tool result the chat shows for a state.
bj::value state_result(const framework::core::ToolCallState& state) {
    // A phase is the unfinished case, or the skipped one. Every phase other than Skipped, a
    // pending confirmation included, is shown as running.
    if (const auto* phase = std::get_if<ToolCallPhase>(&state)) {
        // Every streamed update of a call in progress carries one of these two: encoded once.
        static const bj::value skipped = result_value(ToolcallStatus::skipped, "", bj::object());
        static const bj::value running = result_value(ToolcallStatus::running, "", bj::object());
        return *phase == ToolCallPhase::Skipped ? skipped : running;
    }
    if (const auto* done = std::get_if<ToolCallCompletion>(&state)) {
        // A result that already reads as an envelope keeps its own status, so a completion may
        // still show partial success. Anything else is wrapped whole as the data of a success.
        if (auto read = read_toolcall_result<bj::value>(done->result)) return json::encode(*read);
        return result_value(ToolcallStatus::success, "", done->result);
    }
    // The state must hold a phase, a completion or a failure: with a further alternative this
    // std::get would throw.
    const auto& failed = std::get<ToolCallFailure>(state);
    return result_value(ToolcallStatus::failed, failed.error_message,
                        failed.failed_result ? *failed.failed_result : bj::value(bj::object()));
}

// Whether a completed Write replaced an existing file's content. The IDE's copy of the result
// carries no file contents, so the file's action alone says it: a modified file existed before.
bool write_rewrote(const framework::core::ToolCallState& state) {
    // Only a completion can tell, so updates of a Write still in progress give false. The object
    // check must precede get_object, which requires an object.
    const auto* done = std::get_if<ToolCallCompletion>(&state);
    if (!done || !done->result.is_object()) return false;
    const bj::value* data = done->result.get_object().if_contains("data");
    if (!data) return false;
    auto read = json::from_value<framework::tool::FileToolcallData>(*data);
    if (!read || read->changes.empty()) return false;
    // Only the first change counts; the emptiness test above is what makes front() valid.
    return read->changes.front().file_action == framework::tool::FileAction::modified;
}

// Works on exposed names found in the map. With "mcp_a" mapped to ("s1", "search"), the call
// becomes run_mcp with server_name "s1", tool_name "search" and the old params under args. A name
// that is not in the map leaves the event untouched.
void rewrite_mcp_tool_call(ToolcallUpdateEvent& event, const McpToolMaps& maps) {
    if (!event.name.starts_with("mcp_")) return;
    auto it = maps.tool_names.find(event.name);
    if (it == maps.tool_names.end()) return;
    const auto& [server_id, tool_name] = it->second;
    event.name = "run_mcp";
    bj::object params;
    params["server_name"] = server_id;
    params["tool_name"] = tool_name;
    // The key is present even while the call has no params yet; its value is then null.
    params["args"] = event.params ? *event.params : bj::value(nullptr);
    event.params = bj::value(std::move(params));
    // The event's meta is overwritten only when a label is found for the server; otherwise it
    // stays as it came.
    if (maps.server_labels)
        if (auto label = maps.server_labels->find(server_id); label != maps.server_labels->end())
            event.meta = bj::value(bj::object{{"mcp_label", label->second}});
}

// The params are replaced as a whole by a summary taken from the conclusion. When they are absent
// or do not read, the summary is an empty string, but the key is still there.
void rewrite_complete_tool_call(ToolcallUpdateEvent& event) {
    if (event.name != "Complete") return;
    event.name = "finish";
    std::string summary;
    if (event.params)
        if (auto read = json::from_value<tools::CompleteParams>(*event.params)) summary = std::move(read->conclusion);
    event.params = bj::value(bj::object{{"summary", summary}});
}

// The name changes even when the params are missing or no object. With params {"url": "u", "x": 1}
// the result is {"x": 1, "query": "u", "num": 1, "lr": ""}; without a url the params stay as they
// are.
void rewrite_web_fetch_tool_call(ToolcallUpdateEvent& event) {
    if (event.name != "WebFetch") return;
    event.name = "WebSearch";
    if (!event.params || !event.params->is_object()) return;
    bj::object params = event.params->get_object();
    if (auto it = params.find("url"); it != params.end()) {
        // The value is copied out before the erase, which destroys the element and invalidates the
        // iterator.
        bj::value url = it->value();
        params.erase(it);
        params["query"] = std::move(url);
        params["num"] = 1;
        params["lr"] = "";
    }
    event.params = bj::value(std::move(params));
}

// An empty change record, so that the patch split gets data of the same shape in states that have
// no changes to report.
bj::value no_changes() { return json::encode(toolcall::FileToolcallDataChangesWithStatus{}); }

// The result record an apply-patch call's state stands for, as the patch split reads it.
bj::value patch_result_record(const framework::core::ToolCallState& state) {
    // Skipped is singled out first, because the remaining phases all fall through to running at
    // the end.
    if (framework::core::is_phase(state, ToolCallPhase::Skipped))
        return result_value(ToolcallStatus::skipped, "", no_changes());
    if (const auto* done = std::get_if<ToolCallCompletion>(&state)) {
        // A completed result is tried as an envelope first, then as a bare change record, which is
        // wrapped as a success. If neither reads, the call still counts as a success, with no
        // changes.
        if (auto read = read_toolcall_result<toolcall::FileToolcallDataChangesWithStatus>(done->result))
            return json::encode(*read);
        if (auto changes = json::from_value<toolcall::FileToolcallDataChangesWithStatus>(done->result))
            return result_value(ToolcallStatus::success, "", json::encode(*changes));
        return result_value(ToolcallStatus::success, "", no_changes());
    }
    if (const auto* failed = std::get_if<ToolCallFailure>(&state))
        return result_value(ToolcallStatus::failed, failed->error_message, no_changes());
    return result_value(ToolcallStatus::running, "", no_changes());
}

// Turns the result of one file of a patch back into a call state, so that the file's update can go
// through the same plan-item path as other calls. An absent or unreadable result counts as
// running.
framework::core::ToolCallState file_state(const std::optional<bj::value>& result) {
    std::optional<JsonToolcallResult> read;
    if (result)
        if (auto r = read_toolcall_result<bj::value>(*result)) read = std::move(*r);
    const ToolcallStatus status = read ? read->status : ToolcallStatus::running;
    switch (status) {
        case ToolcallStatus::success:
        case ToolcallStatus::partial_success:
        case ToolcallStatus::no_need_execute:
            // Dereferencing the result is valid here: any status but running can only come from a
            // result that was read. The whole envelope is kept, so state_result later shows its
            // exact status, such as partial_success, and not a plain success.
            return ToolCallCompletion{ToolCallCompletion::Kind::Success, *result};
        case ToolcallStatus::failed: {
            // Null data becomes an empty object, the same default state_result uses for a failure
            // without a result.
            bj::value data = read->data.is_null() ? bj::value(bj::object()) : read->data;
            return ToolCallFailure{read->error_message, std::move(data)};
        }
        case ToolcallStatus::skipped: return ToolCallPhase::Skipped;
        case ToolcallStatus::running: break;
    }
    return ToolCallPhase::Running;
}

// The plan item an update stands for, made of the update's own members.
chat::MessagePlanItem plan_item_of(ToolcallUpdateEvent&& event);

// With an id the message keeps the identity of the one it replaces; without one it is a new
// message.
chat::MessageInfo plan_item_message(ToolcallUpdateEvent&& event, std::optional<std::string> id) {
    // The fresh message's own plan item would be replaced at once: only its id is made here.
    chat::MessageInfo message;
    message.id = id ? std::move(*id) : chat::new_message_id();
    message.message_type = chat::MessageInfoType::plan_item;
    message.plan_item = plan_item_of(std::move(event));
    return message;
}

converted::Replace replace_one(std::size_t position, chat::MessageInfo message) {
    converted::Replace out;
    out.messages.emplace_back(position, std::move(message));
    return out;
}

// Reads a notice's JSON payload into its record type. A payload that does not read becomes an
// event_conversion error with the reader's message, and that error ends the run.
template <class T>
std::expected<T, EventConversionError> notice(const bj::value& value) {
    auto read = json::from_value<T>(value);
    if (!read) return std::unexpected(EventConversionError{EventConversionError::Kind::event_conversion, std::nullopt,
                                                           read.error().message});
    return std::move(*read);
}

// Logs the event and returns its debug text as a workflow_execution error, which ends the run in
// convert_framework_event.
std::unexpected<EventConversionError> unhandled(const framework::agent::FrameworkEvent& event) {
    std::string debug = framework::agent::framework_event_debug(event);
    CORVO_LOG_ERROR("Unhandled framework event: {}", debug);
    return std::unexpected(
        EventConversionError{EventConversionError::Kind::workflow_execution, std::nullopt, std::move(debug)});
}

}  // namespace

chat::MessageInfo new_plan_item_message(std::optional<std::string> thought) {
    chat::MessagePlanItem item;
    item.id = chat::new_message_id();
    item.thought = thought.value_or("");
    chat::MessageInfo message = chat::make_message_info(std::move(item));
    return message;
}

chat::MessageInfo response_text_message(const std::string& agent_type, const std::string& agent_display_name,
                                        const std::string& agent_run_id, const std::string& response_text) {
    // Type "coder", run "r1" and text "done" give the thought "[coder r1]:done". The lines below
    // rely on the new message holding a plan item.
    chat::MessageInfo message = new_plan_item_message("[" + agent_type + " " + agent_run_id + "]:" + response_text);
    message.plan_item->agent_id = agent_type;
    message.plan_item->agent_display_name = agent_display_name;
    message.plan_item->agent_run_id = agent_run_id;
    return message;
}

// Changes the event in place, and the order matters. An MCP call is renamed to run_mcp first, so
// none of the later name checks match it. The others each go by the framework's name for the tool,
// so a check placed after its own rename would miss.
void adjust_tool_call_update(ToolcallUpdateEvent& event, const EventConversionContext& context) {
    if (event.agent_id) event.agent_id = base_type(context, *event.agent_id);
    if (context.mcp) rewrite_mcp_tool_call(event, *context.mcp);
    if (event.name == "Write") {
        event.name = "write_to_file";
        if (event.params && event.params->is_object()) {
            bj::object params = event.params->get_object();
            // The flag is taken from the state of this very update, so it is false until a
            // completion reports a modified file.
            params["rewrite"] = write_rewrote(event.state);
            event.params = bj::value(std::move(params));
        }
    }
    rewrite_complete_tool_call(event);
    rewrite_web_fetch_tool_call(event);
    // The agent context is needed for the session id; a context without one looks the plan file up
    // under an empty id. Only when a path is found are filePath set and the plan text emptied, so
    // otherwise the plan text stays visible.
    if (context.agent_context && event.name == "ExitPlanMode" && event.params && event.params->is_object()) {
        const std::string session = context.agent_context->chat_session_id.value_or("");
        std::string path = context.plan_file_path ? context.plan_file_path(session) : std::string();
        if (!path.empty()) {
            bj::object params = event.params->get_object();
            params["filePath"] = std::move(path);
            params["plan"] = "";
            event.params = bj::value(std::move(params));
        }
    }
}

// The two empty answers differ. No value means the call is not a patch, and the caller converts
// the update itself; an empty list means it is a patch with nothing to show, and the caller must
// emit nothing.
std::optional<std::vector<ToolcallUpdateEvent>> split_apply_patch_tool_call(const ToolcallUpdateEvent& event,
                                                                            const chat::AgentContext* agent_context) {
    if (event.name != "ApplyPatch" && event.name != "apply_patch") return std::nullopt;
    std::vector<ToolcallUpdateEvent> out;
    if (!agent_context || !event.params) return out;
    // Only a check that the params read as a patch call; the split below gets the raw JSON.
    if (!json::from_value<toolcall::ApplyPatchParams>(*event.params)) return out;
    const bj::value record = patch_result_record(event.state);
    auto items = toolcall::split_apply_patch_call(*agent_context, event.model_toolcall_id, *event.params, record);
    if (!items) return out;
    // Skipped is a phase and so not finished: its files keep the state copied from the call.
    const bool finished = std::holds_alternative<ToolCallCompletion>(event.state) ||
                          std::holds_alternative<ToolCallFailure>(event.state);
    out.reserve(items->size());
    for (auto& item : *items) {
        ToolcallUpdateEvent file = event;
        // Call "c7" gives "c7-0" for the item with index 0. Since the id is built from the call id
        // and index alone, a later update of the call finds the same file's message again in
        // converted_of.
        file.id = event.id + "-" + std::to_string(item.index);
        file.model_toolcall_id = event.model_toolcall_id + "-" + std::to_string(item.index);
        file.name = toolcall::tool_name_as_str(item.tool);
        file.params = item.params.is_null() ? std::nullopt : std::optional<bj::value>(std::move(item.params));
        // Makes plan_item_of attach confirm info to each file, even when the call itself asked for
        // no confirmation.
        file.need_confirm = true;
        if (!finished) {
            // A pending call shows its files as confirmed, not as unconfirmed. Other unfinished
            // phases are kept from the copy.
            if (framework::core::is_phase(event.state, ToolCallPhase::PendingConfirmation))
                file.state = ToolCallPhase::Confirmed;
        } else {
            // Once the call is finished each file's own result decides, so one file can show as
            // failed beside others that succeeded.
            file.state = file_state(item.result);
        }
        out.push_back(std::move(file));
    }
    return out;
}

namespace {

// Consumes the event: its strings and params are moved out. The state is only read, because both
// the result and the confirm status below depend on it.
chat::MessagePlanItem plan_item_of(ToolcallUpdateEvent&& event) {
    chat::MessagePlanItem item;
    item.id = std::move(event.id);
    item.thought = event.thought ? event.thought->str() : std::string();
    item.reasoning_content = event.reasoning_content ? std::move(*event.reasoning_content) : std::string();
    item.tool_call_info.id = std::move(event.model_toolcall_id);
    item.tool_call_info.name = std::move(event.name);
    // Absent params are shown as JSON null.
    item.tool_call_info.params = event.params ? std::move(*event.params) : bj::value(nullptr);
    item.tool_call_info.result = state_result(event.state);
    item.tool_call_info.meta = std::move(event.meta);
    item.agent_id = std::move(event.agent_id);
    item.agent_display_name = std::move(event.agent_display_name);
    item.agent_run_id = std::move(event.agent_run_id);
    item.sub_agent_call_description = std::move(event.sub_agent_call_description);
    item.plan_type = std::move(event.plan_type);
    item.hide = event.hide;
    // Without need_confirm the confirm info stays unset, and the run mode fields are not carried
    // over.
    if (event.need_confirm) {
        chat::MessageConfirmInfo info;
        info.auto_confirm = false;
        info.run_mode_info.run_mode = std::move(event.run_mode);
        info.run_mode_info.running_command_list = std::move(event.running_command_list);
        info.run_mode_info.block_level = std::move(event.block_level);
        info.run_mode_info.block_command_list = std::move(event.block_command_list);
        info.run_mode_info.run_mode_version = std::move(event.run_mode_version);
        info.run_mode_info.sandbox_status = std::move(event.sandbox_status);
        info.run_mode_info.sandbox_recovery_type = std::move(event.sandbox_recovery_type);
        info.run_mode_info.sandbox_config_command = std::move(event.sandbox_config_command);
        info.run_mode_info.hit_red_list = event.hit_red_list;
        info.run_mode_info.hit_black_list = event.hit_black_list;
        info.run_mode_info.now_run_mode = event.now_run_mode;
        // Everything neither pending nor skipped counts as confirmed, so running, completed and
        // failed calls do too.
        if (framework::core::is_phase(event.state, ToolCallPhase::PendingConfirmation)) info.confirm_status = "unconfirmed";
        else if (framework::core::is_phase(event.state, ToolCallPhase::Skipped)) info.confirm_status = "skipped";
        else info.confirm_status = "confirmed";
        item.confirm_info = std::move(info);
    }
    // Slimming comes last because it works on the finished item, with the tool name, params and
    // result in place.
    return toolcall::slim_toolcall_result_data(std::move(item));
}

// Decides between append and replace. A known plan-item id wins: the message is replaced at its
// stored position, under its old message id. The lookups use the event's id, name and thought, so
// they must come before the event is moved.
ConvertedEvent converted_of(ToolcallUpdateEvent&& event, const WorkflowRunOutcome& outcome) {
    if (auto it = outcome.plan_items.find(event.id); it != outcome.plan_items.end())
        return replace_one(it->second.position, plan_item_message(std::move(event), it->second.message_id));
    // A closing agent_finish whose thought equals that of the last stored item takes over that
    // item's message, so the same text is not shown twice.
    if (const auto& last = outcome.last_plan_item;
        last && event.name == "agent_finish" && event.thought && *event.thought == last->item.thought)
        return replace_one(last->position, plan_item_message(std::move(event), last->message_id));
    converted::Append append;
    append.messages.push_back(plan_item_message(std::move(event), std::nullopt));
    return append;
}

}  // namespace

chat::MessagePlanItem tool_call_to_plan_item(ToolcallUpdateEvent event) { return plan_item_of(std::move(event)); }

// Does no rewriting or splitting of its own: an update that needs them must first go through
// adjust_tool_call_update and split_apply_patch_tool_call, as in convert_event.
ConvertedEvent tool_call_to_converted(ToolcallUpdateEvent event, const WorkflowRunOutcome& outcome) {
    return converted_of(std::move(event), outcome);
}

// Changes nothing in the outcome; the positions it reads are those left by deliveries made so far.
// An empty list is a valid answer and means that the event shows nothing.
std::expected<std::vector<ConvertedEvent>, EventConversionError> convert_event(framework::agent::FrameworkEvent event,
                                                                               const WorkflowRunOutcome& outcome,
                                                                               const EventConversionContext& context) {
    using Out = std::expected<std::vector<ConvertedEvent>, EventConversionError>;
    auto one = [](ConvertedEvent e) -> Out {
        std::vector<ConvertedEvent> out;
        out.push_back(std::move(e));
        return out;
    };
    // The event is visited by mutable reference, so branches can move payloads out of it.
    return std::visit(
        [&]<class E>(E& e) -> Out {
            if constexpr (std::is_same_v<E, fe::ProcessingComplete>) {
                return one(converted::Finish{});
            } else if constexpr (std::is_same_v<E, fe::NewQueryReceived>) {
                // The pointer form of any_cast gives null for a different type instead of
                // throwing. A null context is refused as well, since there would be no turn to
                // switch to.
                const auto* next = std::any_cast<std::shared_ptr<chat::ChatContextEntity>>(&e.next_turn);
                if (!next || !*next) return unhandled(framework::agent::FrameworkEvent(std::move(e)));
                return one(converted::NextTurn{*next});
            } else if constexpr (std::is_same_v<E, fe::ResponseGenerated>) {
                return one(converted::Append{
                    {response_text_message(base_type(context, e.agent_id), e.agent_display_name, e.agent_run_id,
                                           e.response_text)}});
            } else if constexpr (std::is_same_v<E, fe::AgentCall>) {
                return one(chat::AgentCall{e.agent_display_name, e.agent_run_id, e.description.value_or("")});
            } else if constexpr (std::is_same_v<E, fe::ToolcallUpdate>) {
                ToolcallUpdateEvent& update = e.event();
                // Must run before the conversion, so that the plan items are built with the names
                // and params the chat shows.
                adjust_tool_call_update(update, context);
                std::vector<ConvertedEvent> out;
                // This tests whether there is a list, not whether it has entries: a patch with an
                // empty list must not fall to the branch below, which would show the raw patch
                // call.
                if (auto files = split_apply_patch_tool_call(update, context.agent_context.get())) {
                    for (auto& file : *files) out.push_back(converted_of(std::move(file), outcome));
                } else {
                    out.push_back(converted_of(std::move(update), outcome));
                }
                return out;
            } else if constexpr (std::is_same_v<E, fe::Queuing>) {
                auto read = notice<chat::RequestWaitInQueueEvent>(e.event);
                if (!read) return std::unexpected(std::move(read.error()));
                return one(std::move(*read));
            } else if constexpr (std::is_same_v<E, fe::FeeUsage>) {
                auto read = notice<chat::FeeUsageEvent>(e.event);
                if (!read) return std::unexpected(std::move(read.error()));
                return one(std::move(*read));
            } else if constexpr (std::is_same_v<E, fe::NotifyUsage>) {
                auto read = notice<chat::NotifyUsageEvent>(e.event);
                if (!read) return std::unexpected(std::move(read.error()));
                return one(std::move(*read));
            } else if constexpr (std::is_same_v<E, fe::ContentFilterWarning>) {
                auto read = notice<chat::LLMContentFilterWarningEvent>(e.event);
                if (!read) return std::unexpected(std::move(read.error()));
                return one(std::move(*read));
            } else if constexpr (std::is_same_v<E, fe::TokenUsage>) {
                return one(chat::TokenUsage{e.prompt_tokens, e.completion_tokens, e.total_tokens,
                                            e.prompt_tokens_total, e.completion_tokens_total});
            } else if constexpr (std::is_same_v<E, fe::ErrorOccurred>) {
                // Logged first, because the error is moved away in the next statement.
                CORVO_LOG_ERROR("ErrorOccurred: {}", json::to_json_text(e.error));
                return std::unexpected(
                    EventConversionError{EventConversionError::Kind::framework, std::move(e.error), {}});
            } else if constexpr (std::is_same_v<E, fe::Interrupt>) {
                // convert_framework_event takes interrupts out before it calls this; the branch
                // keeps a direct caller from getting the unhandled error.
                return std::vector<ConvertedEvent>{};
            } else {
                // An event type without a branch of its own still compiles, and fails here at run
                // time.
                return unhandled(framework::agent::FrameworkEvent(std::move(e)));
            }
        },
        event);
}

// Takes the record by value and moves its parts into the sink. Among messages, only appended ones
// are noted in the outcome; a replacement keeps its position and message id, so the index entry
// stays valid.
asio::awaitable<std::expected<void, std::string>> deliver_converted_event(ConvertedEvent record, TaskMessageSink& sink,
                                                                          WorkflowRunOutcome& outcome) {
    if (auto* append = std::get_if<converted::Append>(&record)) {
        for (auto& message : append->messages) {
            // The item and the id are copied before the message is moved into the sink, because
            // they can only be stored once the sink has given the position.
            std::optional<chat::MessagePlanItem> item = message.plan_item;
            std::string id = message.id;
            const std::size_t position = co_await sink.upsert_message(std::move(message));
            // A message without a plan item is stored but cannot be found again for replacement.
            if (!item) continue;
            // The key is read and the id copied here, before the next line moves both away.
            outcome.plan_items.insert_or_assign(item->id, PlanItemPlace{position, id});
            outcome.last_plan_item = StoredPlanItem{std::move(*item), position, std::move(id)};
        }
    } else if (auto* replace = std::get_if<converted::Replace>(&record)) {
        for (auto& [position, message] : replace->messages) {
            std::expected<void, std::string> replaced = co_await sink.replace_message_at(position, std::move(message));
            // Stops at the first failure; entries of the record replaced before it stay replaced.
            if (!replaced) co_return replaced;
        }
    } else if (std::holds_alternative<converted::Finish>(record)) {
        co_await sink.finish_messages();
    } else if (auto* next = std::get_if<converted::NextTurn>(&record)) {
        // Positions of the earlier turn's list mean nothing in the new one.
        outcome.plan_items.clear();
        // If the last item were kept, an agent_finish with the same thought could replace a
        // message of the new turn at an old position.
        outcome.last_plan_item.reset();
        co_await sink.switch_turn(std::move(next->chat_context));
    } else if (auto* queuing = std::get_if<chat::RequestWaitInQueueEvent>(&record)) {
        co_await sink.emit_queuing(std::move(*queuing));
    } else if (auto* fee = std::get_if<chat::FeeUsageEvent>(&record)) {
        co_await sink.emit_fee_usage(std::move(*fee));
    } else if (auto* tokens = std::get_if<chat::TokenUsage>(&record)) {
        co_await sink.update_token_usage(std::move(*tokens));
    } else if (auto* call = std::get_if<chat::AgentCall>(&record)) {
        co_await sink.send_agent_call(std::move(*call));
    } else if (auto* notify = std::get_if<chat::NotifyUsageEvent>(&record)) {
        co_await sink.emit_notify_usage(std::move(*notify));
    } else if (auto* warning = std::get_if<chat::LLMContentFilterWarningEvent>(&record)) {
        co_await sink.content_filter_warning(std::move(*warning));
    }
    // Every record type in the variant has a branch above. One added without a branch would end
    // here too, reported as delivered though nothing was sent.
    co_return std::expected<void, std::string>{};
}

// The context and the outcome are taken by value and live in the coroutine; the receiver and the
// sink are references and must outlive it. The updated outcome is handed back only on success, as
// an error result does not carry it.
asio::awaitable<std::expected<WorkflowRunOutcome, EventConversionError>> convert_framework_event(
    framework::agent::FrameworkEventQueue::Receiver& events, TaskMessageSink& sink, EventConversionContext context,
    WorkflowRunOutcome outcome) {
    // The destructor reports the end of reading on every way out: stream end, interrupt, error,
    // exception, or destruction of the coroutine while suspended.
    struct Reading {
        std::shared_ptr<framework::agent::EventBacklog> backlog;
        ~Reading() {
            if (backlog) backlog->stopped_reading();
        }
    } reading{context.backlog};
    for (;;) {
        std::optional<framework::agent::FrameworkEvent> event = co_await events.recv();
        // A stream that ends without an interrupt does not finish the messages here; that takes a
        // ProcessingComplete event or a FinishWork interrupt.
        if (!event) co_return std::move(outcome);
        // Reported on receipt, before the event is converted or delivered.
        if (reading.backlog) reading.backlog->taken();
        // Must be checked before convert_event, which would turn the interrupt into an empty list
        // and let the loop read on.
        if (auto* interrupt = std::get_if<fe::Interrupt>(&*event)) {
            if (std::holds_alternative<framework::core::interrupt_reason::FinishWork>(interrupt->interrupt.reason)) {
                co_await sink.finish_messages();
            } else {
                outcome.pending_interrupt = std::move(interrupt->interrupt);
            }
            co_return std::move(outcome);
        }
        // Sees the outcome as left by every earlier delivery, so a second update of a call finds
        // the message its first one created.
        auto records = convert_event(std::move(*event), outcome, context);
        if (!records) co_return std::unexpected(std::move(records.error()));
        for (auto& record : *records) {
            std::expected<void, std::string> delivered = co_await deliver_converted_event(std::move(record), sink, outcome);
            // A sink failure ends the run as an event_conversion error with the sink's text; the
            // event's remaining records are not delivered.
            if (!delivered)
                co_return std::unexpected(EventConversionError{EventConversionError::Kind::event_conversion,
                                                               std::nullopt, std::move(delivered.error())});
        }
    }
}

}  // namespace corvo::agent_v3
