#include "domain/toolcall/tools/condense_shallow_memento.hpp"

#include "domain/toolcall/toolcall_context.hpp"
#include "domain/toolcall/tools/result_texts.hpp"

#include "corvo/base/log.hpp"

namespace corvo::toolcall {

namespace bj = boost::json;

namespace {
// Unicode scalar values of UTF-8 text: every byte that does not continue a sequence.
std::uint64_t scalar_count(std::string_view text) {
    std::uint64_t n = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}
}  // namespace

boost::asio::awaitable<std::expected<bj::value, ToolcallError>> CondenseShallowMementoTool::call(
    SharedToolcallContext context, std::string, bj::value params) {
    const auto* o = params.if_object();
    const bj::value* scope = o ? o->if_contains("scope") : nullptr;
    if (!scope || !scope->is_string()) co_return std::unexpected(ToolcallError::invalid_params("Missing scope parameter"));
    if (scope->get_string() != "project") co_return std::unexpected(ToolcallError::invalid_params("Invalid scope parameter"));
    const bj::value* content = o->if_contains("condensed_content");
    if (!content || !content->is_string())
        co_return std::unexpected(ToolcallError::invalid_params("Missing condensed_content parameter"));
    std::string condensed(content->get_string());

    auto service = context->lazy_service_a();
    const auto& request = context->request_context();
    auto current = co_await service->get_project_shallow_memento(request);
    if (!current) co_return std::unexpected(ToolcallError::system(current.error()));

    const std::uint64_t limit = co_await service->memento_length_limit(request);
    const std::uint64_t length = scalar_count(condensed);
    if (length > limit) {
        CORVO_LOG_WARN("[CondenseShallowMemento] condensed memento of {} characters is over the limit of {}, not stored",
                       length, limit);
        ProjectShallowMementoEntity refused = current->value_or(ProjectShallowMementoEntity());
        refused.memento = std::move(condensed);
        auto shown = make_toolcall_result(ToolcallStatus::success, std::nullopt, json::encode(refused));
        std::string text = memento_result_text(shown, limit);
        constexpr std::string_view prefix = "REWRITE FAILED: ";
        if (text.starts_with(prefix)) text.erase(0, prefix.size());
        co_return toolcall_result_json(make_toolcall_result(ToolcallStatus::failed, std::move(text), json::encode(refused)));
    }

    auto rewritten = co_await service->rewrite_project_shallow_memento(request, std::move(condensed));
    if (!rewritten) {
        CORVO_LOG_ERROR("rewrite shallow memento failed: {}", rewritten.error());
        co_return std::unexpected(ToolcallError::system(rewritten.error()));
    }
    co_return toolcall_result_json(make_toolcall_result(ToolcallStatus::success, std::nullopt, json::encode(*rewritten)));
}

boost::asio::awaitable<std::string> CondenseShallowMementoTool::format_result(SharedToolcallContext context, bj::value,
                                                                              ToolcallResult result) {
    co_return co_await format_memento_result(std::move(context), std::move(result));
}

}  // namespace corvo::toolcall
