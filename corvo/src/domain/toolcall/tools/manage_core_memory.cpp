/*
 * Applies a list of memory operations requested by the model and reports what became of each. call
 * sorts them into deletions, updates and additions, runs the first two one by one and the
 * additions in one batch per scope, and collects entries and counters in a single
 * ManageCoreMemoryResult. A failing operation is recorded and the rest go on, so the final status
 * follows from the counters. format_result decodes that result again, groups the successful
 * entries by scope and action, and renders them with a prompt template, or as a plain line of
 * counts when that isn't possible.
 */
#include "domain/toolcall/tools/manage_core_memory.hpp"
#include "domain/toolcall/command_match.hpp"

#include "domain/records/toolcall/tools/tool_base_records.hpp"
#include "domain/toolcall/toolcall_context.hpp"
#include "infrastructure/util/prompt_template.hpp"
#include "infrastructure/util/string_store.hpp"

#include "corvo/base/log.hpp"

#include <cctype>

CORVO_JSON_RECORD_INSTANTIATE(corvo::toolcall::ManageOperation);
CORVO_JSON_RECORD_INSTANTIATE(corvo::toolcall::ManageCoreMemoryParams);
CORVO_JSON_RECORD_INSTANTIATE(corvo::toolcall::OperationResultItem);
CORVO_JSON_RECORD_INSTANTIATE(corvo::toolcall::ManageCoreMemoryResult);

namespace corvo::toolcall {

namespace bj = boost::json;

namespace {

// An absent value and one made only of whitespace count the same. The unsigned char matters:
// std::isspace has undefined behaviour for negative values, which UTF-8 bytes can be as plain
// char.
bool blank(const std::optional<std::string>& s) {
    if (!s) return true;
    for (unsigned char c : *s)
        if (!std::isspace(c)) return false;
    return true;
}

// For " ab " the first kept index is 1 and the last is 2, so the length is 2 - 1 + 1 = 2. Text
// with nothing but blanks returns early, as there is no first index to count from.
std::string trimmed(std::string_view s) {
    constexpr std::string_view blanks = " \t\n\r\f\v";
    auto b = s.find_first_not_of(blanks);
    if (b == std::string_view::npos) return {};
    return std::string(s.substr(b, s.find_last_not_of(blanks) - b + 1));
}

// Wraps the text as a JSON string and lets the record codec match it to an enumerator, so the
// accepted spellings are defined by the codec alone. Unknown text gives nullopt.
template <class E>
std::optional<E> read_value(const std::string& text) {
    auto r = json::from_value<E>(bj::value(text));
    if (!r) return std::nullopt;
    return *r;
}

// The reverse direction. It relies on E being encoded as a JSON string, since as_string throws for
// any other kind.
template <class E>
std::string text_of(E v) {
    return std::string(json::encode(v).as_string());
}

// InvalidParams("title is required"), UnexpectError { name: "x", message: "y" }, ...
std::string debug_of(const ToolcallError& e) {
    // Quotes the text and escapes quotes and backslashes, so the end of a message stays visible in
    // the log.
    auto q = [](const std::string& s) {
        std::string out = "\"";
        for (char c : s) {
            if (c == '"' || c == '\\') out += '\\';
            out += c;
        }
        return out + "\"";
    };
    switch (e.kind) {
        case ToolcallError::Kind::InvalidParams: return "InvalidParams(" + q(e.message) + ")";
        case ToolcallError::Kind::UnexpectError: return "UnexpectError { name: " + q(e.code) + ", message: " + q(e.message) + " }";
        default: return e.display();
    }
}

// Checks the fields in a fixed order (title, content, category, via) and returns the first
// problem, so one error is reported even when several fields are wrong. Scope and memento_id are
// left to the caller. Title and content are stored as given, without trimming.
std::expected<NewCoreMemory, ToolcallError> check_memory(const ManageOperation& op) {
    if (blank(op.title)) return std::unexpected(ToolcallError::invalid_params("title is required"));
    NewCoreMemory m;
    m.title = *op.title;
    // Keywords are optional. Pieces are trimmed and blank ones dropped, so "a | |b" gives a and b.
    if (op.keywords)
        for (const auto& k : split_memory_keywords(*op.keywords))
            if (auto t = trimmed(k); !t.empty()) m.keywords.push_back(std::move(t));
    if (blank(op.content)) return std::unexpected(ToolcallError::invalid_params("content is required"));
    m.content = *op.content;
    if (!op.category) return std::unexpected(ToolcallError::invalid_params("category is required"));
    // Lowercased before matching, so "VIA" style capitals in category, via or scope are accepted;
    // the error message quotes the original text.
    auto category = read_value<CoreMemoryCategory>(lower_ascii(*op.category));
    if (!category) return std::unexpected(ToolcallError::invalid_params("invalid category: " + *op.category));
    m.category = *category;
    if (!op.via) return std::unexpected(ToolcallError::invalid_params("via is required"));
    auto via = read_value<CoreMemoryVia>(lower_ascii(*op.via));
    if (!via) return std::unexpected(ToolcallError::invalid_params("invalid via: " + *op.via));
    m.via = *via;
    return m;
}

std::expected<CoreMemoryScope, ToolcallError> read_scope(const std::string& text) {
    auto scope = read_value<CoreMemoryScope>(lower_ascii(text));
    if (!scope) return std::unexpected(ToolcallError::invalid_params("invalid scope: " + text));
    return *scope;
}

// Copies what the request said into a result entry before anything is checked, so a refused
// operation can still be recognised by its title and content. Keywords are split here but not
// trimmed.
OperationResultItem entry_of(const ManageOperation& op, CoreMemoryScope scope, bool success) {
    OperationResultItem item;
    item.action = text_of(op.action);
    item.scope = scope;
    item.memento_id = op.memento_id;
    item.title = op.title.value_or("");
    item.content = op.content.value_or("");
    item.keywords = op.keywords ? split_memory_keywords(*op.keywords) : std::vector<std::string>();
    item.success = success;
    return item;
}

std::string scope_word(CoreMemoryScope s) { return s == CoreMemoryScope::project ? "project" : "user"; }

std::string joined(const std::vector<std::string>& list) {
    std::string out;
    // No separator before index 0, so the list a, b gives "a|b" and an empty list gives an empty
    // string.
    for (std::size_t i = 0; i < list.size(); ++i) out += (i ? "|" : "") + list[i];
    return out;
}

}  // namespace

// Keeps empty pieces: "a||b" gives a, an empty string and b, and "a|" gives a and an empty string.
// Empty input gives no pieces at all, which is why it is tested first.
std::vector<std::string> split_memory_keywords(std::string_view text) {
    std::vector<std::string> out;
    if (text.empty()) return out;
    std::size_t start = 0;
    for (;;) {
        auto bar = text.find('|', start);
        out.emplace_back(text.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start));
        if (bar == std::string_view::npos) break;
        start = bar + 1;
    }
    return out;
}

boost::asio::awaitable<std::expected<bj::value, ToolcallError>> ManageCoreMemoryTool::call(SharedToolcallContext context,
                                                                                           std::string, bj::value params) {
    auto p = deserialize_tool_params<ManageCoreMemoryParams>(params);
    if (!p) co_return std::unexpected(std::move(p.error()));
    auto service = context->lazy_service_b();
    const auto& request = context->request_context();
    const std::string plan_item = context->message_id();

    // These pointers refer to elements of p->operations. p lives in the coroutine's frame and the
    // vector isn't changed, so they stay valid across the co_awaits below.
    std::vector<const ManageOperation*> deletions, changes, user_adds, project_adds;
    for (const auto& op : p->operations) {
        if (op.action == ManageAction::DELETE) deletions.push_back(&op);
        else if (op.action == ManageAction::UPDATE) changes.push_back(&op);
        else if (op.scope && lower_ascii(*op.scope) == "project") project_adds.push_back(&op);
        else user_adds.push_back(&op);
    }

    ManageCoreMemoryResult out;
    // Deletions, then changes, one at a time.
    const std::vector<const ManageOperation*>* one_by_one[] = {&deletions, &changes};
    for (const auto* group : one_by_one) {
        for (const auto* op : *group) {
            const bool is_delete = op->action == ManageAction::DELETE;
            const CoreMemoryScope shown =
                op->scope && lower_ascii(*op->scope) == "project" ? CoreMemoryScope::project : CoreMemoryScope::user;
            OperationResultItem item = entry_of(*op, shown, false);
            // Starts out as success and takes the first error. Each later step runs only while it
            // still holds success, so the first problem is the one reported.
            std::expected<void, ToolcallError> done;
            std::optional<NewCoreMemory> checked;
            // Only an update carries new content to validate; a deletion needs just the id and the
            // scope.
            if (!is_delete) {
                auto m = check_memory(*op);
                if (m) checked = std::move(*m);
                else done = std::unexpected(std::move(m.error()));
            }
            std::optional<CoreMemoryScope> scope;
            // Must come before the scope lookup and the store calls, which dereference memento_id.
            if (done && !op->memento_id) done = std::unexpected(ToolcallError::invalid_params("memento_id is required"));
            if (done) {
                // A scope given in the request is parsed and used; without one the service is
                // asked which scope the id belongs to.
                if (op->scope) {
                    auto s = read_scope(*op->scope);
                    if (s) scope = *s;
                    else done = std::unexpected(std::move(s.error()));
                } else {
                    auto s = co_await service->get_core_memory_scope_by_id(*op->memento_id);
                    if (s) scope = *s;
                    else done = std::unexpected(ToolcallError::unexpect("get_core_memory_scope_by_id", s.error()));
                }
            }
            if (done) {
                // Becomes the error's name if the store fails, for example
                // "update_project_core_memory".
                const std::string name = std::string(is_delete ? "delete_" : "update_") + scope_word(*scope) + "_core_memory";
                std::expected<void, std::string> stored;
                if (is_delete)
                    stored = co_await service->delete_core_memory(request, *scope, plan_item, *op->memento_id);
                else
                    stored = co_await service->update_core_memory(request, *scope, plan_item, *op->memento_id, *checked);
                if (!stored) done = std::unexpected(ToolcallError::unexpect(name, stored.error()));
            }
            if (done) {
                item.success = true;
                ++(is_delete ? out.deleted : out.updated);
            } else {
                CORVO_LOG_ERROR("[ManageCoreMemory] {} operation failed, err: {}", is_delete ? "delete" : "update",
                                debug_of(done.error()));
                // The entry gets the display text, while the log line above has the more detailed
                // debug form.
                item.error_message = done.error().display();
                ++out.failed;
            }
            out.results.push_back(std::move(item));
        }
    }

    // Additions, the user's batch first, each batch in the scope its first operation names.
    const std::vector<const ManageOperation*>* batches[] = {&user_adds, &project_adds};
    for (const auto* group : batches) {
        if (group->empty()) continue;
        // The first operation decides for the whole batch; the scopes of the others aren't parsed
        // again.
        auto scope = read_scope(group->front()->scope.value_or(""));
        if (!scope) {
            auto batch_error = ToolcallError::invalid_params("scope is invalid: " + debug_of(scope.error()));
            CORVO_LOG_ERROR("[ManageCoreMemory] batch add operation failed, err: {}", debug_of(batch_error));
            // Without a usable scope nothing in this batch is tried. All its operations are
            // counted as failed, but no result entries are written for them.
            out.failed += group->size();
            continue;
        }
        // Refused operations are held apart so that pending and memories keep the same length and
        // order. The service's answer is matched to pending by index.
        std::vector<OperationResultItem> failed_entries, pending;
        std::vector<NewCoreMemory> memories;
        for (const auto* op : *group) {
            // Marked as successful in advance; the steps below take this back when validation or
            // storing fails.
            OperationResultItem item = entry_of(*op, *scope, true);
            auto m = check_memory(*op);
            if (!m) {
                CORVO_LOG_ERROR("[ManageCoreMemory] add ADD core memory operation failed, err: {}", debug_of(m.error()));
                item.success = false;
                item.error_message = m.error().display();
                failed_entries.push_back(std::move(item));
                continue;
            }
            // Both pushes belong together. If the second of three operations is refused, index 0
            // is the first operation and index 1 the third, in memories as in pending.
            memories.push_back(std::move(*m));
            pending.push_back(std::move(item));
        }
        auto added = co_await service->add_core_memories(request, *scope, plan_item, std::move(memories));
        if (added) {
            for (std::size_t i = 0; i < pending.size(); ++i) {
                auto& item = pending[i];
                // A shorter answer or an empty slot means that this memory wasn't stored. The size
                // test has to come first, as it guards the indexing.
                if (i >= added->size() || !(*added)[i]) {
                    CORVO_LOG_ERROR("[ManageCoreMemory] add {} core memory operation failed, err: add[{}] is none",
                                    scope_word(*scope), i);
                    item.success = false;
                    item.error_message = "add core memory failed";
                    continue;
                }
                const auto& a = *(*added)[i];
                // An addition takes the id the service returned, replacing whatever id the request
                // carried. format_result skips entries without one.
                item.memento_id = a.memento_id;
                // The service may report a memory that was evicted along with this addition; its
                // details are kept in the same entry and not as an entry of their own.
                if (a.evicted) {
                    item.is_evicted = true;
                    item.evicted_memento_id = a.evicted->memento_id;
                    item.evicted_title = a.evicted->title;
                    item.evicted_content = a.evicted->content;
                    item.evicted_keywords = a.evicted->keywords;
                }
            }
        } else {
            CORVO_LOG_ERROR("[ManageCoreMemory] add {} core memory operation failed, err: {}", scope_word(*scope),
                            added.error());
            // A failed batch call marks every pending addition as failed with the same message.
            for (auto& item : pending) {
                item.success = false;
                item.error_message = "unexpect error: " + added.error();
            }
        }
        // Refused entries are written before the submitted ones, so the order of the results can
        // differ from the order of the request.
        for (auto& item : failed_entries) {
            ++out.failed;
            out.results.push_back(std::move(item));
        }
        for (auto& item : pending) {
            if (item.success) {
                ++out.added;
                // Counted in addition to the add itself: one addition that evicts a memory raises
                // both counters by one.
                if (item.is_evicted.value_or(false)) ++out.evicted;
            } else {
                ++out.failed;
            }
            out.results.push_back(std::move(item));
        }
    }

    // No failures means success, even for an empty list of operations. Two added and one failed
    // gives partial_success; three failed and nothing done gives failed.
    ToolcallStatus status = ToolcallStatus::success;
    if (out.failed > 0)
        status = out.added + out.updated + out.deleted + out.evicted > 0 ? ToolcallStatus::partial_success
                                                                          : ToolcallStatus::failed;
    co_return toolcall_result_json(make_toolcall_result(status, std::nullopt, json::encode(out)));
}

boost::asio::awaitable<std::string> ManageCoreMemoryTool::format_result(SharedToolcallContext context, bj::value,
                                                                        ToolcallResult result) {
    auto data = json::from_value<ManageCoreMemoryResult>(result.data);
    // Undecodable data becomes an empty result, so the text then shows zero counts.
    ManageCoreMemoryResult r = data ? std::move(*data) : ManageCoreMemoryResult();
    bj::array lists[6];  // user add, update, delete; project add, update, delete
    for (const auto& e : r.results) {
        // Failed entries aren't listed for the model; they show up only in the failed counter.
        if (!e.success || !e.memento_id) continue;
        // Picks the half of the array by scope, and the action adds 0, 1 or 2: a project update
        // lands in 3 + 1 = 4.
        const int base = e.scope == CoreMemoryScope::project ? 3 : 0;
        bj::object item{{"memento_id", *e.memento_id}, {"keywords", joined(e.keywords)}, {"title", e.title}, {"content", e.content}};
        if (e.action == "UPDATE") {
            lists[base + 1].push_back(std::move(item));
        } else if (e.action == "ADD") {
            lists[base].push_back(std::move(item));
            if (e.is_evicted.value_or(false) && e.evicted_memento_id)
                lists[base + 2].push_back(bj::object{{"memento_id", *e.evicted_memento_id}, {"title", e.title}});
        } else if (e.action == "DELETE") {
            lists[base + 2].push_back(bj::object{{"memento_id", *e.memento_id}, {"title", e.title}});
        }
    }
    bj::object vars{{"user_add", lists[0]},    {"user_update", lists[1]},    {"user_delete", lists[2]},
                    {"project_add", lists[3]}, {"project_update", lists[4]}, {"project_delete", lists[5]},
                    {"statistics", bj::object{{"added", r.added}, {"evicted", r.evicted}, {"updated", r.updated},
                                              {"deleted", r.deleted}, {"failed", r.failed}}}};
    // The bound is tested before the cast to AgentType. A null context, or a type outside the
    // bound, selects the coder template.
    const bool builder = context && context->agent_type() < 31 &&
                         std::string(json::encode(static_cast<agent_v3::AgentType>(context->agent_type())).as_string())
                             .starts_with("vond_builder");
    const std::string key = std::string("prompt_template_") + (builder ? "vond_builder" : "vond_coder") +
                            "_misc_toolcall_format_manage_core_memory_snippet";
    auto stored = util::find_builtin_string(key);
    // When the chosen template isn't found, the coder one is tried, so a missing builder template
    // still leaves a rendered reply.
    if (!stored) stored = util::find_builtin_string("prompt_template_vond_coder_misc_toolcall_format_manage_core_memory_snippet");
    if (stored) {
        auto rendered = util::render_prompt_template(*stored, bj::value(std::move(vars)));
        if (rendered) co_return std::move(*rendered);
        // A rendering error is logged and falls through to the plain line below, which also serves
        // when no template was found.
        CORVO_LOG_ERROR("[manage_core_memory::format_result] render prompt failed: {}", rendered.error().message);
    }
    // Needs nothing but the counters, so the model gets the totals here without the individual
    // memories.
    co_return "<statistics>core memory done: add=" + std::to_string(r.added) + ", evicted=" + std::to_string(r.evicted) +
        ", update=" + std::to_string(r.updated) + ", delete=" + std::to_string(r.deleted) +
        ", failed=" + std::to_string(r.failed) + "</statistics>";
}

}  // namespace corvo::toolcall
