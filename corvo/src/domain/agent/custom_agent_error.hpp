#pragma once
// Every failure of the custom agent store and service, shown by its "[agent] " display text.

#include "domain/common/service_error.hpp"

#include <cstdint>
#include <string>

namespace corvo::agent {

struct CustomAgentError {
    enum class Kind {
        name_duplicate,
        unique_name_duplicate,
        invalid_unique_name_format,
        member_agent_not_found,
        infra,
        system,
        remote,
        generation_stream_err,
        generation_result_invalid,
    } kind = Kind::system;
    // The name, unique name, agent id or text of the variant; the remote message.
    std::string text;
    common::ServiceError infra_error;  // infra
    std::int32_t remote_code = 0;      // remote

    static CustomAgentError name_duplicate(std::string name) { return make(Kind::name_duplicate, std::move(name)); }
    static CustomAgentError unique_name_duplicate(std::string unique_name) {
        return make(Kind::unique_name_duplicate, std::move(unique_name));
    }
    static CustomAgentError invalid_unique_name_format(std::string unique_name) {
        return make(Kind::invalid_unique_name_format, std::move(unique_name));
    }
    static CustomAgentError member_agent_not_found(std::string agent_id) {
        return make(Kind::member_agent_not_found, std::move(agent_id));
    }
    static CustomAgentError infra(common::ServiceError error) {
        CustomAgentError e = make(Kind::infra, {});
        e.infra_error = std::move(error);
        return e;
    }
    static CustomAgentError system(std::string text) { return make(Kind::system, std::move(text)); }
    static CustomAgentError remote(std::int32_t code, std::string message) {
        CustomAgentError e = make(Kind::remote, std::move(message));
        e.remote_code = code;
        return e;
    }
    static CustomAgentError generation_stream_err(std::string text) {
        return make(Kind::generation_stream_err, std::move(text));
    }
    static CustomAgentError generation_result_invalid(std::string text) {
        return make(Kind::generation_result_invalid, std::move(text));
    }

    std::string display() const;

private:
    static CustomAgentError make(Kind kind, std::string text) {
        CustomAgentError e;
        e.kind = kind;
        e.text = std::move(text);
        return e;
    }
};

}  // namespace corvo::agent
