#pragma once
// Request data of the repository wiki methods. Every member may be missing or null; the handler
// then uses the empty text (or 0).

#include "corvo/base/json_codec.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace corvo::wiki {

struct GetWikiStatusArgs {
    std::optional<std::string> workspace_path;
};
CORVO_JSON_RECORD(GetWikiStatusArgs, (), (workspace_path))

struct ClearWikiArgs {
    std::optional<std::string> workspace_path;
};
CORVO_JSON_RECORD(ClearWikiArgs, (), (workspace_path))

struct UpdateProgressStatusArgs {
    std::optional<std::string> workspace_path;
    std::optional<std::int32_t> version_id;
    std::optional<std::string> progress_status;
};
CORVO_JSON_RECORD(UpdateProgressStatusArgs, (), (workspace_path, version_id, progress_status))

struct PrepareDiffCacheArgs {
    std::optional<std::string> workspace_path;
};
CORVO_JSON_RECORD(PrepareDiffCacheArgs, (), (workspace_path))

}  // namespace corvo::wiki

CORVO_JSON_RECORD_EXTERN(corvo::wiki::GetWikiStatusArgs);
CORVO_JSON_RECORD_EXTERN(corvo::wiki::ClearWikiArgs);
CORVO_JSON_RECORD_EXTERN(corvo::wiki::UpdateProgressStatusArgs);
CORVO_JSON_RECORD_EXTERN(corvo::wiki::PrepareDiffCacheArgs);
