// Every back-end endpoint, called through its row, against the mock back end by both routes (the
// direct one and the host's network stack): method, target, exact body bytes and content type, a
// reply read as its record, the failing replies its record refuses, and the operation's span with
// its masked request.

#include "../http/agent_server_client.hpp"
#include "../http/mock_backend.hpp"
#include "../http/support.hpp"

#include "domain/adapter/cloud_agent.hpp"
#include "domain/adapter/dsl_templates.hpp"
#include "domain/adapter/endpoints.hpp"
#include "domain/chat/chat_operation_records.hpp"
#include "domain/commercial/commercial_service.hpp"
#include "domain/docset/docset_calls.hpp"
#include "domain/history_v2/history_sync.hpp"
#include "domain/plan/simple_service_v2/turn_context.hpp"
#include "domain/records/plan/agent_server_switches.hpp"
#include "domain/web_search/search_service.hpp"
#include "domain/wiki/wiki_calls.hpp"
#include "domain/wiki/wiki_repo_info.hpp"
#include "infrastructure/adapter/feature_gating/feature_gate_transport.hpp"
#include "infrastructure/adapter/queue/queue_adapter.hpp"
#include "infrastructure/protocol/request_records.hpp"

#include "corvo/base/trace.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>

namespace corvo::adapter::endpoints_test {

namespace bj = boost::json;
using http_test::MockBackend;

// What one call gave: the reply's debug form, or the error's code and text.
struct Outcome {
    // Decides how the other members are read: on success text is the reply's debug form and code
    // stays 0, on failure they are the error's message and code.
    bool ok = false;
    std::string text;
    std::int32_t code = 0;
};

using Call = std::function<Outcome(const http::HTTPClient&)>;

// Wraps an endpoint and its request as a Call that can be made again and again on different
// clients. The request type isn't deduced from the second argument, so a row can pass {} for a
// request without values. The endpoint is held by reference and must outlive the Call; the request
// is copied.
template <class E>
Call call_of(const E& endpoint, typename E::RequestType request) {
    return [&endpoint, request](const http::HTTPClient& client) {
        auto got = http_test::run(endpoint(client, request));
        if (!got) return Outcome{false, got.error().message, got.error().code};
        return Outcome{true, json::debug_form(*got), 0};
    };
}

// One endpoint with what it must send and how its reply must be read. Both route tests walk the
// same rows, so a new endpoint needs only a new row here.
struct Row {
    // Labels failures and is also the name under which the direct route's test looks for the
    // call's span.
    std::string operation;
    Call call;
    std::string method;
    std::string target;
    std::string body;        // exact bytes on the wire
    std::string good;        // a reply the record reads
    std::string must_show;   // in the good reply's debug form
    std::vector<std::pair<std::string, std::string>> refused;  // reply and a piece of the decode error
    std::vector<std::string> hidden;  // texts of the request that its span must not show
    // Set for the rows whose call adds the header itself. For all others the tests check that the
    // header is absent.
    bool dsl = false;                 // the caller sends "x-ide-dsl"
};

// Builds the table anew on each call, always with the same contents, so a test can walk it a
// second time to check the spans.
std::vector<Row> rows() {
    std::vector<Row> out;
    const auto add = [&out](Row r) { out.push_back(std::move(r)); };

    // ---- models ----
    add({"get_model_selection_mode_info", call_of(endpoints::get_model_selection_mode_info, {}), "POST",
         "/api/v1/commercial/chat_mode", "{}",
         R"({"data":{"mode_list":[{"mode_type":2,"description":"max","default_status":false,"discount":"1"}]}})",
         "mode_type: Max",
         {{R"({"data":{}})", "missing field `mode_list`"},
          {R"({"data":{"mode_list":[{"mode_type":3,"description":"d","default_status":false,"discount":"1"}]}})",
           "integer `3`, expected 0, 1 or 2"}},
         {}});
    // The text to show sits in the nested model_detail, so finding it proves that the inner record
    // was read and not skipped.
    add({"get_providers", call_of(endpoints::get_providers, {}), "POST", "/api/ide/v1/providers", "{}",
         R"({"providers":[{"id":"openai","name":"OpenAI","models":["gpt"],"client_connect":true,"base_url":"u",)"
         R"("api_key_doc":"d","model_detail":{"model_name":"gpt","display_name":"GPT"}}]})",
         R"(display_name: "GPT")",
         {{"{}", "missing field `providers`"}, {R"({"providers":[{"id":"openai"}]})", "missing field `name`"}}, {}});
    {
        // Members left unset go out as null, while is_custom isn't an optional and goes out as
        // false. The good reply carries code 5 and still counts as a success: at this level a code
        // inside a decoded reply is data, not an error.
        ModelAddRequest r;
        r.ak = "enc-ak";
        r.provider = "openai";
        r.model_name = "gpt";
        add({"add_model", call_of(endpoints::add_model, r), "POST", "/api/ide/v1/add_custom_model",
             R"({"ak":"enc-ak","provider":"openai","model_name":"gpt","is_custom":false,"auth_type":null,)"
             R"("region":null,"sk":null,"base_url":null})",
             R"({"code":5,"err_message":"no"})", "code: 5", {{R"({"message":"m"})", "missing field `code`"}},
             {"enc-ak"}});
    }
    {
        ModelUpdateRequest r;
        // The enumerator is called del but is written as "delete".
        r.action = ModelUpdateAction::del;
        r.id = 42;
        r.sk = "enc-sk";
        add({"update_model", call_of(endpoints::update_model, r), "POST", "/api/ide/v1/update_custom_model",
             R"({"action":"delete","id":42,"ak":null,"provider":null,"model_name":null,"status":null,)"
             R"("auth_type":null,"region":null,"sk":"enc-sk","base_url":null})",
             R"({"code":0})", "code: 0", {{R"({"code":1.5})", "i32"}}, {"enc-sk"}});
    }
    {
        // Two secrets have to be masked in this span: the key and the session token. Both still
        // stand unmasked in the body that is sent.
        ModelConnectRequest r;
        r.use_remote_service = true;
        r.model_name = "m";
        r.provider = "p";
        r.ak = "enc-ak";
        r.session_token = "tok-secret";
        // The array reply is refused with the record's name in the error, which is the piece
        // looked for.
        add({"connect_model", call_of(endpoints::connect_model, r), "POST", "/api/ide/v1/connect",
             R"({"use_remote_service":true,"model_name":"m","provider":"p","ak":"enc-ak","base_url":null,)"
             R"("messages":null,"auth_type":null,"region":null,"sk":null,"session_token":"tok-secret"})",
             R"({"code":0,"message":"ok"})", R"(Some("ok"))", {{"[]", "struct ModelCommonResponse"}},
             {"enc-ak", "tok-secret"}});
    }
    {
        // Only two members are set. The others go out as null, in the record's order, so
        // access_type comes last.
        model::DetailParamRequest r;
        r.function = "chat";
        r.access_type = 1;
        add({"get_model_detail_param", call_of(endpoints::get_model_detail_param, r), "POST",
             "/api/ide/v1/get_detail_param",
             R"({"function":"chat","config_names":null,"need_prompt":null,"current_config_info":null,)"
             R"("poly_prompt":null,"mode_type":null,"agent_type":null,"ab_force_vids":null,)"
             R"("ab_autotest_advanced_mode":null,"access_type":1})",
             R"({"config_info_list":[]})", "config_info_list: []", {{"{}", "missing field `config_info_list`"}}, {}});
    }
    {
        // The mode is sent as its number, Auto as 1, and the unset access_type as 0 and not null.
        // The reply's status is an unsigned 8-bit number, so -1 is refused.
        model::AutoModelSelectionRequest r;
        r.function = "chat";
        r.mode_type = model::ModelSmartSelectionMode::Auto;
        r.session_id = "s";
        r.chat_session_id = "c";
        add({"get_auto_model_info", call_of(endpoints::get_auto_model_info, r), "POST",
             "/api/v1/commercial/get_mode_info",
             R"({"function":"chat","mode_type":1,"session_id":"s","chat_session_id":"c","need_prompt":null,)"
             R"("poly_prompt":null,"current_config_info":null,"require_multimodal":null,"agent_type":null,)"
             R"("access_type":0})",
             R"({"config_info_list":[],"status":2})", "status: 2", {{R"({"config_info_list":[],"status":-1})", "u8"}},
             {}});
    }
    {
        // With no refused replies listed, the loop over them does nothing, and this row checks
        // only the request, the good reply and the failing status.
        SaveCommercialStatusRequest r;
        r.entitlement_id = "e1";
        r.status_type = 2;
        add({"save_commercial_status", call_of(endpoints::save_commercial_status, r), "POST",
             "/api/v1/commercial/save_status", R"({"entitlement_id":"e1","status_type":2})", R"({"code":0})",
             "code", {}, {}});
    }

    // ---- account ----
    add({"get_privacy_mode", call_of(endpoints::get_privacy_mode, {}), "GET", "/api/ide/v1/privacy/query", "",
         R"({"privacy_status":"open"})", "privacy_status: Open",
         {{R"({"privacy_status":"Open"})", "unknown variant `Open`"}, {"{}", "missing field `privacy_status`"}}, {}});
    // The member is sent under the key "switch". An object with any unknown key is accepted as the
    // reply, but an array with an element in it is not.
    add({"operate_privacy_mode", call_of(endpoints::operate_privacy_mode, OperatePrivacyModeRequest{PrivacyStatus::close}),
         "POST", "/api/ide/v1/privacy/operation", R"({"switch":"close"})", R"({"anything":[1]})",
         "OperatePrivacyModeResponse", {{"[1]", "invalid length 1"}}, {}});
    // The status-like code is required here, so an empty object is refused.
    add({"report_audit_log", call_of(endpoints::report_audit_log, ReportAuditLogRequest{3, "blocked"}), "POST",
         "/api/ide/v1/tenant/report_audit_log", R"({"audit_log_type":3,"content":"blocked"})", R"({"code":0})",
         "code: 0", {{"{}", "missing field `code`"}}, {}});
    // Each activity is a string that itself holds JSON, and the endpoint leaves it as a string; a
    // bare number in its place is refused. Parsing the inner JSON is left to the commercial
    // service, tested further down.
    add({"get_commercial_activity",
         call_of(commercial::get_user_activity, commercial::GetCommercialActivityRequest{{"a1"}}), "POST",
         "/api/v1/commercial/get_user_activity", R"({"activity_ids":["a1"]})",
         R"({"activity_map":{"a1":"{\"x\":1}"}})", "CommercialActivityReply",
         {{R"({"activity_map":{"a1":1}})", "invalid type"}, {"{}", "missing field `activity_map`"}}, {}});
    // The good reply has no security_rules key and reads as an empty list, whereas config_info is
    // required. A single broken rule makes the whole reply fail.
    add({"get_tenant_user_config", call_of(commercial::get_tenant_user_config_endpoint, {}), "POST",
         "/api/ide/v1/tenant/get_tenant_user_config", "{}", R"({"config_info":{"blacklist_repos":[]}})",
         "security_rules: []",
         {{R"({"config_info":{"blacklist_repos":[]},"security_rules":[{"rule_id":1.5,"tenant_id":"t","rule_name":"r"}]})",
           ""},
          {"{}", "missing field `config_info`"}},
         {}});
    // The usage record and its extra_info are nested in the reply, so the shown amount proves that
    // the inner record was decoded.
    add({"get_session_usage", call_of(chat::get_session_usage, chat::GetSessionUsageRequest{"sess"}), "POST",
         "/api/v1/commercial/get_session_usage", R"({"session_id":"sess"})",
         R"({"user_usage_group_by_session":{"session_id":"sess","usage_time":1,"use_max_mode":false,)"
         R"("model_name":"m","mode":"auto","amount_float":0.5,"extra_info":{"input_token":1,"output_token":2,)"
         R"("cache_read_token":0,"cache_write_token":0}}})",
         "amount_float: 0.5",
         {{"{}", "missing field `user_usage_group_by_session`"}}, {}});

    // ---- team agents ----
    {
        // The id is optional in the reply and shows as Some("a1"), while code is required: a reply
        // with just the id is refused.
        BackendTeamAgentCreateRequest r;
        r.name = "Reviewer";
        r.prompt = "review";
        add({"team_agent_upsert_direct", call_of(endpoints::team_agent_upsert_direct, r), "POST",
             "/api/ide/v1/agent/team_agent/create", R"({"name":"Reviewer","prompt":"review"})",
             R"({"agent_id":"a1","code":0})", R"(Some("a1"))", {{R"({"agent_id":"a1"})", "missing field `code`"}}, {}});
    }
    // The status is optional too, hence Some(1) in the debug form.
    add({"team_agent_remove", call_of(endpoints::team_agent_remove, BackendTeamAgentRemoveRequest{"a1"}), "POST",
         "/api/ide/v1/agent/team_agent/remove", R"({"agent_id":"a1"})", R"({"code":0,"status":1})", "Some(1)",
         {{"{}", "missing field `code`"}}, {}});
    // The request is left at its defaults, and these are sent: a page size of 10 and page index 0.
    add({"team_agent_list", call_of(endpoints::team_agent_list, BackendTeamAgentListRequest{}), "POST",
         "/api/ide/v1/agent/team_agent/list", R"({"page_size":10,"page_index":0})",
         R"({"agents":[],"count":0,"code":0})", "count: 0", {{R"({"agents":[],"code":0})", "missing field `count`"}},
         {}});
    // The inner braces are the list of ids. In the refused reply agents is an object where a list
    // is expected.
    add({"team_agent_details", call_of(endpoints::team_agent_details, BackendTeamAgentDetailsRequest{{"a", "b"}}),
         "POST", "/api/ide/v1/agent/team_agent/details", R"({"agent_ids":["a","b"]})",
         R"({"agents":[],"count":0,"code":0})", "count: 0", {{R"({"agents":{},"count":0,"code":0})", "a sequence"}},
         {}});

    // ---- team documents ----
    add({"get_document_set_lists",
         call_of(endpoints::get_document_set_lists, DocumentSetListRequest{20, 1, "name", "asc"}), "POST",
         "/api/v1/knowledgebase/teamDoc/getDocumentSetLists",
         R"({"page_size":20,"page_index":1,"order_by":"name","sort":"asc"})",
         R"({"data":[{"id":"s1","name":"n","status":1,"creator":"c","description":"d","mtime":5}]})",
         "code: Some(0)",
         {{R"({"data":[{"id":"s1"}]})", "missing field `name`"}, {R"({"code":null,"data":5})", "a sequence"}}, {}});
    // An explicit null code reads as None, whereas the document set list above has no code key at
    // all and reads as Some(0). A missing key and a null are thus two different things in these
    // replies.
    add({"get_document_set_info", call_of(endpoints::get_document_set_info, DocumentSetInfoRequest{"d1", 5, 0}),
         "POST", "/api/v1/knowledgebase/teamDoc/getDocumentSetInfo",
         R"({"team_document_id":"d1","page_size":5,"page_index":0})",
         R"({"code":null,"count":2,"data":{"id":"d1","name":"n","description":"","mtime":1,)"
         R"("documents":{"items":[{"document_id":"x","document_name":"x.md","vessa_url":"vessa://x","status":1,)"
         R"("mtime":2,"size":3}],"count":1}}})",
         "code: None",
         {{R"({"data":{"id":"d1","name":"n","description":"","mtime":1,"documents":{"items":[]}}})",
           "missing field `count`"},
          {"{}", "missing field `data`"}},
         {}});
    add({"get_document_info", call_of(endpoints::get_document_info, DocumentInfoRequest{"d1", "doc"}), "POST",
         "/api/v1/knowledgebase/teamDoc/getDocumentUrl", R"({"team_document_id":"d1","document_id":"doc"})",
         R"({"url":"https://x"})", "https://x", {{"{}", "missing field `url`"}}, {}});
    // 8589934592 is 2 to the power of 33, so the timestamp must not be squeezed into 32 bits. The
    // items come as arrays and are read by position: in ["s1","n",2] the second element is the
    // name, and an item with two elements is refused.
    add({"get_document_set_diff", call_of(endpoints::get_document_set_diff, DocumentSetDiffRequest{8589934592}),
         "POST", "/api/v1/knowledgebase/teamDoc/getDocumentSetDiff", R"({"timestamp":8589934592})",
         R"({"data":[["s1","n",2]]})", R"(name: "n")",
         {{R"({"data":[["s1","n"]]})", "struct DocumentSetDiffItem with 3 elements"}, {"{}", "missing field `data`"}},
         {}});

    // ---- document sets ----
    add({"should_official_docset_update",
         call_of(docset::should_official_docset_update_endpoint,
                 docset::CheckShouldUpdateOfficialDocSetRequest{"v\"1", docset::standard_client_version()}),
         "POST", "/api/ide/v1/documentrag/official/check_should_update",
         R"({"version":"v\"1","ide_product_name":"kesto-rs-server","ide_version":"","extension_version":null})",
         R"({"should_update":true})", "should_update: true", {{R"({"code":0})", "missing field `should_update`"}},
         {}});
    // The client version is sent as three members of the body itself, not as a nested object; the
    // extension version has no value and goes out as null.
    add({"pull_latest_official_docset",
         call_of(docset::pull_latest_official_docset_endpoint,
                 docset::PullLatestOfficialDocSetRequest{docset::standard_client_version()}),
         "POST", "/api/ide/v1/documentrag/official/latest_document_sets",
         R"({"ide_product_name":"kesto-rs-server","ide_version":"","extension_version":null})",
         R"({"version":"v2","document_set_list":[]})", R"(version: "v2")",
         {{R"({"document_set_list":[]})", "missing field `version`"}}, {}});
    {
        // This item serves two rows, which differ in relative_globs_to_load: an empty list is sent
        // as [], an absent one as null.
        docset::DocsetItemDTO set;
        set.tag = "t";
        set.type = docset::DocsetType::custom;
        set.entry_point = "https://docs";
        set.prefix = "https://docs/";
        // One above the smallest signed 64-bit number. All its digits must reach the wire, which a
        // detour through a floating-point number would spoil.
        set.index_time = -9223372036854775807LL;
        set.status = docset::DocsetStatus::Indexing;
        set.relative_globs_to_load = std::vector<std::string>{};
        add({"fetch_online_docset_details",
             call_of(docset::fetch_online_docset_details_endpoint,
                     docset::GetDocSetStatusRequest{{set}, std::nullopt, docset::standard_client_version()}),
             "POST", "/api/ide/v1/documentrag/custom/document_sets_status",
             R"({"document_set_list":[{"tag":"t","type":"custom","entry_point":"https://docs","prefix":"https://docs/",)"
             R"("index_time":-9223372036854775807,"create_time":null,"status":"Indexing","version":null,)"
             R"("project_id":null,"relative_globs_to_load":[]}],"force_refresh":null,)"
             R"("ide_product_name":"kesto-rs-server","ide_version":"","extension_version":null})",
             R"({"detailed_status_list":[],"code":0})", "detailed_status_list: []",
             {{"{}", "missing field `detailed_status_list`"}}, {}});
        // The row above keeps its own copy of the item, so the change affects only the next one.
        set.relative_globs_to_load.reset();
        // The quotes in the query check the escaping. The first related document has a status,
        // shown as Some(Failed), and the second is null, so both forms must decode. In the refused
        // reply a nested document lacks its entry_point, and that alone fails the whole list.
        add({"retrieve_remote_docset_rag",
             call_of(docset::retrieve_remote_docset_rag_endpoint,
                     docset::RetrieveDocsetRagRequest{
                         {set}, "how \"x\"", {{{1, "hi"}, {2, "yo"}}}, docset::standard_client_version()}),
             "POST", "/api/ide/v1/documentrag/retrieve",
             R"({"document_set_list":[{"tag":"t","type":"custom","entry_point":"https://docs","prefix":"https://docs/",)"
             R"("index_time":-9223372036854775807,"create_time":null,"status":"Indexing","version":null,)"
             R"("project_id":null,"relative_globs_to_load":null}],"query":"how \"x\"",)"
             R"("query_context":{"messages":[{"role":1,"content":"hi"},{"role":2,"content":"yo"}]},)"
             R"("ide_product_name":"kesto-rs-server","ide_version":"","extension_version":null})",
             R"({"msg":"ok","item_list":[{"title":"T","url":"u","content":"c","related_doc":)"
             R"({"tag":null,"type":"custom","entry_point":"/e","prefix":"p","index_time":3,"status":"Failed",)"
             R"("version":null,"project_id":"p1"}},{"title":"T2","url":"u2","content":"c2","related_doc":null}],"code":0})",
             R"(status: Some(Failed))",
             {{R"({"msg":"","item_list":[{"title":"T","url":"u","content":"c","related_doc":{"type":"custom"}}]})",
               "missing field `entry_point`"},
              {R"("x")", "struct RetrieveDocsetRagResponse"}},
             {}});
    }

    // ---- wiki ----
    add({"fetch_wiki_repo_info", call_of(wiki::get_wiki_repo_info, wiki::GetWikiRepoInfoRequest{"/ws", "u-1"}),
         "POST", "/api/ide/v1/wiki/get_wiki_repo_info", R"({"workspace_path":"/ws","user_id":"u-1"})",
         R"({"code":0,"message":""})", "code: 0", {{R"({"code":"0"})", "expected i32"}}, {}});

    // The version is signed, so -3 is sent as it is. A null code isn't taken for 0 but refused.
    add({"update_wiki_progress_status",
         call_of(wiki::update_wiki_progress_status_endpoint, wiki::UpdateWikiProgressStatusRequest{"/ws", -3, "paused", "u-1"}),
         "POST", "/api/ide/v1/wiki/update_wiki_progress_status",
         R"({"workspace_path":"/ws","version_id":-3,"progress_status":"paused","user_id":"u-1"})",
         R"({"code":7,"message":"busy"})", "code: 7", {{R"({"code":null})", "expected i32"}}, {}});
    // The backslash in the path is doubled by the JSON escaping. The reply may also be an array,
    // but then it needs all 9 elements, and the counters refuse negative numbers.
    add({"get_wiki_status", call_of(wiki::get_wiki_status_endpoint, wiki::GetWikiStatusRequest{"/w\\s", "u-1"}),
         "POST", "/api/ide/v1/wiki/get_wiki_status", R"({"workspace_path":"/w\\s","user_id":"u-1"})",
         R"({"catalogs":[{"catalog_id":"c1"}],"status":{"wiki_status":"ready"},"operations":null,"content_ready":1})",
         R"(wiki_status: Some("ready"))",
         {{"[[]]", "struct GetWikiStatusResponse with 9 elements"}, {R"({"update_ready":-1})", "invalid value"}}, {}});
    // An empty object is a valid reply here: the missing code reads as 0. A message of the wrong
    // type is still refused.
    add({"clear_wiki", call_of(wiki::clear_wiki_endpoint, wiki::ClearWikiRequest{"/ws", "u-1"}), "POST",
         "/api/ide/v1/wiki/clear_wiki", R"({"workspace_path":"/ws","user_id":"u-1"})", "{}", "code: 0",
         {{R"({"message":5})", "expected a string"}}, {}});
    {
        // The item's unset title and content go out as null, and the same record comes back in the
        // reply, where only two of its keys are present.
        wiki::GetWikiContentRequest r;
        r.items.push_back(wiki::WikiContentItem{"i1", "c1", std::nullopt, std::nullopt, std::nullopt});
        r.item_ids = {"i1"};
        r.user_id = "u-1";
        r.version_id = 4;
        add({"fetch_wiki_content", call_of(wiki::get_wiki_content_endpoint, r), "POST",
             "/api/ide/v1/wiki/get_wiki_content",
             R"({"items":[{"item_id":"i1","catalog_id":"c1","repo_id":null,"title":null,"content":null}],)"
             R"("item_ids":["i1"],"user_id":"u-1","version_id":4})",
             R"({"items":[{"item_id":"i1","content":"# A"}]})", R"(Some("# A"))", {{R"({"items":{}})", "a sequence"}},
             {}});
    }

    // ---- DSL agents ----
    add({"get_dsl_agent_templates",
         [](const http::HTTPClient& client) {
             // call_of can't be used here because the header belongs to the client and not to the
             // request: with_dsl_header gives a client that sends it. The Void request stands for
             // a GET without a body.
             const http::Void none;
             auto got = http_test::run(get_dsl_agent_templates_endpoint(plan::with_dsl_header(client, true), none));
             if (!got) return Outcome{false, got.error().message, got.error().code};
             return Outcome{true, json::debug_form(*got), 0};
         },
         "GET", "/api/agent/v3/dsl/templates", "",
         R"({"templates":[{"name":"n","description":"d","url":"u","id":7}]})", R"(url: "u")",
         {{R"({"templates":[{"name":"n","description":"d"}]})", "missing field `url`"},
          {R"({"templates":null})", "a sequence"}},
         {}, true});
    // The same by-hand call as above, with one more step: the version becomes the last segment of
    // the path, "v1.2" in the expected target.
    add({"fetch_web_ui_files",
         [](const http::HTTPClient& client) {
             const http::Void none;
             auto got = http_test::run(
                 fetch_web_ui_files_endpoint.at(plan::with_dsl_header(client, true), none, std::string("v1.2")));
             if (!got) return Outcome{false, got.error().message, got.error().code};
             return Outcome{true, json::debug_form(*got), 0};
         },
         "GET", "/api/agent/v3/dsl/render/resources/v1.2", "",
         R"({"resources":{"go_mod_url":"g","model_func_url":"m","builtin_tools_url":"b","web_view_html_url":"w",)"
         R"("timestamp":1700000000000}})",
         "timestamp: 1700000000000",
         {{R"({"resources":["g","m","b","w"]})", "struct WebUIFiles with 5 elements"},
          {R"({"resources":{"go_mod_url":"g","model_func_url":"m","builtin_tools_url":"b","web_view_html_url":"w",)"
           R"("timestamp":-1}})",
           "u64"}},
         {}, true});

    // ---- images and resources ----
    add({"check_image_content", call_of(endpoints::check_image_content, CheckImageContentRequest{"vessa://i"}),
         "POST", "/api/ide/v1/check_content", R"({"uri":"vessa://i"})", R"({"pass":true})", "pass: true",
         {{"{}", "missing field `pass`"}}, {}});
    // The request has no values and is sent as "{}", not as an empty body.
    add({"get_resource_upload_token", call_of(endpoints::get_resource_upload_token, {}), "POST",
         "/api/ide/v1/get_resource_upload_token", "{}",
         R"({"session_token":"st-x","current_time":"1","access_key_id":"ak-x","expired_time":"2",)"
         R"("secret_access_key":"sk-x"})",
         "ResourceUploadTokenResponse", {{R"({"session_token":"st-x"})", "missing field"}}, {}});
    add({"get_resource_url", call_of(endpoints::get_resource_url, ResourceUrlRequest{{"vessa://a"}}), "POST",
         "/api/ide/v1/get_resource_url", R"({"uri_list":["vessa://a"]})", R"({"url_map":{"vessa://a":"https://a"}})",
         "ResourceUrlResponse", {{"{}", "missing field `url_map`"}}, {}});
    // The image stays base64 text: "AA==" shows up undecoded in the debug form.
    add({"download_image", call_of(endpoints::download_image, DownloadMultimodalImageRequest{"img", "image/png"}),
         "POST", "/api/ide/v1/get/multimodal", R"({"image_id":"img","content_type":"image/png"})",
         R"({"message":"ok","raw_body":"AA=="})", "AA==", {{R"({"message":"ok"})", "missing field `raw_body`"}}, {}});
    add({"upload_image",
         call_of(endpoints::upload_image, UploadMultimodalImageRequest{"AA==", "attachment", "image/png"}), "POST",
         "/api/ide/v1/report/multimodal",
         R"({"raw_body":"AA==","content_disposition":"attachment","content_type":"image/png"})",
         R"({"message":"ok"})", R"("ok")", {{"{}", "missing field `message`"}}, {}});

    // ---- agent server ----
    {
        // Only one of the three lists is filled; the empty ones are sent as [] and not left out.
        history_v2::SyncHistoryRequest r;
        r.received = {"h1"};
        add({"perform_sync_request", call_of(history_v2::sync_history_state, r), "POST",
             "/api/agent/v3/sync_history_state", R"({"received":["h1"],"deleted":[],"missing":[]})", R"({"code":0})",
             "code", {}, {}});
    }
    // The reply has no members to read, so its debug form is just "{}" and there is nothing in it
    // to refuse.
    add({"interrupt", call_of(interrupt_endpoint, InterruptRequest{"t1"}), "POST", "/api/agent/v3/interrupt",
         R"({"task_id":"t1"})", "{}", "{}", {}, {}});
    // The run ids are a list; finding the second one shows that it was read past its first
    // element.
    add({"get_resume_agent_task_status",
         call_of(plan::get_resume_agent_task_status_endpoint, plan::GetResumeAgentTaskStatusRequest{"u-1", "t1"}),
         "POST", "/api/agent/v3/get_resume_agent_task_status", R"({"user_id":"u-1","task_id":"t1"})",
         R"({"resume_strategy":"resume","active_run_ids":["r1","r2"]})", R"("r2")",
         {{"{}", "missing field `resume_strategy`"}}, {}});

    // ---- queue and search ----
    add({"cancel_queue_task", call_of(endpoints::cancel_queue_task, CancelQueueTaskRequest{"q1"}), "POST",
         "/api/ide/v1/cancel_queue_task", R"({"queue_id":"q1"})", "{}", "{}", {}, {}});
    add({"jump_queue_task", call_of(queue::jump_queue_task_endpoint, queue::JumpQueueTaskRequest{"q1"}), "POST",
         "/api/ide/v1/jump_queue_task", R"({"queue_id":"q1"})", R"({"code":0})", "code", {}, {}});
    // The last member is unset and leaves no key in the body, unlike the model requests above,
    // which write null. The reply's source must be one of the known names; another one fails the
    // whole reply.
    add({"search_by_keywords",
         call_of(web_search::web_search_endpoint, web_search::WebSearchRequest{"k", 5, "m", "msg", "chat", std::nullopt}),
         "POST", "/api/ide/v1/web_search",
         R"({"user_input":"k","top_k":5,"model_name":"m","session_id":"msg","conversation_id":"chat"})",
         R"({"references":[{"source":"brave","title":"t","uri":"https://x","icon":"i"}],"code":0})", "Brave",
         {{R"({"code":0})", "references"}, {R"({"references":[{"source":"bing","title":"t","uri":"u","icon":"i"}]})", "bing"}},
         {}});

    // ---- feature gates: the URL comes whole from the caller ----
    const Call gate = [](const http::HTTPClient& client) {
        // The empty device id is still sent as a key, and the custom values go out as an object of
        // their own.
        feature_gate::FeatureGateUser user{"enable_cloud_chat", "VemoAgentServer", "u-1", "i18n", "", {{"region", "sg"}}};
        // The URL is built from the client's own base, so that the call reaches the test's back
        // end on both routes. The request is moved away, which is harmless because each call makes
        // a new one.
        auto got = http_test::run(feature_gating::request_gate_value.to(
            client, client.api_paths.base_url + "/api/v1/feature_gates/value", std::move(user)));
        if (!got) return Outcome{false, got.error().message, got.error().code};
        return Outcome{true, json::debug_form(*got), 0};
    };
    // code is unsigned and data a real boolean: -1 and 1 are refused. A code of 5 next to the data
    // is no failure.
    add({"request_gate_value", gate, "POST", "/api/v1/feature_gates/value",
         R"({"name":"enable_cloud_chat","workspace_name":"VemoAgentServer","user":"u-1","region":"i18n",)"
         R"("device_id":"","custom":{"region":"sg"}})",
         R"({"code":5,"data":true,"message":"m"})", "data: true",
         {{R"({"code":0})", "missing field `data`"}, {R"({"code":0,"data":1})", "boolean"},
          {R"({"code":-1,"data":true})", "u32"}},
         {}});
    return out;
}

// Only the user id is filled in; the other members keep their defaults.
chat::AgentContext user_context() {
    chat::AgentContext c;
    c.user_info.user_id = "u-1";
    return c;
}

// What the host's network stack was handed, and the reply it gives back.
struct HostSeen {
    // Guards all the members below, which the handler's coroutine and the test body both read and
    // write.
    std::mutex m;
    std::string method, url, body;
    http::HeaderMap headers;
    // Set by the test before each call; the other members are filled in by the handler during it.
    std::string reply;
};

// Each row is sent at least twice: once for the good reply, once for each refused one, and once
// for a status of 500. The spans are checked at the end in one go.
TEST(Endpoints, EveryRowOnTheDirectRoute) {
    MockBackend backend;
    const auto client = http_test::gateway_clients(backend.url())(user_context());
    // Recording has to be on before the first call, or there would be no spans to look through
    // afterwards.
    base::set_span_recording(true);
    for (const auto& row : rows()) {
        SCOPED_TRACE(row.operation);
        backend.script({http_test::json_reply(200, row.good)});
        // The mock keeps all requests of the test, so the count from before the call is needed to
        // show that the call sent exactly one.
        const auto before = backend.requests().size();
        auto good = row.call(client);
        ASSERT_TRUE(good.ok) << good.text;
        EXPECT_NE(good.text.find(row.must_show), std::string::npos) << good.text;
        auto requests = backend.requests();
        ASSERT_EQ(requests.size(), before + 1);
        const auto& sent = requests.back();
        EXPECT_EQ(sent.method, row.method);
        EXPECT_EQ(sent.target, row.target);
        EXPECT_EQ(sent.body, row.body);
        // A GET has no body and must not claim a content type either.
        EXPECT_EQ(sent.header("content-type"),
                  row.method == "GET" ? std::nullopt : std::optional<std::string>("application/json"));
        EXPECT_EQ(sent.header("x-ide-dsl"), row.dsl ? std::optional<std::string>("1") : std::nullopt);

        for (const auto& [reply, error] : row.refused) {
            // The status is 200, so the failure can only come from decoding; that is why the code
            // must be the one for undecodable replies.
            backend.script({http_test::json_reply(200, reply)});
            auto bad = row.call(client);
            ASSERT_FALSE(bad.ok) << reply;
            EXPECT_EQ(bad.code, http::undecodable_reply_code) << reply;
            EXPECT_NE(bad.text.find(error), std::string::npos) << bad.text;
        }
        backend.script({http_test::json_reply(500, R"({"code":4321,"message":"down"})")});
        auto failed = row.call(client);
        ASSERT_FALSE(failed.ok);
        // Code and text are taken from the reply's body and not from the status 500.
        EXPECT_EQ(failed.code, 4321);
        EXPECT_EQ(failed.text, "down");
    }
    // Copied before recording is switched off; the pointers used below point into this copy.
    const auto spans = base::recorded_spans();
    base::set_span_recording(false);
    for (const auto& row : rows()) {
        SCOPED_TRACE(row.operation);
        const base::RecordedSpan* found = nullptr;
        // A row makes several calls and so leaves several spans; the loop ends up with the last of
        // them that has a req field.
        for (const auto& s : spans)
            if (s.name == row.operation && s.fields.contains("req")) found = &s;
        ASSERT_NE(found, nullptr);
        // The secrets were in the bodies sent above, so their absence here shows that the span
        // holds a masked form of the request.
        for (const auto& secret : row.hidden)
            EXPECT_EQ(found->fields.at("req").find(secret), std::string::npos) << found->fields.at("req");
    }
}

// Runs the same rows with the host's handler in place of a server. What is sent and what is
// refused must not depend on the route.
TEST(Endpoints, EveryRowOnTheHostRoute) {
    auto seen = std::make_shared<HostSeen>();
    // The handler isn't tied to a client, so the test has to take it out again at its end for
    // later calls to go the direct way.
    http::install_host_json_call([seen](http::HTTPClient, std::string method, std::string url, http::HeaderMap headers,
                                        std::string body, http::HTTPTimeoutConfig)
                                     -> boost::asio::awaitable<std::expected<http::JsonReply, http::HTTPRequestError>> {
        // The reply is copied out while the lock is held, and parsing happens after it is
        // released.
        std::string reply;
        {
            std::lock_guard lock(seen->m);
            seen->method = method;
            seen->url = url;
            seen->headers = headers;
            seen->body = std::move(body);
            reply = seen->reply;
        }
        // bj::parse throws on broken text, so each reply in the table has to be valid JSON, the
        // refused ones too: they may have the wrong shape but not the wrong syntax.
        co_return http::JsonReply{bj::parse(reply), {}};
    });
    // No server stands behind this base URL; the calls end in the handler installed above.
    const auto client = http_test::gateway_clients("http://backend.test")(user_context());
    for (const auto& row : rows()) {
        SCOPED_TRACE(row.operation);
        {
            std::lock_guard lock(seen->m);
            seen->reply = row.good;
        }
        auto good = row.call(client);
        ASSERT_TRUE(good.ok) << good.text;
        {
            std::lock_guard lock(seen->m);
            EXPECT_EQ(seen->method, row.method);
            // The handler is given the whole URL, whereas the mock back end sees only the target.
            EXPECT_EQ(seen->url, "http://backend.test" + row.target);
            EXPECT_EQ(seen->body, row.body);
            // Only the header's presence is checked here; its value is covered by the direct
            // route.
            EXPECT_EQ(seen->headers.contains("x-ide-dsl"), row.dsl);
        }
        for (const auto& [reply, error] : row.refused) {
            {
                std::lock_guard lock(seen->m);
                seen->reply = reply;
            }
            auto bad = row.call(client);
            ASSERT_FALSE(bad.ok) << reply;
            // A reply of the wrong shape gives the same code on both routes, so callers needn't
            // know which one was taken.
            EXPECT_EQ(bad.code, http::undecodable_reply_code);
        }
    }
    // An empty function removes the handler.
    http::install_host_json_call({});
}

TEST(Endpoints, CommercialActivitiesAreReadAsJsonAndTheTenantConfigAsItCame) {
    MockBackend backend;
    // The service gets the client factory and not a finished client, because each of its calls
    // brings its own user context.
    commercial::CommercialServiceImpl service(GatewayCalls(http_test::gateway_clients(backend.url())));
    // The replies are used in the order of the three calls below: activities, the config that is
    // read, and the config that fails.
    backend.script({http_test::json_reply(200, R"({"activity_map":{"a":"{\"on\":true}","b":"not json"}})"),
                    http_test::json_reply(200, R"({"config_info":{"blacklist_repos":[{"repo_id":"r","repo_urls":["u"]}]}})"),
                    http_test::json_reply(500, R"({"code":4100,"message":"no tenant"})")});
    http_test::LogCapture log;
    auto activities = http_test::run(service.get_commercial_activity(user_context(), {{"a", "b"}}));
    ASSERT_TRUE(activities) << activities.error().message;
    // The string for "a" held JSON and became an object. The one for "b" doesn't parse, so it
    // stays a string and is logged, and the call as a whole still succeeds.
    EXPECT_EQ(json::to_text(bj::value(activities->activity_map)), R"({"a":{"on":true},"b":"not json"})");
    EXPECT_NE(log.text().find("Failed to parse JSON for activity b: "), std::string::npos) << log.text();
    auto config = http_test::run(service.get_tenant_user_config(user_context()));
    ASSERT_TRUE(config) << config.error().message;
    ASSERT_EQ(config->config_info.blacklist_repos.size(), 1u);
    // The reply had no security_rules key.
    EXPECT_TRUE(config->security_rules.empty());
    auto failed = http_test::run(service.get_tenant_user_config(user_context()));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code, 4100);
    // The failure goes to the log and to the caller, who gets the server's own code.
    EXPECT_NE(log.text().find("Failed to get tenant user config: "), std::string::npos) << log.text();
}


// The records nested in the replies: required and optional keys, unknown keys skipped, the array
// form, and the failures that fail the whole reply.
TEST(Endpoints, ReplyPartsDecodeByTheirRules) {
    // Passes only if decoding failed and the message contains the piece. Otherwise the result
    // carries the real message, or "decoded", into the test's output.
    const auto fails = [](auto decoded, const std::string& piece) {
        if (decoded) return ::testing::AssertionFailure() << "decoded";
        if (decoded.error().message.find(piece) == std::string::npos)
            return ::testing::AssertionFailure() << decoded.error().message;
        return ::testing::AssertionSuccess();
    };
    // Just the keys, without braces, so that each check below can add a timestamp, leave it out or
    // give it twice.
    const std::string files = R"("go_mod_url":"g","model_func_url":"m","builtin_tools_url":"b","web_view_html_url":"w")";
    EXPECT_EQ(json::from_text<WebUIFiles>("{" + files + R"(,"timestamp":7,"x":{"y":[1]}})").value().timestamp, 7u);
    // In the array form the position decides, and the timestamp is the fifth element.
    EXPECT_EQ(json::from_text<WebUIFiles>(R"(["g","m","b","w",9])").value().timestamp, 9u);
    EXPECT_TRUE(fails(json::from_text<WebUIFiles>("{" + files + "}"), "missing field `timestamp`"));
    EXPECT_TRUE(fails(json::from_text<WebUIFiles>("{" + files + R"(,"timestamp":-1})"), "expected u64"));
    // An array that is too short is refused by its length and not by the name of a missing member.
    EXPECT_TRUE(fails(json::from_text<WebUIFiles>(R"(["g","m"])"), "invalid length 2, expected struct WebUIFiles with 5 elements"));
    EXPECT_TRUE(fails(json::from_text<WebUIFiles>("{" + files + R"(,"timestamp":1,"timestamp":2})"), "duplicate field `timestamp`"));

    const std::string extra = R"("extra_info":{"input_token":1,"output_token":2,"cache_read_token":3,"cache_write_token":4})";
    // Ends with a comma, so another key must follow; the checks add the amount, the extra info or
    // both.
    const std::string usage = R"("session_id":"s","usage_time":5,"use_max_mode":false,"model_name":"m","mode":"auto",)";
    auto plain = json::from_text<chat::SessionUsage>("{" + usage + R"("amount_float":1.5,"cost_money_float":null,)" + extra + "}");
    ASSERT_TRUE(plain) << plain.error().message;
    // cost_money_float was null and remain_discount_times wasn't there at all; both read as empty.
    EXPECT_FALSE(plain->cost_money_float);
    EXPECT_FALSE(plain->remain_discount_times);
    // The amount has no such leniency: leaving it out fails the record.
    EXPECT_TRUE(fails(json::from_text<chat::SessionUsage>("{" + usage + extra + "}"), "missing field `amount_float`"));
    EXPECT_TRUE(fails(json::from_text<chat::SessionUsageExtraInfo>(
                          R"({"input_token":-1,"output_token":2,"cache_read_token":3,"cache_write_token":4})"),
                      "expected u32"));

    // Leaves out mtime and size, to show that the first is required and the second isn't.
    const std::string set = R"("id":"i","name":"n","description":"d","documents":{"items":[],"count":0})";
    EXPECT_FALSE(json::from_text<DocumentSetInfoData>("{" + set + R"(,"mtime":3})").value().size);
    EXPECT_TRUE(fails(json::from_text<DocumentSetInfoData>("{" + set + "}"), "missing field `mtime`"));

    EXPECT_EQ(json::from_text<protocol::StringOrNumber>(R"("abc")").value().value, "abc");
    // A number is kept as its text, sign included, so callers see a string in both cases.
    EXPECT_EQ(json::from_text<protocol::StringOrNumber>("-12").value().value, "-12");
    // Only whole numbers are accepted. The last one, 18446744073709551615, is the largest unsigned
    // 64-bit number and too big for a signed one. Each failure gives the same general text, which
    // doesn't say what was wrong.
    for (const char* bad : {"1.5", "true", "null", "[]", "18446744073709551615"})
        EXPECT_TRUE(fails(json::from_text<protocol::StringOrNumber>(bad),
                          "data did not match any variant of untagged enum StringOrNumber"))
            << bad;
}

// The wiki's progress and status calls: a reply with code 0 is returned, another code is logged and
// returned as it came, a failed call is logged and becomes the operation's own text.
TEST(Endpoints, WikiProgressAndStatusOutcomesAndTheirLogLines) {
    MockBackend backend;
    const auto client = http_test::gateway_clients(backend.url())(user_context());
    // Shared by the two tables below. The code is compared only when the call succeeds, the error
    // text only when it fails.
    struct Case {
        const char* name;
        int status;
        std::string reply;
        bool ok;
        std::int32_t code;
        std::string log_line;  // a warning the call writes, or empty for none
        std::string error;     // the start of the failure's text
    };
    // In the failed row the code 4100 from the body appears in neither text: both name the status
    // 500 and the message "down".
    const std::vector<Case> progress = {
        {"accepted", 200, R"({"code":0,"message":"ok"})", true, 0, "", ""},
        {"refused", 200, R"({"code":7,"message":"busy"})", true, 7,
         "[wiki] (update_wiki_progress_status) API error: code=7, message=busy", ""},
        {"failed", 500, R"({"code":4100,"message":"down"})", false, 0, "[wiki] (update_wiki_progress_status) failed: http request error: status_code 500, down",
         "Failed to update wiki progress status: http request error: status_code 500, down"},
    };
    for (const auto& c : progress) {
        SCOPED_TRACE(c.name);
        backend.script({http_test::json_reply(c.status, c.reply)});
        // Made anew for each case, so a line logged by an earlier one can't satisfy the check.
        http_test::LogCapture log;
        auto got = http_test::run(wiki::update_wiki_progress_status(client, "u-1", "/ws", 2, "paused"));
        ASSERT_EQ(got.has_value(), c.ok);
        // A refusal such as code 7 arrives as a success, so a caller has to look at the code as
        // well.
        if (c.ok) EXPECT_EQ(got->code, c.code);
        else EXPECT_EQ(got.error(), c.error);
        if (c.log_line.empty()) EXPECT_EQ(log.text().find("[wiki]"), std::string::npos) << log.text();
        else EXPECT_NE(log.text().find(c.log_line), std::string::npos) << log.text();
        EXPECT_EQ(backend.requests().back().body,
                  R"({"workspace_path":"/ws","version_id":2,"progress_status":"paused","user_id":"u-1"})");
    }
    // The ready reply carries no code and reads as 0. A reply with status 200 that can't be
    // decoded takes the same path as a failed call: one log line and the operation's own text.
    const std::vector<Case> status = {
        {"ready", 200, R"({"catalogs":[],"status":{"wiki_status":"ready"},"catalog_total":3})", true, 0, "", ""},
        {"refused", 200, R"({"code":10001,"message":"no wiki"})", true, 10001,
         "[wiki]  (wiki_status) API returned error code: 10001, message: no wiki", ""},
        {"failed", 500, R"({"code":4100,"message":"down"})", false, 0,
         "[wiki] (wiki_status) Failed to fetch wiki status: http request error: status_code 500, down",
         "Failed to fetch wiki status: http request error: status_code 500, down"},
        {"undecodable", 200, R"({"catalog_total":-1})", false, 0, "[wiki] (wiki_status) Failed to fetch wiki status: ",
         "Failed to fetch wiki status: "},
    };
    for (const auto& c : status) {
        SCOPED_TRACE(c.name);
        backend.script({http_test::json_reply(c.status, c.reply)});
        http_test::LogCapture log;
        auto got = http_test::run(wiki::fetch_wiki_status(client, "u-1", "/ws"));
        ASSERT_EQ(got.has_value(), c.ok);
        if (c.ok) EXPECT_EQ(got->code, c.code);
        else EXPECT_TRUE(got.error().starts_with(c.error)) << got.error();
        if (c.log_line.empty()) EXPECT_EQ(log.text().find("[wiki]"), std::string::npos) << log.text();
        else EXPECT_NE(log.text().find(c.log_line), std::string::npos) << log.text();
        // The case's own request is the last one, since the mock keeps those of all earlier cases.
        EXPECT_EQ(backend.requests().back().target, "/api/ide/v1/wiki/get_wiki_status");
        EXPECT_EQ(backend.requests().back().body, R"({"workspace_path":"/ws","user_id":"u-1"})");
    }
}

// A request whose debug form counts how often it is built.
struct CountedRequest {
    std::string name;
};
// Gives the request its JSON form with the single key "name"; the debug form is written by hand
// below so that it can count.
CORVO_JSON_RECORD(CountedRequest, (), (name))
int counted_debug_forms = 0;
// The text for the span's req field. Each build raises the counter, which the test sets back to 0
// before each call.
std::string corvo_json_debug(const CountedRequest& r) {
    ++counted_debug_forms;
    return "CountedRequest { name: " + r.name + " }";
}

// The span's `req` is the request's debug form while someone looks at spans, and that form is not
// built for a span nobody looks at.
TEST(Endpoints, TheRequestsDebugFormIsBuiltOnlyForAnObservedSpan) {
    // The first value names the operation and is also the span's name, by which the loop below
    // finds it.
    static constexpr http::Endpoint<CountedRequest, http::EmptyBody> counted{"counted_call", "POST", "/api/counted"};
    MockBackend backend;
    const auto client = http_test::gateway_clients(backend.url())(user_context());
    // The same call is made with recording off and then on; only the debug form may differ, not
    // the request that is sent.
    for (const bool observed : {false, true}) {
        SCOPED_TRACE(observed);
        counted_debug_forms = 0;
        base::set_span_recording(observed);
        backend.script({http_test::json_reply(200, R"({})")});
        auto got = http_test::run(counted(client, CountedRequest{"n-1"}));
        // Taken before recording is switched off, and switched off before the first assertion that
        // can leave the test.
        const auto spans = base::recorded_spans();
        base::set_span_recording(false);
        ASSERT_TRUE(got) << got.error().message;
        EXPECT_EQ(backend.requests().back().body, R"({"name":"n-1"})");
        // Once and not more when observed: the form isn't built a second time for another field or
        // log line.
        EXPECT_EQ(counted_debug_forms, observed ? 1 : 0);
        // Without recording there is no span to look for.
        if (!observed) continue;
        const base::RecordedSpan* found = nullptr;
        for (const auto& s : spans)
            if (s.name == "counted_call") found = &s;
        ASSERT_NE(found, nullptr);
        EXPECT_EQ(found->fields.at("req"), "CountedRequest { name: n-1 }");
        // Spans of gateway calls carry this fixed target as their module.
        EXPECT_EQ(found->fields.at("module"), std::string(http::gateway_span_target));
    }
}

}  // namespace corvo::adapter::endpoints_test
