#pragma once
// Requests of the skill import service. Every member is required; texts are taken as given.

#include "corvo/base/json_codec.hpp"

#include <string>

namespace corvo::handler {

struct ExtractSkillZipRequest {
    std::string download_url;
    std::string skill_id;
    std::string target_dir;
    bool overwrite = false;
};
CORVO_JSON_RECORD(ExtractSkillZipRequest, (), (download_url, skill_id, target_dir, overwrite))

struct ExtractCollectionZipRequest {
    std::string download_url;
};
CORVO_JSON_RECORD(ExtractCollectionZipRequest, (), (download_url))

struct InstallCollectionSkillRequest {
    std::string skill_path;
    std::string skill_type;
    std::string skill_id;
    std::string target_dir;
    bool overwrite = false;
};
CORVO_JSON_RECORD(InstallCollectionSkillRequest, (), (skill_path, skill_type, skill_id, target_dir, overwrite))

struct CleanupTempDirRequest {
    std::string temp_dir;
};
CORVO_JSON_RECORD(CleanupTempDirRequest, (), (temp_dir))

}  // namespace corvo::handler

CORVO_JSON_RECORD_EXTERN(corvo::handler::ExtractSkillZipRequest);
CORVO_JSON_RECORD_EXTERN(corvo::handler::ExtractCollectionZipRequest);
CORVO_JSON_RECORD_EXTERN(corvo::handler::InstallCollectionSkillRequest);
CORVO_JSON_RECORD_EXTERN(corvo::handler::CleanupTempDirRequest);
