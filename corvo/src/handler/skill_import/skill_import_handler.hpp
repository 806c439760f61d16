#pragma once
// The "skill_import" service: skill packages (ZIP archives) downloaded, unpacked into a temporary
// folder and copied into the folder the IDE names; collections unpacked and their skills listed;
// a collection's temporary folder removed again. A failed work answers `success` false with its
// text and removes the temporary folder it made; only undecodable data and an unknown method get
// an error reply.

#include "handler/service_handler.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace corvo::handler {

inline constexpr std::string_view skill_import_handler_type = "corvo::handler::skill_import::SkillImportHandler";

// What one import may cost; each from its setting, read at each request.
struct SkillImportLimits {
    std::uint64_t download_bytes = 256ull << 20;  // CORVO_SKILL_IMPORT_MAX_DOWNLOAD_BYTES
    std::uint64_t entries = 20000;                // CORVO_SKILL_IMPORT_MAX_ENTRIES
    std::uint64_t unpacked_bytes = 1ull << 30;    // CORVO_SKILL_IMPORT_MAX_UNPACKED_BYTES
    std::chrono::milliseconds download_timeout{300000};  // CORVO_SKILL_IMPORT_DOWNLOAD_TIMEOUT_MS
    // The settings, each unset, unreadable or 0 one at its default.
    static SkillImportLimits from_settings();
};

// Every character other than an ASCII letter or digit, "-", "_" or a CJK ideograph (U+4E00 to
// U+9FA5) becomes "-"; runs of "-" become one; "-" is trimmed from both ends; nothing left is "skill".
std::string sanitize_skill_name(std::string_view text);

// Extracts every entry of a ZIP archive's bytes into `dir` (which must exist), folders included,
// with the entries' permission bits. Link entries are not extracted; an entry leading outside
// `dir`, an encrypted one, more entries or more unpacked bytes than `limits` allow end it.
std::expected<void, std::string> unpack_zip(std::string_view bytes, const std::filesystem::path& dir,
                                            const SkillImportLimits& limits);

class SkillImportHandlerImpl final : public SkillImportHandler {
public:
    boost::asio::awaitable<void> handle(Request request, std::shared_ptr<BaseHandler> base,
                                        std::shared_ptr<const chat::AgentContext> context,
                                        base::CancellationToken disconnect) override;
};

}  // namespace corvo::handler
