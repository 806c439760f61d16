#pragma once
// The Jinja-like template language of prompts, tool descriptions and tool results.
//
// Supported: "{{ expr }}" output, "{% if %}/{% elif %}/{% else %}/{% endif %}",
// "{% for x in seq %}" (also "for k, v in map.items()", with "loop.index", "loop.index0",
// "loop.revindex", "loop.revindex0", "loop.first", "loop.last", "loop.length" and a
// "{% else %}" branch for an empty sequence), "{% set x = expr %}", "{% raw %}", "{# comments #}",
// whitespace control with "-" on either side of a tag, literals, arithmetic, comparisons, "in",
// "and"/"or"/"not", inline "a if c else b", filters, "is" tests and a few methods of strings and
// maps. Values are never escaped. A variable the context lacks is an error wherever it is used,
// except in an "is defined" test and the "default" filter. A single newline at the end of the
// template text is dropped.
//
// A template may come from outside the process, so compile and render are bounded (TemplateLimits):
// the nesting of blocks, expressions and values (those of the context too, measured on first use),
// the work of one render, and the size of its output and of every value it builds. Reaching a bound ends the call with a render error.

#include <boost/json/object.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace corvo::util {

struct TemplateError {
    enum class Kind { syntax, render, context };
    Kind kind = Kind::syntax;
    std::string message;  // "syntax error: ... (line N)", "undefined value 'x' (line N)", ...

    friend bool operator==(const TemplateError&, const TemplateError&) = default;
};

struct TemplateLimits {
    std::size_t max_depth = 256;                  // nested blocks, expression parts, values
    std::uint64_t max_steps = 10'000'000;         // nodes, expressions and loop turns run; values built
    std::size_t max_output_bytes = 16 * 1024 * 1024;  // the rendered text, and any one value built

    // CORVO_TEMPLATE_MAX_DEPTH, CORVO_TEMPLATE_MAX_STEPS and CORVO_TEMPLATE_MAX_OUTPUT_BYTES read
    // now; a variable that is unset, not a positive number or out of range keeps its default.
    static TemplateLimits from_env();
};

// The limits read from the environment on first use and kept for the process.
const TemplateLimits& default_template_limits();

class Template {
public:
    // Parses the text once; a malformed text fails with a syntax error naming its line, a text
    // nested deeper than the limits allow with a render error.
    static std::expected<Template, TemplateError> compile(std::string_view source);
    static std::expected<Template, TemplateError> compile(std::string_view source, const TemplateLimits& limits);

    // Each member of the context is a variable of the same name. Renders may run at the same
    // time on one template: it is immutable.
    std::expected<std::string, TemplateError> render(const boost::json::object& context) const;
    std::expected<std::string, TemplateError> render(const boost::json::object& context,
                                                     const TemplateLimits& limits) const;

    struct Impl;

private:
    explicit Template(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
    std::shared_ptr<const Impl> impl_;
};

}  // namespace corvo::util
