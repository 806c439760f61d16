#pragma once

#include <boost/json/object.hpp>

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace corvo::host {

// `corvo-host chat --workspace DIR [--data-dir DIR] [--continue | --session ID] [--model FILE] [--yes] [--v2]
//  [--agent ID] [--commands FILE] [--request-info FILE] [--mention FILE]... [--mention-doc FILE]... [--lib PATH]
//  "message"`
struct ChatOptions {
    std::string workspace;
    std::optional<std::string> data_dir;
    std::optional<std::string> model_file;
    std::optional<std::string> lib;
    std::optional<std::string> session;  // the session to go on with
    std::optional<std::string> agent;  // the stored custom agent that runs the turn (default: the builder)
    std::optional<std::string> commands;  // IDE command payloads, over the chat's own
    std::optional<std::string> request_info;  // members over the requests' "user_info" and "client_info"
    std::vector<std::string> mentions;  // files the message mentions, as the IDE's "#" mentions
    std::vector<std::string> mention_docs;  // JSON files: the document sets it mentions
    std::optional<std::string> ckg;  // a JSON-RPC code graph service as the host IPC server "ckg"
    bool continue_newest = false;        // go on with the newest session of the workspace
    bool yes = false;
    bool v2 = false;  // keep the session on the v2 agent process
    bool direct_network = false;  // offer no host network table
    bool help = false;
    std::string message;
    // `corvo-host revert`: the session's files go back to before this user message of it.
    std::optional<std::string> revert_message;
};

std::expected<ChatOptions, std::string> parse_chat_options(std::span<char* const> args);

std::string chat_usage_text();

// `corvo-host revert --workspace DIR [--data-dir DIR] [--lib PATH] SESSION MESSAGE`
std::expected<ChatOptions, std::string> parse_revert_options(std::span<char* const> args);

std::string revert_usage_text();

// The user's model as its file names it; the key is not part of it.
struct ChatModel {
    std::string provider;
    std::string base_url;
    std::string model;
    std::string config_name;  // the model's name unless the file gives one
    // The model's settings as a model catalogue gives them ("v3_custom_rules_max_chars", ...).
    std::optional<boost::json::object> extra_config;
};

// Reads {"provider": "openai", "base_url": "https://...", "model": "...", "config_name": "..."}
// (config_name and extra_config optional); any other member, a key among them, is refused.
std::expected<ChatModel, std::string> read_chat_model(const std::string& path);

// The file used without --model: ~/.config/corvo/model.json.
std::optional<std::string> default_chat_model_path();

}  // namespace corvo::host
