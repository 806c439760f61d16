#pragma once
// The message records of one model response, one per position: made on demand with their plan
// item, and the confirm information that a record's plan item carries toward the IDE. Shared by
// both plan loops.

#include "domain/records/chat_turn/message_info_records.hpp"
#include "domain/run_policy/manual_confirm.hpp"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace corvo::plan {

// One position's record and the id its plan item got when it was made.
struct MessageRecordEntry {
    chat::MessageInfo info;
    std::string id;
};

// The turn's speaking agent, copied into new records.
struct MessageRecordAgent {
    std::optional<std::string> agent_run_id;
    std::optional<std::string> agent_display_name;
    std::optional<std::string> agent_id;
    // Keyed by agent run id.
    std::map<std::string, std::string> sub_agent_call_descriptions;
    std::map<std::string, std::string> render_modes;
    std::map<std::string, std::string> agent_statuses;
};

// The record at `position`, appending new ones up to it; each new record's plan item gets a fresh
// object id (also the entry's id) and the agent's values; the record itself has another id.
chat::MessageInfo& get_or_create_message_record(std::vector<MessageRecordEntry>& records, std::size_t position,
                                                const MessageRecordAgent& agent);
// The plan item of that record.
chat::MessagePlanItem& get_simple_value_id(std::vector<MessageRecordEntry>& records, std::size_t position,
                                           const MessageRecordAgent& agent);

// A new confirm information: "unconfirmed", auto-confirmed when no confirmation is needed, and the
// policy's run-mode and sandbox fields.
chat::MessageConfirmInfo confirm_info_of(const run_policy::ManualConfirmInfo& decision);
void set_manual_confirm_info(chat::MessagePlanItem& item, const run_policy::ManualConfirmInfo& decision);

// Replaces an existing confirm information by one with `status`, not auto-confirmed, keeping only
// its sandbox fields and the mode it runs in; nothing without one.
void set_confirm_status(chat::MessagePlanItem& item, const std::string& status);

// Puts `record` in place of the one with the same name, else appends it.
template <class Record, class Name>
void upsert_named_record(std::vector<Record>& records, Record record, Name Record::*name) {
    for (auto& r : records)
        if (r.*name == record.*name) {
            r = std::move(record);
            return;
        }
    records.push_back(std::move(record));
}

}  // namespace corvo::plan
