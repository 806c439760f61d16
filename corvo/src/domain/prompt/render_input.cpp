/*
 * Encodes a render input to a JSON value and decodes one from JSON text.
 */
#include "domain/prompt/render_input.hpp"

namespace corvo::prompt {

boost::json::value serialize_render_input(const RenderInput& input) { return json::encode(input); }

json::Result<RenderInput> parse_render_input(std::string_view text) { return json::from_text<RenderInput>(text); }

}  // namespace corvo::prompt
