/*
 * Fills web references with page text fetched through an IDE tool command and bounds the size of
 * each text. References without an http or https link are dropped, those that already have content
 * are not fetched again, and fetched pages are merged back by link. Both the fetched and the
 * already filled ones then pass through the same truncation, which also drops entries with nothing
 * to show and gathers the length metrics. Once a crawl is started, its outcome is reported as a
 * telemetry event; when nothing needs fetching, no event is sent.
 */
#include "domain/web_search/content_fetch.hpp"

#include "domain/ide_command/tool_command.hpp"
#include "infrastructure/telemetry/events/emitter.hpp"

#include "corvo/base/json_codec.hpp"
#include "corvo/base/log.hpp"
#include "corvo/base/utf8.hpp"

#include <boost/json.hpp>

#include <array>
#include <charconv>
#include <iterator>

namespace corvo::web_search {

namespace {

namespace bj = boost::json;

// Indexed by the numeric value of ReferenceLinkType, so the order must follow the enum, and a new
// enumerator needs its text here.
constexpr std::array<std::string_view, 4> link_type_texts{"default", "search", "user_input", "fetch"};

// The code and message of a failed crawl for the telemetry payload.
std::pair<std::string, std::string> failure_marks(const ide_command::IdeCommandError& error) {
    using Kind = ide_command::IdeCommandError::Kind;
    switch (error.kind) {
        case Kind::IDECommandError: return {error.name, error.message};
        case Kind::Unknown:
        case Kind::IntegrationError:
        case Kind::IntegrationSystemError: return {std::to_string(error.code), error.message};
        default: break;
    }
    // Kinds without a name or number of their own use the display text as both code and message.
    std::string shown = error.display();
    return {shown, shown};
}

}  // namespace

// The value is used as an index without a range check, so it must be one of the four that have a
// text, 0 to 3.
std::string_view reference_link_type_text(ReferenceLinkType type) {
    return link_type_texts[static_cast<std::size_t>(type)];
}

// Lengths and the limit are in bytes. With a limit of 10, ASCII contents of 25 and 10 bytes give a
// total of 35 and a truncated total of 20, and the first one ends with a note of 15 omitted. The
// note is not counted in the metrics, and it makes a cut text longer than the limit.
TruncatedReferences truncate_reference_contents(std::vector<SearchReference> references,
                                                std::optional<std::size_t> limit) {
    const std::size_t max = limit.value_or(default_page_text_limit);
    TruncatedReferences out;
    auto& m = out.metrics;
    // The kept references move to the front of the list they came in, in their order.
    auto kept_end = references.begin();
    for (auto& reference : references) {
        // An entry with snippets but no content is kept and counted with length 0, which lowers
        // the averages.
        if (reference.snippets.empty() && reference.content.empty()) continue;
        m.content_item_count += 1;
        m.total_content_length += reference.content.size();
        if (reference.content.size() > max) {
            const std::size_t before = reference.content.size();
            CORVO_LOG_WARN("[batch_fetch_content] Truncating large content from search: {} (size: {} KB)", reference.link,
                           before / 1024);
            const std::string_view kept = base::utf8::cut(reference.content, max);
            // A 64-bit count has at most 20 digits, so 24 characters are enough. std::to_chars
            // writes no terminating zero, which is why the end pointer is carried along.
            char omitted[24];
            const auto digits = std::to_chars(std::begin(omitted), std::end(omitted), before - kept.size()).ptr;
            constexpr std::string_view note_start = "\n\n[... ", note_end = " chars omitted ...]";
            m.truncated_count += 1;
            m.truncated_content_length += kept.size();
            // One new buffer of the kept text and the note; the page's own goes.
            std::string cut;
            cut.reserve(kept.size() + note_start.size() + static_cast<std::size_t>(digits - omitted) + note_end.size());
            cut.append(kept).append(note_start).append(omitted, digits).append(note_end);
            // Must come after the appends: kept is a view into the old content, which this
            // assignment replaces.
            reference.content = std::move(cut);
        } else {
            m.truncated_content_length += reference.content.size();
        }
        // Until something has been dropped, source and target are the same element, and moving a
        // string onto itself could lose its value.
        if (&*kept_end != &reference) *kept_end = std::move(reference);
        ++kept_end;
    }
    references.erase(kept_end, references.end());
    out.references = std::move(references);
    // Guards the divisions against an empty list; the averages are whole numbers rounded down, so
    // 35 bytes over 2 items give 17.
    if (m.content_item_count > 0) {
        m.avg_content_length = m.total_content_length / m.content_item_count;
        m.avg_truncated_content_length = m.truncated_content_length / m.content_item_count;
    }
    return out;
}

boost::asio::awaitable<std::expected<std::vector<SearchReference>, SearchError>> batch_fetch_content(
    std::vector<SearchReference> references, ReferenceLinkType link_type, std::optional<std::size_t> limit,
    chat::AgentContext context) {
    std::vector<SearchReference> web;
    for (auto& reference : references)
        if (reference.link.starts_with("http://") || reference.link.starts_with("https://"))
            web.push_back(std::move(reference));

    bj::array links;
    std::string joined;
    for (const auto& reference : web) {
        // References that already have text stay in web for the truncation but are left out of the
        // request.
        if (!reference.content.empty()) continue;
        if (!links.empty()) joined += ',';
        joined += reference.link;
        links.push_back(bj::object{{"link", reference.link}, {"link_type", reference_link_type_text(link_type)}});
    }
    // Nothing to fetch: either no web reference is left or all of them have content. The result is
    // still truncated and filtered.
    if (links.empty()) co_return truncate_reference_contents(std::move(web), limit).references;

    telemetry::DrelmEvent event;
    telemetry::DrelmEventCrawlerContentPayload payload;
    payload.link_type = std::string(reference_link_type_text(link_type));
    payload.extra = "batch_fetch_content: references=" + joined;
    const telemetry::DrelmEventContext drelm = telemetry::drelm_context_of(context);

    auto reply = co_await ide_command::invoke_tool_command<std::vector<SearchReference>>(
        context, std::string(cmd_batch_fetch_crawler_content), bj::value(std::move(links)), crawl_command_timeout_ms);
    // A failed command fails the whole call, so references that already had content are not
    // returned either. The event is closed with default metrics because nothing was measured.
    if (!reply) {
        CORVO_LOG_ERROR("[batch_fetch_content] Failed to fetch content: {}", reply.error().display());
        auto [code, message] = failure_marks(reply.error());
        payload.status = telemetry::DrelmEventStatus::Failed;
        payload.error_code = std::move(code);
        payload.error_msg = std::move(message);
        telemetry::end_drelm_event_with_metrics(std::move(event), drelm, telemetry::DrelmName::crawler_content,
                                                json::encode(payload),
                                                json::encode(telemetry::DrelmEventCrawlerContentMetrics{}));
        co_return std::unexpected(SearchError{search_failure_code, "Failed to fetch content"});
    }

    std::vector<SearchReference> pages = std::move(reply->data);
    std::vector<std::string> seen;
    // Collected before the merge, which moves titles out of the pages.
    for (const auto& page : pages) seen.push_back("title=" + page.title + ", link=" + page.link);
    CORVO_LOG_INFO("[batch_fetch_content] results: {}", json::debug_form(seen));
    for (auto& page : pages) {
        // A page goes to the first reference with exactly the same link. The loop must stop there,
        // because the page's strings have been moved out. Empty fields of a page leave the
        // reference's own values in place, and a page that matches no link is ignored.
        for (auto& reference : web) {
            if (reference.link != page.link) continue;
            if (!page.content.empty()) reference.content = std::move(page.content);
            if (!page.favicon.empty()) reference.favicon = std::move(page.favicon);
            if (!page.title.empty()) reference.title = std::move(page.title);
            break;
        }
    }
    TruncatedReferences truncated = truncate_reference_contents(std::move(web), limit);
    // The merge moves strings out of the pages but removes no element, so this still tells whether
    // the crawler returned any. Having none marks only the event as failed; the caller still gets
    // the references that had content or snippets.
    if (pages.empty()) {
        payload.status = telemetry::DrelmEventStatus::Failed;
        payload.error_code = "10000002";
        payload.error_msg = "No content";
    }
    telemetry::end_drelm_event_with_metrics(std::move(event), drelm, telemetry::DrelmName::crawler_content,
                                            json::encode(payload), json::encode(truncated.metrics));
    co_return std::move(truncated.references);
}

}  // namespace corvo::web_search
