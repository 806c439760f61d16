#pragma once
// The page texts of search references: the IDE crawls, in one command, every web page of a list
// that still lacks its text; the crawled titles, icons and texts are merged in, and every text is
// then cut to a byte limit so that no page floods the prompt.

#include "domain/records/chat/agent_context.hpp"
#include "domain/records/web_search/web_search_records.hpp"
#include "domain/web_search/search_service.hpp"
#include "infrastructure/telemetry/events/data_events.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvo::web_search {

std::string_view reference_link_type_text(ReferenceLinkType type);

inline constexpr std::size_t default_page_text_limit = 5120;
inline constexpr std::string_view cmd_batch_fetch_crawler_content = "kesto.common.commands.tooling.batchFetchCrawlerContent";
inline constexpr std::uint64_t crawl_command_timeout_ms = 20000;

struct TruncatedReferences {
    std::vector<SearchReference> references;
    telemetry::DrelmEventCrawlerContentMetrics metrics;
};
// Drops references with neither snippets nor content; a content over the limit (5120 bytes when
// none is given) keeps its leading part and a note of the omitted bytes.
TruncatedReferences truncate_reference_contents(std::vector<SearchReference> references,
                                                std::optional<std::size_t> limit);

// Keeps the http(s) references, has the IDE crawl those without content, merges what it crawled
// and cuts the texts. Only a failed IDE command fails: 10000000 "Failed to fetch content".
boost::asio::awaitable<std::expected<std::vector<SearchReference>, SearchError>> batch_fetch_content(
    std::vector<SearchReference> references, ReferenceLinkType link_type, std::optional<std::size_t> limit,
    chat::AgentContext context);

}  // namespace corvo::web_search
