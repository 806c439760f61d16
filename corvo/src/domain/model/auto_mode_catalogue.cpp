#include "domain/model/auto_mode_catalogue.hpp"

#include "domain/model/model_catalogue_sync.hpp"
#include "domain/model/model_config_builder.hpp"

namespace corvo::model {

namespace {

struct ParsedMaps final : AutoModeCatalogue::ParsedPick {
    ModelMaps maps = new_model_maps();
};

}  // namespace

DetailParamResponse catalogue_form_of_pick(AutoModelSelectionResponse pick) {
    DetailParamResponse response;
    response.request_at = std::move(pick.request_at);
    response.request_pin = std::move(pick.request_pin);
    response.data.config_info_list = std::move(pick.data.config_info_list);
    response.data.metadata = std::move(pick.data.metadata);
    return response;
}

ModelManagerAutoCatalogue::ModelManagerAutoCatalogue(SharedModelManager* manager) : manager_(manager) {}

boost::asio::awaitable<std::optional<CurrentConfigInfo>> ModelManagerAutoCatalogue::current_config_info(
    chat::AgentContext context, RawChatFunction function) {
    auto state = co_await manager_->read();
    auto request = build_detail_param_request(*state, context, function);
    if (!request) co_return std::nullopt;
    co_return std::move(request->current_config_info);
}

CustomModel ModelManagerAutoCatalogue::build_model_info(const chat::AgentContext&, const ModelConfigInfo& first,
                                                        const std::optional<ModelConfigMeta>& metadata) {
    ApplicationConfig application = application_config_of(metadata);
    std::optional<ModelDetailInfo> detail;
    std::optional<ModelExtraConfig> settings;
    if (first.model_detail_list && !first.model_detail_list->empty()) {
        detail = first.model_detail_list->front();
        if (metadata) detail->ab_versions = metadata->ab_versions;
        if (detail->model_extra_config)
            if (auto decoded = decode_model_extra_config(*detail->model_extra_config)) settings = std::move(*decoded);
    }
    auto built = custom_model_from_catalogue_entry(first.config_name, std::move(detail), first.display_config,
                                                   std::move(settings), application, first.config_source);
    if (built) return std::move(*built);
    CustomModel model;
    model.config_name = first.config_name;
    model.application_config = std::move(application);
    return model;
}

std::expected<std::unique_ptr<AutoModeCatalogue::ParsedPick>, std::string> ModelManagerAutoCatalogue::parse_pick(
    const chat::AgentContext& context, RawChatFunction function, AutoModelSelectionResponse pick) {
    auto parsed = std::make_unique<ParsedMaps>();
    auto done = parse_model_catalogue(parsed->maps, context, function, catalogue_form_of_pick(std::move(pick)), true);
    if (!done) return std::unexpected(done.error().display());
    return parsed;
}

boost::asio::awaitable<std::expected<void, std::string>> ModelManagerAutoCatalogue::merge_pick(
    std::unique_ptr<ParsedPick> pick) {
    auto& parsed = static_cast<ParsedMaps&>(*pick);
    auto state = co_await manager_->write();
    state->merge(std::move(parsed.maps));
    co_return std::expected<void, std::string>();
}

}  // namespace corvo::model
