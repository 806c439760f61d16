#pragma once
// The one error of the model configuration: the catalogue sync, its sources, the cache and the
// manager's lookups. Its display text is the kind's fixed prefix followed by the detail.

#include <cstdint>
#include <string>
#include <string_view>

namespace corvo::model {

struct ModelManagerError {
    enum class Kind : std::uint8_t {
        DecryptError,
        ParseError,
        FetchModelParamError,
        NotFound,
        WriteError,
        ReadError,
        InvalidIACIndexer,
        SerializeError,
        ApplicationConfigNotSet,
    };
    Kind kind = Kind::DecryptError;
    std::string detail;

    std::string display() const;  // "failed to fetch model configs: <detail>", ...
    std::string debug() const;    // FetchModelParamError("<detail>")
    bool operator==(const ModelManagerError&) const = default;
};

std::string_view model_manager_error_prefix(ModelManagerError::Kind kind);
std::string_view model_manager_error_name(ModelManagerError::Kind kind);

// A failed source fetch as the refresh reports it: the source's error in the fetch kind, whose
// prefix is never repeated when the source already reported a failed fetch.
ModelManagerError fetch_model_param_error(const ModelManagerError& source_error);

}  // namespace corvo::model
