#pragma once
// The content-security service: whether content security is in force for a request, and the one
// outcome of checking a text against the rules the request carries.

#include "domain/records/chat/agent_context.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <variant>

namespace corvo::content_security {

enum class Scene : std::uint8_t { Chat = 0, Completion = 1, KnowledgeUpload = 2 };
enum class ExecutionPoint : std::uint8_t { Pre = 0, Post = 1 };
struct Pass {};
struct Blocked {
    std::string rule_name;
    std::string detail;
};
struct Desensitized {
    std::string rule_name;
    std::string replacement;
};
struct Timeout {
    std::string rule_name;
};
struct Error {
    std::string message;
};
using Outcome = std::variant<Pass, Blocked, Desensitized, Timeout, Error>;

class ContentSecurityService {
public:
    virtual ~ContentSecurityService() = default;
    virtual bool should_apply(const chat::AgentContext& context) = 0;
    virtual boost::asio::awaitable<Outcome> check_content_security(std::string text, Scene scene,
                                                                   ExecutionPoint point,
                                                                   chat::AgentContext context) = 0;
};

// Until the content filter is built: content security applies to nobody, and a check passes.
class UnavailableContentSecurityService final : public ContentSecurityService {
public:
    bool should_apply(const chat::AgentContext&) override { return false; }
    boost::asio::awaitable<Outcome> check_content_security(std::string text, Scene scene, ExecutionPoint point,
                                                           chat::AgentContext context) override;
};

}  // namespace corvo::content_security
