/*
 * Turns a request into one prompt and one streamed model call, then relays the model's events into
 * a queue. generate_system_diagnosis renders the prompt, picks the model and opens the stream,
 * returning any failure directly. It then spawns forward_diagnosis in forwarders_ with the stream
 * and the sending end, and returns the receiving end without waiting for the answer. From there
 * the forwarder reports the outcome as a closing Done or StreamError, unless the reader leaves
 * first.
 */
#include "domain/system_diagnosis/system_diagnosis_service_impl.hpp"

#include "domain/model/default_model.hpp"
#include "domain/records/model/model_catalogue_records.hpp"
#include "infrastructure/tracing/tracing.hpp"
#include "infrastructure/util/prompt_template.hpp"
#include "infrastructure/util/string_store.hpp"

#include "corvo/base/log.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <map>

namespace corvo::system_diagnosis {

namespace asio = boost::asio;
namespace bj = boost::json;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

// Empty when no span is current, which forward_diagnosis treats as having no id.
std::string current_trace_id() {
    auto* span = tracing::current_span();
    return span ? span->trace_id : std::string();
}

// The timer lives in this coroutine's frame and so lasts as long as the wait. When the other side
// of an || finishes first, the wait is cancelled.
asio::awaitable<void> wait_for(std::chrono::steady_clock::duration d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

// Turns an encoding exception into an error value. `step` reaches only the log; the caller gets
// the bare exception text.
template <class T>
std::expected<std::string, std::string> pretty(const T& value, std::string_view step) {
    try {
        return model::pretty_json_text(json::encode(value));
    } catch (const std::exception& e) {
        CORVO_LOG_ERROR("[SystemDiagnosis] serialize {} failed: {}", step, e.what());
        return std::unexpected(std::string(e.what()));
    }
}

// Text for the log: an absent list gives None, an empty one Some([]), and the names a and b give
// Some(["a", "b"]). Quotes inside a name are not escaped.
std::string focus_debug(const std::optional<std::vector<std::string>>& focus) {
    if (!focus) return "None";
    std::string out = "Some([";
    for (std::size_t i = 0; i < focus->size(); ++i) out += (i ? ", \"" : "\"") + (*focus)[i] + "\"";
    return out + "])";
}

// The calls streamed so far, merged by index.
struct CallDraft {
    std::string id;
    std::string name;
    std::string arguments;
};

// Works on a draft that may still be growing, so text that does not parse is no failure: {"a": is
// kept as a string, while {"a":1} becomes an object. The draft is left unchanged, and later
// fragments can still be appended to it.
DiagnosisToolCall finished_call(const CallDraft& d) {
    bj::error_code ec;
    bj::value arguments = d.arguments.empty() ? bj::value(bj::object()) : bj::parse(d.arguments, ec);
    if (ec) arguments = bj::value(d.arguments);
    return {d.id, d.name, std::move(arguments)};
}

}  // namespace

// Structured fields enter the template as pretty-printed JSON text, not as nested values. The
// first field that cannot be encoded ends the whole build with its error.
std::expected<bj::object, std::string> diagnosis_variables(const SystemDiagnosisReq& request) {
    auto processes = pretty(request.process_list, "process_list");
    if (!processes) return std::unexpected(processes.error());
    auto disk = pretty(request.disk_info, "disk_info");
    if (!disk) return std::unexpected(disk.error());
    auto focus = pretty(request.focus_types, "focus_types");
    if (!focus) return std::unexpected(focus.error());
    auto extensions =
        pretty(request.unresponsive_extensions.value_or(std::vector<UnresponsiveExtensionInfo>{}), "unresponsive_extensions");
    if (!extensions) return std::unexpected(extensions.error());
    bj::object v;
    v["process_list"] = *processes;
    v["ide_root_pid"] = request.ide_root_pid;
    v["disk_info"] = *disk;
    v["focus_types"] = *focus;
    v["os_info"] = request.os_info;
    v["language"] = request.language;
    v["unresponsive_extensions"] = *extensions;
    return v;
}

std::vector<adapter::LLMRawChatTool> diagnosis_tools(const std::vector<CommandSchema>& commands) {
    std::vector<adapter::LLMRawChatTool> tools;
    tools.reserve(commands.size());
    for (const auto& c : commands) {
        adapter::LLMRawChatTool t;
        t.function.name = c.name;
        t.function.description = c.description;
        // The schema travels as JSON text, whereas name and description are copied as they are.
        t.function.parameters = json::to_text(c.parameters);
        tools.push_back(std::move(t));
    }
    return tools;
}

// Owns the stream and the sending end by value, so every way out of the loop releases both, which
// also ends the queue for the reader.
asio::awaitable<void> forward_diagnosis(adapter::LLMEventStream stream, DiagnosisQueue::Sender out,
                                        std::string trace_id, std::chrono::steady_clock::duration event_wait) {
    // Kept across events because a call arrives in fragments. The map is ordered by index, so call
    // 0 precedes call 1 even if its first fragment came later.
    std::map<std::uint64_t, CallDraft> calls;
    // A reader that has gone ends the forwarding: the model's stream is dropped with it.
    auto send = [&out](DiagnosisEvent e) -> asio::awaitable<bool> { co_return co_await out.send(std::move(e)); };
    for (;;) {
        // Index 0 is the stream's item, index 1 the timer. Each round starts a new timer, so
        // event_wait bounds the silence between events, not the whole answer: with 30 seconds
        // allowed, an event every 20 seconds never times out. Time spent sending to a slow reader
        // is not counted.
        auto next = co_await (stream->next() || wait_for(event_wait));
        if (next.index() == 1) {
            DiagnosisEvent event_out = StreamError{stream_timeout_code, "Stream timeout"};
            co_await send(std::move(event_out));
            co_return;
        }
        auto item = std::move(std::get<0>(next));
        // Two layers are unwrapped here: an empty optional is the end of the stream and counts as
        // a normal finish, while a present item may still hold a read error, tested next.
        if (!item) {
            DiagnosisEvent event_out = Done{};
            co_await send(std::move(event_out));
            co_return;
        }
        if (!*item) {
            DiagnosisEvent event_out = StreamError{stream_read_error_code, http::display_text(item->error())};
            co_await send(std::move(event_out));
            co_return;
        }
        auto& event = **item;
        bool reading = true;
        if (auto* meta = std::get_if<adapter::MetadataEvent>(&event)) {
            CORVO_LOG_INFO("[SystemDiagnosis] metadata_event: {}", json::debug_form(*meta));
            // The event's own id comes first, then the one captured at spawn, then the current
            // span's. An id that is present but empty still wins, and then no TraceId is sent.
            std::string id = meta->trace_id ? *meta->trace_id : !trace_id.empty() ? trace_id : current_trace_id();
            CORVO_LOG_INFO("[SystemDiagnosis] traceid: {}", id);
            if (!id.empty()) {
                DiagnosisEvent event_out = TraceId{std::move(id)};
                reading = co_await send(std::move(event_out));
            }
        } else if (auto* output = std::get_if<adapter::OutputEvent>(&event)) {
            // One output event can yield up to three events, in the order reasoning, text, calls.
            // Once a send fails, the later ones are skipped.
            if (output->reasoning_content && !output->reasoning_content->empty()) {
                DiagnosisEvent event_out = ReasoningDelta{*output->reasoning_content};
                reading = co_await send(std::move(event_out));
            }
            if (reading && !output->response.empty()) {
                DiagnosisEvent event_out = TextDelta{output->response};
                reading = co_await send(std::move(event_out));
            }
            if (reading && output->tool_calls) {
                for (const auto& delta : *output->tool_calls) {
                    auto& draft = calls[delta.index];
                    // An id or name replaces the stored one only when it is not empty, since later
                    // fragments may leave them out; arguments are always appended. The fragments
                    // {"a": and 1} add up to {"a":1}.
                    if (!delta.id.empty()) draft.id = delta.id;
                    if (!delta.function_call.name.empty()) draft.name = delta.function_call.name;
                    draft.arguments += delta.function_call.arguments;
                }
                // Built from all drafts, not just those touched by this event. A call without a
                // name is held back until its name arrives; a named one is sent again with each
                // further fragment, first with partial arguments, then with parsed ones.
                ToolCalls named;
                for (const auto& [index, draft] : calls)
                    if (!draft.name.empty()) named.calls.push_back(finished_call(draft));
                if (!named.calls.empty()) {
                    DiagnosisEvent event_out = std::move(named);
                    reading = co_await send(std::move(event_out));
                }
            }
        } else if (auto* error = std::get_if<adapter::ErrorEvent>(&event)) {
            DiagnosisEvent event_out = StreamError{error->code, error->message};
            co_await send(std::move(event_out));
            co_return;
        } else if (std::holds_alternative<adapter::DoneEvent>(event)) {
            DiagnosisEvent event_out = Done{};
            co_await send(std::move(event_out));
            co_return;
        }
        if (!reading) {
            CORVO_LOG_INFO("[SystemDiagnosis] the reader has gone; the model stream is dropped");
            co_return;
        }
    }
}

SystemDiagnosisServiceImpl::SystemDiagnosisServiceImpl(std::shared_ptr<model::ModelService> models,
                                                       model::SharedModelManager* manager, ModelInfoRefresh refresh)
    : models_(std::move(models)), manager_(manager), refresh_(std::move(refresh)) {}

// Looks the model up, refreshes the model information at most once if that finds nothing, and
// looks again. A model is always returned: the default one, renamed, is the last resort.
asio::awaitable<model::CustomModel> SystemDiagnosisServiceImpl::diagnosis_model(chat::AgentContext context) {
    constexpr auto function = model::RawChatFunction::system_diagnosis;
    auto look_up = [&]() -> asio::awaitable<std::optional<model::CustomModel>> {
        // Having no manager counts as not found, so the refresh and the fallback still apply.
        if (!manager_) co_return std::nullopt;
        // What read() returns lives only in this inner coroutine, so it is let go before refresh_
        // runs.
        auto manager = co_await manager_->read();
        co_return model::get_model_config_by_kind(*manager, context, function, model::ModelUsage::chat_completion);
    };
    auto found = co_await look_up();
    if (!found && refresh_) {
        co_await refresh_(context, function);
        found = co_await look_up();
    }
    if (found) co_return std::move(*found);
    model::CustomModel fallback = model::default_model_info();
    fallback.model_name = "summary";
    co_return fallback;
}

asio::awaitable<std::expected<DiagnosisQueue::Receiver, SystemDiagnosisError>>
SystemDiagnosisServiceImpl::generate_system_diagnosis(chat::AgentContext context, SystemDiagnosisReq request) {
    using Kind = SystemDiagnosisError::Kind;
    // The prompt is rendered before the model is chosen, so a request that cannot be encoded or
    // rendered costs neither a refresh nor a model call.
    auto variables = diagnosis_variables(request);
    if (!variables) co_return std::unexpected(SystemDiagnosisError{Kind::system_error, variables.error(), 0, {}});
    auto prompt = util::render_prompt_template(util::get_string("prompt_template_system_diagnosis"),
                                               bj::value(std::move(*variables)));
    if (!prompt) {
        CORVO_LOG_ERROR("[SystemDiagnosis] generate diagnosis prompt failed: {}", prompt.error().message);
        co_return std::unexpected(SystemDiagnosisError{Kind::system_error, prompt.error().message, 0, {}});
    }
    auto tools = diagnosis_tools(request.commands);
    CORVO_LOG_INFO(
        "[SystemDiagnosis] Starting diagnosis request, message_id: {}, ide_root_pid: {}, process_count: {}, "
        "has_disk_info: {}, focus_types: {}, tools_count: {}",
        request.message_id, request.ide_root_pid, request.process_list.size(), request.disk_info.has_value(),
        focus_debug(request.focus_types), tools.size());

    // The context is passed by copy because the model call below needs it again.
    model::CustomModel chosen = co_await diagnosis_model(context);
    model::LlmRawChatArgs args;
    history_v2::LLMRawChatMessage user;
    user.role = "user";
    user.content.push_back(
        history_v2::LLMRawMultiContent{history_v2::LLMRawContentType::text, std::move(*prompt), std::nullopt, std::nullopt});
    // The conversation is this single user message; everything the model learns of the machine is
    // in the rendered prompt.
    args.messages.push_back(std::move(user));
    args.tools = std::move(tools);
    args.user_message_id = request.message_id;
    // The same function that diagnosis_model looks the model up for; the two should change
    // together.
    args.function = model::RawChatFunction::system_diagnosis;
    auto stream = co_await models_->llm_raw_chat(context, std::move(chosen), std::move(args));
    if (!stream) {
        CORVO_LOG_ERROR("[SystemDiagnosis] llm_raw_chat failed: {}", model::model_call_error_text(stream.error()));
        co_return std::unexpected(SystemDiagnosisError{Kind::model_error, {}, 0, std::move(stream.error())});
    }
    // Made only once the stream is open, so a model_error is returned without any queue.
    auto [tx, rx] = DiagnosisQueue::make(co_await asio::this_coro::executor, diagnosis_queue_capacity);
    // The forwarder outlives this call, so it receives what it needs by value. The trace id is
    // read here, in the request's own coroutine, as a stand-by for metadata that brings none.
    forwarders_.spawn(forward_diagnosis(std::move(*stream), std::move(tx), current_trace_id()));
    co_return std::move(rx);
}

}  // namespace corvo::system_diagnosis
