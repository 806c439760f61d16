#include "domain/toolcall/slim_toolcall.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <string_view>

namespace corvo::toolcall {

namespace {

namespace bj = boost::json;

constexpr std::size_t diff_content_limit = 5000000;

void remove_member(bj::value& v, std::string_view key) {
    if (auto* o = v.if_object()) o->erase(key);
}

// Visits each element of the array at the end of `path`, when every step exists.
void each_at(bj::value& root, std::initializer_list<std::string_view> path, const std::function<void(bj::value&)>& f) {
    bj::value* at = &root;
    for (auto key : path) {
        auto* o = at->if_object();
        if (!o) return;
        auto* next = o->if_contains(key);
        if (!next) return;
        at = next;
    }
    if (auto* a = at->if_array())
        for (auto& e : *a) f(e);
}

// The longest prefix of whole characters within `limit` bytes.
void cut_text(bj::value& v, std::string_view key) {
    auto* o = v.if_object();
    if (!o) return;
    auto* s = o->if_contains(key);
    if (!s || !s->is_string() || s->get_string().size() <= diff_content_limit) return;
    std::string_view text = s->get_string();
    std::size_t end = diff_content_limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    *s = bj::string(text.substr(0, end));
}

constexpr std::array<std::string_view, 19> file_changing = {
    "create_file", "write_to_file", "edit_file", "edit_file_search_replace", "edit_file_update_fc",
    "edit_file_fast_apply", "edit_file_rewrite", "edit_file_rename", "apply_patch", "Write", "Edit", "MultiEdit",
    "write_to_product_document", "edit_product_document_fast_apply", "edit_product_document_update",
    "edit_product_document_update_fc", "delete_file", "DeleteFile", "SearchReplace",
};

void drop_change_contents(bj::value& result) {
    each_at(result, {"data", "changes"}, [](bj::value& change) {
        remove_member(change, "new_content");
        remove_member(change, "old_content");
    });
}

}  // namespace

chat::MessagePlanItem slim_toolcall_result_data(const chat::MessagePlanItem& item) {
    return slim_toolcall_result_data(chat::MessagePlanItem(item));
}

chat::MessagePlanItem slim_toolcall_result_data(chat::MessagePlanItem&& item) {
    chat::MessagePlanItem out = std::move(item);
    auto& call = out.tool_call_info;
    std::string_view name = call.name;
    if (name == "view_files" || name == "Read" || name == "check_command_status") {
        remove_member(call.result, "data");
    } else if (name == "edit_file_update") {
        drop_change_contents(call.result);
    } else if (name == "search_by_regex") {
        each_at(call.result, {"data", "results"}, [](bj::value& match) {
            each_at(match, {"lines"}, [](bj::value& line) { remove_member(line, "content"); });
        });
    } else if (name == "show_diff" || name == "show_diff_fc") {
        each_at(call.result, {"data", "changes"}, [](bj::value& change) {
            cut_text(change, "new_content");
            cut_text(change, "old_content");
        });
    } else if (std::find(file_changing.begin(), file_changing.end(), name) != file_changing.end()) {
        bool keep_params = false;
        if (const auto* o = call.result.if_object())
            if (const auto* s = o->if_contains("status"); s && s->is_string())
                keep_params = s->get_string() == "running" || s->get_string() == "skipped";
        if (!keep_params)
            for (auto key : {"content", "new_str", "old_str"}) remove_member(call.params, key);
        drop_change_contents(call.result);
    }
    return out;
}

}  // namespace corvo::toolcall
