#include "domain/model/service/raw_meta_for_prompt.hpp"

#include "corvo/base/json_text.hpp"

#include <exception>

namespace corvo::model {

std::expected<std::string, std::string> serialize_raw_meta_for_prompt(const RawMetaForPrompt& meta) {
    try {
        return json::to_text(json::encode(meta));
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

}  // namespace corvo::model
