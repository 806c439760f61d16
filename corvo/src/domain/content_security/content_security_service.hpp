#pragma once
// The content-security service: whether content security is in force for a request, and the one
// outcome of checking a text against the rules the request carries.

#include "domain/content_security/content_filter.hpp"
#include "domain/records/chat/agent_context.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace corvo::base {
class TaskSet;
}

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

// The rule the filter engine reads of one record the IDE delivered; none when its type, action
// or scene is not set.
std::optional<ContentSecurityRule> convert_rule_dto(const protocol::ContentSecurityRuleDto& dto);

// Sends one audit record of a blocked text (type 55); the failure's text.
using AuditReporter =
    std::function<boost::asio::awaitable<std::expected<void, std::string>>(chat::AgentContext, std::string message)>;
// The back end's "report_audit_log" call.
AuditReporter gateway_audit_reporter();

// Content security for the tenants of scope "saas", by the rules each request carries. A blocked
// text's audit record is sent in the background; the check does not wait for it.
class ContentSecurityServiceImpl final : public ContentSecurityService {
public:
    explicit ContentSecurityServiceImpl(AuditReporter reporter = gateway_audit_reporter());
    ~ContentSecurityServiceImpl() override;
    bool should_apply(const chat::AgentContext& context) override;
    boost::asio::awaitable<Outcome> check_content_security(std::string text, Scene scene, ExecutionPoint point,
                                                           chat::AgentContext context) override;
    // The same without the coroutine frame.
    Outcome check(const std::string& text, Scene scene, ExecutionPoint point, const chat::AgentContext& context);
    // Blocks until the audit records sent so far are done or the time is up; for tests.
    bool wait_audits_idle(std::chrono::milliseconds within) const;

private:
    AuditReporter reporter_;
    std::unique_ptr<base::TaskSet> audits_;
};

// Content security that applies to nobody: a check passes.
class UnavailableContentSecurityService final : public ContentSecurityService {
public:
    bool should_apply(const chat::AgentContext&) override { return false; }
    boost::asio::awaitable<Outcome> check_content_security(std::string text, Scene scene, ExecutionPoint point,
                                                           chat::AgentContext context) override;
};

}  // namespace corvo::content_security
