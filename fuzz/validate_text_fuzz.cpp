// Fuzzes the text path of request data validation: the surrogate repair (which keeps the length,
// is idempotent and gives nothing back for a text it leaves as it is) and the strict parse, decode,
// place of a failure and field rules of records that carry rules, the snapshot requests among them.
#include "handler/chat/chat_args.hpp"
#include "handler/snapshot_records.hpp"
#include "handler/validate.hpp"
#include "zuka/ipc/text_repair.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Request data that is a JSON string holds valid UTF-8.
    std::string text = corvo::json::utf8_lossy(std::string_view(reinterpret_cast<const char*>(data), size));
    std::string repaired = zuka::ipc::repair_surrogate_escapes(text);
    if (repaired.size() != text.size()) std::abort();
    if (zuka::ipc::repair_surrogate_escapes(repaired) != repaired) std::abort();
    if (auto changed = zuka::ipc::repaired_surrogate_escapes(text); changed ? *changed != repaired : repaired != text)
        std::abort();
    const boost::json::value value(text);
    (void)corvo::handler::validate_dto<corvo::handler::ChatArgs>(value);
    (void)corvo::handler::validate_dto<corvo::handler::GetSessionsArgs>(value);
    (void)corvo::handler::validate_dto<corvo::handler::snapshot_args::UpdateSnapshotArgs>(value);
    (void)corvo::handler::validate_dto<corvo::handler::snapshot_args::ValidateCreateNewVersionArgs>(value);
    (void)corvo::handler::validate_dto<corvo::handler::snapshot_args::GetSnapshotIdByMessageIdsArgs>(value);
    return 0;
}
