#pragma once
// Parameter records of the browser tools, read from the model's tool calls (camelCase keys).

#include "corvo/base/json_codec.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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
    return {.naming = json::Naming::camel_case, .null_for_absent = true};
}

struct BrowserGoBackParams {
    std::optional<std::string> view_id;
    std::optional<bool> take_screenshot_afterwards;
};
CORVO_JSON_RECORD(BrowserGoBackParams, (), (view_id, take_screenshot_afterwards))
constexpr json::RecordOptions corvo_json_options(const BrowserGoBackParams*) {
    return {.naming = json::Naming::camel_case, .null_for_absent = true};
}

struct BrowserTabsParams {
    std::string action;
    std::optional<std::uint32_t> index;
    std::optional<std::string> position;
};
CORVO_JSON_RECORD(BrowserTabsParams, (), (action, index, position))
constexpr json::RecordOptions corvo_json_options(const BrowserTabsParams*) {
    return {.naming = json::Naming::camel_case, .null_for_absent = true};
}

struct BrowserSnapshotParams {
    std::optional<std::string> view_id;
    std::optional<std::string> strategy;
    std::optional<std::uint32_t> max_depth;
    std::optional<std::uint32_t> max_nodes;
    std::optional<bool> include_ignored;
    std::optional<bool> interactive;
    std::optional<bool> compact;
    std::optional<std::string> selector;
    std::optional<bool> include_diff;
    std::optional<bool> take_screenshot_afterwards;
};
CORVO_JSON_RECORD(BrowserSnapshotParams, (), (view_id, strategy, max_depth, max_nodes, include_ignored, interactive, compact, selector, include_diff, take_screenshot_afterwards))
constexpr json::RecordOptions corvo_json_options(const BrowserSnapshotParams*) {
    return {.naming = json::Naming::camel_case, .null_for_absent = true};
}

struct BrowserTakeScreenshotParams {
    std::optional<std::string> filename;
    std::optional<bool> full_page;
    std::optional<std::string> ref;
    std::optional<std::string> view_id;
};
CORVO_JSON_RECORD(BrowserTakeScreenshotParams, (), (filename, full_page, ref, view_id))
constexpr json::RecordOptions corvo_json_options(const BrowserTakeScreenshotParams*) {
    return {.naming = json::Naming::camel_case, .null_for_absent = true};
}

struct BrowserClickParams {
    std::string ref;
    std::optional<bool> double_click;
    std::optional<std::string> button;
    std::optional<std::vector<std::string>> modifiers;
    std::optional<std::string> view_id;
    std::optional<bool> take_screenshot_afterwards;
};
CORVO_JSON_RECORD(BrowserClickParams, (), (ref, double_click, button, modifiers, view_id, take_screenshot_afterwards))
constexpr json::RecordOptions corvo_json_options(const BrowserClickParams*) {
    return {.naming = json::Naming::camel_case, .null_for_absent = true};
}

struct BrowserHoverParams {
    std::string ref;
    std::optional<std::string> view_id;
    std::optional<bool> take_screenshot_afterwards;
};
CORVO_JSON_RECORD(BrowserHoverParams, (), (ref, view_id, take_screenshot_afterwards))
constexpr json::RecordOptions corvo_json_options(const BrowserHoverParams*) {
    return {.naming = json::Naming::camel_case, .null_for_absent = true};
}

struct BrowserTypeParams {
    std::string ref;
    std::string text;
    std::optional<bool> submit;
    std::optional<bool> slowly;
    std::optional<std::string> view_id;
    std::optional<bool> take_screenshot_afterwards;
};
CORVO_JSON_RECORD(BrowserTypeParams, (), (ref, text, submit, slowly, view_id, take_screenshot_afterwards))
constexpr json::RecordOptions corvo_json_options(const BrowserTypeParams*) {
    return {.naming = json::Naming::camel_case, .null_for_absent = true};
}

struct BrowserSelectOptionParams {
    std::string ref;
    std::vector<std::string> values;
    std::optional<std::string> view_id;
    std::optional<bool> take_screenshot_afterwards;
};
CORVO_JSON_RECORD(BrowserSelectOptionParams, (), (ref, values, view_id, take_screenshot_afterwards))
constexpr json::RecordOptions corvo_json_options(const BrowserSelectOptionParams*) {
    return {.naming = json::Naming::camel_case, .null_for_absent = true};
}

struct BrowserPressKeyParams {
    std::string key;
    std::optional<std::string> view_id;
    std::optional<bool> take_screenshot_afterwards;
};
CORVO_JSON_RECORD(BrowserPressKeyParams, (), (key, view_id, take_screenshot_afterwards))
constexpr json::RecordOptions corvo_json_options(const BrowserPressKeyParams*) {
    return {.naming = json::Naming::camel_case, .null_for_absent = true};
}

struct BrowserGetAttributeParams {
    std::string ref;
    std::string name;
    std::optional<std::string> view_id;
};
CORVO_JSON_RECORD(BrowserGetAttributeParams, (), (ref, name, view_id))
constexpr json::RecordOptions corvo_json_options(const BrowserGetAttributeParams*) {
    return {.naming = json::Naming::camel_case, .null_for_absent = true};
}

struct BrowserScrollParams {
    std::optional<std::string> ref;
    std::optional<std::string> direction;
    std::optional<double> amount;
    std::optional<double> delta_x;
    std::optional<double> delta_y;
    std::optional<bool> scroll_into_view;
    std::optional<std::string> view_id;
    std::optional<bool> take_screenshot_afterwards;
};
CORVO_JSON_RECORD(BrowserScrollParams, (), (ref, direction, amount, delta_x, delta_y, scroll_into_view, view_id, take_screenshot_afterwards))
constexpr json::RecordOptions corvo_json_options(const BrowserScrollParams*) {
    return {.naming = json::Naming::camel_case, .null_for_absent = true};
}

struct BrowserConsoleMessagesParams {
    std::optional<std::string> view_id;
};
CORVO_JSON_RECORD(BrowserConsoleMessagesParams, (), (view_id))
constexpr json::RecordOptions corvo_json_options(const BrowserConsoleMessagesParams*) {
    return {.naming = json::Naming::camel_case, .null_for_absent = true};
}

struct BrowserNetworkRequestsParams {
    std::optional<std::string> view_id;
};
CORVO_JSON_RECORD(BrowserNetworkRequestsParams, (), (view_id))
constexpr json::RecordOptions corvo_json_options(const BrowserNetworkRequestsParams*) {
    return {.naming = json::Naming::camel_case, .null_for_absent = true};
}

struct BrowserWaitForParams {
    std::optional<double> time;
    std::optional<std::string> text;
    std::optional<std::string> text_gone;
    std::optional<double> timeout;
    std::optional<std::string> view_id;
    std::optional<bool> take_screenshot_afterwards;
};
CORVO_JSON_RECORD(BrowserWaitForParams, (), (time, text, text_gone, timeout, view_id, take_screenshot_afterwards))
constexpr json::RecordOptions corvo_json_options(const BrowserWaitForParams*) {
    return {.naming = json::Naming::camel_case, .null_for_absent = true};
}

}  // namespace corvo::toolcall

CORVO_JSON_RECORD_EXTERN(corvo::toolcall::BrowserNavigateParams);
CORVO_JSON_RECORD_EXTERN(corvo::toolcall::BrowserGoBackParams);
CORVO_JSON_RECORD_EXTERN(corvo::toolcall::BrowserTabsParams);
CORVO_JSON_RECORD_EXTERN(corvo::toolcall::BrowserSnapshotParams);
CORVO_JSON_RECORD_EXTERN(corvo::toolcall::BrowserTakeScreenshotParams);
CORVO_JSON_RECORD_EXTERN(corvo::toolcall::BrowserClickParams);
CORVO_JSON_RECORD_EXTERN(corvo::toolcall::BrowserHoverParams);
CORVO_JSON_RECORD_EXTERN(corvo::toolcall::BrowserTypeParams);
CORVO_JSON_RECORD_EXTERN(corvo::toolcall::BrowserSelectOptionParams);
CORVO_JSON_RECORD_EXTERN(corvo::toolcall::BrowserPressKeyParams);
CORVO_JSON_RECORD_EXTERN(corvo::toolcall::BrowserGetAttributeParams);
CORVO_JSON_RECORD_EXTERN(corvo::toolcall::BrowserScrollParams);
CORVO_JSON_RECORD_EXTERN(corvo::toolcall::BrowserConsoleMessagesParams);
CORVO_JSON_RECORD_EXTERN(corvo::toolcall::BrowserNetworkRequestsParams);
CORVO_JSON_RECORD_EXTERN(corvo::toolcall::BrowserWaitForParams);
