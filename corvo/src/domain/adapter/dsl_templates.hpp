#pragma once
// The agent server's DSL agent calls: the templates it offers and the web UI files of one YAML
// version. Both are GETs that send nothing; their callers add the "x-ide-dsl" header.

#include "infrastructure/http/endpoint.hpp"

#include "corvo/base/json_codec.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvo::adapter {

struct DSLAgentTemplate {
    std::string name;
    std::string description;
    std::string url;
};
CORVO_JSON_RECORD(DSLAgentTemplate, (), (name, description, url))

struct GetDSLAgentTemplatesResponse {
    std::vector<DSLAgentTemplate> templates;
    std::optional<std::int32_t> code;
    std::optional<std::string> message;
};
CORVO_JSON_RECORD(GetDSLAgentTemplatesResponse, (), (templates, code, message))

struct WebUIFiles {
    std::string go_mod_url;
    std::string model_func_url;
    std::string builtin_tools_url;
    std::string web_view_html_url;
    std::uint64_t timestamp = 0;
};
CORVO_JSON_RECORD(WebUIFiles, (), (go_mod_url, model_func_url, builtin_tools_url, web_view_html_url, timestamp))

struct FetchWebUIFilesResponse {
    WebUIFiles resources;
    std::optional<std::int32_t> code;
    std::optional<std::string> message;
};
CORVO_JSON_RECORD(FetchWebUIFilesResponse, (), (resources, code, message))

inline constexpr http::Endpoint<http::Void, GetDSLAgentTemplatesResponse> get_dsl_agent_templates_endpoint{
    "get_dsl_agent_templates", "GET", "api/agent/v3/dsl/templates"};
// Called `at` the YAML version, which ends the path.
inline constexpr http::Endpoint<http::Void, FetchWebUIFilesResponse> fetch_web_ui_files_endpoint{
    "fetch_web_ui_files", "GET", "api/agent/v3/dsl/render/resources/"};

}  // namespace corvo::adapter

CORVO_JSON_RECORD_EXTERN(corvo::adapter::DSLAgentTemplate);
CORVO_JSON_RECORD_EXTERN(corvo::adapter::GetDSLAgentTemplatesResponse);
CORVO_JSON_RECORD_EXTERN(corvo::adapter::WebUIFiles);
CORVO_JSON_RECORD_EXTERN(corvo::adapter::FetchWebUIFilesResponse);
