/*
 * Renders search references as text for the model, shrinks them to a small record and reports how
 * a search ended. Folding clears the snippets and content that rendering reads, so a record has to
 * be rendered before it is folded. Reporting depends on neither and only ends the event it is
 * given.
 */
#include "domain/web_search/web_search_text.hpp"

#include "infrastructure/telemetry/events/data_events.hpp"
#include "infrastructure/util/prompt_template.hpp"

#include <boost/json.hpp>

namespace corvo::web_search {

namespace {

// The names used here must match the keys that render_search_references builds. In this
// Jinja-style syntax "-%}" strips the whitespace after a tag, so the line breaks written there do
// not reach the text.
constexpr std::string_view references_template =
    "\n<citation_format_notice>\nIMPORTANT: When using information from these search results, you MUST follow the "
    "citation format guideline defined in the 'web_citation_guideline' tag.\n</citation_format_notice>\n\n"
    "{% for reference in references -%}\n<web_search_result no=\"{{ loop.index }}\">\n"
    "<website_link>{{ reference.link }}</website_link>\n<website_title>{{ reference.title }}</website_title>\n"
    "<website_snippets>\n{% for snippet in reference.snippets -%}\n{{ snippet }}\n{% endfor -%}\n"
    "</website_snippets>\n{% if reference.content -%}\n<website_content>\n{{ reference.content }}\n"
    "</website_content>\n{% endif -%}\n</web_search_result>\n{% endfor -%}";

}  // namespace

std::expected<std::string, std::string> render_search_references(const SearchReferenceData& data) {
    boost::json::array references;
    for (const auto& r : data.references) {
        // Stays an empty array for a reference without snippets, so the template's inner loop runs
        // zero times.
        boost::json::array snippets;
        for (const auto& s : r.snippets) snippets.emplace_back(s);
        references.push_back(boost::json::object{
            {"link", r.link}, {"title", r.title}, {"snippets", std::move(snippets)}, {"content", r.content}});
    }
    auto rendered = util::render_prompt_template(
        references_template, boost::json::value(boost::json::object{{"references", std::move(references)}}));
    if (!rendered) return std::unexpected(rendered.error().message);
    return std::move(*rendered);
}

// The description has to be filled before its sources are cleared. Snippets "a" and "b" give "a",
// a line break and "b". Content is used only when the snippet list itself is empty, and a
// description already present is left alone.
SearchReferenceData fold_search_references(SearchReferenceData data) {
    for (auto& r : data.references) {
        if (r.description.empty()) {
            if (!r.snippets.empty()) {
                for (std::size_t i = 0; i < r.snippets.size(); ++i) r.description += (i ? "\n" : "") + r.snippets[i];
            } else {
                r.description = r.content;
            }
        }
        r.snippets.clear();
        r.content.clear();
    }
    return data;
}

// Without a failure the payload keeps its initial status and no error fields are set; a failure
// code of -1 is sent as the text "-1".
void report_web_search(telemetry::DrelmEvent event, const chat::AgentContext& context,
                       std::optional<std::pair<std::int64_t, std::string>> failure) {
    telemetry::DrelmEventBasePayloadParams payload;
    if (failure) {
        payload.status = telemetry::DrelmEventStatus::Failed;
        payload.error_code = std::to_string(failure->first);
        payload.error_msg = std::move(failure->second);
    }
    telemetry::end_drelm_event(std::move(event), telemetry::drelm_context_of(context),
                               telemetry::DrelmEventName::free_text("tool_call_web_search"), payload);
}

}  // namespace corvo::web_search
