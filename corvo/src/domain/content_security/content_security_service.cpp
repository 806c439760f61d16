#include "domain/content_security/content_security_service.hpp"

namespace corvo::content_security {

boost::asio::awaitable<Outcome> UnavailableContentSecurityService::check_content_security(std::string, Scene,
                                                                                          ExecutionPoint,
                                                                                          chat::AgentContext) {
    co_return Pass{};
}

}  // namespace corvo::content_security
