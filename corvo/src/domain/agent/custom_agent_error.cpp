#include "domain/agent/custom_agent_error.hpp"

namespace corvo::agent {

std::string CustomAgentError::display() const {
    switch (kind) {
        case Kind::name_duplicate: return "[agent] name duplicate error: " + text;
        case Kind::unique_name_duplicate: return "[agent] unique_name duplicate error: " + text;
        case Kind::invalid_unique_name_format: return "[agent] invalid unique_name format: " + text;
        case Kind::member_agent_not_found: return "[agent] member agent not found: " + text;
        case Kind::infra: return "[agent] infrastructure error: " + infra_error.text();
        case Kind::system: return "[agent] system error: " + text;
        case Kind::remote: return "[agent] remote error: code=" + std::to_string(remote_code) + ", message=" + text;
        case Kind::generation_stream_err:
        case Kind::generation_result_invalid:
            return "[agent] [custom-agent-generation] result invalid, error: " + text;
    }
    return text;
}

}  // namespace corvo::agent
