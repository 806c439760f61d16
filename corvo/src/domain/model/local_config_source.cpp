#include "domain/model/local_config_source.hpp"

#include "infrastructure/telemetry/events/model_events.hpp"
#include "infrastructure/util/atomic_file.hpp"
#include "infrastructure/yaml/yaml_reader.hpp"

#include "corvo/base/env.hpp"
#include "corvo/base/log.hpp"
#include "corvo/base/regular_file.hpp"
#include "corvo/base/runtime.hpp"

#include <cstdint>
#include <set>

namespace corvo::model {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

ModelManagerError read_error(std::string text) { return {ModelManagerError::Kind::ReadError, std::move(text)}; }
ModelManagerError write_error(std::string text) { return {ModelManagerError::Kind::WriteError, std::move(text)}; }

// The most a configuration or template file of the repository may hold.
constexpr std::uint64_t max_repository_file_bytes = 16 << 20;

// The file's content when it exists; nothing when it does not; an error when it cannot be read. Only
// a regular file within the bound is read: a FIFO there held a pool thread for good, and a link to
// /dev/zero read without end.
using FileRead = std::expected<std::optional<std::string>, std::string>;

FileRead read_if_present(const fs::path& path) {
    std::error_code ec;
    if (!fs::exists(path, ec)) {
        if (ec) return std::unexpected(ec.message());
        return std::optional<std::string>();
    }
    auto text = base::read_regular_file(path.string(), max_repository_file_bytes);
    if (!text) return std::unexpected(text.error().text());
    return std::optional<std::string>(std::move(*text));
}

// The file replaced whole through an owner-only temporary file, its folders made first.
std::expected<void, std::string> write_config_file(const fs::path& path, const std::string& text) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(ec.message());
    return util::write_file_atomically(path, text);
}

std::optional<PromptTemplateInfo> read_template_file(const fs::path& path) {
    auto text = read_if_present(path);
    if (!text || !*text) return std::nullopt;
    auto root = yaml::parse_document(**text);
    if (!root) return std::nullopt;
    auto info = json::from_value<PromptTemplateInfo>(yaml::to_json(**root, yaml::JsonScalars::texts));
    if (!info) return std::nullopt;
    return std::move(*info);
}

}  // namespace

std::string Indexer::text() const {
    return "Indexer { env: " + env + ", user_id: " + user_id + ", function: " + function + " }";
}

Indexer make_indexer(const chat::AgentContext& context, std::string function) {
    std::string env = context.ruvo_env_name.value_or("");
    if (env.empty()) env = "prod";
    return {std::move(env), context.user_info.user_id, std::move(function)};
}

fs::path config_file_path(const Indexer& indexer, const fs::path& base) {
    return base / indexer.env / indexer.user_id / indexer.function / "config.json";
}

std::vector<ModelPromptConfig> collect_prompt_references(const std::vector<ModelConfigInfo>& configs) {
    std::vector<ModelPromptConfig> out;
    std::set<std::tuple<std::string, std::optional<std::string>, std::optional<std::string>>> seen;
    auto add = [&](const std::optional<std::vector<ModelPromptConfig>>& list) {
        if (!list) return;
        for (const auto& p : *list)
            if (seen.emplace(p.prompt_key, p.prompt_label, p.prompt_version).second) out.push_back(p);
    };
    for (const auto& config : configs) {
        if (!config.model_detail_list) continue;
        for (const auto& detail : *config.model_detail_list) {
            add(detail.prompt_config_list);
            add(detail.agent_prompt_config_list);
        }
    }
    return out;
}

ConfigRepository open_config_repository(fs::path root) {
    ConfigRepository repo;
    repo.root = std::move(root);
    std::error_code ec;
    const fs::path prompts = repo.root / "prompts";
    fs::recursive_directory_iterator it(prompts, fs::directory_options::skip_permission_denied, ec);
    if (ec) return repo;
    for (auto end = fs::recursive_directory_iterator(); it != end; it.increment(ec)) {
        if (ec) break;
        if (it.depth() != 4 || !it->is_regular_file(ec) || it->path().extension() != ".yml") continue;
        fs::path relative = it->path().lexically_relative(prompts);
        std::vector<std::string> parts;
        for (const auto& part : relative) parts.push_back(part.string());
        if (parts.size() != 5) continue;
        repo.prompt_index.try_emplace(it->path().stem().string(), std::array<std::string, 3>{parts[0], parts[1], parts[2]});
    }
    return repo;
}

std::vector<ModelEcryptedPrompt> load_repository_prompts(const ConfigRepository& repository,
                                                         const std::vector<ModelPromptConfig>& references) {
    std::vector<ModelEcryptedPrompt> out;
    for (const auto& ref : references) {
        if (!ref.prompt_version) continue;
        auto found = repository.prompt_index.find(ref.prompt_key);
        if (found == repository.prompt_index.end()) continue;
        const auto& [a, b, c] = found->second;
        fs::path file = repository.root / "prompts" / a / b / c / *ref.prompt_version / (ref.prompt_key + ".yml");
        auto info = read_template_file(file);
        if (!info) continue;
        out.push_back(ModelEcryptedPrompt{ref.prompt_key, ref.prompt_label.value_or(""), ref.prompt_version,
                                          json::to_json_text(*info)});
    }
    return out;
}

LocalConfigSource::LocalConfigSource(std::shared_ptr<adapter::LLMAdapter> gateway,
                                     std::optional<ConfigRepository> repository)
    : gateway_(std::move(gateway)), repository_(std::move(repository)) {}

asio::awaitable<std::expected<DetailParamResponse, ModelManagerError>> LocalConfigSource::fetch_local_model_config(
    chat::AgentContext context, DetailParamRequest request) const {
    telemetry::DrelmEvent event;
    telemetry::ModelSyncEventPayload payload;
    payload.function = request.function;
    payload.need_prompt = request.need_prompt.value_or(false);
    std::expected<DetailParamResponse, ModelManagerError> result;
    if (!repository_) result = co_await gateway_->get_model_detail_param(context, std::move(request));
    else result = co_await fetch_from_repository(context, std::move(request));
    payload.success = result.has_value();
    if (!result) payload.server_error = result.error().display();
    telemetry::end_drelm_event(std::move(event), telemetry::drelm_context_of(context), telemetry::DrelmName::model_sync,
                               payload);
    co_return result;
}

asio::awaitable<std::expected<DetailParamResponse, ModelManagerError>> LocalConfigSource::fetch_from_repository(
    chat::AgentContext context, DetailParamRequest request) const {
    const ConfigRepository& repo = *repository_;
    Indexer indexer = make_indexer(context, request.function);
    fs::path path = config_file_path(indexer, repo.root);

    auto read_job = [path] { return read_if_present(path); };
    auto existing = std::move(*co_await base::run_blocking(std::move(read_job)));
    if (!existing) co_return std::unexpected(read_error(std::move(existing.error())));

    DetailParamResponse response;
    if (*existing) {
        auto decoded = read_detail_param_response(**existing);
        if (!decoded) co_return std::unexpected(read_error(std::move(decoded.error().message)));
        response = std::move(*decoded);
    } else {
        auto fetched = co_await gateway_->get_model_detail_param(context, std::move(request));
        if (!fetched) co_return std::unexpected(std::move(fetched.error()));
        response = std::move(*fetched);
        auto write_job = [path, text = write_detail_param_response_pretty(response)] {
            return write_config_file(path, text);
        };
        auto written = std::move(*co_await base::run_blocking(std::move(write_job)));
        if (!written) co_return std::unexpected(write_error(std::move(written.error())));
    }

    auto load_job = [&repo, refs = collect_prompt_references(response.data.config_info_list)] {
        return load_repository_prompts(repo, refs);
    };
    auto prompts = std::move(*co_await base::run_blocking(std::move(load_job)));
    if (prompts.empty()) {
        CORVO_LOG_WARN("[IAC] prompt set is empty from IAC repo, indexer: {}", indexer.text());
    } else if (response.data.metadata) {
        response.data.metadata->encrypted_prompt_set = std::move(prompts);
    }
    co_return response;
}

asio::awaitable<std::optional<ConfigRepository>> open_local_config_repository() {
    auto root = base::read_env_var(base::env::local_iac_dir);
    if (!root || root->empty()) co_return std::nullopt;
    auto open_job = [dir = *root]() -> std::optional<ConfigRepository> {
        std::error_code ec;
        if (!fs::is_directory(dir, ec)) return std::nullopt;
        return open_config_repository(dir);
    };
    co_return std::move(*co_await base::run_blocking(std::move(open_job)));
}

}  // namespace corvo::model
