#pragma once
// Typed tools and the one wrapper that makes each of them a Tool.
//
// A typed tool names a parameter record, read from the model's JSON arguments, and an output
// record, and works on those; it overrides only the hooks it needs. The wrapper decodes the
// arguments, runs the tool and builds the response with its four JSON views. A tool's own failure
// becomes a Fail response that reaches the model; only undecodable arguments, a failing
// format_result and an unhandled model error come back as errors.
//
// A parameter record names its full type text for InvalidParam with an ADL-found
// `constexpr std::string_view corvo_tool_param_type(const P*)`; a record with an irregular
// reading supplies `std::expected<P, std::string> corvo_tool_decode(const boost::json::value&, const P*)`,
// one with an irregular written form `boost::json::value corvo_tool_encode(const P&)`.

#include "framework/tool/tool.hpp"
#include "framework/tool/toolcall_result.hpp"

#include "corvo/base/json_codec.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace corvo::framework::tool {

// The parameters of a tool that takes none: only JSON null (or no arguments) reads as it.
struct NoParams {
    bool operator==(const NoParams&) const = default;
};
constexpr std::string_view corvo_tool_param_type(const NoParams*) { return "()"; }

#define CORVO_TOOL_PARAMS(T, type_text) \
    [[maybe_unused]] constexpr std::string_view corvo_tool_param_type(const T*) { return type_text; }

template <class P>
std::string_view param_type_name() {
    return corvo_tool_param_type(static_cast<const P*>(nullptr));
}

// Reads a parameter record from the arguments; the error is the reader's message.
template <class P>
std::expected<P, std::string> decode_params(const boost::json::value& value) {
    if constexpr (std::is_same_v<P, NoParams>) {
        if (value.is_null()) return NoParams{};
        return std::unexpected("invalid type: " + json::unexpected_of(value) + ", expected unit");
    } else if constexpr (requires { corvo_tool_decode(value, static_cast<const P*>(nullptr)); }) {
        return corvo_tool_decode(value, static_cast<const P*>(nullptr));
    } else {
        auto decoded = json::from_value<P>(value);
        if (!decoded) return std::unexpected(std::move(decoded.error().message));
        return std::move(*decoded);
    }
}

template <class P>
boost::json::value encode_params(const P& params) {
    if constexpr (std::is_same_v<P, NoParams>) return nullptr;
    else if constexpr (requires { corvo_tool_encode(params); }) return corvo_tool_encode(params);
    else return json::encode(params);
}

// The parameter records decoded from a call's argument snapshots. Every snapshot is first stored
// in the call's argument slot; one that does not decode yet is skipped.
template <class P>
class ParamStream {
public:
    ParamStream(ToolContext context, std::unique_ptr<ArgumentStream> snapshots)
        : context_(std::move(context)), snapshots_(std::move(snapshots)) {}

    boost::asio::awaitable<std::optional<P>> next() {
        for (;;) {
            std::optional<ArgumentSnapshot> snapshot = co_await snapshots_->next();
            if (!snapshot) co_return std::nullopt;
            context_.tool_slot_set(snapshot->arguments);
            auto decoded = decode_params<P>(snapshot->arguments);
            if (decoded) co_return std::move(*decoded);
        }
    }

    std::size_t lower_bound() const { return 0; }
    std::optional<std::size_t> upper_bound() const { return snapshots_->upper_bound(); }

private:
    ToolContext context_;
    std::unique_ptr<ArgumentStream> snapshots_;
};

// What a concrete tool implements. P is its parameter record (NoParams for none), O its output
// (NoData for none: written as null).
template <class P, class O>
class TypedTool {
public:
    using Params = P;
    using Output = O;

    virtual ~TypedTool() = default;

    virtual std::string name() const = 0;
    virtual std::string description() const = 0;
    virtual boost::json::value parameters() const = 0;

    virtual boost::asio::awaitable<std::expected<O, ToolError>> call(ToolContext context,
                                                                     std::optional<P> params) const = 0;

    // Default: one plain declaration of the tool's name, description and schema.
    virtual boost::asio::awaitable<std::vector<ToolDeclaration>> definitions(ToolContext) const {
        std::vector<ToolDeclaration> declarations;
        declarations.push_back(ToolDeclaration{name(), description(), std::nullopt, tag::Plain{}, parameters()});
        co_return declarations;
    }

    // Default: the model error stands.
    virtual boost::asio::awaitable<std::expected<O, ToolError>> call_after_error(ToolContext, std::optional<P>,
                                                                                 LLMError error) const {
        co_return std::unexpected(ToolError{core::tool_error::LLMError{std::move(error)}});
    }

    // Default: done at once, the stream is never read.
    virtual boost::asio::awaitable<std::expected<void, ToolError>> call_stream(ToolContext, ParamStream<P>) const {
        co_return std::expected<void, ToolError>{};
    }

    // What the model is shown; the error is a JSON writer's text. Default: null.
    virtual boost::asio::awaitable<std::expected<boost::json::value, std::string>> format_result(
        ToolContext, std::optional<P>, O) const {
        co_return boost::json::value(nullptr);
    }

    // Default: nothing without parameters, else the record as written.
    virtual std::optional<boost::json::value> params_to_json(const std::optional<P>& params) const {
        if (!params) return std::nullopt;
        return encode_params(*params);
    }

    // Default: the output as written.
    virtual boost::json::value result_to_json(O output) const { return json::encode(output); }

    // Called after a successful run, before format_result. Default: none.
    virtual std::optional<core::Artifact> artifact(const ToolContext&, const std::optional<P>&, const O&) const {
        return std::nullopt;
    }
};

template <class T>
class TypedToolWrapper final : public Tool {
public:
    using P = typename T::Params;
    using O = typename T::Output;

    explicit TypedToolWrapper(std::shared_ptr<const T> tool) : tool_(std::move(tool)) {}

    std::string name() const override { return tool_->name(); }
    std::string description() const override { return tool_->description(); }
    boost::json::value parameters() const override { return tool_->parameters(); }

    boost::asio::awaitable<ToolResult> call(ToolContext context,
                                            std::optional<boost::json::value> arguments) const override {
        std::optional<P> params;
        if (arguments) {
            auto decoded = decode_params<P>(*arguments);
            if (!decoded)
                co_return std::unexpected(ToolError{core::tool_error::InvalidParam{
                    tool_->name(), std::string(param_type_name<P>()), std::move(decoded.error())}});
            params = std::move(*decoded);
        }
        std::expected<O, ToolError> output = co_await tool_->call(context, params);
        co_return co_await respond(std::move(context), std::move(params), std::move(output), false);
    }

    boost::asio::awaitable<ToolResult> call_after_error(ToolContext context,
                                                        std::optional<boost::json::value> arguments,
                                                        LLMError error) const override {
        std::optional<P> params;
        if (arguments) {
            auto decoded = decode_params<P>(*arguments);
            params = decoded ? std::move(*decoded) : P{};
        }
        std::expected<O, ToolError> output = co_await tool_->call_after_error(context, params, std::move(error));
        co_return co_await respond(std::move(context), std::move(params), std::move(output), true);
    }

    boost::asio::awaitable<std::expected<void, ToolError>> call_stream(
        ToolContext context, std::unique_ptr<ArgumentStream> stream) const override {
        ParamStream<P> params(context, std::move(stream));
        co_return co_await tool_->call_stream(std::move(context), std::move(params));
    }

    boost::asio::awaitable<std::vector<ToolDeclaration>> definitions(ToolContext context) const override {
        co_return co_await tool_->definitions(std::move(context));
    }

    const T& typed() const { return *tool_; }

private:
    boost::asio::awaitable<ToolResult> respond(ToolContext context, std::optional<P> params,
                                               std::expected<O, ToolError> output, bool after_error) const {
        if (!output) {
            if (after_error && std::holds_alternative<core::tool_error::LLMError>(output.error()))
                co_return std::unexpected(std::move(output.error()));
            co_return ToolResponse(FailResponse{1, output.error().text()});
        }
        std::optional<core::Artifact> artifact = tool_->artifact(context, params, *output);
        std::expected<boost::json::value, std::string> shown = co_await tool_->format_result(context, params, *output);
        if (!shown)
            co_return std::unexpected(ToolError{core::tool_error::InvalidResponseFormat{std::move(shown.error())}});
        SuccessResponse success;
        success.artifact = std::move(artifact);
        success.toolmessage_result = std::move(*shown);
        success.display_params = tool_->params_to_json(params);
        success.original_result = json::encode(*output);
        success.display_result = tool_->result_to_json(std::move(*output));
        co_return ToolResponse(std::move(success));
    }

    std::shared_ptr<const T> tool_;
};

// The wrapper of one typed tool, ready for a tool box.
template <class T, class... Args>
std::shared_ptr<Tool> make_tool(Args&&... args) {
    return std::make_shared<TypedToolWrapper<T>>(std::make_shared<const T>(std::forward<Args>(args)...));
}

template <class T>
std::shared_ptr<Tool> wrap_tool(std::shared_ptr<const T> tool) {
    return std::make_shared<TypedToolWrapper<T>>(std::move(tool));
}

}  // namespace corvo::framework::tool
