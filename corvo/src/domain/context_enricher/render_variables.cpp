/*
 * Turns the step's map of texts into the typed record and the record into JSON, both by expanding
 * the one key table, where overloads chosen by member type do the parsing and writing.
 */
#include "domain/context_enricher/render_variables.hpp"

#include "domain/context_enricher/enricher_helpers.hpp"

#include <boost/json/serialize.hpp>
#include <boost/json/string_view.hpp>

#include <exception>
#include <string_view>

namespace corvo::context_enricher {
namespace {

const std::string* find(const std::map<std::string, std::string>& variables, std::string_view key) {
    auto it = variables.find(std::string(key));
    return it == variables.end() ? nullptr : &it->second;
}

// A null pointer means the key is missing and leaves the member absent, while an empty text is
// still a present value.
void read_value(const std::string* text, std::optional<std::string>& out) {
    if (text) out = *text;
}
void read_value(const std::string* text, std::optional<bool>& out) {
    if (text) out = flag_from_text(*text);
}
void read_value(const std::string* text, std::optional<std::uint64_t>& out) {
    if (text) out = count_from_text(*text);
}

void write_value(std::string& out, const std::optional<std::string>& v) {
    if (!v) {
        out += "null";
        return;
    }
    // Serializing the view adds the quotes and escapes; its explicit length keeps text after an
    // embedded NUL.
    out += boost::json::serialize(boost::json::string_view(v->data(), v->size()));
}
void write_value(std::string& out, const std::optional<bool>& v) {
    out += !v ? "null" : (*v ? "true" : "false");
}
void write_value(std::string& out, const std::optional<std::uint64_t>& v) {
    if (!v) {
        out += "null";
        return;
    }
    out += std::to_string(*v);
}

}  // namespace

RenderVariables render_variables_from_map(const std::map<std::string, std::string>& variables) {
    RenderVariables out;
// The map key is the member's own name made into a string, so renaming a member in the table also
// changes the key read here and the one written below.
#define CORVO_RV_READ(kind, name) read_value(find(variables, #name), out.name);
    CORVO_RENDER_VARIABLES(CORVO_RV_READ)
#undef CORVO_RV_READ
    return out;
}

std::expected<std::string, std::string> render_variables_to_json(const RenderVariables& variables) {
    try {
        std::string out;
        out.reserve(4096);
        out += '{';
        bool first = true;
// Key names are C++ identifiers and need no escaping, so quotes, name and colon join into one
// literal at compile time.
#define CORVO_RV_WRITE(kind, name)          \
    if (!first) out += ',';                 \
    first = false;                          \
    out += "\"" #name "\":";                \
    write_value(out, variables.name);
        CORVO_RENDER_VARIABLES(CORVO_RV_WRITE)
#undef CORVO_RV_WRITE
        out += '}';
        return out;
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

}  // namespace corvo::context_enricher
