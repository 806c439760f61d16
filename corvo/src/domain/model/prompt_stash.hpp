#pragma once
// The prompt templates of a catalogue response, opened for one sync. The back end seals every
// template with AES-256-GCM under the payload-sealing key whose first 8 bytes are XORed with the
// reply's pin, with the reply's time (decimal) as associated data; a repository's prompt set
// carries plain JSON templates instead. The stash keeps the decoded templates under (key, label,
// version) and is dropped when the sync ends.

#include "domain/records/model/model_catalogue_records.hpp"
#include "domain/records/model/model_manager_error.hpp"
#include "domain/model/prompt_set_documents.hpp"

#include "corvo/base/json_codec.hpp"

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace corvo::model {

// One piece of a template: what it is (keys "name", "toolname", "agent_type", "prompt_type")
// and its text.
struct PromptTemplateItem {
    std::map<std::string, std::string> metadata;
    std::string content;
};
CORVO_JSON_RECORD(PromptTemplateItem, (), (metadata, content))

// One catalogue template: JSON, sealed by the back end or read from a repository's YAML file. The
// local prompt repository's set document (`IACContent`) carries the same parts under other field
// names (`meta`, `templates`), so each keeps its own record.
struct PromptTemplateInfo {
    std::string prompt_key;
    std::string prompt_version;
    std::string prompt_label;
    std::optional<PromptTemplateMetadata> metadata;
    std::vector<PromptTemplateItem> prompt_list;

    // No kind without metadata.
    std::optional<PromptKeyType> kind() const;
};
CORVO_JSON_RECORD(PromptTemplateInfo, (), (prompt_key, prompt_version, prompt_label, metadata, prompt_list))
constexpr json::RecordOptions corvo_json_options(const PromptTemplateInfo*) { return {.null_for_absent = true}; }

// A template's identity: key, label and version, an absent one counting as the empty text.
struct PromptStashKey {
    std::string key;
    std::string label;
    std::string version;
    bool operator==(const PromptStashKey&) const = default;
};
struct PromptStashKeyHash {
    std::size_t operator()(const PromptStashKey& k) const;
};
PromptStashKey stash_key_of(const ModelEcryptedPrompt& p);
PromptStashKey stash_key_of(const ModelPromptConfig& p);

using PromptStash = std::unordered_map<PromptStashKey, PromptTemplateInfo, PromptStashKeyHash>;

// How the templates of a prompt set arrive: sealed by the back end, or plain JSON from a
// repository.
enum class PromptSetForm { sealed, plain };

// One sealed template opened: its plaintext, or the DecryptError detail of the first failing step.
std::expected<std::string, ModelManagerError> open_sealed_template(std::string_view prompt_template,
                                                                   std::string_view pin_text,
                                                                   std::string_view time_text);

// Every entry in order; the first entry of a key wins and a later one is not even opened. The
// first entry that does not open or does not decode fails the whole stash.
std::expected<PromptStash, ModelManagerError> decode_prompt_stash(std::span<const ModelEcryptedPrompt> prompts,
                                                                  std::string_view pin_text,
                                                                  std::string_view time_text,
                                                                  PromptSetForm form = PromptSetForm::sealed);

}  // namespace corvo::model

CORVO_JSON_RECORD_EXTERN(corvo::model::PromptTemplateItem);
CORVO_JSON_RECORD_EXTERN(corvo::model::PromptTemplateInfo);
