#pragma once
// MicroCompact: when a run nears its prompt limit, old tool-call records with large results are
// marked so that their results render as "[Old tool result content cleared]"; no model is called.

#include "domain/stores/history_v2/history_v2_repository.hpp"
#include "domain/records/model/custom_model.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string_view>
#include <vector>

namespace corvo::history_v2 {

struct MicroCompactOutcome {
    std::uint32_t micro_compact_toolcall_count = 0;
    std::uint32_t micro_compact_token_saved = 0;
    std::uint32_t last_used_extra_info_checkpoint = 0;
    std::uint32_t reserved_extra_info_token_usage = 0;
    friend bool operator==(const MicroCompactOutcome&, const MicroCompactOutcome&) = default;
};

bool micro_compact_supported(std::string_view content_source);

// Also applies the extra-info reserve to `records`; marks the picked records in storage and in the
// list. Never fails: a failed mark is logged and skipped.
boost::asio::awaitable<MicroCompactOutcome> check_and_exec_micro_compact(HistoryV2Repository& repository,
                                                                        std::string response_message_id,
                                                                        std::vector<HistoryV2Entity>& records,
                                                                        model::CustomModel model,
                                                                        std::uint64_t now_ms);

}  // namespace corvo::history_v2
