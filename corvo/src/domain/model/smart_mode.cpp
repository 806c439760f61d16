/*
 * Carries one automatic model choice through a straight line of steps: resolve the pick, build the
 * turn's model from it, parse the pick, merge the parsed form into the catalogue, and hand the
 * model back. The first step that fails ends the coroutine. A failed resolve comes back as
 * remote_service with the original error inside, and the later failures come back as
 * override_config_name with a text.
 */
#include "domain/model/smart_mode.hpp"

#include "corvo/base/log.hpp"

#include <utility>

namespace corvo::model {

boost::asio::awaitable<std::expected<std::optional<CustomModel>, AutoModelSelectionError>> apply_auto_selected_model(
    AutoModePrefetch& prefetch, AutoModeCatalogue& catalogue, chat::AgentContext context,
    std::string session_id, std::string chat_session_id, AgentType agent_type, bool require_multimodal,
    RawChatFunction function, ModelSmartSelection smart_selection) {
    if (smart_selection.strategy != SmartSelectionStrategy::automatic) co_return std::optional<CustomModel>();

    auto resolve = prefetch.resolve_auto_model_info(context, std::move(session_id), std::move(chat_session_id),
                                                    agent_type, require_multimodal);
    auto pick = co_await std::move(resolve);
    if (!pick) co_return std::unexpected(AutoModelSelectionError::remote_service(std::move(pick.error())));

    if (pick->data.config_info_list.empty())
        co_return std::unexpected(AutoModelSelectionError::override_config_name("model info is empty"));
    // Must stay ahead of parse_pick, which is handed the pick by move. The emptiness check above
    // is what makes front() valid.
    CustomModel model = catalogue.build_model_info(context, pick->data.config_info_list.front(), pick->data.metadata);

    CORVO_LOG_INFO("parse auto selected model info");
    auto parsed = catalogue.parse_pick(context, function, std::move(*pick));
    if (!parsed) {
        CORVO_LOG_ERROR("parse auto selected model info failed: {}", parsed.error());
        co_return std::unexpected(AutoModelSelectionError::override_config_name(std::move(parsed.error())));
    }
    // The finished model is held back until this merge succeeds.
    auto merge = catalogue.merge_pick(std::move(*parsed));
    auto merged = co_await std::move(merge);
    if (!merged) {
        CORVO_LOG_ERROR("update model info failed: {}", merged.error());
        co_return std::unexpected(AutoModelSelectionError::override_config_name(std::move(merged.error())));
    }
    CORVO_LOG_INFO("parse auto selected model info done");
    co_return std::optional<CustomModel>(std::move(model));
}

}  // namespace corvo::model
