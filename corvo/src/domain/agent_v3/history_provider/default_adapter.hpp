#pragma once
// Stored history can hold calls of tools the current turn does not offer. The filter built for a
// load rewrites or removes them in the loaded records, or hands the records to the history's
// model-compatibility adaptation, as the model's "history_adapter_strategy" says.

#include "domain/history_v2/history_v2_service.hpp"
#include "framework/agent/history_provider.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace corvo::agent_v3 {

inline constexpr std::string_view unsupported_tool_name = "UNSUPPORTED_TOOL";
inline constexpr std::string_view unsupported_tool_note =
    "\n<note>This tool call is from history and the tool is not available in the current turn. You can reference "
    "the results but you MUST NOT attempt to use this tool yourself.</note>";

// The history's own adaptation of records for a model (the "compatible" strategy).
using CompatibleAdaptation = std::function<history_v2::HistoryTask<void>(
    model::CustomModel model, bool compatibility_flag, std::vector<history_v2::HistoryV2Entity>& records)>;

// The default: the patch-editing tool's calls become calls of the edit tool the model knows,
// unless the model offers the patch tool.
history_v2::HistoryTask<void> default_compatible_adaptation(model::CustomModel model, bool compatibility_flag,
                                                            std::vector<history_v2::HistoryV2Entity>& records);

enum class HistoryAdapterStrategy { Compatible, ReplaceUnsupportedTool, RemoveUnsupportedTool };
// "replace_unsupport_tool", "remove_unsupport_tool"; anything else, or nothing set, is Compatible.
HistoryAdapterStrategy history_adapter_strategy(const model::CustomModel& model);

class UnsupportedToolFilter final : public history_v2::HistoryAdapter {
public:
    UnsupportedToolFilter(std::vector<std::string> available_tools, CompatibleAdaptation compatible);

    const std::vector<std::string>& available_tools() const { return available_tools_; }
    // "agent_finish", "finish", or a tool of the turn (exact).
    bool is_available(std::string_view name) const;

    history_v2::HistoryTask<void> adapt(chat::AgentContext context, model::CustomModel model, bool compatibility_flag,
                                        std::vector<history_v2::HistoryV2Entity>& records) override;

    void replace_unsupported(std::vector<history_v2::HistoryV2Entity>& records) const;
    void remove_unsupported(std::vector<history_v2::HistoryV2Entity>& records) const;

private:
    std::vector<std::string> available_tools_;
    CompatibleAdaptation compatible_;
};

// Builds the filter of one load from the tools of the request's turn.
class HistoryAdapter {
public:
    virtual ~HistoryAdapter() = default;
    virtual std::shared_ptr<UnsupportedToolFilter> create_filter(const framework::agent::HistoryRequest& request) const = 0;
};

class DefaultHistoryAdapter final : public HistoryAdapter {
public:
    explicit DefaultHistoryAdapter(CompatibleAdaptation compatible = default_compatible_adaptation);
    std::shared_ptr<UnsupportedToolFilter> create_filter(const framework::agent::HistoryRequest& request) const override;

private:
    CompatibleAdaptation compatible_;
};

}  // namespace corvo::agent_v3
