#pragma once
// Where a refresh gets the catalogue response of a function: the model gateway, or a
// configuration repository folder. A repository (the folder LOCAL_IAC_DIR names) keeps one
// response per environment, user and function as root/env/user_id/function/config.json, seeded
// from the gateway on first use and read from the file ever after, and its own prompt templates
// as YAML files under root/prompts, which replace the response's sealed prompt set. Every fetch
// ends with the monitoring event "kesto_corvo_model_sync".

#include "domain/records/adapter/llm_adapter.hpp"
#include "domain/records/chat/agent_context.hpp"
#include "domain/records/model/model_catalogue_records.hpp"
#include "domain/records/model/model_manager_error.hpp"
#include "domain/model/prompt_stash.hpp"

#include <boost/asio/awaitable.hpp>

#include <array>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace corvo::model {

// The folder key of one fetch. An environment that is absent or empty is "prod".
struct Indexer {
    std::string env;
    std::string user_id;
    std::string function;
    std::string text() const;  // Indexer { env: prod, user_id: u1, function: chat }
};
Indexer make_indexer(const chat::AgentContext& context, std::string function);
std::filesystem::path config_file_path(const Indexer& indexer, const std::filesystem::path& base);

// The distinct prompt references of every model of the configurations, in first-seen order.
std::vector<ModelPromptConfig> collect_prompt_references(const std::vector<ModelConfigInfo>& configs);

// A repository: its root and its prompt index (a prompt key to the three folders of its file,
// root/prompts/<a>/<b>/<c>/<version>/<key>.yml).
struct ConfigRepository {
    std::filesystem::path root;
    std::unordered_map<std::string, std::array<std::string, 3>> prompt_index;
};
// Reads the prompt index of the folder (blocking; the first file of a key wins).
ConfigRepository open_config_repository(std::filesystem::path root);

// The templates of the references that the repository holds, as prompt entries carrying the
// template as plain JSON; a reference without a version, without an index entry or without a
// readable file is skipped (blocking).
std::vector<ModelEcryptedPrompt> load_repository_prompts(const ConfigRepository& repository,
                                                         const std::vector<ModelPromptConfig>& references);

class LocalConfigSource {
public:
    explicit LocalConfigSource(std::shared_ptr<adapter::LLMAdapter> gateway,
                               std::optional<ConfigRepository> repository = std::nullopt);

    bool has_repository() const { return repository_.has_value(); }
    // The form of the prompt sets this source hands out.
    PromptSetForm prompt_form() const { return has_repository() ? PromptSetForm::plain : PromptSetForm::sealed; }

    boost::asio::awaitable<std::expected<DetailParamResponse, ModelManagerError>> fetch_local_model_config(
        chat::AgentContext context, DetailParamRequest request) const;

private:
    boost::asio::awaitable<std::expected<DetailParamResponse, ModelManagerError>> fetch_from_repository(
        chat::AgentContext context, DetailParamRequest request) const;

    std::shared_ptr<adapter::LLMAdapter> gateway_;
    std::optional<ConfigRepository> repository_;
};

// The repository LOCAL_IAC_DIR names, when it names a folder; start-up opens it once for the
// process's source.
boost::asio::awaitable<std::optional<ConfigRepository>> open_local_config_repository();

}  // namespace corvo::model
