#include "infrastructure/llm_client/tool_conversion.hpp"

#include "infrastructure/llm_client/tool_schema.hpp"

#include <boost/json/parse.hpp>

namespace corvo::llm_client {

namespace {

// The schema text as JSON; null when it is not valid JSON.
bj::value schema_of(const std::string& text) {
    boost::system::error_code ec;
    bj::value v = bj::parse(text, ec);
    if (ec) return nullptr;
    return v;
}

}  // namespace

LLMClientToolsRaw convert_tools_for_provider(const std::vector<LLMClientTool>& tools, std::string_view provider) {
    LLMClientToolsRaw out;
    if (provider == "anthropic") {
        out.kind = LLMClientToolsRaw::Kind::anthropic;
        out.anthropic.reserve(tools.size());
        for (const auto& t : tools) {
            AnthropicTool a{t.function.name, t.function.description, schema_of(t.function.parameters), std::nullopt};
            if (t.cache_control) a.cache_control = LLMClientCacheControl{};
            out.anthropic.push_back(std::move(a));
        }
        return out;
    }
    const bool gemini = provider == "gemini";
    const bool marked = provider == "openrouter";
    out.kind = gemini ? LLMClientToolsRaw::Kind::gemini : LLMClientToolsRaw::Kind::openai;
    out.openai.reserve(tools.size());
    for (const auto& t : tools) {
        OpenAITool o{t.type, {t.function.name, t.function.description, schema_of(t.function.parameters)}, std::nullopt};
        if (gemini) clean_tool_schema(o.function.parameters);
        if (marked && t.cache_control) o.cache_control = LLMClientCacheControl{};
        out.openai.push_back(std::move(o));
    }
    return out;
}

}  // namespace corvo::llm_client
