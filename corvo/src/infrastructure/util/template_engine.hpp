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

#include <boost/json/object.hpp>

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

class Template {
public:
    // Parses the text once; a malformed text fails with a syntax error naming its line.
    static std::expected<Template, TemplateError> compile(std::string_view source);

    // Each member of the context is a variable of the same name. Renders may run at the same
    // time on one template: it is immutable.
    std::expected<std::string, TemplateError> render(const boost::json::object& context) const;

    struct Impl;

private:
    explicit Template(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
    std::shared_ptr<const Impl> impl_;
};

}  // namespace corvo::util
