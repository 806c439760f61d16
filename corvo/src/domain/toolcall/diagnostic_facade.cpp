/*
 * Adapts the diagnostics facade to the service the tools call. The requested locations become
 * lookups, one awaited call covers the whole batch, and the records come back in the facade's
 * order, paired with their file; an error is passed on unchanged.
 */
#include "domain/toolcall/diagnostic_facade.hpp"

namespace corvo::toolcall {

boost::asio::awaitable<std::expected<std::vector<std::pair<std::string, GetDiagnosticsRightResult>>, std::string>>
FacadeDiagnosticService::diagnostics_of_files(chat::AgentContext context, std::vector<DiagnosticsLocation> files,
                                              std::uint16_t min_severity) {
    std::vector<diagnostic::DiagnosticLookup> lookups;
    lookups.reserve(files.size());
    for (auto& f : files) lookups.push_back({std::move(f.uri), f.range});
    auto found = co_await facade_->get_file_diagnostics(std::move(context), std::move(lookups), min_severity);
    if (!found) co_return std::unexpected(std::move(found.error()));
    std::vector<std::pair<std::string, GetDiagnosticsRightResult>> out;
    out.reserve(found->size());
    for (auto& r : *found) {
        // The key is taken first because the next line moves the record away; a record without a
        // file gets an empty key.
        std::string key = r.uri.value_or(std::string());
        out.emplace_back(std::move(key), diagnostic::to_ide_record(std::move(r)));
    }
    co_return out;
}

// The result is borrowed: it stays valid only while something holds the facade. An empty pointer
// gives null as well.
diagnostic::DiagnosticService* diagnostics_facade(const std::shared_ptr<DiagnosticService>& service) {
    auto* facade = dynamic_cast<const FacadeDiagnosticService*>(service.get());
    return facade ? facade->facade() : nullptr;
}

}  // namespace corvo::toolcall
