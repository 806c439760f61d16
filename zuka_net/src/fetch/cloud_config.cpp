// Cloud configuration rules: conditions on a request and changes made when they all hold.
#include "fetch/layers.hpp"

#include "core/log.hpp"

#include <boost/url/parse.hpp>

namespace zuka_net::fetch::cloud {
namespace {

constexpr const char* kCloudConfigTarget = "zuka_net::fetch::layer::cloud_config";

bool holds(const Filter& f, const Request& req) {
    struct V {
        const Request& r;
        bool operator()(const Never&) const { return false; }
        bool operator()(const Methods& m) const {
            return std::find(m.list.begin(), m.list.end(), r.method) != m.list.end();
        }
        bool operator()(const UrlEquals& u) const {
            const std::string s(r.uri.buffer());
            return std::find(u.list.begin(), u.list.end(), s) != u.list.end();
        }
        bool operator()(const UrlPrefix& u) const {
            const std::string s(r.uri.buffer());
            return std::any_of(u.list.begin(), u.list.end(), [&](const std::string& p) { return s.starts_with(p); });
        }
        bool operator()(const HeaderPresent& h) const {
            return std::any_of(h.names.begin(), h.names.end(),
                               [&](const std::string& n) { return is_header_name(n) && r.headers.contains(n); });
        }
        bool operator()(const HeaderEquals& h) const {
            return std::any_of(h.pairs.begin(), h.pairs.end(), [&](const auto& p) {
                if (!is_header_name(p.first)) return false;
                const std::string* v = r.headers.get(p.first);
                return v && *v == p.second;
            });
        }
    };
    return std::visit(V{req}, f);
}

}  // namespace

void apply(const Action& action, Request& req) {
    struct V {
        Request& r;
        void operator()(const SetTimeouts& t) const {
            EngineTimeouts e;
            if (t.connect > 0) e.connect = t.connect;
            if (t.read > 0) e.read = t.read;
            if (t.write > 0) e.write = t.write;
            if (t.request > 0) e.request = t.request;
            r.extensions.insert(e);
        }
        void operator()(const SetUrl& s) const {
            auto u = boost::urls::parse_uri(s.url);
            if (!u) {
                log::event(log::Level::warn, kCloudConfigTarget, "invalid new_url: " + s.url);
                return;
            }
            r.uri = *u;
        }
        void operator()(const ReplaceHost& h) const {
            if (!r.uri.has_authority() || r.uri.host().empty()) {
                log::event(log::Level::warn, kCloudConfigTarget, "empty host");
                return;
            }
            std::string text(r.uri.buffer());
            const std::string host(r.uri.host());
            text.replace(text.find(host), host.size(), h.host);
            auto u = boost::urls::parse_uri(text);
            if (!u) {
                log::event(log::Level::warn, kCloudConfigTarget, "invalid new_url: " + text);
                return;
            }
            r.uri = *u;
        }
        void operator()(const RemoveHeader& h) const {
            if (is_header_name(h.name)) r.headers.remove(h.name);
        }
        void operator()(const SetHeader& h) const {
            if (has_control(h.value)) {
                log::event(log::Level::warn, kCloudConfigTarget, "invalid header value: " + h.value);
                return;
            }
            if (!is_header_name(h.name)) {
                log::event(log::Level::warn, kCloudConfigTarget, "invalid header name: " + h.name);
                return;
            }
            const bool replaced = r.headers.contains(h.name);
            r.headers.set(h.name, h.value);
            if (replaced) log::event(log::Level::warn, kCloudConfigTarget, "header " + h.name + " was replaced");
        }
        void operator()(const Retry& t) const {
            r.extensions.insert(RetryCount{t.count});
            r.extensions.insert(Idempotent{});
        }
        void operator()(const RateLimit& l) const { r.extensions.insert(l.rule); }
        void operator()(const Composite& c) const { r.extensions.insert(CompositeConfigs{c.list}); }
    };
    std::visit(V{req}, action);
}

void configure_request(Request& req, const std::vector<Rule>& rules) {
    for (const auto& rule : rules) {
        if (rule.filters.empty()) continue;
        const bool all = std::all_of(rule.filters.begin(), rule.filters.end(),
                                     [&](const Filter& f) { return holds(f, req); });
        if (!all) continue;
        for (const auto& a : rule.actions) apply(a, req);
    }
}

}  // namespace zuka_net::fetch::cloud
