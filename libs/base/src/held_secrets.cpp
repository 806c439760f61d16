/*
 * Keeps a process-wide list of secret values and replaces their occurrences in text or JSON with
 * `json::secret_mask`. hold_secret() builds a new sorted list and swaps it in under the lock. The
 * masking calls take a snapshot and work without the lock, so a value held meanwhile counts from
 * the next call on. Text holding none of the values comes back unchanged.
 */
#include "corvo/base/held_secrets.hpp"

#include "corvo/base/json_codec.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

namespace corvo::base {

namespace {

using Values = std::vector<std::string>;

struct Held {
    std::mutex m;
    // The longest first, so that one inside another is masked whole. Replaced, never changed, when
    // a value joins: a mask reads the list it took without copying it or holding the lock.
    std::shared_ptr<const Values> values = std::make_shared<const Values>();
};

Held& held() {
    static Held h;
    return h;
}

bool holds_any(std::string_view text, const std::vector<std::string>& values) {
    return std::ranges::any_of(values, [text](const std::string& v) { return text.find(v) != std::string_view::npos; });
}

std::string masked(std::string_view text, const std::vector<std::string>& values) {
    std::string out(text);
    for (const auto& v : values) {
        std::string next;
        std::size_t at = 0;
        // The search goes on in the old text behind the hit, so the mask just written is not
        // searched again for this value; `at` still 0 afterwards means no hit.
        for (std::size_t hit = out.find(v); hit != std::string::npos; hit = out.find(v, at)) {
            next.append(out, at, hit - at);
            next.append(json::secret_mask);
            at = hit + v.size();
        }
        if (at == 0) continue;
        next.append(out, at);
        out = std::move(next);
    }
    return out;
}

void mask_value(boost::json::value& value, const std::vector<std::string>& values) {
    // Iterative: a value from outside may nest deeply.
    std::vector<boost::json::value*> todo{&value};
    while (!todo.empty()) {
        boost::json::value* v = todo.back();
        todo.pop_back();
        if (auto* s = v->if_string()) {
            if (holds_any(*s, values)) *s = masked(*s, values);
        } else if (auto* a = v->if_array()) {
            for (auto& e : *a) todo.push_back(&e);
        } else if (auto* o = v->if_object()) {
            // Keys can carry a secret too but cannot be changed in place, so the object is
            // rebuilt. Keys that become equal share one entry, and the later value stays.
            if (std::ranges::any_of(*o, [&](const auto& kv) { return holds_any(kv.key(), values); })) {
                boost::json::object renamed;
                for (auto& kv : *o) renamed[masked(kv.key(), values)] = std::move(kv.value());
                *o = std::move(renamed);
            }
            // Pushed after the rebuild, which frees the old members that earlier pointers would
            // refer to.
            for (auto& kv : *o) todo.push_back(&kv.value());
        }
    }
}

std::shared_ptr<const Values> snapshot() {
    auto& h = held();
    std::lock_guard lock(h.m);
    return h.values;
}

}  // namespace

void hold_secret(std::string_view value) {
    // Shorter values do not join the list, and masking passes over them.
    if (value.size() < min_held_secret_bytes) return;
    auto& h = held();
    std::lock_guard lock(h.m);
    if (std::ranges::find(*h.values, value) != h.values->end()) return;
    auto next = std::make_shared<Values>(*h.values);
    // Goes in before the first shorter value: 20 bytes joining sizes 40, 20 and 12 land before the
    // 12.
    auto at = std::ranges::find_if(*next, [&](const std::string& v) { return v.size() < value.size(); });
    next->emplace(at, value);
    h.values = std::move(next);
}

std::string mask_held_secrets(std::string_view text) {
    auto values = snapshot();
    if (!holds_any(text, *values)) return std::string(text);
    return masked(text, *values);
}

void mask_held_secrets_in(boost::json::value& value) {
    auto values = snapshot();
    if (values->empty()) return;
    mask_value(value, *values);
}

}  // namespace corvo::base
