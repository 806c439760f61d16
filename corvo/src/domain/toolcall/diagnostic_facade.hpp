#pragma once
// The tools' diagnostics service over the diagnostics facade: `diagnostics_of_files` is its
// `get_file_diagnostics`, keyed by each diagnostic's file; the file tools reach the facade itself.

#include "domain/diagnostic/diagnostic_service.hpp"
#include "domain/toolcall/toolcall_neighbours.hpp"

#include <memory>

namespace corvo::toolcall {

class FacadeDiagnosticService final : public DiagnosticService {
public:
    explicit FacadeDiagnosticService(std::shared_ptr<diagnostic::DiagnosticService> facade)
        : facade_(std::move(facade)) {}
    boost::asio::awaitable<std::expected<std::vector<std::pair<std::string, GetDiagnosticsRightResult>>, std::string>>
    diagnostics_of_files(chat::AgentContext context, std::vector<DiagnosticsLocation> files,
                         std::uint16_t min_severity) override;
    diagnostic::DiagnosticService* facade() const { return facade_.get(); }

private:
    std::shared_ptr<diagnostic::DiagnosticService> facade_;
};

// The facade behind the tools' service, or nothing when the service is another one.
diagnostic::DiagnosticService* diagnostics_facade(const std::shared_ptr<DiagnosticService>& service);

}  // namespace corvo::toolcall
