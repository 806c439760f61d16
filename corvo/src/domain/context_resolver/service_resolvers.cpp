// The resolvers that ask a neighbouring service: changed files, rules, web pages and docsets.

#include "domain/context_resolver/manager.hpp"
#include "domain/context_resolver/resolvers.hpp"
#include "infrastructure/telemetry/events/emitter.hpp"

#include "corvo/base/log.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

namespace corvo::context_resolver {

namespace asio = boost::asio;
namespace bj = boost::json;
namespace fs = std::filesystem;

namespace {

// Looks a service up in the shared resolver module. The module may hold the pointer under its
// mutable or its const type, so both are tried, the mutable one first. Null means that there is no
// module or that neither type is registered, and the caller has to handle it.
template <class Service>
std::shared_ptr<const Service> from_module() {
    auto module = resolver_module();
    if (!module) return nullptr;
    if (const auto* s = module->try_get_global<std::shared_ptr<Service>>()) return *s;
    if (const auto* s = module->try_get_global<std::shared_ptr<const Service>>()) return *s;
    return nullptr;
}

// Brings Windows separators to forward slashes, so that later prefix tests and set lookups compare
// one spelling: "a\b.md" becomes "a/b.md".
std::string slashes(std::string s) {
    std::replace(s.begin(), s.end(), '\\', '/');
    return s;
}

std::string lower(std::string_view s) {
    std::string out(s);
    // std::tolower is undefined for negative values other than EOF, so the lambda takes the byte
    // as unsigned char. The change is made byte by byte, which keeps the length of the string.
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

// Compares whole path components, so the folder /w/src does not match /w/src2/a.cpp as a plain
// text prefix would. With file /w/src/a.cpp and folder /w the result is "src/a.cpp"; when both are
// equal it is an empty string, which differs from nullopt, the answer for no match.
std::optional<std::string> strip_components(const fs::path& file, const fs::path& folder) {
    auto f = file.begin();
    for (auto c = folder.begin(); c != folder.end(); ++c, ++f) {
        // The end test has to come first, because a file path shorter than the folder would
        // otherwise be dereferenced past its last component.
        if (f == file.end() || *f != *c) return std::nullopt;
    }
    fs::path rest;
    for (; f != file.end(); ++f) rest /= *f;
    return slashes(rest.string());
}

fs::path canonical_or(const std::string& path) {
    std::error_code ec;
    // The error_code overload reports a path that does not exist through ec instead of throwing.
    // Such a path is then used as given, with symlinks and dot segments left unresolved.
    auto c = fs::canonical(path, ec);
    return ec ? fs::path(path) : c;
}

// Counts UTF-8 characters by skipping continuation bytes, whose top two bits are 10. "é" takes two
// bytes and counts as one.
std::size_t char_count(std::string_view s) {
    std::size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

// Gives the byte offset at which character number `chars` begins, counted from zero, or the full
// size when the text is shorter. For "éa" and 1 the result is 2.
std::size_t byte_of_char(std::string_view s, std::size_t chars) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
        if (seen == chars) return i;
        ++seen;
    }
    return s.size();
}

}  // namespace

// Tries the strictest comparison first: resolved paths, then the paths as written, then a prefix
// test that ignores ASCII case. The second step helps when just one of the two paths exists on
// disk, since then a symlink may be resolved on one side and not on the other.
std::string rule_relative_path(const std::string& file, const std::string& folder) {
    const std::string file_n = slashes(file), folder_n = slashes(folder);
    if (auto r = strip_components(canonical_or(file_n), canonical_or(folder_n))) return *r;
    if (auto r = strip_components(fs::path(file_n), fs::path(folder_n))) return *r;
    // Last attempt, on plain text. File "C:\Work\a.md" with folder "c:/work" matches here: the
    // first seven characters are cut, "/a.md" remains, and the loop below drops the slash to give
    // "a.md". When the case differs, the cut is placed by characters, so it lands on the start of
    // one.
    if (lower(file_n).starts_with(lower(folder_n))) {
        std::string rest = file_n.starts_with(folder_n) ? file_n.substr(folder_n.size())
                                                        : file_n.substr(byte_of_char(file_n, char_count(folder_n)));
        while (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
        return rest;
    }
    // A file that matches the folder in none of the three ways comes back whole, though with
    // forward slashes.
    return file_n;
}

// Turns the pending file changes into render data. A missing context, a disabled feature, a failed
// command and an empty diff all end in nullopt, so this resolver then contributes nothing; a
// failure is logged and not passed on as an error.
Resolve FileDiffResolver::resolve(OptionalContext context) const {
    if (!context) co_return std::nullopt;
    if (!extra_config_flag(context->model_info, &model::ModelExtraConfig::v3_enable_file_diff_resolver_v2)) {
        CORVO_LOG_INFO("[FileDiffResolver] Feature disabled by config");
        co_return std::nullopt;
    }
    auto diff = co_await service_->invoke_get_file_diff_command(context->request_context);
    if (!diff) {
        CORVO_LOG_WARN("[FileDiffResolver] Failed to get file diff: {}", diff.error());
        co_return std::nullopt;
    }
    // An empty diff is a normal outcome of a finished command, so it gets the timing mark as a
    // successful one does. The exits above leave without a mark.
    if (diff->modified.empty() && diff->deleted.empty()) {
        CORVO_LOG_INFO("[FileDiffResolver] No file changes detected");
        add_resolver_timing_mark("rs_06_resolver_file_diff");
        co_return std::nullopt;
    }
    // The sizes are logged here because both lists are moved from a few lines further down.
    CORVO_LOG_INFO("[FileDiffResolver] File changes detected: {} modified, {} deleted", diff->modified.size(),
                   diff->deleted.size());
    ContextResolverResult result;
    result.id = "file_diff";
    // The initializer is positional and takes the deleted files before the modified ones, the
    // reverse of the log line above.
    result.render_context.emplace().file_changes =
        context::FilesChangesContext{std::move(diff->deleted), std::move(diff->modified)};
    add_resolver_timing_mark("rs_06_resolver_file_diff");
    co_return result;
}

// Collects the rules that apply to a request from three sources: rules in always_apply mode, rule
// files the user mentioned, and rules tied to the mentioned files. Once a registry is found a
// result is returned even if no rule applies, with its references left unset.
Resolve CustomRuleResolver::resolve(OptionalContext context) const {
    if (!context) co_return std::nullopt;
    std::shared_ptr<rules::RuleServiceRegistry> registry;
    // An injected provider takes precedence. If it returns null the module is not consulted, and
    // the resolver gives up below.
    if (registry_) {
        registry = registry_();
    } else if (auto module = resolver_module()) {
        if (const auto* found = module->try_get_global<std::shared_ptr<rules::RuleServiceRegistry>>()) registry = *found;
    }
    if (!registry) {
        CORVO_LOG_ERROR("[RuleResolverImpl::resolve] Failed to load rules: ()");
        co_return std::nullopt;
    }
    auto service = registry->rule_service(context->request_context.project_id.value_or(""));

    std::vector<std::string> mentioned;
    const auto& mentions = context->mention_context;
    // Keeps the first mention of each file in the user's order; the set serves just to spot
    // repeats.
    if (mentions && mentions->hash_files) {
        std::set<std::string> seen;
        for (const auto& f : *mentions->hash_files)
            if (seen.insert(f.file_path).second) mentioned.push_back(f.file_path);
    }
    // With no mentioned files the service receives nullopt and not an empty list. The list is
    // copied, since the fallback further down still walks `mentioned`.
    std::optional<std::vector<std::string>> asked;
    if (!mentioned.empty()) asked = mentioned;
    auto loaded = co_await service->load_rules(context->request_context, std::move(asked));
    if (!loaded.updated_rules.empty())
        CORVO_LOG_INFO("[RuleResolverImpl::resolve] Rules updated: {} rules", loaded.updated_rules.size());

    std::vector<std::string> applicable;
    std::set<std::string> in_set;
    // Separators are unified before the duplicate test, so "a\b.md" and "a/b.md" count as one
    // rule. The vector keeps the order of first appearance, which a set alone would lose.
    auto add = [&](std::string path) {
        path = slashes(std::move(path));
        if (in_set.insert(path).second) applicable.push_back(std::move(path));
    };
    // Held in a named local because the iterator below points into it.
    const rules::WorkspaceRules workspace = service->get_workspace_rules();
    if (auto always = workspace.find(rules::RuleApplyMode::always_apply); always != workspace.end())
        for (const auto& rule : always->second) add(rule->path);
    // Stays unset when the request has no rule file list, but becomes an empty list when the
    // request carries an empty one. It keeps the paths as mentioned, with repeats and original
    // separators, unlike `applicable`.
    std::optional<std::vector<std::string>> rule_file_paths;
    if (mentions && mentions->hash_rule_files) {
        rule_file_paths.emplace();
        for (const auto& r : *mentions->hash_rule_files) {
            add(r.file_path);
            rule_file_paths->push_back(r.file_path);
        }
    }
    // On-demand rules named by the load take precedence. Matching the mentioned files against the
    // rules one by one is the fallback for when the load named none.
    if (!loaded.on_demand_rule_paths.empty()) {
        for (auto& p : loaded.on_demand_rule_paths) add(std::move(p));
    } else if (!mentioned.empty() && context->request_context.workspace_folders) {
        const auto& folders = *context->request_context.workspace_folders;
        for (const auto& file : mentioned) {
            if (folders.empty()) continue;
            // The first folder that is a text prefix of the file wins. A file under none of them
            // is measured against the first folder, so the list must not be empty here.
            const std::string* folder = &folders.front();
            for (const auto& f : folders)
                if (file.starts_with(f)) {
                    folder = &f;
                    break;
                }
            // Rules are looked up by the path relative to the chosen folder; for folder /w, the
            // file /w/src/a.cpp is asked for as "src/a.cpp".
            for (const auto& rule : service->get_rules_for_file(rule_relative_path(file, *folder))) add(rule->path);
        }
    }

    ContextResolverResult result;
    result.id = "custom_rules";
    if (!applicable.empty()) {
        auto& references = result.references.emplace();
        for (auto& path : applicable) {
            context::ContextResolverReference r;
            // The name has to be taken before `path` is moved into the uri below. For
            // "rules/style.md" both the file name and the scheme become "style.md"; a path ending
            // in a slash has no name and leaves the scheme unset.
            std::string name = fs::path(path).filename().string();
            r.file_name = name;
            if (!name.empty()) r.scheme = name;
            r.uri = std::move(path);
            r.reference_type = context::ReferenceType{9};
            references.push_back(std::move(r));
        }
    }
    auto& render = result.render_context.emplace();
    render.hash_rule_file_paths = std::move(rule_file_paths);
    std::vector<context::TextPair> updated;
    for (auto& rule : loaded.updated_rules)
        updated.push_back(context::TextPair{std::move(rule.path), std::move(rule.scope)});
    // Set even when nothing was updated, so the field then holds an empty list and not nullopt.
    render.updated_rule_files = std::move(updated);
    co_return result;
}

// ---- web search ----

namespace {

using FetchOutcome = std::expected<std::vector<web_search::SearchReference>, web_search::SearchError>;

// Sums the content bytes and divides once at the end, rounding down: two pages of 800 bytes give
// 1, while 1000 bytes in all give 0. The figure is used for logging.
std::size_t total_kb(const std::vector<web_search::SearchReference>& refs) {
    std::size_t bytes = 0;
    for (const auto& r : refs) bytes += r.content.size();
    return bytes / 1024;
}

// Takes its arguments by value because the coroutine is spawned and suspends; references to the
// caller's temporaries could dangle by the time it runs.
asio::awaitable<FetchOutcome> fetch_links(std::shared_ptr<const web_search::SearchService> service,
                                          chat::AgentContext request_context, std::vector<std::string> links) {
    // No links counts as success with nothing found, not as an error. The resolver relies on that
    // difference when it decides whether the whole search failed.
    if (links.empty()) co_return std::vector<web_search::SearchReference>{};
    CORVO_LOG_INFO("[call_web] Fetching {} links concurrently", links.size());
    auto fetched = co_await service->build_reference_links(request_context, std::move(links), std::nullopt,
                                                      web_search::ReferenceLinkType::user_input);
    if (!fetched) {
        CORVO_LOG_ERROR("[call_web] Error fetching links: {}", fetched.error().display());
        co_return std::unexpected(std::move(fetched.error()));
    }
    CORVO_LOG_INFO("[call_web] Fetched {} links, total size: {} KB", fetched->size(), total_kb(*fetched));
    co_return std::move(*fetched);
}

struct WebSearchPayload {
    std::int32_t status = 0;
    std::optional<std::string> error_code;
    std::optional<std::string> error_msg;
    std::optional<std::string> extra;
};

// Writes all four keys every time, with an explicit null for a missing value, so the shape of the
// payload does not depend on the outcome.
bj::value payload_json(const WebSearchPayload& p) {
    bj::object o;
    o["status"] = p.status;
    o["errorCode"] = p.error_code ? bj::value(*p.error_code) : bj::value(nullptr);
    o["errorMsg"] = p.error_msg ? bj::value(*p.error_msg) : bj::value(nullptr);
    o["extra"] = p.extra ? bj::value(*p.extra) : bj::value(nullptr);
    return o;
}

// Runs one keyword search and reports it as a telemetry event. The event is created before the
// request and closed after it for success and error alike; an empty keyword returns early and
// sends no event.
asio::awaitable<FetchOutcome> search_keyword(std::shared_ptr<const web_search::SearchService> service,
                                             ContextResolverContext context, std::string keyword) {
    if (keyword.empty()) co_return std::vector<web_search::SearchReference>{};
    telemetry::DrelmEvent event;
    WebSearchPayload payload;
    payload.extra = "web_search_resolver";
    CORVO_LOG_INFO("[call_web] Searching keyword: {}", keyword);
    // The fields are matched by position, so their order must follow the declaration of
    // SearchRequest. The keyword is copied, as it is logged again once the request has been moved
    // away.
    web_search::SearchRequest request{keyword, 5, "lang_en", context.model_info.model_name, context.user_message_id,
                                      context.chat_session_id};
    auto found = co_await service->search_by_keywords(context.request_context, std::move(request));
    FetchOutcome outcome;
    if (!found) {
        payload.status = 1;
        payload.error_code = std::to_string(found.error().code);
        payload.error_msg = found.error().message;
        CORVO_LOG_ERROR("[call_web] Error searching keyword: {}", found.error().display());
        outcome = std::unexpected(found.error());
    } else {
        CORVO_LOG_INFO("[call_web] Found {} results for keyword: {}", found->references.size(), keyword);
        payload.status = 1;
        // An empty answer is told apart from a filled one in the telemetry payload, yet the caller
        // gets it as a successful, empty list.
        if (found->references.empty()) {
            payload.error_code = "10000002";
            payload.error_msg = "No search results found";
        } else {
            payload.error_code = found->error_code ? std::to_string(*found->error_code) : std::string("10000000");
            payload.error_msg = found->error_msg.value_or("");
        }
        // Moved last, because the log line and the emptiness test above still read the references.
        outcome = std::move(found->references);
    }
    telemetry::end_drelm_event(std::move(event), telemetry::drelm_context_of(context.request_context),
                               telemetry::DrelmName::web_search, payload_json(payload));
    co_return outcome;
}

ContextResolverResult web_result(web_search::SearchReferenceData data) {
    ContextResolverResult result;
    result.id = "web_search";
    result.render_context.emplace().search_reference_data = std::move(data);
    return result;
}

web_search::SearchReferenceData failed_search() {
    web_search::SearchReferenceData data;
    data.status = web_search::SearchReferenceStatus::Failed;
    data.error_code = 10000000;
    return data;
}

}  // namespace

// Fetches the links the user mentioned and searches for a keyword at the same time, then merges
// both into one list of at most ten references. With a context present the answer is a result in
// any case: without web mentions, or when both branches fail, it carries the Failed status.
Resolve WebSearchResolver::resolve(OptionalContext context) const {
    if (!context) co_return std::nullopt;
    auto service = service_ ? service_() : from_module<web_search::SearchService>();
    // The substitute service saves the code below from null checks.
    if (!service) service = std::make_shared<const web_search::UnavailableSearchService>();
    const auto& mentions = context->mention_context;
    if (!mentions || !mentions->hash_webs || mentions->hash_webs->empty()) co_return web_result(failed_search());
    const auto& webs = *mentions->hash_webs;
    std::vector<std::string> links;
    // The limit counts mentions and not links. If three of the first ten have no link, seven links
    // are fetched, and a link in the eleventh mention is ignored.
    for (std::size_t i = 0; i < webs.size() && i < 10; ++i)
        if (webs[i].link && !webs[i].link->empty()) links.push_back(*webs[i].link);
    std::string keyword;
    // Unlike the links, the keyword is sought in all mentions, and the first one that is not empty
    // wins. The others are not searched.
    for (const auto& w : webs)
        if (w.key_word && !w.key_word->empty()) {
            keyword = *w.key_word;
            break;
        }

    auto ex = co_await asio::this_coro::executor;
    // With asio::deferred nothing runs yet; both coroutines start when the group is awaited. That
    // is what makes them concurrent instead of one after the other.
    auto fetch = asio::co_spawn(ex, fetch_links(service, context->request_context, std::move(links)), asio::deferred);
    auto search = asio::co_spawn(ex, search_keyword(service, *context, std::move(keyword)), asio::deferred);
    auto group = asio::experimental::make_parallel_group(std::move(fetch), std::move(search));
    auto [order, e1, fetched, e2, searched] =
        co_await group.async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    (void)order;
    // A coroutine that threw has no outcome of its own, so the exceptions are checked before
    // either outcome is read.
    if (e1) std::rethrow_exception(e1);
    if (e2) std::rethrow_exception(e2);
    // Both must have failed. One error beside a success, even an empty one, still leads to a
    // Completed result with whatever was gathered.
    if (!fetched && !searched) co_return web_result(failed_search());

    web_search::SearchReferenceData data;
    data.status = web_search::SearchReferenceStatus::Completed;
    std::set<std::string> seen;
    // Fetched links go first, so they win over search hits with the same link and take the free
    // places first. Eight distinct links and five distinct hits, one of them a repeat, give ten
    // references: eight plus the first two new hits.
    for (auto* list : {fetched ? &*fetched : nullptr, searched ? &*searched : nullptr}) {
        if (!list) continue;
        for (auto& r : *list) {
            if (data.references.size() == 10) break;
            // The link is copied into the set before the reference is moved, and the move happens
            // just for a link not seen so far.
            if (seen.insert(r.link).second) data.references.push_back(std::move(r));
        }
    }
    CORVO_LOG_INFO("[call_web] Returning {} unique references, total content size: {} KB", data.references.size(),
                   total_kb(data.references));
    co_return web_result(std::move(data));
}

// ---- docsets ----

namespace {

using DocsetOutcome = std::expected<docset::DocsetPassages, docset::DocsetError>;
using Clock = std::chrono::steady_clock;

// The finish time is stored with the outcome because the group resumes the resolver when the
// slowest query is done. Reading the clock there would give all three the same duration.
struct Timed {
    DocsetOutcome outcome;
    Clock::time_point finished;
};

// The three wrappers differ in the service call and the entry type they take. They own their
// arguments for the length of the query and read the clock as soon as the answer arrives.
asio::awaitable<Timed> timed_remote(std::shared_ptr<const docset::DocsetService> s, chat::AgentContext c,
                                    std::vector<docset::DocsetEntry> d, std::string q) {
    auto r = co_await s->retrieve_remote_docset_rag(c, std::move(d), std::move(q), std::nullopt, 0);
    co_return Timed{std::move(r), Clock::now()};
}
asio::awaitable<Timed> timed_local(std::shared_ptr<const docset::DocsetService> s, chat::AgentContext c,
                                   std::vector<docset::LocalDocsetReference> d, std::string q) {
    auto r = co_await s->retrieve_ckg_docset_rag(c, std::move(d), std::move(q), std::nullopt);
    co_return Timed{std::move(r), Clock::now()};
}
asio::awaitable<Timed> timed_enterprise(std::shared_ptr<const docset::DocsetService> s, chat::AgentContext c,
                                        std::vector<docset::DocsetEntry> d, std::string q) {
    auto r = co_await s->retrieve_doc_chunk(c, std::move(d), std::move(q));
    co_return Timed{std::move(r), Clock::now()};
}

}  // namespace

// Sorts the mentioned docsets into local, online and enterprise ones, queries the three groups
// concurrently and joins the passages in that order. A group that reports an error is logged and
// left out, while the others still deliver.
Resolve DocsetResolver::resolve(OptionalContext context) const {
    if (!context) {
        CORVO_LOG_INFO("In `DocsetResolver.resolve`, context is none, return None.");
        co_return std::nullopt;
    }
    if (!context->mention_context) co_return std::nullopt;
    const auto docs = context->mention_context->hash_docs.value_or(std::vector<chat::MentionHashDoc>{});
    if (docs.empty()) {
        CORVO_LOG_INFO("In `DocsetResolver.resolve`, hash_docs is empty, return None.");
        co_return std::nullopt;
    }
    std::map<std::string, std::string> tags;
    // When two docsets share a project id the later tag replaces the earlier one. Docsets without
    // an id share the empty key.
    for (const auto& d : docs) tags[d.project_id.value_or("")] = d.tag.value_or("");
    std::vector<docset::DocsetEntry> online, enterprise;
    std::vector<docset::LocalDocsetReference> local;
    for (const auto& d : docs) {
        docset::DocsetEntry e{d.index_time, d.tag.value_or(""), d.entry_point, d.prefix, d.doc_type, d.project_id,
                              d.relative_globs_to_load.value_or(std::vector<std::string>{}),
                              docset::docset_kind_of(d.doc_type)};
        switch (e.kind) {
            case docset::DocsetKind::official: online.push_back(std::move(e)); break;
            case docset::DocsetKind::enterprise: enterprise.push_back(std::move(e)); break;
            // All remaining kinds are treated as local. They are addressed by project id, so an
            // entry without one is dropped and does not show up in the counts either.
            default:
                if (e.project_id && !e.project_id->empty()) {
                    // Only a set of local files names globs; a set reached by URL has none.
                    std::optional<std::vector<std::string>> globs;
                    if (e.kind == docset::DocsetKind::local_file) globs = e.relative_globs_to_load;
                    local.push_back({*e.project_id, e.entry_point, std::move(globs)});
                }
        }
    }
    // Taken now because the lists are moved into the queries below and their sizes could not be
    // trusted afterwards.
    const std::size_t counts[3] = {local.size(), online.size(), enterprise.size()};
    const auto started = Clock::now();
    auto ex = co_await asio::this_coro::executor;
    const auto& rc = context->request_context;
    // The order local, online, enterprise is a contract within this function: the bindings,
    // `counts`, `sources`, `labels` and `outcomes` are all matched to it by index. A query is
    // started for an empty list too.
    auto group = asio::experimental::make_parallel_group(
        asio::co_spawn(ex, timed_local(service_, rc, std::move(local), context->user_message), asio::deferred),
        asio::co_spawn(ex, timed_remote(service_, rc, std::move(online), context->user_message), asio::deferred),
        asio::co_spawn(ex, timed_enterprise(service_, rc, std::move(enterprise), context->user_message),
                       asio::deferred));
    auto [order, e0, local_r, e1, online_r, e2, enterprise_r] =
        co_await group.async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    (void)order;
    // An exception, unlike an error value, ends the whole resolve. If several were thrown, the
    // first in group order is raised.
    for (auto& e : {e0, e1, e2})
        if (e) std::rethrow_exception(e);

    static constexpr std::string_view sources[3] = {"local", "remote", "enterprise"};
    static constexpr std::string_view labels[3] = {"Local", "Online", "Enterprise"};
    Timed* outcomes[3] = {&local_r, &online_r, &enterprise_r};
    std::vector<context::ExternalDocument> collected;
    const auto drelm = telemetry::drelm_context_of(rc);
    for (std::size_t i = 0; i < 3; ++i) {
        auto& timed = *outcomes[i];
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timed.finished - started).count();
        bj::object category{{"source", sources[i]}};
        bj::object metrics{{"docset_count", static_cast<std::uint32_t>(counts[i])}};
        if (timed.outcome) {
            CORVO_LOG_DEBUG("[DocsetResolver] {} docset result: {}", labels[i], json::debug_form(*timed.outcome));
            // Index 0 is the local group. Its passages take the tag from the user's mention where
            // the project id is known; others keep the tag they came with.
            if (i == 0)
                for (auto& p : *timed.outcome)
                    if (auto it = tags.find(p.related_doc.project_id); it != tags.end()) p.related_doc.tag = it->second;
            category["is_success"] = "true";
            category["error_msg"] = "";
            metrics["retrieve_slices_count"] = static_cast<std::uint32_t>(timed.outcome->size());
            for (auto& p : *timed.outcome) collected.push_back(std::move(p));
        } else {
            CORVO_LOG_ERROR("In `DocsetResolver.resolve`, error = {}", timed.outcome.error().message);
            category["is_success"] = "false";
            category["error_msg"] = timed.outcome.error().message;
            metrics["retrieve_slices_count"] = 0;
        }
        // Milliseconds from the common start to this group's own finish. A negative value is
        // raised to zero first, since the cast to unsigned would turn it into a huge number.
        metrics["duration"] = static_cast<std::uint32_t>(ms < 0 ? 0 : ms);
        if (i < 2)
            CORVO_LOG_DEBUG("[DocsetResolver] Sending drelm event: \"{}\" with payload: {} and metrics: {}",
                            "kesto_corvo_docset_retrieve", bj::serialize(category), bj::serialize(metrics));
        // One event goes out per group, whether it succeeded, failed or had no docsets. It is
        // built from the common start time.
        telemetry::end_drelm_event_with_metrics(telemetry::DrelmEvent(started), drelm,
                                                telemetry::DrelmName::docset_retrieve, bj::value(category),
                                                bj::value(metrics));
    }
    // A result is returned even if all three groups failed, with an empty list of documents.
    ContextResolverResult result;
    result.id = "external_document";
    result.render_context.emplace().document_contexts = std::move(collected);
    co_return result;
}

}  // namespace corvo::context_resolver
