#include "domain/records/chat_turn/chat_request_records.hpp"

namespace corvo::chat {

ChatServiceRequest make_chat_service_request(ChatArgs args, model::CustomModel model,
                                             std::shared_ptr<const AgentContext> context) {
    ChatServiceRequest r;
    r.agent_id = std::move(args.agent_id);
    if (args.agent) r.agent_unique_name = args.agent->unique_name;
    r.agent_context = std::move(context);
    r.session_id = std::move(args.session_id);
    r.message_content = std::move(args.message_content);
    r.message_id = args.message_id;
    r.agent_type = args.agent_type;

    ChatInput& in = r.input;
    in.custom_model = std::move(model);
    in.message_id = std::move(args.message_id);
    in.mention_context = std::move(args.mention_context);
    in.terminal_context = std::move(args.terminal_context);
    in.code_selections = std::move(args.code_selections);
    in.active_text_editor = std::move(args.active_text_editor);
    in.parsed_query = std::move(args.parsed_query);
    in.workspace_context = std::move(args.workspace_context);
    in.scene_location = args.scene_location;
    in.use_file_context = args.use_file_context;
    in.use_filepath = args.use_filepath;
    in.unit_test_functions = std::move(args.unit_test_functions);
    in.workspace_folders = std::move(args.workspace_folders);
    in.agent_type = args.agent_type;
    in.asr_times = args.asr_times;
    in.code_language_environment = std::move(args.code_language_environment);
    in.model_auto_selection = std::move(args.model_auto_selection);
    in.context_window_size = args.context_window_size;
    in.is_in_plan_mode = args.is_in_plan_mode;
    in.is_in_spec_mode = args.is_in_spec_mode;
    in.command_type = std::move(args.command_type);
    in.is_vond_mode = args.is_vond_mode;
    in.ask_question_config = args.ask_question_config;
    in.refactor_mode = std::move(args.refactor_mode);
    in.refactor_custom_preference = std::move(args.refactor_custom_preference);
    return r;
}

}  // namespace corvo::chat
