/*
 * Produces the prompt of a planning step and the messages of a compaction turn. render_with_cache
 * hashes the agent id and tool names into a key and looks it up in the cache held by the user
 * state; on a miss it gathers the view and the state into a render context, has the formatter
 * render it and stores the result. The lookup is skipped until has_render_user_prompt is set,
 * which the miss path does before rendering. Both paths return a result without its user input.
 * build_compaction_prompt does not touch this cache and asks the history provider instead.
 */
#include "domain/agent_v3/agents/subagent/planning/render/render_with_cache.hpp"

#include "domain/agent_v3/prompt_provider/render_entries.hpp"
#include "domain/prompt/render_input.hpp"
#include "infrastructure/util/text_helpers.hpp"

#include "corvo/base/log.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <array>
#include <stdexcept>
#include <utility>

namespace corvo::agent_v3::subagent::planning {

namespace asio = boost::asio;
namespace pp = agent_v3::prompt_provider;
using framework::core::AgentError;
using framework::core::PromptProviderError;

namespace {

// Fetched once per process and kept for its lifetime. A failed fetch is remembered too: the static
// then holds null and every later call throws.
EVP_MAC* siphash_mac() {
    static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
    if (!mac) throw std::runtime_error("OpenSSL has no SIPHASH MAC");
    return mac;
}

// Owns the context of one MAC computation, so the throws in render_cache_key_of cannot leak it.
// Copying is deleted because two owners would free the same context twice.
struct MacContext {
    EVP_MAC_CTX* ctx;
    explicit MacContext(EVP_MAC* mac) : ctx(EVP_MAC_CTX_new(mac)) {
        if (!ctx) throw std::bad_alloc();
    }
    ~MacContext() { EVP_MAC_CTX_free(ctx); }
    MacContext(const MacContext&) = delete;
    MacContext& operator=(const MacContext&) = delete;
};

// Both tests must hold: "a/.vemo/documents/x.md" matches, "a/.vemo/documents/x.txt" and "a/x.md"
// do not. The folder may sit at any depth.
bool is_prd_document(std::string_view path) {
    return path.find(".vemo/documents/") != std::string_view::npos && path.ends_with(".md");
}

bool has_prd_documents(const V2RunTaskConfig& config) {
    for (const auto& file : config.gen_task_context.render_context.hash_files)
        if (is_prd_document(file.file_path)) return true;
    return false;
}

// Parts are joined without a separator, so {"ab", "c"} gives "abc"; spacing has to come from the
// parts themselves.
std::string joined_instruction(const std::vector<std::string>& parts) {
    std::string text;
    for (const auto& part : parts) text += part;
    return text;
}

// A missing model, a missing extra config and an unset flag all count as false. The chat context
// is dereferenced at once, so callers check it for null first.
bool collects_raw_prompt_input(const chat::SharedChatContextEntity& chat_context) {
    auto model = chat_context->current_model_info();
    return model && model->extra_config && model->extra_config->collect_raw_prompt_input.value_or(false);
}

// The plan-mode marker of a cached render input brought up to date; false when the stored value
// does not read as a render input (the copy is left as it was).
bool refresh_plan_mode_marker(RenderResult& result, bool plan_mode) {
    // The stored input is JSON, so it goes through text and the parser to become editable. The
    // caller has checked that trace_render_input is set.
    auto input = prompt::parse_render_input(json::to_json_text(*result.trace_render_input));
    if (!input) return false;
    // Plan mode off is expressed by the absence of the variable, not by a "false" value, so a
    // marker left from an earlier render must be erased.
    if (plan_mode)
        input->variables["plan_mode_triggered"] = "true";
    else
        input->variables.erase("plan_mode_triggered");
    result.trace_render_input = prompt::serialize_render_input(*input);
    return true;
}

AgentError missing_chat_context() {
    return AgentError::internal("Global of type ChatContext has not been set");
}

}  // namespace

// Any change to the order, the separator or the rounds changes every key.
std::uint64_t render_cache_key_of(const std::vector<std::string>& parts) {
    MacContext mac(siphash_mac());
    std::array<unsigned char, 16> key{};
    unsigned int c_rounds = 1;
    unsigned int d_rounds = 3;
    // Asks for an 8-byte tag to fill the 64-bit key; OpenSSL's SipHash yields 16 bytes by default.
    // The parameters point at these locals, which must stay alive until init has read them.
    std::size_t size = 8;
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
        OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_C_ROUNDS, &c_rounds),
        OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_D_ROUNDS, &d_rounds),
        OSSL_PARAM_construct_end(),
    };
    if (EVP_MAC_init(mac.ctx, key.data(), key.size(), params) != 1) throw std::runtime_error("SIPHASH init failed");
    // The byte closes each part, so {"ab", "c"} and {"a", "bc"} feed different input. It cannot
    // occur in valid UTF-8 text.
    static constexpr unsigned char separator = 0xFF;
    for (const auto& part : parts) {
        if (EVP_MAC_update(mac.ctx, reinterpret_cast<const unsigned char*>(part.data()), part.size()) != 1 ||
            EVP_MAC_update(mac.ctx, &separator, 1) != 1)
            throw std::runtime_error("SIPHASH update failed");
    }
    std::array<unsigned char, 8> out{};
    std::size_t written = 0;
    if (EVP_MAC_final(mac.ctx, out.data(), &written, out.size()) != 1 || written != out.size())
        throw std::runtime_error("SIPHASH final failed");
    std::uint64_t digest = 0;
    // The first output byte becomes the lowest: 01 02 followed by zeros gives 0x0201. Widening
    // before the shift matters, since i reaches 7 and the shift 56 bits.
    for (std::size_t i = 0; i < out.size(); ++i) digest |= std::uint64_t{out[i]} << (8 * i);
    return digest;
}

// Agent "a" with tools "read" and "write" gives {"a", "read, write"}; without tools it gives
// {"a"}. Names follow the map's iteration order, and nothing else of a tool enters the key.
std::vector<std::string> render_cache_key_parts(std::string_view agent_id, const framework::tool::DefinitionsMap& tools) {
    std::vector<std::string> parts{std::string(agent_id)};
    std::string names;
    bool first = true;
    for (const auto& entry : tools) {
        if (!first) names += ", ";
        names += entry.first;
        first = false;
    }
    if (!names.empty()) parts.push_back(std::move(names));
    return parts;
}

// The state is held by reference across the awaits, so the caller must keep it alive until the
// coroutine ends; view and tools are kept by their shared pointers.
asio::awaitable<std::expected<RenderResult, AgentError>> render_with_cache(
    std::shared_ptr<const SubAgentRunView> view, std::shared_ptr<const framework::tool::DefinitionsMap> tools,
    UserState& state) {
    // A step's tools are copied only into a render: a cached prompt needs their names alone.
    static const framework::tool::DefinitionsMap no_tools;
    const framework::tool::DefinitionsMap& step_tools = tools ? *tools : no_tools;
    const std::uint64_t cache_key = render_cache_key_of(render_cache_key_parts(view->agent_id, step_tools));

    std::optional<RenderResult> cached;
    if (state.has_render_user_prompt && state.render_cache && *state.render_cache)
        cached = (*state.render_cache)->get(cache_key);

    if (cached) {
        // Must come before collects_raw_prompt_input, which dereferences the chat context.
        if (!view->chat_context) co_return std::unexpected(missing_chat_context());
        if (collects_raw_prompt_input(view->chat_context)) {
            // Plan mode is not part of the key, so a hit may carry the marker of another mode.
            // Only this local result is refreshed; it is not inserted back.
            if (cached->trace_render_input && refresh_plan_mode_marker(*cached, state.plan_mode))
                CORVO_LOG_INFO("render_with_cache: cache_hit, plan_mode_triggered={}, trace_render_input_updated=true",
                               state.plan_mode);
        } else {
            CORVO_LOG_INFO("render_with_cache: cache_hit, model skip collect_raw_prompt_input");
        }
        CORVO_LOG_INFO("render_with_cache: return cached_result for cache_key={}", cache_key);
        // The stored entry still has its user input, so a hit drops it to match what a miss
        // returns.
        cached->user_input.reset();
        co_return std::move(*cached);
    }

    // Set before anything that can fail. After a failed render the next call does consult the
    // cache, finds no entry stored by this attempt and can render again.
    state.has_render_user_prompt = true;
    CORVO_LOG_INFO("render_with_cache: cache_miss, set has_render_user_prompt=true");

    pp::CodeContextData code_context{state.ckg_variables};
    if (!view->chat_context) co_return std::unexpected(missing_chat_context());
    const V2RunTaskConfig& config = *view->run_config;
    const pp::AgentRoleInfo role{static_cast<std::uint8_t>(config.parent_agent_type ? 1 : 0)};

    auto plan_context = co_await pp::new_plan_context(view->agent_run_id, view->chat_context);

    pp::RenderOption option;
    option.agent_run_id = view->agent_run_id;
    option.user_message_simplify = config.user_message_simplify;
    option.native_function_call = config.enable_native_function_call;
    option.parallel_tool_calling = config.enable_parallel_tool_calling;
    // Either switch alone leaves the user prompt out: should_finished set gives false even when
    // the configuration does not skip it.
    option.render_user_prompt = !config.skip_render_user_prompt && !state.should_finished;

    auto formatter = co_await pp::default_v3_formatter(view->prompt_provider);
    if (!formatter) co_return std::unexpected(AgentError(std::move(formatter.error())));

    // The option, code context and plan context are moved in here and must not be read afterwards.
    framework::prompt::RenderContext context;
    context.set(std::move(option));
    context.set(std::move(code_context));
    context.set(role);
    context.set(std::move(plan_context));
    context.set(pp::ChatContextEntry{view->chat_context});
    context.set(pp::StepToolMap{step_tools});
    context.set(pp::InstructionText{joined_instruction(view->instruction)});
    context.set(pp::PlanModeContext{static_cast<std::uint8_t>(state.plan_mode ? 1 : 0)});
    context.set(pp::RenderDocumentContext{state.image_info, has_prd_documents(config)});

    auto rendered = co_await (*formatter)->checked_render(std::move(context));
    // Returning before the insert keeps failed renders out of the cache.
    if (!rendered) co_return std::unexpected(AgentError(std::move(rendered.error())));

    if (!state.render_cache || !*state.render_cache) state.render_cache = make_render_cache();
    // The entry is the result as rendered; the caller's goes without the user input.
    std::optional<JoinedText> user_input = std::exchange(rendered->user_input, std::nullopt);
    // The user input was taken out first, so this copy does not duplicate a long message; it is
    // then moved into the entry alone.
    RenderResult entry = *rendered;
    entry.user_input = std::move(user_input);
    (*state.render_cache)->insert(cache_key, std::move(entry));
    CORVO_LOG_INFO("render_with_cache: cache_render_result stored, cache_key={}", cache_key);
    co_return std::move(*rendered);
}

// With prefix "go", the query "go  keep names " gives "keep names". A bare "go" gives an empty
// string, which differs from the nothing of a query without the prefix.
std::optional<std::string> compaction_instruction(std::string_view user_query, std::string_view prefix) {
    if (!user_query.starts_with(prefix)) return std::nullopt;
    return util::trim_unicode_space(user_query.substr(prefix.size()));
}

asio::awaitable<std::expected<std::vector<framework::Message>, AgentError>> build_compaction_prompt(
    std::string user_query, std::string prefix, std::shared_ptr<const SubAgentRunView> view,
    CompactionStrategy strategy) {
    std::optional<std::string> instruction = compaction_instruction(user_query, prefix);
    user_query.clear();
    // A missing provider is a success with no messages, while a missing run context below is an
    // error.
    if (!view->history_provider) co_return std::vector<framework::Message>{};
    if (!view->run_context) co_return std::unexpected(AgentError::internal("Agent run store not available"));
    auto is_main = co_await view->run_context->is_root_agent_run();
    if (!is_main) co_return std::unexpected(std::move(is_main.error()));
    framework::agent::HistoryRequest request = history_request(*view, *is_main);
    // A query without the prefix is sent as an empty instruction, the same as a bare command.
    auto building = view->history_provider->render_compress_prompt(summarises_with_chat_model(strategy),
                                                                   instruction.value_or(std::string()),
                                                                   std::move(request), view->history_run);
    auto messages = co_await std::move(building);
    if (!messages) co_return std::unexpected(AgentError(std::move(messages.error())));
    co_return std::move(*messages);
}

}  // namespace corvo::agent_v3::subagent::planning
