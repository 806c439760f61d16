#pragma once
// Rendering of prompt, tool-description and tool-result templates. Each distinct template text is
// compiled once and kept in a bounded cache (least recently used texts leave first); renders run in
// parallel, never under a lock.

#include "corvo/base/json_codec.hpp"
#include "infrastructure/util/template_engine.hpp"

#include <boost/json/value.hpp>

#include <cstddef>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvo::util {

// Renders `text` with the members of `context` as variables. A context that is not a JSON object
// fails (kind context) instead of rendering without variables.
std::expected<std::string, TemplateError> render_prompt_template(std::string_view text,
                                                                 const boost::json::value& context);

// The same for any value the project codec writes as JSON.
template <class T>
    requires(!std::is_convertible_v<const T&, const boost::json::value&>)
std::expected<std::string, TemplateError> render_prompt_template(std::string_view text, const T& context) {
    return render_prompt_template(text, json::encode(context));
}

// The compiled template of a text, from the cache or compiled now (and then cached).
std::expected<Template, TemplateError> cached_template(std::string_view text);

// How many distinct template texts the cache keeps, and how many it holds now.
inline constexpr std::size_t template_cache_capacity = 512;
std::size_t template_cache_size();

// The process-wide text of a named template ("prompt_template_..."), loaded from the string store
// on first use and shared afterwards.
const std::string& named_prompt_template(std::string_view key);

// The named templates held this way.
std::span<const std::string_view> named_prompt_template_keys();

// The language name used in prompts for a locale code ("zh-cn" gives "Chinese"); any other code,
// the empty one included, gives `fallback`.
std::string language_name_for_locale(std::string_view locale, std::string_view fallback);

// Whether the rules section is built: when the template-selection setting is unset or on, or the
// rules flag is set.
bool rules_section_enabled(std::optional<bool> template_selection, bool rules_flag);

// The variables of the rules section, in order, from the caller's variables: the workspace path,
// locale and language settings as language names (default "English"), the finish tool name
// ("finish"), agent type ("builder"), the signals ("[@@toolcall@@]", "[@@response@@]"), the
// optional mode flags when given, and the rendered language-priority text (empty when that render
// fails).
std::vector<std::pair<std::string, std::string>> rules_section_variables(
    const std::map<std::string, std::string, std::less<>>& variables);

}  // namespace corvo::util
