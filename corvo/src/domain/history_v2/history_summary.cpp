/*
 * Turns a saved turn into a short summary with the help of a model and stores it on the turn's
 * row. summarize reads the related rows, makes a transcript of the turn, puts as many recent
 * earlier summaries before the model as its token limit allows, collects the streamed answer and
 * saves it. The transcript and summary helpers feed that prompt, while clean_user_message_content
 * is a separate helper that summarize does not call. The telemetry report is filled in along the
 * way and is marked as a success only after the save.
 */
#include "domain/history_v2/history_summary.hpp"
#include "domain/agent/agent_provider.hpp"

#include "domain/history_v2/token_estimation.hpp"
#include "domain/model/auto_mode.hpp"
#include "domain/model/prompt_assembly.hpp"
#include "domain/model/prompt_lookup.hpp"
#include "domain/model/service/model_service.hpp"
#include "infrastructure/telemetry/events/data_events.hpp"
#include "infrastructure/util/prompt_template.hpp"
#include "infrastructure/util/string_store.hpp"

#include "corvo/base/log.hpp"
#include "corvo/base/trace.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/object.hpp>

#include <re2/re2.h>

#include <algorithm>

namespace corvo::history_v2 {

namespace {

namespace bj = boost::json;

// An upper bound only; the token limit can reduce the number further.
constexpr std::size_t previous_summary_count = 20;

LLMRawChatMessage summary_message(std::string role, std::string text) {
    LLMRawChatMessage m;
    m.role = std::move(role);
    m.content.push_back(LLMRawMultiContent{LLMRawContentType::text, std::move(text), std::nullopt, std::nullopt});
    return m;
}

// The separator goes between entries and not after the last. Summary lines already end in a line
// feed, so joining "a\n" and "b\n" gives "a\n\nb\n", with a blank line between them.
std::string joined(const std::vector<std::string>& texts) {
    std::string out;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i) out += '\n';
        out += texts[i];
    }
    return out;
}

// Works on the UTF-8 bytes at `at`, which must be below the size of the text. `width` is written
// only when the result is true, so callers may read it only then. A sequence cut off by the end of
// the text compares unequal and is no space.
bool is_unicode_space(std::string_view s, std::size_t at, std::size_t& width) {
    const auto c = static_cast<unsigned char>(s[at]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0d)) {
        width = 1;
        return true;
    }
    // U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000
    auto starts = [&](std::string_view bytes) { return s.substr(at, bytes.size()) == bytes; };
    for (std::string_view b : {"\xc2\x85", "\xc2\xa0"})
        if (starts(b)) return width = 2, true;
    for (std::string_view b : {"\xe1\x9a\x80", "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f", "\xe3\x80\x80"})
        if (starts(b)) return width = 3, true;
    // U+2000 to U+200A share the bytes e2 80 and differ only in the third, 80 to 8a, so one range
    // test covers them. The size test comes first because the three bytes are indexed directly.
    if (s.size() >= at + 3 && static_cast<unsigned char>(s[at]) == 0xe2 && static_cast<unsigned char>(s[at + 1]) == 0x80 &&
        static_cast<unsigned char>(s[at + 2]) >= 0x80 && static_cast<unsigned char>(s[at + 2]) <= 0x8a)
        return width = 3, true;
    return false;
}

std::string trim_unicode(std::string text) {
    std::size_t begin = 0, width = 0;
    while (begin < text.size() && is_unicode_space(text, begin, width)) begin += width;
    std::size_t end = text.size();
    while (end > begin) {
        // Step back to the start of the last code point.
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        // The space must reach exactly to `end`. With a blank followed by a stray continuation
        // byte, the step back lands on the blank, but its width of 1 does not cover the tail, so
        // trimming stops instead of cutting unknown bytes.
        if (!is_unicode_space(text, start, width) || start + width != end) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

// The fallback for a job without a model manager or agent type, or when the catalogue has no
// summary model configured.
model::CustomModel builtin_summary_model() {
    model::CustomModel m;
    m.config_name = "summary";
    m.model_name = "deepseek-V3";
    m.is_preset = true;
    return m;
}

}  // namespace

// Every message gives one entry, even one without text. Roles other than the three named get no
// prefix, and parts that are not text are skipped. Nothing separates text from calls, so an
// assistant text "ok" with calls reads "Assistant: oktool call:" and then the JSON.
std::vector<std::string> messages_to_transcript(const std::vector<LLMRawChatMessage>& messages) {
    std::vector<std::string> out;
    out.reserve(messages.size());
    for (const auto& m : messages) {
        std::string line = m.role == "assistant" ? "Assistant: " : m.role == "user" ? "User: " : m.role == "tool" ? "Tool: " : "";
        for (const auto& part : m.content)
            if (part.type == LLMRawContentType::text && part.text) line += *part.text;
        if (m.tool_calls) line += "tool call:" + tool_calls_to_json(m.tool_calls);
        out.push_back(std::move(line));
    }
    return out;
}

std::vector<std::string> collect_previous_summaries(const std::vector<HistoryV2Entity>& rows, std::size_t count) {
    std::vector<std::string> out;
    // The sizes are compared before subtracting because an unsigned difference would wrap for
    // short histories. With 25 rows and a count of 20, rows 5 to 24 are taken.
    const std::size_t first = rows.size() > count ? rows.size() - count : 0;
    for (std::size_t i = first; i < rows.size(); ++i) {
        const auto& r = rows[i];
        // A row without a summary falls back to its tool call summary and then to an empty text,
        // so it still takes up one entry, a bare line feed.
        std::string text = r.summary ? *r.summary : r.messages.bottom_line_tool_call_summary.value_or(std::string());
        out.push_back(std::move(text) + "\n");
    }
    return out;
}

std::vector<LLMRawMultiContent> clean_user_message_content(const std::vector<LLMRawMultiContent>& parts) {
    // The lazy match ends at the first closing tag, so text between two blocks survives, and (?s)
    // lets the dot cross line ends. The opening tag must be followed directly by a line feed to
    // match. Both patterns are compiled once and shared by later calls.
    static const RE2 important("(?s)<important_rules>\n.*?</important_rules>");
    static const RE2 response("(?s)<response>\n.*?</response>");
    std::vector<LLMRawMultiContent> out;
    for (const auto& part : parts) {
        if (part.type != LLMRawContentType::text) {
            out.push_back(part);
            continue;
        }
        std::string text = part.text.value_or(std::string());
        RE2::GlobalReplace(&text, important, "");
        RE2::GlobalReplace(&text, response, "");
        text = trim_unicode(std::move(text));
        if (!text.empty())
            out.push_back(LLMRawMultiContent{LLMRawContentType::text, std::move(text), std::nullopt, std::nullopt});
    }
    return out;
}

// The job is taken by value, so the coroutine owns its data across every suspension. Each early
// return leaves the row without a new summary from this run.
boost::asio::awaitable<void> summarize(SummaryJob job) {
    base::Span span("summarize");
    auto report = telemetry::make_summary_message_report(telemetry::drelm_context_of(job.context), job.history_v2_id,
                                                         job.message_id, job.user_message_id);
    auto& metrics = report.metrics();
    // Both the message and the user message are added to the query. With ids {a}, message m and
    // user message u the list becomes {a, u, m}; when m and u are the same it becomes {a, m},
    // because the second test adds the message only if it is absent.
    std::vector<std::string> ids = job.message_ids;
    if (job.message_id != job.user_message_id) ids.push_back(job.user_message_id);
    if (std::find(ids.begin(), ids.end(), job.message_id) == ids.end()) ids.push_back(job.message_id);

    auto limit = co_await job.query_limit(job.chat_context, job.context);
    auto rows = co_await job.history->get_history_messages_by_message_ids(
        reader_context_of(job.chat_context), std::move(ids), job.context.chat_session_id, limit, AgentTreeScope());
    if (!rows) {
        base::logger().warn("[HistoryV2] Failed to get history messages: {}", rows.error().text());
        co_return;
    }
    // The last row is left out, so the previous summaries come only from the rows before it. If it
    // was the only row, the history counts as empty and the prompt is rendered without previous
    // summaries.
    if (!rows->empty()) rows->pop_back();
    // The rest runs once the save that started the summary has gone on: only the read above has to
    // see the history as that save left it, and the caller does not wait for the prompt's making.
    const auto executor = co_await boost::asio::this_coro::executor;
    co_await boost::asio::post(executor, boost::asio::use_awaitable);
    const std::string conversation = joined(messages_to_transcript(job.messages));
    metrics.num_current_messages = static_cast<std::int32_t>(job.messages.size());

    std::string system = util::get_string("prompt_template_summary_base_prompt");
    std::string user_template = util::get_string("prompt_template_summary_user_input");
    model::CustomModel summary_model = builtin_summary_model();
    if (job.model_manager && job.agent_type) {
        const model::RawChatFunction function = model::raw_chat_function_of_agent_type(*job.agent_type);
        std::optional<model::PromptTemplateMap> prompts;
        {
            // The read handle lives only in this block, and the one below in its own, so neither
            // is still held during the model call.
            auto manager = co_await job.model_manager->read();
            prompts = model::get_summary_prompt_templates(*manager, job.context, function);
        }
        // Each part replaces its default separately; a catalogue entry with only a system text
        // keeps the default user template.
        if (prompts) {
            if (auto it = prompts->find(model::prompt_part::system); it != prompts->end()) system = it->second;
            if (auto it = prompts->find(model::prompt_part::user_input); it != prompts->end())
                user_template = it->second;
        }
        std::optional<model::CustomModel> configured;
        {
            auto manager = co_await job.model_manager->read();
            configured = model::get_model_config_by_kind(*manager, job.context, function, model::ModelUsage::summary);
        }
        if (configured) summary_model = std::move(*configured);
    }
    const std::int64_t token_limit = summary_model.prompt_max_tokens.value_or(30000);

    // A null previous_summary means there are no earlier rows. When rows exist but their summaries
    // were all dropped for size, the template gets an empty string instead.
    auto render = [&](const std::optional<std::string>& previous) {
        bj::object variables;
        variables["previous_summary"] = previous ? bj::value(*previous) : bj::value(nullptr);
        variables["conversations"] = conversation;
        return util::render_prompt_template(user_template, bj::value(std::move(variables)));
    };
    std::string rendered;
    if (!rows->empty()) {
        auto previous = collect_previous_summaries(*rows, previous_summary_count);
        // If the transcript alone is over the limit, dropping summaries one by one could not make
        // it fit, so all go at once. The transcript itself is not shortened and is still sent.
        if (estimate_text_tokens(conversation) > token_limit) previous.clear();
        auto first = render(joined(previous));
        if (!first) {
            base::logger().warn("[HistoryV2] Failed to render prompt while history_list is not empty <1>: {}",
                                first.error().message);
            co_return;
        }
        rendered = std::move(*first);
        // Drops the oldest summary first and renders again each time, because the estimate is
        // taken over the whole prompt. The loop ends when the prompt fits or no summaries are
        // left, so it renders again at most 20 times.
        while (!previous.empty() && estimate_text_tokens(rendered) > token_limit) {
            previous.erase(previous.begin());
            auto again = render(joined(previous));
            if (!again) {
                base::logger().warn("[HistoryV2] Failed to render prompt while history_list is not empty <2>: {}",
                                    again.error().message);
                co_return;
            }
            rendered = std::move(*again);
        }
        metrics.num_previous_messages = static_cast<std::int32_t>(previous.size());
    } else {
        auto only = render(std::nullopt);
        if (!only) {
            base::logger().warn("[HistoryV2] Failed to render prompt while history_list is empty: {}",
                                only.error().message);
            co_return;
        }
        rendered = std::move(*only);
    }

    std::shared_ptr<agent::AgentProvider> provider;
    if (job.chat_context) provider = job.chat_context->agent_provider();
    model::LlmRawChatArgs args;
    args.messages = {summary_message("system", system), summary_message("user", std::move(rendered))};
    args.user_message_id = job.user_message_id;
    args.usage = model::LLMCallFrom::summary;
    // The running provider's agent type takes precedence over the one stored in the job. Without a
    // chat context there is no provider, and the call gets a token of its own.
    args.agent_type = provider ? std::optional<agent_v3::AgentType>(provider->agent_type()) : job.agent_type;
    args.token = job.chat_context ? job.chat_context->child_cancellation_token() : base::CancellationToken();
    report.payload().model_name = summary_model.model_name;
    auto stream = co_await job.models->llm_raw_chat(job.context, summary_model, std::move(args));
    if (!stream) co_return;
    std::string answer;
    while (true) {
        // No item means the stream has ended, and the text collected so far is kept just as after
        // a DoneEvent. A failed item or an ErrorEvent returns at once, so a partial answer is not
        // stored after an error.
        auto item = co_await (*stream)->next();
        if (!item) break;
        if (!*item) co_return;
        auto& event = **item;
        if (auto* out = std::get_if<adapter::OutputEvent>(&event)) {
            answer += out->response;
        } else if (auto* usage = std::get_if<adapter::TokenUsageEvent>(&event)) {
            // The counts are assigned, not added up, so the last usage event of the stream decides
            // them.
            metrics.prompt_tokens = usage->prompt_tokens;
            metrics.completion_tokens = usage->completion_tokens;
            metrics.total_tokens = usage->total_tokens;
            metrics.cache_creation_input_tokens = usage->cache_creation_input_tokens.value_or(0);
            metrics.cache_read_input_tokens = usage->cache_read_input_tokens.value_or(0);
        } else if (std::holds_alternative<adapter::DoneEvent>(event)) {
            break;
        } else if (std::holds_alternative<adapter::ErrorEvent>(event)) {
            co_return;
        }
    }
    auto stored = co_await job.history->add_summary(job.history_v2_id, std::move(answer));
    if (!stored) {
        base::logger().warn("[HistoryV2] Failed to add summary: {}", stored.error().text());
        co_return;
    }
    report.payload().status = telemetry::DrelmHistoryStatus::Success;
}

}  // namespace corvo::history_v2
