#pragma once
// Where the Bedrock runtime and control services of a region are: settings
// (CORVO_BEDROCK_RUNTIME_ENDPOINT, CORVO_BEDROCK_CONTROL_ENDPOINT) in which "{region}" stands for
// the region, by default the regional HTTPS endpoints.

#include <optional>
#include <string>
#include <string_view>

namespace corvo::llm_client {

struct BedrockEndpoints {
    std::string runtime = "https://bedrock-runtime.{region}.amazonaws.com";
    std::string control = "https://bedrock.{region}.amazonaws.com";

    static BedrockEndpoints from_settings();
    // The template with the region put in, without a trailing "/".
    static std::string for_region(std::string_view endpoint, std::string_view region);
};

}  // namespace corvo::llm_client
