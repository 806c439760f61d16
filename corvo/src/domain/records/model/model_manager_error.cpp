/*
 * Turns a ModelManagerError into text through one table that holds a name and a prefix for each
 * kind. The display form joins prefix and detail, the debug form joins name and quoted detail, and
 * fetch_model_param_error builds on the display form to wrap another error.
 */
#include "domain/records/model/model_manager_error.hpp"

#include "corvo/base/json_text.hpp"

#include <array>

namespace corvo::model {

namespace {

struct KindTexts {
    std::string_view name;
    std::string_view prefix;
};

// Indexed by the numeric value of Kind, so rows must stay in enum order: NotFound is 3 and reads
// the fourth row. A kind beyond the table makes at() throw std::out_of_range.
constexpr std::array<KindTexts, 9> kind_texts = {{
    {"DecryptError", "failed to process template ingredients: "},
    {"ParseError", "failed to parse prompt yaml: "},
    {"FetchModelParamError", "failed to fetch model configs: "},
    {"NotFound", "config file not found: "},
    {"WriteError", "failed to write config file: "},
    {"ReadError", "failed to read config file: "},
    {"InvalidIACIndexer", "invalid iac indexer: "},
    {"SerializeError", "failed to serialize prompt template info: "},
    {"ApplicationConfigNotSet", "failed to get application config: "},
}};

}  // namespace

std::string_view model_manager_error_prefix(ModelManagerError::Kind kind) {
    return kind_texts.at(static_cast<std::size_t>(kind)).prefix;
}

std::string_view model_manager_error_name(ModelManagerError::Kind kind) {
    return kind_texts.at(static_cast<std::size_t>(kind)).name;
}

std::string ModelManagerError::display() const { return std::string(model_manager_error_prefix(kind)) + detail; }

std::string ModelManagerError::debug() const {
    return std::string(model_manager_error_name(kind)) + "(" + json::debug_quoted(detail) + ")";
}

ModelManagerError fetch_model_param_error(const ModelManagerError& source_error) {
    if (source_error.kind == ModelManagerError::Kind::FetchModelParamError) return source_error;
    // Keeps the source's prefix inside the detail: NotFound with "a.yaml" displays as "failed to
    // fetch model configs: config file not found: a.yaml".
    return {ModelManagerError::Kind::FetchModelParamError, source_error.display()};
}

}  // namespace corvo::model
