// "create_project" of service "project" through corvo-host over every workspace status, with the
// rows checked by `corvo-host sql` on the same data folder.
#include "handler_calls.hpp"

#include <chrono>

namespace corvo::e2e {
namespace {

using namespace std::chrono_literals;

class ProjectHost {
public:
    // The data of a successful reply.
    json::object create(json::object data) {
        auto text = reply_of(host_, ++id_, user_request("project", "create_project", std::move(data)));
        auto reply = json::parse(text);
        EXPECT_EQ(reply.at("code"), 0) << text;
        if (!reply.at("data").is_object()) return {};
        return reply.at("data").as_object();
    }
    std::vector<json::object> sql(const std::string& statement) { return host_sql(host_.data_dir(), statement); }
    std::string one(const std::string& statement) { return first_value(sql(statement)); }
    // A chat session of `project_id`, linked to it.
    void session(const std::string& session_id, const std::string& project_id) {
        sql("INSERT INTO chat_session (session_id, project_id) VALUES ('" + session_id + "', '" + project_id + "')");
        sql("INSERT INTO session_project (project_id, session_id) VALUES ('" + project_id + "', '" + session_id + "')");
    }
    int finish() { return host_.finish().value_or(-1); }

private:
    IpcHost host_;
    int id_ = 0;
};

std::string field_text(const json::object& o, const char* key) {
    const auto& v = o.at(key);
    return v.is_string() ? std::string(v.as_string()) : json::serialize(v);
}

TEST(ProjectE2E, EveryWorkspaceStatusPath) {
    ProjectHost h;
    // D: created once, then found; the stored status follows the request.
    auto d = h.create({{"biz_project_id", "d"}});
    EXPECT_EQ(field_text(d, "real_project_id"), field_text(d, "project_id"));
    EXPECT_EQ(field_text(h.create({{"biz_project_id", "d"}, {"workspace_status", "empty"}}), "project_id"), field_text(d, "project_id"));
    EXPECT_EQ(h.one("SELECT workspace_status FROM project WHERE biz_project_id = 'd'"), "empty");

    // S: the empty previous project's sessions move to the new project, which replaces it.
    auto s_prev = h.create({{"biz_project_id", "s-prev"}, {"workspace_status", "empty"}});
    h.session("sess-s", field_text(s_prev, "project_id"));
    auto s = h.create({{"biz_project_id", "s"}, {"prev_biz_project_id", "s-prev"}, {"workspace_status", "single_root"}});
    EXPECT_EQ(h.one("SELECT project_id FROM chat_session WHERE session_id = 'sess-s'"), field_text(s, "project_id"));
    EXPECT_EQ(h.one("SELECT count(*) FROM project WHERE biz_project_id = 's-prev'"), "0");

    // M: as S, and the unsaved multi-root project named as the previous real one goes too.
    auto m_prev = h.create({{"biz_project_id", "m-prev"}, {"workspace_status", "empty"}});
    auto unsaved = h.create({{"biz_project_id", "m-unsaved"}, {"workspace_status", "unsaved_multi_root"}});
    h.session("sess-m", field_text(m_prev, "project_id"));
    auto m = h.create({{"biz_project_id", "m"},
                       {"previous_project_id", m_prev.at("project_id")},
                       {"previous_real_project_id", unsaved.at("real_project_id")},
                       {"workspace_status", "multi_root"}});
    EXPECT_EQ(h.one("SELECT project_id FROM chat_session WHERE session_id = 'sess-m'"), field_text(m, "project_id"));
    EXPECT_EQ(h.one("SELECT count(*) FROM project WHERE biz_project_id IN ('m-prev', 'm-unsaved')"), "0");

    // L: the single-root previous project stays; its sessions are linked to the new one as well.
    auto l_prev = h.create({{"biz_project_id", "l-prev"}});
    h.session("sess-l", field_text(l_prev, "project_id"));
    auto l = h.create({{"biz_project_id", "l"}, {"previous_project_id", l_prev.at("project_id")},
                       {"workspace_status", "multi_root"}});
    EXPECT_EQ(h.one("SELECT count(*) FROM project WHERE biz_project_id = 'l-prev'"), "1");
    EXPECT_EQ(h.one("SELECT count(*) FROM session_project WHERE session_id = 'sess-l'"), "2");
    EXPECT_EQ(h.one("SELECT project_id FROM chat_session WHERE session_id = 'sess-l'"), field_text(l_prev, "project_id"));
    EXPECT_NE(field_text(l, "project_id"), field_text(l_prev, "project_id"));

    // U: answered with the fallback project; without a usable fallback, with its own record.
    auto u = h.create({{"biz_project_id", "u"}, {"previous_project_id", d.at("project_id")},
                       {"workspace_status", "unsaved_multi_root"}});
    EXPECT_EQ(field_text(u, "project_id"), field_text(d, "project_id"));
    EXPECT_EQ(h.one("SELECT project_id FROM project WHERE biz_project_id = 'u'"), field_text(u, "real_project_id"));
    EXPECT_EQ(h.one("SELECT transient_fallback_project_id FROM project WHERE biz_project_id = 'u'"), field_text(d, "project_id"));
    auto lone = h.create({{"biz_project_id", "u-lone"}, {"workspace_status", "unsaved_multi_root"}});
    EXPECT_EQ(field_text(lone, "real_project_id"), field_text(lone, "project_id"));
    EXPECT_EQ(field_text(lone, "workspace_status"), "unsaved_multi_root");
    EXPECT_EQ(h.one("SELECT count(*) FROM project WHERE biz_project_id = 'u-lone'"), "1");
    EXPECT_EQ(h.finish(), 0);
}

}  // namespace
}  // namespace corvo::e2e
