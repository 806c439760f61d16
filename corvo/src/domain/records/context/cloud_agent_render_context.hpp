#pragma once
// What the agent server needs to render the prompt of a server-driven turn: the render variables
// as JSON text and the collected context references. The references are carried as the JSON
// object the enricher made, keys in its order; both members are always written.

#include "corvo/base/json_codec.hpp"

#include <boost/json/object.hpp>

#include <string>

namespace corvo::context {

struct CloudAgentRenderContext {
    std::string variables;
    boost::json::object references;
};
CORVO_JSON_RECORD(CloudAgentRenderContext, (), (variables, references))

}  // namespace corvo::context

CORVO_JSON_RECORD_EXTERN(corvo::context::CloudAgentRenderContext);
