#pragma once
// A v3 tool behind the snake_case tool interface, so the tool-call service runs Read, Edit, Grep
// and the other v3 tools like any snake_case tool: the wrapper decodes the model's arguments into
// the tool's parameter record, runs the tool in a v3 call context made from the snake_case one and
// hands the typed result back as JSON; formatting and the record hooks translate the same way.
//
// Tools whose arguments stream in (Write, ExitPlanMode) also get the streaming lifecycle: each
// decodable snapshot is fed, in order, to the tool's `call_stream`, one stream and one owned task
// per tool call.

#include "domain/toolcall/base_tool.hpp"
#include "domain/toolcall/toolcall_context.hpp"
#include "framework/tool/tool_context.hpp"
#include "framework/tool/toolcall_result.hpp"
#include "framework/tool/typed_tool.hpp"
#include "framework/type_registry.hpp"

#include "corvo/base/json_codec.hpp"
#include "corvo/base/task_set.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace corvo::toolcall::v3_adapter {

// The run's extension map the wrapped tools read their services from; every v3 call context the
// wrapper makes is a child of it.
using AdapterContext = std::shared_ptr<const framework::TypeRegistry>;

// What a v3 call context made by the wrapper carries of the snake_case call beyond the call
// context itself.
struct AdaptedCall {
    std::optional<std::string> caller_text;
    std::string agent_type;  // "builder" when the call has no agent
    std::uint8_t first_flag = 0;
    std::optional<std::uint8_t> second_flag;
};

// The snake_case call's context in a v3 call context's extension map, and its lookup.
void attach_tool_call_context(framework::tool::ToolContext& input, SharedToolcallContext context);
SharedToolcallContext attached_tool_call_context(const framework::tool::ToolContext& input);
const AdaptedCall* adapted_call(const framework::tool::ToolContext& input);

// The v3 call context of one operation: a child of the run's map holding the snake_case context
// and its facts, the arguments as the model sent them; `with_second_flag` only for `call`.
framework::tool::ToolContext v3_tool_input(const AdapterContext& base, const SharedToolcallContext& context,
                                           boost::json::value arguments, bool with_second_flag);

// The snake_case result as the typed envelope of `Data`, through its JSON form, read by the
// strict result decoder; its message when it does not read.
template <class Data>
std::expected<framework::tool::ToolcallResult<Data>, std::string> typed_envelope(boost::json::value plain) {
    return framework::tool::deserialize_toolcall_result<Data>(std::move(plain));
}

// The streams of one wrapper, by tool-call id. Snapshots wait in a bounded queue: when it is full
// the oldest undelivered one is dropped, so the newest always arrives, in order.
class ToolStreams {
public:
    // Runs the tool's `call_stream` over the snapshots of one call.
    using StreamRun = std::function<boost::asio::awaitable<void>(framework::tool::ToolContext,
                                                                  std::unique_ptr<framework::tool::ArgumentStream>)>;

    explicit ToolStreams(std::size_t queue_limit);
    ~ToolStreams();
    ToolStreams(const ToolStreams&) = delete;
    ToolStreams& operator=(const ToolStreams&) = delete;

    // Sends a snapshot into the call's stream; opens it first when the call has none, with the
    // context `open` makes of the snapshot and a task running `run` on `executor`. Logs when the
    // stream's task has already ended.
    void send(const std::string& call_id, const std::string& tool_name, boost::json::value snapshot,
              const std::function<framework::tool::ToolContext(const boost::json::value&)>& open, StreamRun run,
              const boost::asio::any_io_executor& executor);
    // Whether the call has an open stream.
    bool is_open(const std::string& call_id) const;
    // Ends the call's stream and waits for its task; nothing without a stream.
    boost::asio::awaitable<void> close(std::string call_id);
    // Ends every stream and waits for their tasks.
    boost::asio::awaitable<void> close_all();

private:
    struct Stream;
    struct State;
    std::shared_ptr<State> state_;
};

// The streams' tasks, ended by the library's shutdown.
base::TaskSet& stream_tasks();

// The queue limit of a stream's snapshots (VEMO_V3_STREAM_SNAPSHOT_LIMIT, default 64).
std::size_t stream_snapshot_limit();

// The error-level log line of a failed `call_stream`.
void log_call_stream_failure(const std::string& text);

template <class T>
class V3ToolAdapter : public BaseTool, public ToolLifecycle {
public:
    using P = typename T::Params;
    using O = typename T::Output;
    using Data = decltype(std::declval<O>().data);

    V3ToolAdapter(ToolDefinition definition, std::shared_ptr<const T> tool, AdapterContext context,
                  bool streams = false)
        : BaseTool(std::move(definition)),
          tool_(std::move(tool)),
          context_(std::move(context)),
          streams_(streams ? std::make_unique<ToolStreams>(stream_snapshot_limit()) : nullptr) {}

    boost::asio::awaitable<std::expected<boost::json::value, ToolcallError>> call(SharedToolcallContext context,
                                                                                  std::string,
                                                                                  boost::json::value params) override {
        std::optional<P> record = P{};
        if (!params.is_null()) {
            auto decoded = framework::tool::decode_params<P>(params);
            if (!decoded) co_return std::unexpected(ToolcallError::invalid_params(std::move(decoded.error())));
            record = std::move(*decoded);
        }
        framework::tool::ToolContext input = v3_tool_input(context_, context, std::move(params), true);
        std::expected<O, framework::tool::ToolError> output = co_await tool_->call(std::move(input), std::move(record));
        if (!output)
            co_return std::unexpected(ToolcallError::of(ToolcallError::Kind::V3ToolExecutionError, output.error().text()));
        co_return json::encode(*output);
    }

    // The tool's own record of the result; the plain form when it is no result of this tool.
    boost::asio::awaitable<boost::json::value> result_json(ToolcallResult result) override {
        boost::json::value plain = toolcall_result_json(result);
        // Read leniently: a stored failure without data still takes the tool's record form.
        auto typed = json::from_value<framework::tool::ToolcallResult<Data>>(plain);
        if (!typed) co_return plain;
        co_return tool_->result_to_json(std::move(*typed));
    }

    // The parameter record as the tool records it; arguments that do not read are kept as the
    // model sent them (the default record would be a call the model never made).
    boost::asio::awaitable<boost::json::value> params_json(boost::json::value params) override {
        std::optional<P> record;
        if (params.is_null()) {
            record = P{};
        } else {
            auto decoded = framework::tool::decode_params<P>(params);
            if (!decoded) co_return params;
            record = std::move(*decoded);
        }
        std::optional<boost::json::value> shown = tool_->params_to_json(record);
        co_return shown ? std::move(*shown) : boost::json::value(nullptr);
    }

    boost::asio::awaitable<std::string> format_result(SharedToolcallContext context, boost::json::value params,
                                                      ToolcallResult result) override {
        framework::tool::ToolContext input = v3_tool_input(context_, context, params, false);
        P record{};
        if (!params.is_null()) {
            auto decoded = framework::tool::decode_params<P>(params);
            if (!decoded) co_return "V3 tool format_result params conversion error: " + decoded.error();
            record = std::move(*decoded);
        }
        framework::tool::ToolcallResult<Data> typed;
        typed.status = result.status;
        typed.error_message = result.error_message;
        if (!result.data.is_null())
            if (auto data = json::from_value<Data>(result.data)) typed.data = std::move(*data);
        typed.render = std::move(result.render);
        typed.is_truncated = result.is_truncated;
        typed.interrupt = std::move(result.interrupt);
        typed.images = std::move(result.images);
        auto again = typed_envelope<Data>(json::encode(typed));
        if (!again) co_return "V3 tool format_result result conversion error: " + again.error();
        auto shown = co_await tool_->format_result(std::move(input), std::optional<P>(std::move(record)),
                                                   std::move(*again));
        if (!shown) co_return "V3 tool format_result error: " + shown.error();
        if (const auto* text = shown->if_string()) co_return std::string(*text);
        co_return std::string();
    }

    boost::asio::awaitable<std::string> process_output(std::optional<std::uint64_t> threshold,
                                                       std::string text) override {
        // Only a tool with its own spill (WebFetch) replaces a long text.
        if constexpr (requires(const T& t) { t.process_output(threshold, std::move(text)); })
            co_return co_await tool_->process_output(threshold, std::move(text));
        else
            co_return text;
    }

    bool need_continue_when_exceed_output_limit() const override {
        return definition().tool == ToolName::Write;
    }

    // ---- the streaming lifecycle (Write, ExitPlanMode) ----

    boost::asio::awaitable<std::expected<void, ToolcallError>> lifecycle_on_generating(
        SharedToolcallContext context, boost::json::value params, boost::json::value) override {
        if (!streams_) co_return std::expected<void, ToolcallError>{};
        const std::string id = context->toolcall_id();
        // A stream opens with the first snapshot that reads; later ones that do not read are
        // skipped by the tool's parameter stream.
        if (!streams_->is_open(id) && !params.is_null() && !framework::tool::decode_params<P>(params))
            co_return std::expected<void, ToolcallError>{};
        auto executor = co_await boost::asio::this_coro::executor;
        feed(context, std::move(params), executor);
        co_return std::expected<void, ToolcallError>{};
    }

    // The complete arguments end the stream whether they read or not: an open stream's task
    // would otherwise never end.
    boost::asio::awaitable<std::expected<void, ToolcallError>> lifecycle_on_generated(
        SharedToolcallContext context, boost::json::value params, boost::json::value) override {
        if (!streams_) co_return std::expected<void, ToolcallError>{};
        const std::string id = context->toolcall_id();
        if (streams_->is_open(id) && (params.is_null() || framework::tool::decode_params<P>(params))) {
            auto executor = co_await boost::asio::this_coro::executor;
            feed(context, std::move(params), executor);
        }
        co_await streams_->close(id);
        co_return std::expected<void, ToolcallError>{};
    }

    boost::asio::awaitable<std::expected<void, ToolcallError>> lifecycle_on_end(SharedToolcallContext context,
                                                                                boost::json::value,
                                                                                boost::json::value) override {
        co_return co_await end_stream(std::move(context));
    }
    boost::asio::awaitable<std::expected<void, ToolcallError>> lifecycle_on_abort(SharedToolcallContext context,
                                                                                  boost::json::value,
                                                                                  boost::json::value) override {
        co_return co_await end_stream(std::move(context));
    }
    boost::asio::awaitable<std::expected<void, ToolcallError>> lifecycle_on_end_with_message(
        SharedToolcallContext context, boost::json::value, boost::json::value) override {
        co_return co_await end_stream(std::move(context));
    }

    // Ends every open stream and waits for their tasks.
    boost::asio::awaitable<void> close_streams() {
        if (streams_) co_await streams_->close_all();
    }

    const T& tool() const { return *tool_; }

private:
    // A null snapshot stands for the default record.
    void feed(const SharedToolcallContext& context, boost::json::value params,
              const boost::asio::any_io_executor& executor) {
        if (params.is_null()) params = framework::tool::encode_params(P{});
        streams_->send(
            context->toolcall_id(), definition().name, std::move(params),
            [&](const boost::json::value& arguments) { return v3_tool_input(context_, context, arguments, false); },
            stream_run(), executor);
    }

    boost::asio::awaitable<std::expected<void, ToolcallError>> end_stream(SharedToolcallContext context) {
        if (streams_) co_await streams_->close(context->toolcall_id());
        co_return std::expected<void, ToolcallError>{};
    }

    ToolStreams::StreamRun stream_run() const {
        return [tool = tool_](framework::tool::ToolContext input,
                              std::unique_ptr<framework::tool::ArgumentStream> snapshots) -> boost::asio::awaitable<void> {
            framework::tool::ParamStream<P> records(input, std::move(snapshots));
            auto ended = co_await tool->call_stream(std::move(input), std::move(records));
            if (!ended) log_call_stream_failure(ended.error().text());
        };
    }

    std::shared_ptr<const T> tool_;
    AdapterContext context_;
    std::unique_ptr<ToolStreams> streams_;
};

// The wrapper of one v3 tool, ready for a snake_case tool list.
template <class T>
std::shared_ptr<V3ToolAdapter<T>> make_v3_tool_adapter(ToolDefinition definition, std::shared_ptr<const T> tool,
                                                       AdapterContext context, bool streams = false) {
    return std::make_shared<V3ToolAdapter<T>>(std::move(definition), std::move(tool), std::move(context), streams);
}

}  // namespace corvo::toolcall::v3_adapter
