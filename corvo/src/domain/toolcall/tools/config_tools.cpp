/*
 * Answers two questions for the model by asking the IDE: which Stripe keys and products are set
 * up, and which LLM providers still lack configuration. In both tools `call` sends an IDE command
 * and packs the outcome as JSON, and `format_result` later turns that JSON into the text. The
 * Stripe text is built from the stored result alone. The LLM result holds just the names of
 * unconfigured providers, so its `format_result` asks the IDE a second time for the details, and
 * the text can reflect a newer state than the result.
 */
#include "domain/toolcall/tools/config_tools.hpp"

#include "domain/ide_command/typed_commands.hpp"
#include "domain/records/toolcall/tools/tool_base_records.hpp"
#include "domain/toolcall/toolcall_context.hpp"
#include "domain/toolcall/tools/ide_tool_error.hpp"

#include "corvo/base/log.hpp"

#include <algorithm>
#include <cctype>
#include <set>

// These pair with the CORVO_JSON_RECORD_EXTERN lines at the end of config_tools.hpp.
CORVO_JSON_RECORD_INSTANTIATE(corvo::toolcall::GetLLMConfigParams);
CORVO_JSON_RECORD_INSTANTIATE(corvo::toolcall::GetLLMConfigResponse);

namespace corvo::toolcall {

namespace bj = boost::json;
using ide_command::IdeCommandError;

namespace {

// Written after "Secret Key: " where the key itself would stand, so the model learns where the
// code must get it.
constexpr std::string_view stripe_secret_note =
    "(configured in the VEMO IDE Stripe integration; code must read it from the project's environment or server-side "
    "configuration, never from source code)";

// The products as the model reads them: every member written, absent ones as null.
bj::value products_text_json(const std::vector<ide_command::StripeProduct>& products) {
    // Generic over the optional's type, so strings and numbers share one path: an empty optional
    // gives null, a filled one its encoded value.
    auto opt = [](const auto& o) -> bj::value {
        if (!o) return nullptr;
        return json::encode(*o);
    };
    bj::array out;
    for (const auto& p : products) {
        bj::array prices;
        // A product without a price list yields an empty array here, not null. `value_or` returns
        // a vector by value, and the range-for keeps that temporary alive for the whole loop.
        for (const auto& price : p.prices.value_or(std::vector<ide_command::StripePriceInfo>{}))
            prices.push_back(bj::object{{"id", price.id},
                                        {"interval", opt(price.interval)},
                                        {"interval_count", opt(price.interval_count)},
                                        {"currency", price.currency},
                                        {"type", price.type},
                                        {"unit_amount_decimal", opt(price.unit_amount_decimal)},
                                        {"nickname", opt(price.nickname)}});
        bj::array images;
        if (p.images)
            for (const auto& i : *p.images) images.emplace_back(i);
        out.push_back(bj::object{{"id", p.id},
                                 {"name", p.name},
                                 {"images", std::move(images)},
                                 {"description", opt(p.description)},
                                 {"prices", std::move(prices)}});
    }
    return out;
}

// The order here is the order in which missing providers are reported when the model names none.
// The spelling must equal the provider names in the IDE's reply, because they are compared as they
// stand.
constexpr std::string_view known_providers[] = {"openai", "anthropic", "gemini", "openrouter", "vercelai_gateway"};

// The match is exact and case-sensitive: "openai" is known, "OpenAI" is not.
bool is_known_provider(std::string_view p) {
    return std::find(std::begin(known_providers), std::end(known_providers), p) != std::end(known_providers);
}

// Params that do not decode count as no params. `required_providers` is then unset, which `call`
// takes as a request to check the whole known list. `call` and `format_result` both go through
// here, so they read the same params alike.
GetLLMConfigParams llm_params_or_default(const bj::value& params) {
    auto p = json::from_value<GetLLMConfigParams>(params);
    return p ? std::move(*p) : GetLLMConfigParams();
}

std::string upper(std::string s) {
    // The cast to unsigned char is needed because `std::toupper` is undefined for negative values
    // other than EOF, which a plain char can hold. An underscore stays as it is:
    // "vercelai_gateway" becomes "VERCELAI_GATEWAY".
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Appended as the last part of the LLM text, and only when the gateway was asked for by name and
// has a key. The `.env` sample names the variable without filling in a value.
constexpr std::string_view gateway_section =
    "\n"
    " **VERCELAI-GATEWAY SETUP**:\n"
    "Add the following to your `.env` file:\n"
    "```\n"
    "AI_GATEWAY_API_KEY=\n"
    "```\n"
    "\n"
    "**VERCELAI-GATEWAY INTEGRATION REQUIREMENTS:**\n"
    "When implementing VercelAI-Gateway integration, you MUST follow these strict requirements:\n"
    "1. **API Key Source**: MUST read AI_GATEWAY_API_KEY from .env file only. Never hardcode the API key.\n"
    "2. **Import Pattern**: MUST use the gateway pattern with streamText from 'ai' package:\n"
    "```typescript\n"
    "import { streamText } from 'ai'\n"
    "\n"
    "import 'dotenv/config'\n"
    "\n"
    "const result = streamText({\n"
    "model: 'openai/gpt-5',\n"
    "prompt: 'Why is the sky blue?'\n"
    "})\n"
    "```\n"
    "3. **Model Format**: Use gateway-style model identifiers (e.g., 'openai/gpt-5', 'anthropic/claude-3')\n"
    "\n";

// The integration result with every member written, absent ones as null.
bj::value integration_json(const ide_command::StripeResponse& r) {
    // The payload is encoded as it stands, so the caller has to clear the secret key before
    // passing the response in.
    return bj::object{{"code", r.code},
                      {"payload", r.payload ? json::encode(*r.payload) : bj::value(nullptr)},
                      {"error_message", r.error_message ? bj::value(*r.error_message) : bj::value(nullptr)}};
}

}  // namespace

// ---- stripe_get_config ----

boost::asio::awaitable<std::expected<bj::value, ToolcallError>> StripeGetConfigTool::call(SharedToolcallContext context,
                                                                                          std::string, bj::value) {
    // Three outcomes: a payload, a setup state the user can fix in the IDE, or a real failure. The
    // first two return a success result and only the third returns an error.
    auto reply = co_await ide_command::get_stripe_config_command(context->request_context(), bj::object());
    ide_command::StripeResponse data;
    if (reply) {
        data.payload = std::move(*reply);
        // Must come before `integration_json` below, which would otherwise write the secret key
        // into the result.
        data.payload->stripe_sk.clear();
    } else if (reply.error().kind == IdeCommandError::Kind::StripeNotConfigured ||
               reply.error().kind == IdeCommandError::Kind::StripeNoProductsSelected) {
        // The status stays success so that `format_result` gets past its status check and can pass
        // the message on to the user.
        data.code = -1;
        data.error_message = reply.error().display();
    } else {
        CORVO_LOG_ERROR("Get Stripe config failed, : {}", reply.error().display());
        co_return std::unexpected(ide_error_to_toolcall_error(
            "Get Stripe config failed. You **MUST** inform the user to take care of the error info.", reply.error()));
    }
    co_return toolcall_result_json(make_toolcall_result(ToolcallStatus::success, std::nullopt, integration_json(data)));
}

boost::asio::awaitable<std::string> StripeGetConfigTool::format_result(SharedToolcallContext, bj::value,
                                                                       ToolcallResult result) {
    // A failed status or undecodable data gives an empty text. The error message is looked at
    // before the payload, because a response for an unconfigured integration carries a message and
    // no payload.
    if (result.status != ToolcallStatus::success) co_return std::string();
    auto data = json::from_value<ide_command::StripeResponse>(result.data);
    if (!data) co_return std::string();
    if (data->error_message)
        co_return "Get Stripe config failed. You **MUST** inform the user to check the Stripe integration in VEMO IDE. "
                  "The error is: " +
            *data->error_message;
    if (!data->payload) co_return std::string();
    std::string text = "Public Key: " + data->payload->stripe_pk + "\nSecret Key: " + std::string(stripe_secret_note);
    // With no products selected the text ends after the two key lines.
    if (const auto& products = data->payload->selected_products; products && !products->empty())
        text += "\nThe products are listed below in JSON format:\n" + bj::serialize(products_text_json(*products));
    co_return text;
}

// ---- get_llm_config ----

boost::asio::awaitable<std::expected<bj::value, ToolcallError>> GetLLMConfigTool::call(SharedToolcallContext context,
                                                                                       std::string, bj::value params) {
    auto p = llm_params_or_default(params);
    auto reply = co_await ide_command::llm_get_config_command(context->request_context());
    if (!reply) {
        CORVO_LOG_ERROR("GetLLMConfig command error: {}", reply.error().display());
        co_return std::unexpected(ide_error_to_toolcall_error(
            "Get LLM config failed. You **MUST** inform the user to check the LLM integration settings in VEMO IDE.",
            reply.error()));
    }
    // Only provider names are taken from the reply, so no API key gets into the result.
    std::set<std::string> configured;
    for (const auto& c : *reply) configured.insert(c.provider);
    std::vector<std::string> required;
    if (p.required_providers) {
        // Unknown names are dropped and repeats removed, keeping first positions: ["openai",
        // "foo", "openai", "gemini"] becomes ["openai", "gemini"]. A list that is present but
        // empty leaves nothing to check, unlike an absent list, which checks the known ones.
        for (const auto& r : *p.required_providers)
            if (is_known_provider(r) && std::find(required.begin(), required.end(), r) == required.end())
                required.push_back(r);
    } else {
        for (auto k : known_providers) required.emplace_back(k);
    }
    GetLLMConfigResponse data;
    // With "openai" and "gemini" required and only "openai" configured, the result is ["gemini"].
    for (const auto& r : required)
        if (!configured.contains(r)) data.unconfigured_providers.push_back(r);
    co_return toolcall_result_json(make_toolcall_result(ToolcallStatus::success, std::nullopt, json::encode(data)));
}

boost::asio::awaitable<std::string> GetLLMConfigTool::format_result(SharedToolcallContext context, bj::value params,
                                                                    ToolcallResult result) {
    if (result.status != ToolcallStatus::success) co_return "\u274c Failed to retrieve LLM configuration status.";
    auto data = json::from_value<GetLLMConfigResponse>(result.data);
    std::vector<std::string> unconfigured = data ? std::move(data->unconfigured_providers) : std::vector<std::string>();
    auto p = llm_params_or_default(params);
    // True only if the params name the gateway. An absent list makes `call` check the gateway too,
    // but does not bring its setup section into the text.
    const bool gateway_wanted =
        p.required_providers && std::find(p.required_providers->begin(), p.required_providers->end(),
                                          "vercelai_gateway") != p.required_providers->end();
    std::string text = "\U0001f527 **LLM Configuration Status**\n\n";
    if (!unconfigured.empty()) {
        text += "\u26a0\ufe0f  **Unconfigured Providers**: ";
        for (std::size_t i = 0; i < unconfigured.size(); ++i) text += (i ? ", " : "") + unconfigured[i];
        text += "\n\n";
    } else {
        text += "\u2705 **Status**: All required LLM providers are configured\n\n";
    }
    // The result has no configuration details, so they are fetched again. A failed or empty reply
    // is not an error here: the text simply ends after the status part.
    auto reply = co_await ide_command::llm_get_config_command(context->request_context());
    if (!reply || reply->empty()) co_return text;
    text += "\U0001f4cb **Current Configuration Details**:\n";
    for (const auto& c : *reply)
        if (!c.api_key.empty()) text += "  \u2022 **" + upper(c.provider) + "**: \u2705 Configured\n";
    text += "\n";
    if (gateway_wanted) {
        // The setup section depends on this second reply, not on the stored result.
        auto gw = std::find_if(reply->begin(), reply->end(),
                               [](const auto& c) { return c.provider == "vercelai_gateway" && !c.api_key.empty(); });
        if (gw != reply->end()) text += gateway_section;
    }
    co_return text;
}

}  // namespace corvo::toolcall
