#pragma once
// Parameter records of the browser tools, read from the model's tool calls (camelCase keys).

#include "corvo/base/json_codec.hpp"

#include <optional>
#include <string>

namespace corvo::toolcall {

struct BrowserNavigateParams {
    std::string url;
    std::optional<std::string> view_id;
    std::optional<bool> new_tab;
    std::optional<std::string> position;
    std::optional<bool> take_screenshot_afterwards;
};
CORVO_JSON_RECORD(BrowserNavigateParams, (), (url, view_id, new_tab, position, take_screenshot_afterwards))
constexpr json::RecordOptions corvo_json_options(const BrowserNavigateParams*) {
    return {.naming = json::Naming::camel_case};
}

}  // namespace corvo::toolcall

CORVO_JSON_RECORD_EXTERN(corvo::toolcall::BrowserNavigateParams);
