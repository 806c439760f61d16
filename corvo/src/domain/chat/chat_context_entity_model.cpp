// The chat context entity's model: the local one, the server's override and the wait for it.

#include "domain/chat/chat_context_entity_impl.hpp"
#include "domain/chat/chat_message_data.hpp"

#include "corvo/base/log.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>

namespace corvo::chat {

namespace asio = boost::asio;

// ---- model ----

SharedCustomModel ChatContextEntityImpl::get_model_info() const {
    if (f_.model_decoupling_enabled->load() && !f_.model_info_overridden->load())
        CORVO_LOG_WARN(
            "[get_model_info] decouple enabled but model_info not yet overridden by server ModelConfig event, using "
            "local fallback");
    return current_model_info();
}

SharedCustomModel ChatContextEntityImpl::current_model_info() const {
    std::lock_guard lock(f_.model_cell->m);
    return f_.model_cell->model;
}

void ChatContextEntityImpl::override_model_info(SharedCustomModel model) {
    std::lock_guard lock(f_.model_cell->m);
    f_.model_cell->model = std::move(model);
    f_.model_info_overridden->store(true);
    f_.model_config_applied.cancel();
}

asio::awaitable<void> ChatContextEntityImpl::wait_for_model_config() {
    if (!f_.model_decoupling_enabled->load() || f_.model_info_overridden->load()) co_return;
    CORVO_LOG_INFO("[wait_for_model_config] waiting for ModelConfig event...");
    using namespace asio::experimental::awaitable_operators;
    // A turn that is stopped before the server's model arrives stops waiting too.
    auto applied = f_.model_config_applied.cancelled();
    auto stopped = f_.cancellation_token.cancelled();
    co_await (std::move(applied) || std::move(stopped));
    if (f_.model_info_overridden->load()) CORVO_LOG_INFO("[wait_for_model_config] ModelConfig event received");
}

std::optional<std::int32_t> ChatContextEntityImpl::token_limit() const {
    auto model = get_model_info();
    if (!model) return std::nullopt;
    // Summed without wrapping: limits near the top of their range give the largest limit, not a small one.
    auto limit = model_token_limit(model->prompt_max_tokens, model->max_tokens);
    if (!limit) return std::nullopt;
    return std::max(*limit, 0);
}

}  // namespace corvo::chat
