/*
 * Reads two agent definitions from YAML texts in the keyed string store and hands out references
 * to them. Each accessor parses its text on the first call and keeps the result in a
 * function-local static, so later calls do no parsing and callers share one object. A text that
 * cannot be read throws instead of yielding a partly filled definition.
 */
#include "domain/prompt/sub_agent_definitions.hpp"

#include "infrastructure/util/string_store.hpp"
#include "infrastructure/yaml/yaml_reader.hpp"

#include <array>
#include <stdexcept>

namespace corvo::prompt {

namespace {

SubAgentDefinition parse(std::string_view key) {
    auto text = util::get_string(key);
    // The declared return type lets callers write `return fail(...)`, although the body only
    // throws.
    auto fail = [&](const std::string& why) -> SubAgentDefinition {
        // The built-in texts always parse: a failure is a defect of the build.
        throw std::logic_error("invalid sub-agent definition " + std::string(key) + ": " + why);
    };
    auto doc = yaml::parse_document(text);
    if (!doc) return fail(doc.error().message);
    SubAgentDefinition out;
    // The order matters: index 0 fills description, 1 params and 2 response in the callback below.
    static constexpr std::array<yaml::Field, 3> fields = {{{"description"}, {"params"}, {"response"}}};
    auto read = yaml::read_record(**doc, "struct SubAgentDefinition", fields,
                                  [&](std::size_t i, const yaml::Node& value) -> std::expected<void, yaml::Error> {
                                      auto scalar = yaml::read_text(value);
                                      if (!scalar) return std::unexpected(scalar.error());
                                      (i == 0 ? out.description : i == 1 ? out.params : out.response) = *scalar;
                                      return {};
                                  });
    if (!read) return fail(read.error().message);
    return out;
}

}  // namespace

const SubAgentDefinition& vond_coder_custom_sub_agent_definition() {
    // If parse throws, the static stays uninitialised and the next call parses again.
    static const SubAgentDefinition definition = parse("agent_vond_coder_custom_sub_agent");
    return definition;
}

const SubAgentDefinition& vond_coder_search_agent_definition() {
    static const SubAgentDefinition definition = parse("agent_vond_coder_search_agent");
    return definition;
}

}  // namespace corvo::prompt
