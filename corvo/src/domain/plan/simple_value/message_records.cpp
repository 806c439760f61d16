#include "domain/plan/simple_value/message_records.hpp"

namespace corvo::plan {

namespace {

std::optional<std::string> value_for(const std::map<std::string, std::string>& map,
                                     const std::optional<std::string>& key) {
    if (!key) return std::nullopt;
    auto found = map.find(*key);
    if (found == map.end()) return std::nullopt;
    return found->second;
}

}  // namespace

chat::MessageInfo& get_or_create_message_record(std::vector<MessageRecordEntry>& records, std::size_t position,
                                                const MessageRecordAgent& agent) {
    while (records.size() <= position) {
        chat::MessagePlanItem item;
        item.id = chat::new_message_id();
        item.agent_run_id = agent.agent_run_id;
        item.agent_display_name = agent.agent_display_name;
        item.agent_id = agent.agent_id;
        item.sub_agent_call_description = value_for(agent.sub_agent_call_descriptions, agent.agent_run_id);
        item.render_mode = value_for(agent.render_modes, agent.agent_run_id);
        item.agent_status = value_for(agent.agent_statuses, agent.agent_run_id);
        MessageRecordEntry entry;
        entry.id = item.id;
        entry.info = chat::make_message_info(std::move(item));
        records.push_back(std::move(entry));
    }
    return records[position].info;
}

chat::MessagePlanItem& get_simple_value_id(std::vector<MessageRecordEntry>& records, std::size_t position,
                                           const MessageRecordAgent& agent) {
    auto& info = get_or_create_message_record(records, position, agent);
    if (!info.plan_item) info.plan_item.emplace().id = records[position].id;
    return *info.plan_item;
}

chat::MessageConfirmInfo confirm_info_of(const run_policy::ManualConfirmInfo& d) {
    chat::MessageConfirmInfo info;
    info.confirm_status = "unconfirmed";
    info.auto_confirm = !d.need_manual_confirm;
    info.run_mode_info = d.run_mode_info;
    return info;
}

void set_manual_confirm_info(chat::MessagePlanItem& item, const run_policy::ManualConfirmInfo& decision) {
    item.confirm_info = confirm_info_of(decision);
}

void set_confirm_status(chat::MessagePlanItem& item, const std::string& status) {
    if (!item.confirm_info) return;
    const auto& old = *item.confirm_info;
    chat::MessageConfirmInfo next;
    next.confirm_status = status;
    next.auto_confirm = false;
    next.run_mode_info.sandbox_status = old.run_mode_info.sandbox_status;
    next.run_mode_info.sandbox_recovery_type = old.run_mode_info.sandbox_recovery_type;
    next.run_mode_info.sandbox_config_command = old.run_mode_info.sandbox_config_command;
    next.run_mode_info.now_run_mode = old.run_mode_info.now_run_mode;
    item.confirm_info = std::move(next);
}

}  // namespace corvo::plan
