#pragma once
// `todo_write`: merges the model's task list with the list stored last for the conversation, puts
// it in its fixed order, stores it and repeats the whole list to the model.

#include "domain/records/chat/session_reply_records.hpp"
#include "domain/toolcall/base_tool.hpp"

#include "corvo/base/json_codec.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace corvo::toolcall {

struct TodoWriteResult {
    std::string result;
    chat::TodoList todo_list;
};
CORVO_JSON_RECORD(TodoWriteResult, (), (result, todo_list))

// How the new list is built from the given items and the stored one; an InvalidParams text when a
// given item cannot be taken. `now` is in seconds since the epoch.
struct TodoMergeInput {
    std::vector<chat::TodoItem> given;
    std::optional<bool> merge;
    std::optional<chat::TodoList> history;
    bool partial_input = false;
    std::int64_t now = 0;
};
std::expected<std::vector<chat::TodoItem>, ToolcallError> build_todo_list(TodoMergeInput input);

// Completed, then in progress, then pending; high, medium, low, unset; older first; stable.
void sort_todo_items(std::vector<chat::TodoItem>& items);

// The text that repeats the list to the model.
std::string todo_list_reminder_text(const chat::TodoList& list);

class TodoWriteTool final : public BaseTool {
public:
    using Clock = std::function<std::int64_t()>;  // seconds since the epoch
    explicit TodoWriteTool(ToolDefinition definition, Clock clock = {});

    boost::asio::awaitable<std::expected<boost::json::value, ToolcallError>> call(SharedToolcallContext context,
                                                                                  std::string run_argument,
                                                                                  boost::json::value params) override;
    boost::asio::awaitable<boost::json::value> result_json(ToolcallResult result) override;
    boost::asio::awaitable<boost::json::value> params_json(boost::json::value params) override;
    boost::json::value pass_through(boost::json::value value) const override;
    boost::asio::awaitable<std::string> format_result(SharedToolcallContext context, boost::json::value params,
                                                      ToolcallResult result) override;

private:
    Clock clock_;
};

}  // namespace corvo::toolcall

CORVO_JSON_RECORD_EXTERN(corvo::toolcall::TodoWriteResult);
