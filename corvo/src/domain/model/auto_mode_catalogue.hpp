#pragma once
// The model catalogue's part of auto and smart mode, over the model manager: the current
// configuration a pick request carries, the turn's model from the pick, and the pick parsed into
// fresh maps outside any lock and merged under the write lock.

#include "domain/model/auto_mode.hpp"
#include "domain/model/model_manager.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace corvo::model {

// The catalogue form of a pick: its two header byte strings, configurations and metadata; no
// tenant switch.
DetailParamResponse catalogue_form_of_pick(AutoModelSelectionResponse pick);

class ModelManagerAutoCatalogue final : public AutoModeCatalogue {
public:
    explicit ModelManagerAutoCatalogue(SharedModelManager* manager);

    boost::asio::awaitable<std::optional<CurrentConfigInfo>> current_config_info(chat::AgentContext context,
                                                                                 RawChatFunction function) override;
    CustomModel build_model_info(const chat::AgentContext& context, const ModelConfigInfo& first,
                                 const std::optional<ModelConfigMeta>& metadata) override;
    // Parsed with `skip_config_list`, so the function's configuration list keeps the last full
    // sync's; the error is the catalogue error's display text.
    std::expected<std::unique_ptr<ParsedPick>, std::string> parse_pick(const chat::AgentContext& context,
                                                                       RawChatFunction function,
                                                                       AutoModelSelectionResponse pick) override;
    boost::asio::awaitable<std::expected<void, std::string>> merge_pick(std::unique_ptr<ParsedPick> pick) override;

private:
    SharedModelManager* manager_;
};

}  // namespace corvo::model
