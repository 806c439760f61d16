/*
 * Stores agents and their relations to MCP servers and member agents in three SQL tables, and
 * turns the rows back into Agent records. Built-in agents have no row in the agent table: their
 * base record comes from find_builtin_agent, and what a user links to them is stored under an id
 * with the user's id appended. Public methods build a job that takes a connection, then hand it to
 * on_read_connection or in_write_transaction. Updates compare the wanted relations with the stored
 * rows, collect the differences in a RelationChanges and apply them in one write transaction.
 * Failures travel back as the error side of RepoResult.
 */
#include "domain/agent/agent_repository.hpp"

#include "domain/agent/builtin_agents.hpp"
#include "domain/agent/mcp_server_relation.hpp"

#include "corvo/base/json_codec.hpp"
#include "corvo/base/log.hpp"

#include <boost/describe/enum_from_string.hpp>
#include <boost/describe/enum_to_string.hpp>
#include <boost/json.hpp>

#include <algorithm>
#include <chrono>
#include <limits>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

namespace corvo::agent {

namespace {

using common::RepoResult;
using dal::Connection;
using dal::Row;
using dal::SqlValue;
using dal::Statement;
using AgentRow = dal::model::Agent;
using MemberRow = dal::model::AgentMemberRelation;
using McpRow = dal::model::McpServerAgentRelation;

// Value of relation_type written to member rows here; get_relation and the duplicate check in
// apply_parent_link filter on it, so the writing and reading sides must stay the same.
constexpr std::string_view member_type = "member";

// Whole seconds since the epoch of system_clock, the unit of the created_at and updated_at values
// set in this code.
std::int64_t now_secs() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string select_all(std::string_view table, const std::vector<std::string_view>& cols) {
    return "SELECT " + dal::model::select_list(cols) + " FROM " + dal::model::quoted(table);
}

// Takes the column list from the row type, so a read names its columns explicitly instead of
// depending on the table's column order. Callers append their own WHERE, ORDER BY and LIMIT text.
template <class T>
std::string select_all() {
    return select_all(T::table, dal::model::columns<T>());
}

// `expected`: how many rows the caller counted, room made for them at once.
template <class T>
RepoResult<std::vector<T>> rows_of(Connection& conn, const Statement& st, std::size_t expected = 0) {
    // Rows are gathered here while the statement is read. If reading fails midway, the rows
    // collected so far are dropped and the caller gets just the error, so a result is never a
    // partial list.
    std::vector<T> out;
    out.reserve(expected);
    auto read = common::read_records<T>(conn, st, [&out](T&& row) { out.push_back(std::move(row)); });
    if (!read) return std::unexpected(std::move(read.error()));
    return out;
}

// Reads the first column of the first row as the count. No row, no column or a value that is not
// an integer gives 0, while a failed query stays an error, so callers can tell "none" from "could
// not ask".
RepoResult<std::int64_t> count_of(Connection& conn, const Statement& st) {
    auto rows = common::query(conn, st);
    if (!rows) return std::unexpected(std::move(rows.error()));
    if (rows->empty() || rows->front().values.empty()) return 0;
    if (const auto* n = std::get_if<std::int64_t>(&rows->front().values.front())) return *n;
    return 0;
}

// Rows of `T` whose `column` is one of `values`, in slices under the limit of bound values.
template <class T>
RepoResult<std::vector<T>> rows_where_in(Connection& conn, std::string_view column,
                                         const std::vector<std::string>& values) {
    std::vector<T> out;
    // Without values there is nothing to match, so no statement is run.
    if (values.empty()) return out;
    // The ORDER BY applies inside one slice, so the joined result is not sorted by id as a whole.
    // With distinct values, rows sharing one value come from a single slice and keep their id
    // order, which is what the per-agent lists built from them rely on.
    std::string head = select_all<T>() + " WHERE " + dal::model::quoted(column) + " IN ";
    auto read = common::read_records_in_slices<T>(conn, head, " ORDER BY id", {}, values,
                                                  [&out](T&& row) { out.push_back(std::move(row)); });
    if (!read) return std::unexpected(std::move(read.error()));
    return out;
}

// Deletes by primary key in statements of at most max_bound_values parameters. With
// max_bound_values + 5 ids, the first statement binds max_bound_values of them and the second the
// last 5. An empty list runs no statement.
RepoResult<void> delete_ids(Connection& conn, std::string_view table, const std::vector<std::int32_t>& ids) {
    for (std::size_t start = 0; start < ids.size(); start += common::max_bound_values) {
        std::size_t end = std::min(ids.size(), start + common::max_bound_values);
        Statement st{"DELETE FROM " + dal::model::quoted(table) + " WHERE id IN (" + common::marks(end - start) + ")",
                     {}};
        // The ids are widened to 64 bits because that is the integer type bound in statements
        // here. The loop must add exactly end - start values to match the marks in the SQL.
        for (std::size_t i = start; i < end; ++i) st.params.emplace_back(std::int64_t{ids[i]});
        if (auto done = common::execute(conn, st); !done) return std::unexpected(std::move(done.error()));
    }
    return {};
}

// A statement that must change one row: none changed is the row gone.
RepoResult<void> update_one(Connection& conn, const Statement& st, std::string_view table, std::int32_t id) {
    // SQLite counts a row the WHERE clause matched even when the new values equal the old ones, so
    // a count of 0 means the row was not found and not that nothing differed.
    auto done = common::execute(conn, st);
    if (!done) return std::unexpected(std::move(done.error()));
    if (done->rows_affected == 0) return std::unexpected(common::not_found_error(std::string(table), std::to_string(id)));
    return {};
}

// Column order here must match the value order in mcp_insert_values, and both must get the same
// flag; otherwise values land in the wrong columns or the counts differ.
std::vector<std::string_view> mcp_insert_columns(bool with_disabled_tools) {
    std::vector<std::string_view> cols{"mcp_server_id", "agent_id", "type", "created_at", "updated_at"};
    if (with_disabled_tools) cols.push_back("disabled_tools");
    return cols;
}

std::vector<SqlValue> mcp_insert_values(const McpRow& r, bool with_disabled_tools) {
    std::vector<SqlValue> v{r.mcp_server_id, r.agent_id, r.type, r.created_at, r.updated_at};
    if (with_disabled_tools) v.emplace_back(r.disabled_tools);
    return v;
}

// The six relation changes of one write, applied in this order: MCP deletes, inserts, updates,
// then member deletes, inserts, updates.
struct RelationChanges {
    std::vector<std::int32_t> mcp_delete;
    std::vector<McpRow> mcp_insert;
    bool mcp_insert_disabled_tools = true;  // false: the column's default is stored
    // Each statement is paired with the id of its row, so that update_one can name the row in a
    // not-found error. The id is also bound inside the statement, and the two must be equal.
    std::vector<std::pair<std::int32_t, Statement>> mcp_update;
    std::vector<std::int32_t> member_delete;
    std::vector<MemberRow> member_insert;
    std::vector<std::pair<std::int32_t, Statement>> member_update;

    // Lets update skip the write transaction for a built-in agent whose relations need no change.
    // A new list added to this struct has to be tested here too, or its changes could be skipped.
    bool empty() const {
        return mcp_delete.empty() && mcp_insert.empty() && mcp_update.empty() && member_delete.empty() &&
               member_insert.empty() && member_update.empty();
    }
};

// Turns rows into value lists without the id, which the database assigns. columns_without_id and
// values_without_id have to agree on order.
RepoResult<void> insert_members(Connection& conn, const std::vector<MemberRow>& rows) {
    std::vector<std::vector<SqlValue>> values;
    values.reserve(rows.size());
    for (const auto& r : rows) values.push_back(common::values_without_id(r));
    return common::insert_rows(conn, MemberRow::table, common::columns_without_id<MemberRow>(), std::move(values));
}

// The flag goes to both the columns and the values of the same insert, so the two stay aligned.
// When it is false, the disabled_tools held in the rows is ignored.
RepoResult<void> insert_mcp(Connection& conn, const std::vector<McpRow>& rows, bool with_disabled_tools) {
    std::vector<std::vector<SqlValue>> values;
    values.reserve(rows.size());
    for (const auto& r : rows) values.push_back(mcp_insert_values(r, with_disabled_tools));
    return common::insert_rows(conn, McpRow::table, mcp_insert_columns(with_disabled_tools), std::move(values));
}

// Stops at the first failure and returns its error with earlier steps already executed on the
// connection, so it has to be called from a job running inside a write transaction, as its callers
// do.
RepoResult<void> apply_relation_changes(Connection& conn, const RelationChanges& c) {
    if (auto r = delete_ids(conn, McpRow::table, c.mcp_delete); !r) return r;
    if (auto r = insert_mcp(conn, c.mcp_insert, c.mcp_insert_disabled_tools); !r) return r;
    for (const auto& [id, st] : c.mcp_update)
        if (auto r = update_one(conn, st, McpRow::table, id); !r) return r;
    if (auto r = delete_ids(conn, MemberRow::table, c.member_delete); !r) return r;
    if (auto r = insert_members(conn, c.member_insert); !r) return r;
    for (const auto& [id, st] : c.member_update)
        if (auto r = update_one(conn, st, MemberRow::table, id); !r) return r;
    return {};
}

// Keeps two cases apart: no list given is stored as the JSON text null, and an empty list as [].
// Two tools a and b give ["a","b"].
std::string disabled_tools_text(const std::optional<std::vector<std::string>>& tools) {
    if (!tools) return "null";
    boost::json::array a;
    for (const auto& t : *tools) a.emplace_back(t);
    return boost::json::serialize(a);
}

// The server's name serves as its id in the relation. The agent id must already be in stored form,
// with the user suffix for a built-in agent. The times are set to now; create replaces them with
// the agent's own times.
McpRow new_mcp_row(const std::string& stored_agent_id, const MCPServer& server) {
    McpRow r;
    r.mcp_server_id = server.name;
    r.agent_id = stored_agent_id;
    r.type = std::string(mcp_server_type_as_str(server.type_));
    r.disabled_tools = disabled_tools_text(server.disabled_tools);
    r.created_at = now_secs();
    r.updated_at = now_secs();
    return r;
}

// Both ids are expected in stored form, since they are written unchanged. The row's own id is left
// at its default and is not part of the inserts.
MemberRow new_member_row(const std::string& parent, const std::string& member) {
    MemberRow r;
    r.parent_agent_id = parent;
    r.member_agent_id = member;
    r.relation_type = std::string(member_type);
    r.created_at = now_secs();
    r.updated_at = now_secs();
    return r;
}

// Appends an id once and keeps the order of first arrival, so repeated relation rows do not show a
// member twice.
void add_member(Agent& agent, std::string id) {
    if (std::find(agent.members.begin(), agent.members.end(), id) == agent.members.end())
        agent.members.push_back(std::move(id));
}

// Boost looks the name up as a C string, which ends at the first zero byte. Comparing the found
// enumerator's name with the full text rejects a name such as "edit" followed by a zero byte and
// more characters. The view must be zero-terminated, which holds for the std::string values passed
// here.
std::optional<BuiltInToolGroup> group_named(std::string_view name) {
    BuiltInToolGroup g{};
    if (boost::describe::enum_from_string(name.data(), g) && boost::describe::enum_to_string(g, nullptr) == name)
        return g;
    return std::nullopt;
}

// Normalizes before naming, so a file_system group yields the two items readonly and edit, and the
// result can be longer than the input.
std::vector<BuiltInToolItem> items_of(const std::vector<BuiltInToolGroup>& groups) {
    std::vector<BuiltInToolItem> out;
    out.reserve(groups.size());
    for (auto g : normalize_tool_groups(groups)) out.push_back({boost::describe::enum_to_string(g, "")});
    return out;
}

// One stored item: {"value": text} (other keys ignored, one "value") or [text].
std::optional<std::string> item_text(const boost::json::value& v) {
    // The array form must hold exactly one string: ["edit"] gives edit, while [] and
    // ["edit","readonly"] are refused.
    if (const auto* a = v.if_array()) {
        if (a->size() == 1 && a->front().is_string()) return std::string(a->front().as_string());
        return std::nullopt;
    }
    const auto* o = v.if_object();
    if (!o) return std::nullopt;
    const boost::json::value* value = nullptr;
    for (const auto& kv : *o) {
        if (kv.key() != "value") continue;
        if (value) return std::nullopt;
        value = &kv.value();
    }
    if (!value || !value->is_string()) return std::nullopt;
    return std::string(value->as_string());
}

// Cuts ASCII white space at both ends without copying, so the result points into the caller's
// text. For two spaces, an a and a space, b and e are both 2 and the result is the single
// character a. Text made up of white space gives an empty view.
std::string_view trimmed(std::string_view s) {
    auto b = s.find_first_not_of(" \t\r\n\f\v");
    if (b == std::string_view::npos) return {};
    auto e = s.find_last_not_of(" \t\r\n\f\v");
    return s.substr(b, e - b + 1);
}


// A stored tool list read: its items and the unknown names it skips.
struct ToolList {
    std::vector<BuiltInToolItem> items;
    std::vector<std::string> unknown;
};

// Malformed text and unknown names are treated differently. Bad JSON, a value that is not an
// array, or one item of the wrong shape gives an empty list with nothing to warn about; a
// well-formed item with an unknown name is set aside and the others are kept. So
// [{"value":"edit"},["readonly"]] gives edit and readonly, but ["edit"] gives nothing, because its
// item is a bare string.
ToolList decode_tool_list(std::string_view text) {
    text = trimmed(text);
    if (text.empty()) return {};
    boost::system::error_code ec;
    auto parsed = boost::json::parse(text, ec, json::text_pool(text.size()));
    if (ec || !parsed.is_array()) return {};
    std::vector<std::string> names;
    for (const auto& item : parsed.as_array()) {
        auto name = item_text(item);
        // One item of the wrong shape discards the whole list, including the names already read.
        if (!name) return {};
        names.push_back(std::move(*name));
    }
    ToolList out;
    std::vector<BuiltInToolGroup> groups;
    // The names are sorted into known and unknown after the full array has passed the shape check,
    // so unknown names are reported just for lists that are used.
    for (auto& name : names) {
        if (auto g = group_named(name)) groups.push_back(*g);
        else out.unknown.push_back(std::move(name));
    }
    out.items = items_of(groups);
    return out;
}

// Warning is kept apart from decoding so that ToolListMemo can decode a text once and still report
// its unknown names for each row that carries it.
std::vector<BuiltInToolItem> items_warned(const ToolList& list) {
    for (const auto& name : list.unknown)
        CORVO_LOG_WARN("Skip the unknown BuiltInToolGroup enumeration values: {}", name);
    return list.items;
}

// builtin_tool_list wins unless it is blank, and then built_in_tool_list is read. An agent saved
// without tools stores [] in the first column, which is not blank, so the second is not consulted
// for it. The result points into the row and must be used before the row is moved from.
std::string_view stored_tool_text(const AgentRow& row) {
    return trimmed(row.builtin_tool_list).empty() ? row.built_in_tool_list : row.builtin_tool_list;
}

// The record of a row whose tool list is read already.
Agent agent_with_tools(AgentRow row, std::vector<BuiltInToolItem> tools) {
    Agent a;
    // Has to run before user_id is moved out on the next line, because the user's id is needed to
    // recognise the suffix of a built-in agent's stored id.
    a.agent_id = to_original_id(row.agent_id, row.user_id);
    a.user_id = std::move(row.user_id);
    a.name = std::move(row.name);
    a.unique_name = std::move(row.unique_name);
    a.prompt = std::move(row.prompt);
    // A stored type that cannot be read falls back to builder, so one odd row does not make a
    // whole listing fail.
    a.type = agent_v3::agent_type_from_str(row.agent_type).value_or(agent_v3::AgentType::builder);
    a.description = std::move(row.description);
    a.built_in_tool_list = std::move(tools);
    a.avatar_id = std::move(row.avatar_id);
    a.created_at = row.created_at;
    a.updated_at = row.updated_at;
    a.can_be_sub_agent = row.can_be_sub_agent;
    a.is_enterprise = row.enterprise_user_id.has_value();
    a.enterprise_agent_id = std::move(row.enterprise_agent_id);
    a.enterprise_user_id = std::move(row.enterprise_user_id);
    a.enterprise_tenant_id = std::move(row.enterprise_tenant_id);
    // A version of 0 or less means no version and leaves the field unset. agent_to_row does the
    // reverse and writes an unset version as 0.
    if (row.enterprise_version > 0) a.enterprise_version = row.enterprise_version;
    return a;
}

// The rows of one listing mostly store a few tool lists: each distinct text is decoded once.
class ToolListMemo {
public:
    // Returns a copy of the remembered items, since each agent owns its list. The warnings for
    // unknown names are logged again on every call.
    std::vector<BuiltInToolItem> items_of(std::string_view text) {
        auto it = by_text_.find(text);
        // A key string is built just when the text is new; lookups of known texts compare the view
        // directly. Undecodable text is remembered too, as an empty list.
        if (it == by_text_.end()) it = by_text_.emplace(std::string(text), decode_tool_list(text)).first;
        return items_warned(it->second);
    }

private:
    // std::less<> is what allows find to take a string_view without first making a std::string.
    std::map<std::string, ToolList, std::less<>> by_text_;
};

// The custom ids among `ids` that are agent rows of the user; built-in ids need no query.
RepoResult<std::unordered_set<std::string>> existing_custom_members(Connection& conn, const std::vector<std::string>& ids,
                                                                    const std::string& user_id) {
    // Duplicates are removed before the query, so a member shared by many parents is bound once.
    // The result holds custom ids and no built-in ones, so callers must test for built-in ids
    // themselves.
    std::vector<std::string> custom;
    std::unordered_set<std::string> asked;
    for (const auto& id : ids)
        if (!is_builtin_agent_id(id) && asked.insert(id).second) custom.push_back(id);
    std::unordered_set<std::string> found;
    // A list of built-in ids alone ends here without touching the database.
    if (custom.empty()) return found;
    auto read = common::query_in_slices(conn, "SELECT agent_id FROM agent WHERE user_id = ? AND agent_id IN ", "",
                                        {user_id}, custom, [&](const Row& row) {
                                            if (auto t = row.get_text("agent_id")) found.insert(std::move(*t));
                                            return RepoResult<void>{};
                                        });
    if (!read) return std::unexpected(std::move(read.error()));
    return found;
}

// `ids` without the custom ids outside `found` (each dropped with a warning); built-in ids are kept.
std::vector<std::string> keep_existing_members(std::vector<std::string> ids, const std::unordered_set<std::string>& found,
                                               const std::string& user_id) {
    std::vector<std::string> out;
    out.reserve(ids.size());
    for (auto& id : ids) {
        // The id is moved out when kept, and the warning below is reached just for ids that were
        // not moved.
        if (is_builtin_agent_id(id) || found.contains(id)) {
            out.push_back(std::move(id));
            continue;
        }
        CORVO_LOG_WARN("Ghost member relation detected, skipping non-existent agent: original_id={}, user_specific_id={}",
                       id, to_user_specific_id(id, user_id));
    }
    return out;
}

// Single-agent form of the check: query, then filter. attach_agent_relations calls the two halves
// itself so that one query round covers many parents.
RepoResult<std::vector<std::string>> filter_existing_members(Connection& conn, std::vector<std::string> ids,
                                                             const std::string& user_id) {
    auto found = existing_custom_members(conn, ids, user_id);
    if (!found) return std::unexpected(std::move(found.error()));
    return keep_existing_members(std::move(ids), *found, user_id);
}

// The relation rows of `T` whose `column` names one of the agents of `rows`, in id order: by
// `where`, a condition on the agent table (alias `a`) that selects exactly those rows in the same
// read transaction, when given, else by the rows' ids.
template <class T>
RepoResult<std::vector<T>> relations_of(Connection& conn, std::string_view column, const std::vector<AgentRow>& rows,
                                        const std::optional<Statement>& where) {
    // The join avoids binding one parameter per agent when the rows are already described by a
    // condition. Columns carry the prefix r. because both tables have columns of the same name,
    // such as id. The condition must use the alias a and select exactly the agents in rows; extra
    // agents would bring relations that find no parent later.
    if (where) {
        std::string cols;
        for (auto c : dal::model::columns<T>()) cols += (cols.empty() ? "r." : ", r.") + dal::model::quoted(c);
        return rows_of<T>(conn, {"SELECT " + cols + " FROM " + dal::model::quoted(T::table) +
                                     " r JOIN agent a ON a.agent_id = r." + dal::model::quoted(column) + " WHERE " +
                                     where->sql + " ORDER BY r.id",
                                 where->params});
    }
    std::vector<std::string> ids;
    ids.reserve(rows.size());
    for (const auto& r : rows) ids.push_back(r.agent_id);
    return rows_where_in<T>(conn, column, ids);
}

// The agents of `rows` in row order, each with its MCP servers and existing members; `where` as
// for `relations_of`.
RepoResult<std::vector<Agent>> attach_agent_relations(Connection& conn, std::vector<AgentRow> rows,
                                                      const std::string& user_id,
                                                      const std::optional<Statement>& where = std::nullopt) {
    // Both relation reads come before the loop that moves the rows away, because relations_of may
    // need their agent ids.
    auto mcp = relations_of<McpRow>(conn, "agent_id", rows, where);
    if (!mcp) return std::unexpected(std::move(mcp.error()));
    auto members = relations_of<MemberRow>(conn, "parent_agent_id", rows, where);
    if (!members) return std::unexpected(std::move(members.error()));
    std::vector<Agent> agents;
    agents.reserve(rows.size());
    // Maps a stored agent id to its position in agents. Positions stay valid while the vector
    // grows.
    std::unordered_map<std::string, std::size_t> at;
    at.reserve(rows.size());
    ToolListMemo tools;
    for (auto& r : rows) {
        // The id and the tool text are read from the row first; agent_with_tools then takes the
        // row over and its strings must not be read again.
        at.emplace(r.agent_id, agents.size());
        auto items = tools.items_of(stored_tool_text(r));
        agents.push_back(agent_with_tools(std::move(r), std::move(items)));
    }
    for (auto& row : *mcp) {
        auto it = at.find(row.agent_id);
        // A relation without a listed agent is passed over, and one that cannot be turned into a
        // server is left out, so neither makes the listing fail.
        if (it == at.end()) continue;
        if (auto server = mcp_server_from_relation(std::move(row))) agents[it->second].mcp_list.push_back(std::move(*server));
    }
    // parents records the order in which parents first appear, because the unordered map has no
    // stable order of its own. Members go into groups in the order the rows were read, which gives
    // the order of each agent's member list.
    std::vector<std::string> parents;
    std::unordered_map<std::string, std::vector<std::string>> groups;
    for (const auto& row : *members) {
        auto [g, fresh] = groups.try_emplace(row.parent_agent_id);
        if (fresh) parents.push_back(row.parent_agent_id);
        g->second.push_back(to_original_id(row.member_agent_id, user_id));
    }
    // The members of every parent checked against the agent table at once.
    std::vector<std::pair<std::size_t, std::vector<std::string>*>> linked;
    std::vector<std::string> all_members;
    for (const auto& parent : parents) {
        auto it = at.find(parent);
        if (it == at.end()) {
            CORVO_LOG_WARN("Parent agent not found in main table, skipping member relations for parent_agent_id={}",
                           parent);
            continue;
        }
        // The pointer stored in linked refers to a value inside the map. References to
        // unordered_map elements survive a rehash, and the key is present already, so nothing is
        // inserted here.
        auto& group = groups[parent];
        all_members.insert(all_members.end(), group.begin(), group.end());
        linked.emplace_back(it->second, &group);
    }
    // One check covers the members of all linked parents. With two parents listing a, b and b, c,
    // where none is built in, the query asks for a, b and c once.
    auto found = existing_custom_members(conn, all_members, user_id);
    if (!found) return std::unexpected(std::move(found.error()));
    for (auto& [index, group] : linked)
        for (auto& m : keep_existing_members(std::move(*group), *found, user_id)) add_member(agents[index], std::move(m));
    return agents;
}

Statement agent_row_statement(const std::string& user_id, const std::string& agent_id) {
    return {select_all<AgentRow>() + " WHERE agent_id = ? AND user_id = ? LIMIT 1", {agent_id, user_id}};
}

// Three outcomes: an error if the query failed, an empty optional if the user has no such agent,
// else the row. Callers decide whether absence is an error.
RepoResult<std::optional<AgentRow>> agent_row(Connection& conn, const std::string& user_id,
                                              const std::string& agent_id) {
    auto rows = rows_of<AgentRow>(conn, agent_row_statement(user_id, agent_id));
    if (!rows) return std::unexpected(std::move(rows.error()));
    if (rows->empty()) return std::nullopt;
    return std::move(rows->front());
}

// Counts with the user id in the condition, so an agent belonging to another user is reported as
// not existing.
RepoResult<bool> row_exists(Connection& conn, const std::string& user_id, const std::string& agent_id) {
    auto n = count_of(conn, {"SELECT COUNT(*) FROM agent WHERE agent_id = ? AND user_id = ?", {agent_id, user_id}});
    if (!n) return std::unexpected(std::move(n.error()));
    return *n > 0;
}

// Takes the stored form of the id. Reading in id order makes the server list of an agent come out
// the same way on each read.
RepoResult<std::vector<McpRow>> mcp_rows_of(Connection& conn, const std::string& stored_id) {
    return rows_of<McpRow>(conn, {select_all<McpRow>() + " WHERE agent_id = ? ORDER BY id", {stored_id}});
}

RepoResult<std::vector<MemberRow>> member_rows_of(Connection& conn, const std::string& stored_id) {
    return rows_of<MemberRow>(conn, {select_all<MemberRow>() + " WHERE parent_agent_id = ? ORDER BY id", {stored_id}});
}

// The MCP relations of `stored_id` brought in line with `wanted`: rows no longer named deleted,
// new names inserted, kept ones rewritten from the entry.
void diff_mcp_relations(const std::string& stored_id, const std::vector<MCPServer>& wanted,
                        const std::vector<McpRow>& stored, RelationChanges& out) {
    // The map points into stored, so that vector must stay unchanged while the differences are
    // worked out.
    std::unordered_map<std::string, const McpRow*> by_name;
    for (const auto& r : stored) by_name[r.mcp_server_id] = &r;
    std::unordered_set<std::string> names;
    for (const auto& w : wanted) names.insert(w.name);
    // With stored servers a and b and wanted b and c, a's row id goes to the deletes, c becomes an
    // insert and b an update of its existing row. The steps are collected here and run later by
    // apply_relation_changes.
    for (const auto& r : stored)
        if (!names.contains(r.mcp_server_id)) out.mcp_delete.push_back(r.id);
    for (const auto& w : wanted) {
        auto it = by_name.find(w.name);
        if (it == by_name.end()) {
            out.mcp_insert.push_back(new_mcp_row(stored_id, w));
            continue;
        }
        // A kept relation is rewritten in place, so its id and created_at survive while its type,
        // disabled tools and updated_at follow the entry.
        Statement st{"UPDATE mcp_server_agent_relation SET mcp_server_id = ?, agent_id = ?, type = ?, disabled_tools = ?, "
                     "updated_at = ? WHERE id = ?",
                     {w.name, stored_id, std::string(mcp_server_type_as_str(w.type_)),
                      disabled_tools_text(w.disabled_tools), now_secs(), std::int64_t{it->second->id}}};
        out.mcp_update.emplace_back(it->second->id, std::move(st));
    }
}

// Member relations in line with the custom members of the record; built-in members are not kept
// by an update.
void diff_member_relations(const std::string& stored_id, const std::vector<std::string>& wanted,
                           const std::vector<MemberRow>& stored, const std::string& user_id, RelationChanges& out) {
    // Keys are the stored member ids, the same form to_user_specific_id produces for the wanted
    // ones below, so the two sides can be compared directly.
    std::unordered_map<std::string, const MemberRow*> by_member;
    for (const auto& r : stored) by_member[r.member_agent_id] = &r;
    std::vector<std::string> keys;
    std::unordered_set<std::string> key_set;
    for (const auto& m : wanted) {
        // Because a built-in member is left out of key_set, a stored row for it matches nothing
        // and ends up among the deletes.
        if (is_builtin_agent_id(m)) continue;
        auto key = to_user_specific_id(m, user_id);
        // The set answers lookups and drops repeats, while the vector keeps the wanted order, so
        // new rows are inserted in the order the members were given.
        if (key_set.insert(key).second) keys.push_back(std::move(key));
    }
    for (const auto& r : stored)
        if (!key_set.contains(r.member_agent_id)) out.member_delete.push_back(r.id);
    for (const auto& key : keys) {
        auto it = by_member.find(key);
        if (it == by_member.end()) {
            out.member_insert.push_back(new_member_row(stored_id, key));
            continue;
        }
        Statement st{"UPDATE agent_member_relation SET parent_agent_id = ?, member_agent_id = ?, relation_type = ?, "
                     "updated_at = ? WHERE id = ?",
                     {stored_id, key, std::string(member_type), now_secs(), std::int64_t{it->second->id}}};
        out.member_update.emplace_back(it->second->id, std::move(st));
    }
}

// Uses just the id of stored to find the row; the other values come from next. The agent's id,
// user, type and creation time are not in the SET list, so an update leaves them as they are, and
// updated_at is the current time and not next.updated_at. The order of the values must follow the
// question marks.
Statement update_agent_row_statement(const AgentRow& stored, const AgentRow& next) {
    return {"UPDATE agent SET name = ?, unique_name = ?, prompt = ?, description = ?, built_in_tool_list = ?, "
            "builtin_tool_list = ?, avatar_id = ?, can_be_sub_agent = ?, enterprise_agent_id = ?, "
            "enterprise_tenant_id = ?, enterprise_user_id = ?, enterprise_version = ?, updated_at = ? WHERE id = ?",
            {next.name, next.unique_name, next.prompt, next.description, next.built_in_tool_list,
             next.builtin_tool_list, dal::model::to_sql(next.avatar_id), dal::model::to_sql(next.can_be_sub_agent),
             dal::model::to_sql(next.enterprise_agent_id), dal::model::to_sql(next.enterprise_tenant_id),
             dal::model::to_sql(next.enterprise_user_id), std::int64_t{next.enterprise_version}, now_secs(),
             std::int64_t{stored.id}}};
}

// Shape of the work handed to the connection helpers: it gets a connection and returns a result or
// an error.
template <class R>
using Job = std::function<RepoResult<R>(Connection&)>;

// Applies the parent side of a create or update, in the same transaction as the agent itself.
// member_stored_id is already in stored form, while the parent's id is converted here.
RepoResult<void> apply_parent_link(Connection& conn, const ParentLink& parent, const std::string& member_stored_id,
                                   const std::string& user_id) {
    switch (parent.change) {
        case ParentLink::Change::none: return {};
        // Unlinks the agent from every parent that lists it as a member. Matching no row is not an
        // error.
        case ParentLink::Change::remove_all: {
            auto done = common::execute(conn, {"DELETE FROM agent_member_relation WHERE member_agent_id = ?",
                                               {member_stored_id}});
            if (!done) return std::unexpected(std::move(done.error()));
            return {};
        }
        case ParentLink::Change::add: {
            std::string parent_id = to_user_specific_id(parent.parent_agent_id, user_id);
            // Looks for the link first, so adding the same parent again leaves one row and
            // succeeds.
            auto n = count_of(conn, {"SELECT COUNT(*) FROM agent_member_relation WHERE parent_agent_id = ? AND "
                                     "member_agent_id = ? AND relation_type = ?",
                                     {parent_id, member_stored_id, std::string(member_type)}});
            if (!n) return std::unexpected(std::move(n.error()));
            if (*n > 0) return {};
            return insert_members(conn, {new_member_row(parent_id, member_stored_id)});
        }
    }
    return {};
}

}  // namespace

// Membership in the built-in registry decides the form of the stored id, whether an agent row is
// expected, and whether create and delete are refused.
bool is_builtin_agent_id(std::string_view id) { return find_builtin_agent(id) != nullptr; }

// Built-in ids are shared by all users, so the user's id is appended to keep one user's relations
// apart from another's. If abc is a built-in id, user u1 gives abc_u1; a custom id is returned
// unchanged.
std::string to_user_specific_id(std::string_view agent_id, std::string_view user_id) {
    if (is_builtin_agent_id(agent_id)) return std::string(agent_id) + "_" + std::string(user_id);
    return std::string(agent_id);
}

// Undoes to_user_specific_id. For user u1 the suffix is 3 characters long, so abc_u1 has its
// underscore at index 3 and the base is abc. The base is returned just when it is a built-in id; a
// custom id that happens to end in _u1, or a row stored for another user, comes back whole.
std::string to_original_id(std::string_view stored_id, std::string_view user_id) {
    std::size_t suffix = user_id.size() + 1;
    if (stored_id.size() > suffix && stored_id.ends_with(user_id) && stored_id[stored_id.size() - suffix] == '_') {
        auto base = stored_id.substr(0, stored_id.size() - suffix);
        if (is_builtin_agent_id(base)) return std::string(base);
    }
    return std::string(stored_id);
}

std::vector<BuiltInToolGroup> normalize_tool_groups(const std::vector<BuiltInToolGroup>& groups) {
    // Without file_system the list is returned exactly as given, duplicates included. The
    // rebuilding below, which drops repeats, happens just when there is something to replace.
    if (std::find(groups.begin(), groups.end(), BuiltInToolGroup::file_system) == groups.end()) return groups;
    std::vector<BuiltInToolGroup> out;
    auto add = [&](BuiltInToolGroup g) {
        if (std::find(out.begin(), out.end(), g) == out.end()) out.push_back(g);
    };
    // file_system stands for readonly plus edit. The input edit, file_system becomes edit,
    // readonly: the first occurrence sets the position and the second edit is dropped.
    for (auto g : groups) {
        if (g == BuiltInToolGroup::file_system) {
            add(BuiltInToolGroup::readonly);
            add(BuiltInToolGroup::edit);
        } else {
            add(g);
        }
    }
    return out;
}

std::vector<BuiltInToolItem> read_tool_items(std::string_view text) { return items_warned(decode_tool_list(text)); }

// Items whose value is not a known group are dropped without a warning, and the rest are
// normalized, so file_system is stored as [{"value":"readonly"},{"value":"edit"}]. No items gives
// [], which stored_tool_text does not treat as blank.
std::string write_tool_items(const std::vector<BuiltInToolItem>& items) {
    std::vector<BuiltInToolGroup> groups;
    for (const auto& i : items)
        if (auto g = group_named(i.value)) groups.push_back(*g);
    boost::json::array a;
    for (const auto& i : items_of(groups)) a.emplace_back(boost::json::object{{"value", i.value}});
    return boost::json::serialize(a);
}

// The tool text points into the row, so it is decoded before the row is moved. MCP servers and
// members are not filled in; the caller reads those from the relation tables.
Agent agent_from_row(AgentRow row) {
    auto tools = read_tool_items(stored_tool_text(row));
    return agent_with_tools(std::move(row), std::move(tools));
}

// Reverse of agent_from_row for the agent table. The MCP servers and members are not part of the
// row and are written separately. The row's id is left at its default.
AgentRow agent_to_row(const Agent& agent) {
    AgentRow r;
    r.agent_id = to_user_specific_id(agent.agent_id, agent.user_id);
    r.agent_type = std::string(agent_v3::agent_type_as_str(agent.type));
    r.user_id = agent.user_id;
    r.name = agent.name;
    r.unique_name = agent.unique_name;
    r.prompt = agent.prompt;
    r.description = agent.description;
    // The tools go to builtin_tool_list, the column stored_tool_text prefers, and this one gets an
    // empty list. After a save, the old content of this column can no longer be read back as a
    // fallback.
    r.built_in_tool_list = "[]";
    r.builtin_tool_list = write_tool_items(agent.built_in_tool_list);
    r.avatar_id = agent.avatar_id;
    r.can_be_sub_agent = agent.can_be_sub_agent;
    r.enterprise_agent_id = agent.enterprise_agent_id;
    r.enterprise_tenant_id = agent.enterprise_tenant_id;
    r.enterprise_user_id = agent.enterprise_user_id;
    r.enterprise_version = agent.enterprise_version.value_or(0);
    r.created_at = agent.created_at;
    r.updated_at = agent.updated_at;
    return r;
}

// Writes the agent row, its relations and the optional parent link in one transaction. The rows
// are prepared beforehand, so the transaction covers just the statements.
boost::asio::awaitable<RepoResult<void>> AgentRepositoryImpl::create(Agent agent, ParentLink parent) {
    if (is_builtin_agent_id(agent.agent_id))
        co_return std::unexpected(common::system_error("Cannot create builtin agent: " + agent.agent_id));
    AgentRow row = agent_to_row(agent);
    std::vector<McpRow> mcp;
    for (const auto& s : agent.mcp_list) {
        // The relation rows take the agent's own times in place of the current time, so the whole
        // record carries the same timestamps.
        McpRow r = new_mcp_row(row.agent_id, s);
        r.created_at = agent.created_at;
        r.updated_at = agent.updated_at;
        mcp.push_back(std::move(r));
    }
    std::vector<MemberRow> members;
    std::unordered_set<std::string> seen;
    for (const auto& m : agent.members) {
        // A member named twice is linked once. Unlike an update, a create also stores built-in
        // members, under their user-specific id.
        if (!seen.insert(m).second) continue;
        MemberRow r = new_member_row(row.agent_id, to_user_specific_id(m, agent.user_id));
        r.created_at = agent.created_at;
        r.updated_at = agent.updated_at;
        members.push_back(std::move(r));
    }
    // The job refers to the local variables by reference. They live in the coroutine's frame,
    // which stays in place until the awaited transaction is done, so the job must not outlive that
    // co_await.
    Job<void> job = [&](Connection& conn) -> RepoResult<void> {
        if (auto r = common::insert_rows(conn, AgentRow::table, common::columns_without_id<AgentRow>(),
                                         {common::values_without_id(row)});
            !r)
            return r;
        if (auto r = insert_mcp(conn, mcp, true); !r) return r;
        if (auto r = insert_members(conn, members); !r) return r;
        return apply_parent_link(conn, parent, row.agent_id, agent.user_id);
    };
    co_return co_await common::in_write_transaction<void>(db_, std::move(job));
}

// Removes a custom agent with its relations on both sides: as a parent, as a member of others, and
// to MCP servers.
boost::asio::awaitable<RepoResult<void>> AgentRepositoryImpl::delete_agent(std::string user_id, std::string agent_id) {
    if (is_builtin_agent_id(agent_id))
        co_return std::unexpected(common::system_error("Cannot delete builtin agent: " + agent_id));
    std::string stored = to_user_specific_id(agent_id, user_id);
    Job<void> job = [&](Connection& conn) -> RepoResult<void> {
        // The relations go before the agent row, so no step leaves rows pointing at an agent that
        // is already gone. Affected rows are not checked, so deleting an agent that does not exist
        // succeeds.
        const Statement steps[] = {
            {"DELETE FROM agent_member_relation WHERE parent_agent_id = ?", {stored}},
            {"DELETE FROM agent_member_relation WHERE member_agent_id = ?", {stored}},
            {"DELETE FROM mcp_server_agent_relation WHERE agent_id = ?", {stored}},
            {"DELETE FROM agent WHERE agent_id = ? AND user_id = ?", {stored, user_id}},
        };
        for (const auto& st : steps)
            if (auto done = common::execute(conn, st); !done) return std::unexpected(std::move(done.error()));
        return {};
    };
    co_return co_await common::in_write_transaction<void>(db_, std::move(job));
}

// Pages count from 1, and page 0 is treated like page 1. Page 3 with a limit of 20 gives (3 - 1) *
// 20 = 40.
std::uint64_t page_offset(std::uint64_t page, std::uint64_t limit) {
    if (page <= 1) return 0;
    // Dividing first detects overflow without causing it. With a limit of 2^63 and page 3, the
    // maximum divided by the limit is 1, and 2 is greater, so the offset becomes the largest
    // value, which list_page answers with an empty page.
    if (limit != 0 && page - 1 > std::numeric_limits<std::uint64_t>::max() / limit)
        return std::numeric_limits<std::uint64_t>::max();
    return (page - 1) * limit;
}

// Returns the agents, latest update first, along with the user's total number of agents. Paging
// applies when both offset and limit are given; with one missing, the whole list is returned.
boost::asio::awaitable<RepoResult<AgentPage>> AgentRepositoryImpl::list_page(std::string user_id,
                                                                            std::optional<std::uint64_t> offset,
                                                                            std::optional<std::uint64_t> limit) {
    // Largest integer that can be bound in a statement. A bigger limit is lowered to it, as a
    // plain cast would turn it negative.
    constexpr std::uint64_t most = std::numeric_limits<std::int64_t>::max();
    Job<AgentPage> job = [&](Connection& conn) -> RepoResult<AgentPage> {
        // The total is read on the same connection as the rows and does double duty: it is
        // returned to the caller and it bounds the offset and the expected row count below.
        auto total = count_of(conn, {"SELECT COUNT(*) FROM (SELECT id FROM agent WHERE user_id = ?)", {user_id}});
        if (!total) return std::unexpected(std::move(total.error()));
        AgentPage page{{}, static_cast<std::uint64_t>(*total)};
        if (*total == 0) return page;
        Statement st{select_all<AgentRow>() + " WHERE user_id = ? ORDER BY updated_at DESC", {user_id}};
        if (offset && limit) {
            // An offset past every row (also one beyond SQLite's integers) is an empty page.
            if (*offset >= page.second || *limit == 0) return page;
            st.sql += " LIMIT ? OFFSET ?";
            st.params.emplace_back(static_cast<std::int64_t>(std::min(*limit, most)));
            // The cast cannot overflow: the offset is below the total by now, and the total came
            // from a signed 64-bit count.
            st.params.emplace_back(static_cast<std::int64_t>(*offset));
        }
        std::uint64_t expected = page.second;
        // With 45 agents, offset 40 and limit 20, min(20, 45 - 40) gives room for 5 rows. The
        // subtraction cannot wrap because an offset at or past the total has already returned.
        if (offset && limit) expected = std::min(*limit, page.second - *offset);
        auto rows = rows_of<AgentRow>(conn, st, static_cast<std::size_t>(expected));
        if (!rows) return std::unexpected(std::move(rows.error()));
        // Every row of the user: their relations are read by the user, not by a list of ids.
        std::optional<Statement> all;
        if (rows->size() == page.second) all = Statement{"a.user_id = ?", {user_id}};
        auto agents = attach_agent_relations(conn, std::move(*rows), user_id, all);
        if (!agents) return std::unexpected(std::move(agents.error()));
        page.first = std::move(*agents);
        return page;
    };
    co_return co_await common::on_read_connection<AgentPage>(db_, std::move(job));
}

// Works in two stages: read the stored rows and compute the differences, then write them in a
// separate transaction. A row to be updated that disappears in between is reported as not found by
// update_one.
boost::asio::awaitable<RepoResult<void>> AgentRepositoryImpl::update(Agent agent, ParentLink parent) {
    const bool builtin = is_builtin_agent_id(agent.agent_id);
    std::string stored_id = to_user_specific_id(agent.agent_id, agent.user_id);
    // Result of the read stage. row stays empty for a built-in agent, which has no row in the
    // agent table, so it may be dereferenced just when builtin is false.
    struct Read {
        std::optional<AgentRow> row;
        std::vector<McpRow> mcp;
        std::vector<MemberRow> members;
    };
    Job<Read> read = [&](Connection& conn) -> RepoResult<Read> {
        Read out;
        // A missing custom agent ends the update here, before any difference is worked out.
        if (!builtin) {
            auto row = agent_row(conn, agent.user_id, stored_id);
            if (!row) return std::unexpected(std::move(row.error()));
            if (!*row) return std::unexpected(common::not_found_error("AgentID not found", stored_id));
            out.row = std::move(*row);
        }
        auto mcp = mcp_rows_of(conn, stored_id);
        if (!mcp) return std::unexpected(std::move(mcp.error()));
        auto members = member_rows_of(conn, stored_id);
        if (!members) return std::unexpected(std::move(members.error()));
        out.mcp = std::move(*mcp);
        out.members = std::move(*members);
        return out;
    };
    auto stored = co_await common::on_read_connection<Read>(db_, std::move(read));
    if (!stored) co_return std::unexpected(std::move(stored.error()));
    RelationChanges changes;
    diff_mcp_relations(stored_id, agent.mcp_list, stored->mcp, changes);
    diff_member_relations(stored_id, agent.members, stored->members, agent.user_id, changes);
    // A built-in agent with nothing to change skips the write transaction. A custom agent goes on
    // regardless, since its own row is rewritten in any case.
    if (builtin && changes.empty() && parent.change == ParentLink::Change::none) co_return RepoResult<void>{};
    std::optional<Statement> row_update;
    if (!builtin) row_update = update_agent_row_statement(*stored->row, agent_to_row(agent));
    Job<void> write = [&](Connection& conn) -> RepoResult<void> {
        // The agent row goes first, so if it has vanished the job fails before any relation is
        // touched.
        if (row_update)
            if (auto r = update_one(conn, *row_update, AgentRow::table, stored->row->id); !r) return r;
        if (auto r = apply_relation_changes(conn, changes); !r) return r;
        return apply_parent_link(conn, parent, stored_id, agent.user_id);
    };
    co_return co_await common::in_write_transaction<void>(db_, std::move(write));
}

// Loads one agent with its relations, all on one read connection. The base record comes from the
// registry or the table; the relations come from the database in both cases.
boost::asio::awaitable<RepoResult<Agent>> AgentRepositoryImpl::get_agent_by_id(std::string user_id,
                                                                              std::string agent_id) {
    Job<Agent> job = [&](Connection& conn) -> RepoResult<Agent> {
        Agent agent;
        if (const auto* builtin = find_builtin_agent(agent_id)) {
            // A copy is taken, so setting the user and filling the lists does not alter the shared
            // built-in definition.
            agent = builtin->agent;
            agent.user_id = user_id;
        } else {
            auto row = agent_row(conn, user_id, agent_id);
            if (!row) return std::unexpected(std::move(row.error()));
            if (!*row) return std::unexpected(common::not_found_error("AgentID not found", agent_id));
            agent = agent_from_row(std::move(**row));
        }
        // The relation tables use the stored form, which differs from agent_id for a built-in
        // agent. The row lookup above can use agent_id directly because a custom id is stored
        // unchanged.
        std::string stored_id = to_user_specific_id(agent_id, user_id);
        auto mcp = mcp_rows_of(conn, stored_id);
        if (!mcp) return std::unexpected(std::move(mcp.error()));
        auto members = member_rows_of(conn, stored_id);
        if (!members) return std::unexpected(std::move(members.error()));
        // Empties any lists that came with the built-in definition, so the result shows the stored
        // relations alone.
        agent.mcp_list.clear();
        agent.members.clear();
        for (auto& row : *mcp) {
            // A relation that cannot be converted is logged and skipped, and the other servers are
            // still returned.
            auto server = mcp_server_from_relation(std::move(row));
            if (server) agent.mcp_list.push_back(std::move(*server));
            else CORVO_LOG_WARN("Failed to parse MCP server relation: {}", server.error());
        }
        std::vector<std::string> ids;
        for (const auto& row : *members) ids.push_back(to_original_id(row.member_agent_id, user_id));
        // Members whose agent no longer exists are dropped from the result, but their relation
        // rows stay in the table.
        auto kept = filter_existing_members(conn, std::move(ids), user_id);
        if (!kept) return std::unexpected(std::move(kept.error()));
        for (auto& m : *kept) add_member(agent, std::move(m));
        return agent;
    };
    co_return co_await common::on_read_connection<Agent>(db_, std::move(job));
}

boost::asio::awaitable<RepoResult<bool>> AgentRepositoryImpl::agent_exists(std::string user_id, std::string agent_id) {
    // Built-in agents exist for every user, and since they have no row in the agent table a query
    // would not find them.
    if (is_builtin_agent_id(agent_id)) co_return true;
    Job<bool> job = [&](Connection& conn) { return row_exists(conn, user_id, agent_id); };
    co_return co_await common::on_read_connection<bool>(db_, std::move(job));
}

// Tells whether another agent, built in or owned by this user, already uses the name.
// exclude_agent_id lets an agent being edited keep its own name.
boost::asio::awaitable<RepoResult<bool>> AgentRepositoryImpl::unique_name_exists(
    std::string user_id, std::string unique_name, std::optional<std::string> exclude_agent_id) {
    // An empty name means that no unique name is set, so several agents may have it.
    if (unique_name.empty()) co_return false;
    // The registry is searched first, since a query on the agent table cannot see these names. The
    // excluded id is compared in its original form here and in its stored form in the query below.
    for (const auto& b : builtin_agents())
        if (b.agent.unique_name == unique_name && (!exclude_agent_id || *exclude_agent_id != b.agent.agent_id))
            co_return true;
    Statement st{"SELECT COUNT(*) FROM agent WHERE user_id = ? AND unique_name = ?", {user_id, unique_name}};
    if (exclude_agent_id) {
        st.sql += " AND agent_id != ?";
        st.params.emplace_back(to_user_specific_id(*exclude_agent_id, user_id));
    }
    Job<bool> job = [&](Connection& conn) -> RepoResult<bool> {
        auto n = count_of(conn, st);
        if (!n) return std::unexpected(std::move(n.error()));
        return *n > 0;
    };
    co_return co_await common::on_read_connection<bool>(db_, std::move(job));
}

// Finds an agent by its unique name alone, with no user in the condition, and returns the id as it
// is stored. No match is an error, not an empty string.
boost::asio::awaitable<RepoResult<std::string>> AgentRepositoryImpl::get_by_unique_name(std::string unique_name) {
    Job<std::string> job = [&](Connection& conn) -> RepoResult<std::string> {
        auto rows = common::query(conn, {"SELECT agent_id FROM agent WHERE unique_name = ? LIMIT 1", {unique_name}});
        if (!rows) return std::unexpected(std::move(rows.error()));
        if (!rows->empty())
            if (auto id = rows->front().get_text("agent_id")) return std::move(*id);
        return std::unexpected(common::not_found_error("agent not found: unique_name=" + unique_name, unique_name));
    };
    co_return co_await common::on_read_connection<std::string>(db_, std::move(job));
}

boost::asio::awaitable<RepoResult<void>> AgentRepositoryImpl::remove_mcp_server(std::string,
                                                                               std::vector<std::string> mcp_server_ids) {
    // Nothing to remove, so no write transaction is opened.
    if (mcp_server_ids.empty()) co_return RepoResult<void>{};
    Job<void> job = [&](Connection& conn) -> RepoResult<void> {
        auto done = common::execute_in_slices(conn, "DELETE FROM mcp_server_agent_relation WHERE mcp_server_id IN ",
                                              "", {}, mcp_server_ids);
        if (!done) return std::unexpected(std::move(done.error()));
        return {};
    };
    co_return co_await common::in_write_transaction<void>(db_, std::move(job));
}

// Sets which agents may use one MCP server. Built-in and custom agents have opposite defaults:
// with no row, a built-in agent has the server and a custom agent does not. Rows record departures
// from that default, as Blacklist for a built-in agent and Whitelist for a custom one. Just the
// agents in all_agent_ids are changed.
boost::asio::awaitable<RepoResult<void>> AgentRepositoryImpl::update_mcp_agent_relations(
    std::string user_id, std::string mcp_server_id, std::vector<std::string> agent_ids,
    std::vector<std::string> all_agent_ids) {
    std::set<std::string> selected(agent_ids.begin(), agent_ids.end());
    struct Existing {
        std::int32_t id = 0;
        std::optional<McpRelationType> type;
    };
    Job<void> job = [&](Connection& conn) -> RepoResult<void> {
        // The selected custom agents are checked before any change is collected, so one unknown id
        // fails the call with nothing written.
        for (const auto& id : selected) {
            if (is_builtin_agent_id(id)) continue;
            auto exists = row_exists(conn, user_id, id);
            if (!exists) return std::unexpected(std::move(exists.error()));
            if (!*exists) return std::unexpected(common::not_found_error("Agent not found", id));
        }
        auto rows = rows_of<McpRow>(conn, {select_all<McpRow>() + " WHERE mcp_server_id = ? ORDER BY id", {mcp_server_id}});
        if (!rows) return std::unexpected(std::move(rows.error()));
        std::unordered_map<std::string, Existing> by_agent;
        for (const auto& r : *rows) {
            auto type = mcp_server_type_from_str(r.type);
            // Keyed by original id so the lookup by the caller's ids works. The query covers every
            // user's rows of this server, but another user's built-in row keeps its suffix here:
            // for user u1, abc_u1 becomes abc while abc_u2 stays as it is and does not match.
            by_agent[to_original_id(r.agent_id, user_id)] = {r.id, type ? std::optional(*type) : std::nullopt};
        }
        RelationChanges changes;
        // The rows inserted below carry no tool list, so the column is left out of the insert.
        changes.mcp_insert_disabled_tools = false;
        // Each agent once: an id the IDE lists twice must not insert its row twice.
        std::unordered_set<std::string> walked;
        for (const auto& a : all_agent_ids) {
            if (!walked.insert(a).second) continue;
            const bool builtin = is_builtin_agent_id(a);
            const bool is_selected = selected.contains(a);
            auto it = by_agent.find(a);
            // Empty when the agent has no row for this server, or one whose type text is not
            // known. The lambdas and branches below use row_id just when type is set.
            std::optional<McpRelationType> type;
            std::int32_t row_id = 0;
            if (it != by_agent.end() && it->second.type) {
                type = it->second.type;
                row_id = it->second.id;
            }
            auto insert = [&](McpRelationType t) {
                McpRow r;
                r.mcp_server_id = mcp_server_id;
                r.agent_id = to_user_specific_id(a, user_id);
                r.type = std::string(mcp_server_type_as_str(t));
                r.created_at = now_secs();
                r.updated_at = now_secs();
                changes.mcp_insert.push_back(std::move(r));
            };
            // Changes the type in place, so the row keeps its id, creation time and disabled
            // tools.
            auto retype = [&](McpRelationType t) {
                changes.mcp_update.emplace_back(
                    row_id, Statement{"UPDATE mcp_server_agent_relation SET type = ?, updated_at = ? WHERE id = ?",
                                      {std::string(mcp_server_type_as_str(t)), now_secs(), std::int64_t{row_id}}});
            };
            using T = McpRelationType;
            // For a built-in agent, unselecting adds a Blacklist row or turns a Whitelist row into
            // one, and selecting removes the Blacklist row to return to the default. Selected with
            // no row, or unselected with a Blacklist row, already is the wanted state and changes
            // nothing.
            if (builtin) {
                if (!type && !is_selected) insert(T::Blacklist);
                else if (type == T::Whitelist && !is_selected) retype(T::Blacklist);
                else if (type == T::Blacklist && is_selected) changes.mcp_delete.push_back(row_id);
            } else {
                // The mirror image for a custom agent: selecting adds a Whitelist row or turns a
                // Blacklist row into one, and unselecting removes the Whitelist row. Unselected
                // with no row or with a Blacklist row needs no change.
                if (!type && is_selected) insert(T::Whitelist);
                else if (type == T::Whitelist && !is_selected) changes.mcp_delete.push_back(row_id);
                else if (type == T::Blacklist && is_selected) retype(T::Whitelist);
            }
        }
        return apply_relation_changes(conn, changes);
    };
    co_return co_await common::in_write_transaction<void>(db_, std::move(job));
}

// Makes the agent's servers match the given list by name. Relations that stay are not rewritten,
// unlike in update, so their stored type and disabled tools remain even if the given entry
// differs.
boost::asio::awaitable<RepoResult<void>> AgentRepositoryImpl::update_agent_mcp_servers(
    std::string user_id, std::string agent_id, std::vector<MCPServer> mcp_servers) {
    std::string stored_id = to_user_specific_id(agent_id, user_id);
    // Filled by the duplicate check, then reused in the job as the set of wanted names. The names
    // a, b, a, c, c produce the message text a, c.
    std::unordered_set<std::string> seen;
    std::string duplicates;
    for (const auto& s : mcp_servers)
        if (!seen.insert(s.name).second) duplicates += (duplicates.empty() ? "" : ", ") + s.name;
    if (!duplicates.empty())
        co_return std::unexpected(common::invalid_data_error("MCP servers", "Duplicate MCP server name: " + duplicates));
    Job<void> job = [&](Connection& conn) -> RepoResult<void> {
        if (!is_builtin_agent_id(agent_id)) {
            auto exists = row_exists(conn, user_id, agent_id);
            if (!exists) return std::unexpected(std::move(exists.error()));
            if (!*exists) return std::unexpected(common::not_found_error("Agent not found", agent_id));
        }
        auto rows = mcp_rows_of(conn, stored_id);
        if (!rows) return std::unexpected(std::move(rows.error()));
        std::unordered_set<std::string> linked;
        RelationChanges changes;
        // One pass over the stored rows notes which servers are linked already and marks those no
        // longer wanted for deletion.
        for (const auto& r : *rows) {
            linked.insert(r.mcp_server_id);
            if (!seen.contains(r.mcp_server_id)) changes.mcp_delete.push_back(r.id);
        }
        for (const auto& s : mcp_servers)
            if (!linked.contains(s.name)) changes.mcp_insert.push_back(new_mcp_row(stored_id, s));
        return apply_relation_changes(conn, changes);
    };
    co_return co_await common::in_write_transaction<void>(db_, std::move(job));
}

// Inserts a member link and returns its row id. It does not look for an existing link first, as
// apply_parent_link does, and leaves a conflict to the database.
boost::asio::awaitable<RepoResult<std::int32_t>> AgentRepositoryImpl::add_relation(std::string user_id,
                                                                                  std::string parent_agent_id,
                                                                                  std::string member_agent_id) {
    MemberRow row = new_member_row(to_user_specific_id(parent_agent_id, user_id),
                                   to_user_specific_id(member_agent_id, user_id));
    Job<std::int32_t> job = [&](Connection& conn) -> RepoResult<std::int32_t> {
        // The values come from values_without_id, so the columns written here must stay in the
        // order that function uses for MemberRow.
        Statement st{"INSERT INTO agent_member_relation (parent_agent_id, member_agent_id, relation_type, created_at, "
                     "updated_at) VALUES (?, ?, ?, ?, ?)",
                     common::values_without_id(row)};
        auto done = common::execute(conn, st);
        if (!done) return std::unexpected(std::move(done.error()));
        // SQLite row ids have 64 bits while the id type here has 32, so a larger id is reported as
        // an error instead of being cut short. The check is inside the job, so the transaction
        // helper receives the error.
        if (done->last_insert_id > std::numeric_limits<std::int32_t>::max())
            return std::unexpected(common::database_error(dal::SqlError{dal::SqlError::Kind::custom, 0, 0, "row id out of range"}));
        return static_cast<std::int32_t>(done->last_insert_id);
    };
    co_return co_await common::in_write_transaction<std::int32_t>(db_, std::move(job));
}

// A link that does not exist gives an empty optional and not an error. Both ids are converted to
// stored form first, so callers pass original ids.
boost::asio::awaitable<RepoResult<std::optional<MemberRow>>> AgentRepositoryImpl::get_relation(
    std::string user_id, std::string parent_agent_id, std::string member_agent_id) {
    Statement st{select_all<MemberRow>() +
                     " WHERE parent_agent_id = ? AND member_agent_id = ? AND relation_type = ? LIMIT 1",
                 {to_user_specific_id(parent_agent_id, user_id), to_user_specific_id(member_agent_id, user_id),
                  std::string(member_type)}};
    Job<std::optional<MemberRow>> job = [&](Connection& conn) -> RepoResult<std::optional<MemberRow>> {
        auto rows = rows_of<MemberRow>(conn, st);
        if (!rows) return std::unexpected(std::move(rows.error()));
        if (rows->empty()) return std::nullopt;
        return std::move(rows->front());
    };
    co_return co_await common::on_read_connection<std::optional<MemberRow>>(db_, std::move(job));
}

boost::asio::awaitable<RepoResult<void>> AgentRepositoryImpl::remove_relation(std::string user_id,
                                                                             std::string parent_agent_id,
                                                                             std::string member_agent_id) {
    // Matches on the two ids without the relation type, so a link of any type between them is
    // removed.
    Statement st{"DELETE FROM agent_member_relation WHERE parent_agent_id = ? AND member_agent_id = ?",
                 {to_user_specific_id(parent_agent_id, user_id), to_user_specific_id(member_agent_id, user_id)}};
    Job<std::uint64_t> job = [&](Connection& conn) -> RepoResult<std::uint64_t> {
        auto done = common::execute(conn, st);
        if (!done) return std::unexpected(std::move(done.error()));
        return done->rows_affected;
    };
    auto removed = co_await common::in_write_transaction<std::uint64_t>(db_, std::move(job));
    if (!removed) co_return std::unexpected(std::move(removed.error()));
    // A missing link is logged and still counts as success, so removing the same link twice is
    // harmless. The job hands out the row count so that this is decided after the transaction has
    // ended.
    if (*removed == 0) CORVO_LOG_WARN("Relation not found: parent={}, sub={}", parent_agent_id, member_agent_id);
    co_return RepoResult<void>{};
}

// Removes the agent from every parent that lists it, while its own members stay. Finding no link
// gives a warning, not an error.
boost::asio::awaitable<RepoResult<void>> AgentRepositoryImpl::remove_member_relations(std::string user_id,
                                                                                     std::string agent_id) {
    Statement st{"DELETE FROM agent_member_relation WHERE member_agent_id = ?", {to_user_specific_id(agent_id, user_id)}};
    Job<std::uint64_t> job = [&](Connection& conn) -> RepoResult<std::uint64_t> {
        auto done = common::execute(conn, st);
        if (!done) return std::unexpected(std::move(done.error()));
        return done->rows_affected;
    };
    auto removed = co_await common::in_write_transaction<std::uint64_t>(db_, std::move(job));
    if (!removed) co_return std::unexpected(std::move(removed.error()));
    if (*removed == 0) CORVO_LOG_WARN("No relations found for agent: {}", agent_id);
    co_return RepoResult<void>{};
}

// Returns the user's agents flagged as sub agents, newest row first, with their relations
// attached.
boost::asio::awaitable<RepoResult<std::vector<Agent>>> AgentRepositoryImpl::get_all_sub_agents(std::string user_id) {
    Job<std::vector<Agent>> job = [&](Connection& conn) -> RepoResult<std::vector<Agent>> {
        auto rows = rows_of<AgentRow>(
            conn, {select_all<AgentRow>() + " WHERE user_id = ? AND can_be_sub_agent = 1 ORDER BY id DESC", {user_id}});
        if (!rows) return std::unexpected(std::move(rows.error()));
        if (rows->empty()) return std::vector<Agent>{};
        // The same condition as the query above, written for the alias a. If one changes the other
        // must too, or relations will be missing or belong to agents not in the list.
        return attach_agent_relations(conn, std::move(*rows), user_id,
                                      Statement{"a.user_id = ? AND a.can_be_sub_agent = 1", {user_id}});
    };
    co_return co_await common::on_read_connection<std::vector<Agent>>(db_, std::move(job));
}

// Returns the built-in agents among the given ids with this user's relations, in the order asked
// for. Custom ids are skipped without an error, so the result can be shorter than the input.
boost::asio::awaitable<RepoResult<std::vector<Agent>>> AgentRepositoryImpl::list(std::string user_id,
                                                                                std::vector<std::string> agent_ids) {
    std::map<std::string, Agent> by_stored;
    std::vector<std::string> stored_ids;
    for (const auto& id : agent_ids) {
        const auto* builtin = find_builtin_agent(id);
        if (!builtin) continue;
        auto stored = to_user_specific_id(id, user_id);
        // A repeated id is prepared and queried once; the final loop still returns it as often as
        // it was asked for.
        if (by_stored.contains(stored)) continue;
        Agent a = builtin->agent;
        a.user_id = user_id;
        // The lists are emptied so that they hold just what the database has for this user.
        a.mcp_list.clear();
        a.members.clear();
        by_stored.emplace(stored, std::move(a));
        stored_ids.push_back(std::move(stored));
    }
    if (stored_ids.empty()) co_return std::vector<Agent>{};
    Job<void> job = [&](Connection& conn) -> RepoResult<void> {
        auto mcp = rows_where_in<McpRow>(conn, "agent_id", stored_ids);
        if (!mcp) return std::unexpected(std::move(mcp.error()));
        auto members = rows_where_in<MemberRow>(conn, "parent_agent_id", stored_ids);
        if (!members) return std::unexpected(std::move(members.error()));
        for (auto& row : *mcp) {
            // Relation rows carry the stored id, which is why the map is keyed by it and not by
            // the id the caller gave.
            auto it = by_stored.find(row.agent_id);
            if (it == by_stored.end()) continue;
            if (auto s = mcp_server_from_relation(std::move(row))) it->second.mcp_list.push_back(std::move(*s));
        }
        for (const auto& row : *members) {
            auto it = by_stored.find(row.parent_agent_id);
            if (it == by_stored.end()) {
                CORVO_LOG_WARN("Parent builtin agent not found in agent map, skipping member relation: "
                               "parent_agent_id={}, member_agent_id={}",
                               row.parent_agent_id, row.member_agent_id);
                continue;
            }
            // Stored member ids go back to original form and repeats are dropped. This listing
            // does not check that the members still exist.
            add_member(it->second, to_original_id(row.member_agent_id, user_id));
        }
        return {};
    };
    auto read = co_await common::on_read_connection<void>(db_, std::move(job));
    if (!read) co_return std::unexpected(std::move(read.error()));
    std::vector<Agent> out;
    for (const auto& id : agent_ids) {
        if (!is_builtin_agent_id(id)) continue;
        // The record is copied and not moved, because the same id may appear again later in
        // agent_ids.
        if (auto it = by_stored.find(to_user_specific_id(id, user_id)); it != by_stored.end()) out.push_back(it->second);
    }
    co_return out;
}

// An agent without a row gives an empty optional; an agent whose marks are unset gives a value
// with empty fields. The caller can tell the two apart.
boost::asio::awaitable<RepoResult<std::optional<EnterpriseMarks>>> AgentRepositoryImpl::get_enterprise_marks(
    std::string user_id, std::string agent_id) {
    Job<std::optional<EnterpriseMarks>> job = [&](Connection& conn) -> RepoResult<std::optional<EnterpriseMarks>> {
        auto row = agent_row(conn, user_id, agent_id);
        if (!row) return std::unexpected(std::move(row.error()));
        if (!*row) return std::nullopt;
        return EnterpriseMarks{std::move((*row)->enterprise_agent_id), std::move((*row)->enterprise_user_id)};
    };
    co_return co_await common::on_read_connection<std::optional<EnterpriseMarks>>(db_, std::move(job));
}

// Stores the published enterprise ids and version on the agent's row. False means the user has no
// such agent, and an error means the database failed. The lookup and the update share one write
// transaction.
boost::asio::awaitable<RepoResult<bool>> AgentRepositoryImpl::mark_enterprise_published(
    std::string user_id, std::string agent_id, EnterprisePublished published) {
    Job<bool> job = [&](Connection& conn) -> RepoResult<bool> {
        auto row = agent_row(conn, user_id, agent_id);
        if (!row) return std::unexpected(std::move(row.error()));
        if (!*row) return false;
        // updated_at is taken from the published data and not from the clock, so the row carries
        // the time the caller supplied.
        Statement st{"UPDATE agent SET enterprise_agent_id = ?, enterprise_user_id = ?, enterprise_version = ?, "
                     "updated_at = ? WHERE id = ?",
                     {published.enterprise_agent_id, published.enterprise_user_id,
                      std::int64_t{published.enterprise_version}, published.updated_at, std::int64_t{(*row)->id}}};
        if (auto r = update_one(conn, st, AgentRow::table, (*row)->id); !r) return std::unexpected(std::move(r.error()));
        return true;
    };
    co_return co_await common::in_write_transaction<bool>(db_, std::move(job));
}

}  // namespace corvo::agent
