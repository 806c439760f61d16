#pragma once
// Small pure helpers of the context enricher: the text sent to the content check, the wiki diff
// cache folder, the local date text, the readers of flag and count variables,
// the wiki agent test and brand masking of texts meant for the model.

#include "domain/context_enricher/enricher_context.hpp"
#include "infrastructure/branding/mask_brand.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvo::context_enricher {

// The parts, one per line: the "input" variable (when the map has it), the current file's content
// (when not empty), each mentioned file's content (when present), each selected snippet's content
// and each terminal selection's lines.
std::string content_check_text(const std::map<std::string, std::string>& variables, const Context& context);

// base/revavedu/revavedu_diff_cache/<first 8 bytes of SHA-256 of the workspace path, in hex>.
std::filesystem::path revavedu_diff_cache_dir(const std::filesystem::path& base, std::string_view workspace_path);

// The current local time in the strftime-style pattern; UTC when the local time cannot be had.
std::string format_local_now(std::string_view pattern);

// "true" and "false" exactly; anything else, and no text, gives nothing.
std::optional<bool> flag_from_text(const std::optional<std::string>& text);

// Decimal ASCII digits with an optional leading "+", within 64 bits; anything else gives nothing.
std::optional<std::uint64_t> count_from_text(const std::optional<std::string>& text);

// Whether the agent name is, byte for byte, one of the six agents that generate or update a
// repository wiki.
bool is_wiki_related_agent(std::string_view agent_name);

// Masks product names in a text meant for the model with the configured rules (the built-in ones
// when none are configured).
inline std::string apply_brand_mask(std::string_view text, const std::vector<branding::MbRule>& configured) {
    return branding::mask_brand_text(text, configured);
}

}  // namespace corvo::context_enricher
