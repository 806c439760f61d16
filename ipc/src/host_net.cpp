#include "zuka/ipc/host_net.hpp"

#include "zuka/ipc/ffi.hpp"

#include "corvo/base/json_text.hpp"
#include "corvo/base/log.hpp"
#include "corvo/base/random.hpp"
#include "corvo/base/runtime.hpp"
#include "corvo/base/trace.hpp"
#include "corvo/base/utf8.hpp"

#include <boost/container/small_vector.hpp>
#include <boost/unordered/unordered_flat_map.hpp>

#include <array>
#include <cstring>
#include <functional>
#include <mutex>

namespace zuka::net {

using EventQueue = corvo::base::AsyncQueue<NetEvent>;

namespace {
// The request the calling thread is handing to the host's Fetch.
thread_local detail::RequestState* in_fetch = nullptr;
}  // namespace

namespace detail {

// One request, shared by its registry entry and its reader: everything its HostFetchRequest points
// at, the count of unread body bytes, and the events the reader has not taken. Events wait here
// until the reader first finds none; from then on they go to the queue it waits on.
struct RequestState {
    // The id, the method, the URL and each header's name and value, each ended by a NUL, one after
    // another in one buffer that is not touched again once the request is sent; a borrowed
    // request's body follows them.
    boost::container::small_vector<char, 256> texts;
    std::size_t id_len = 0;
    std::size_t id_hash = 0;  // the registry's, worked out once
    boost::container::small_vector<HostHeaderPair, 8> pairs;
    std::string owned_body;  // a NetRequest's, moved in
    std::string_view body;   // in `texts` or `owned_body`

    std::atomic<std::uint64_t> unread{0};
    // Its registry entry is in place; set under the registry's lock, read under `m` (a removal is
    // followed by the completion's push, which orders them).
    std::atomic<bool> registered{false};

    std::mutex m;  // guards what follows
    boost::container::small_vector<NetEvent, 4> events;  // a small reply: its head, a chunk, the completion
    std::size_t head = 0;  // the first event not taken
    std::optional<EventQueue::Sender> waiting;
    bool ended = false;  // no event comes any more
    bool reader_gone = false;

    // While the request is inside Fetch, the whole response its sender builds there takes the
    // events the host gives on that thread as they come, unless others are queued before them.
    // The body bytes it takes so still count as unread until Fetch returns, as queued ones would.
    NetEvents::TakeFn direct = nullptr;
    void* direct_context = nullptr;
    std::uint64_t direct_bytes = 0;

    std::string_view method;  // in `texts`
    std::string_view url;     // in `texts`

    std::string_view request_id() const { return {texts.data(), id_len}; }

    // Keeps the event unless the registry entry is gone (false then): what the registry delivers
    // and the removal of the entry before the completion are one order. Only for the request being
    // sent on this thread.
    bool push_registered(NetEvent&& e) {
        std::lock_guard lock(m);
        if (!registered.load(std::memory_order_relaxed)) return false;
        if (ended || reader_gone) return true;
        put(std::move(e), true);
        return true;
    }

    // For a request that is not being sent on this thread.
    void push(NetEvent&& e) {
        std::lock_guard lock(m);
        if (ended || reader_gone) return;
        put(std::move(e), false);
    }
    // The last event, and then the end, in one step; `here` when this is the request being sent
    // on this thread.
    void finish(NetEvent&& e, bool here) {
        std::optional<EventQueue::Sender> last;
        std::lock_guard lock(m);
        if (!ended && !reader_gone) put(std::move(e), here);
        ended = true;
        last.swap(waiting);
    }
    void finish(NetEvent&& e) { finish(std::move(e), in_fetch == this); }
    // Under `m`.
    void put(NetEvent&& e, bool here) {
        if (waiting) {
            waiting->try_send(std::move(e));
        } else if (direct && here && head == events.size()) {
            if (const auto* d = std::get_if<Data>(&e)) direct_bytes += d->chunk.size();
            if (direct(direct_context, e)) direct = nullptr;  // done: what follows waits for the reader
        } else {
            events.push_back(std::move(e));
        }
    }
    // The reader's queue, if any, ends once its last sender is released here.
    void end() {
        std::optional<EventQueue::Sender> last;
        std::lock_guard lock(m);
        ended = true;
        last.swap(waiting);
    }
};

}  // namespace detail

namespace {

using detail::RequestState;

// A registry entry ends its request's events when it is released.
struct Entry {
    explicit Entry(std::shared_ptr<RequestState> s) : state(std::move(s)) {}
    Entry(Entry&&) noexcept = default;
    Entry& operator=(Entry&&) = delete;
    ~Entry() {
        if (state) state->end();
    }
    std::shared_ptr<RequestState> state;
};

// An id with its hash, the registry's key: a request's own id is hashed once, when it is made.
struct HashedId {
    std::string_view id;
    std::size_t hash;
    friend bool operator==(const HashedId& a, const HashedId& b) { return a.hash == b.hash && a.id == b.id; }
};

// The ids registered are random, so a word at a time mixed in spreads them well enough; an id the
// host makes up only misses.
struct IdHash {
    std::size_t operator()(std::string_view id) const noexcept {
        std::uint64_t h = id.size();
        for (; id.size() >= 8; id.remove_prefix(8)) {
            std::uint64_t word;
            std::memcpy(&word, id.data(), 8);
            h = (h ^ word) * 0x9E3779B97F4A7C15ull;
            h ^= h >> 29;
        }
        for (char c : id) h = (h ^ static_cast<unsigned char>(c)) * 0x100000001B3ull;
        return static_cast<std::size_t>(h ^ (h >> 32));
    }
    std::size_t operator()(const HashedId& id) const noexcept { return id.hash; }
};

// Locks are per shard: a callback for one request never waits on another's insert or removal
// unless both ids fall in the same shard, and then only for a look-up or a push.
// Callbacks look their id up as they get it, without a copy. An entry's key is its own request's
// id, which the entry keeps. A callback that the host makes within Fetch, on the thread that
// called it, for the request being sent reaches that request without the registry.
class RequestRegistry {
public:
    // Runs `use` on the entry under the shard's lock; false when there is none.
    template <class Use>
    bool with(std::string_view id, Use&& use) {
        const HashedId key{id, IdHash{}(id)};
        auto& s = shard(key.hash);
        std::lock_guard lock(s.m);
        auto it = s.map.find(key);
        if (it == s.map.end()) return false;
        use(it->second);
        return true;
    }
    void insert(Entry e) {
        std::optional<Entry> old;  // released after the lock
        const HashedId key{e.state->request_id(), e.state->id_hash};
        auto& s = shard(key.hash);
        e.state->registered.store(true, std::memory_order_relaxed);
        std::lock_guard lock(s.m);
        auto [it, fresh] = s.map.try_emplace(key, std::move(e));
        if (fresh) return;
        // The key in place is the old entry's own id text: both go.
        it->second.state->registered.store(false, std::memory_order_relaxed);
        old.emplace(std::move(it->second));
        s.map.erase(it);
        s.map.emplace(key, std::move(e));
    }
    std::optional<Entry> remove(std::string_view id) { return remove(HashedId{id, IdHash{}(id)}); }
    std::optional<Entry> remove(const HashedId& key) {
        auto& s = shard(key.hash);
        std::lock_guard lock(s.m);
        auto it = s.map.find(key);
        if (it == s.map.end()) return std::nullopt;
        it->second.state->registered.store(false, std::memory_order_relaxed);
        std::optional<Entry> out(std::move(it->second));
        s.map.erase(it);
        return out;
    }

private:
    struct Shard {
        std::mutex m;
        boost::unordered_flat_map<HashedId, Entry, IdHash, std::equal_to<>> map;
    };
    Shard& shard(std::size_t hash) { return shards_[hash % shards_.size()]; }
    std::array<Shard, 16> shards_;
};

RequestRegistry& registry() {
    static auto* r = new RequestRegistry();  // outlives every host thread
    return *r;
}

std::atomic<std::uint64_t> max_unread{64ull << 20};

const BB_ZukaNetServerTable* host_table() {
    auto t = ffi::get_browser_iface(BB_ZUKANET_SERVER_NAME);
    return t ? static_cast<const BB_ZukaNetServerTable*>(*t) : nullptr;
}

std::string failed_text(std::int32_t code) {
    return "network request failed: system exception (code: " + std::to_string(code) + ")";
}

NetError system_error(std::string message, std::string_view id, std::int32_t code) {
    return NetError{NetError::Code::system_error, std::move(message), std::string(id), code};
}

NetError too_large(std::string_view id, std::uint64_t limit) {
    return NetError{NetError::Code::body_too_large,
                    "response body over the limit of " + std::to_string(limit) + " bytes", std::string(id), 0};
}

// The failure a Complete event carries, if any.
std::optional<NetError> failure_of(const Complete& c, std::string_view id, bool stream) {
    if (c.over_limit) return too_large(id, *c.over_limit);
    if (c.success) return std::nullopt;
    const std::int32_t code = c.error_code.value_or(0);
    return system_error(stream ? "stream completed with error code " + std::to_string(code) : failed_text(code), id,
                        code);
}

std::string text_or_empty(const char* p) {
    if (!p) return {};
    std::string_view v(p);
    return corvo::json::is_valid_utf8(v) ? std::string(v) : std::string();
}

// The bound was passed: the host stops sending, the reader learns why after what it had.
void cancel_over_limit(const std::string& id, std::uint64_t limit) {
    CORVO_LOG_ERROR("[zuka_net][error] unread body of id={} over {} bytes: request cancelled", id, limit);
    auto entry = registry().remove(id);
    if (!entry) return;
    cancel_fetch(id);
    std::exchange(entry->state, nullptr)->finish(Complete{std::nullopt, false, limit});
}

void uncount(std::atomic<std::uint64_t>& unread, const std::optional<NetEvent>& ev) {
    if (ev)
        if (auto* d = std::get_if<Data>(&*ev)) unread.fetch_sub(d->chunk.size());
}

}  // namespace

NetEvents::NetEvents(std::shared_ptr<detail::RequestState> state) : state_(std::move(state)) {}
NetEvents::NetEvents(NetEvents&& o) noexcept : state_(std::move(o.state_)), rx_(std::move(o.rx_)) { o.rx_.reset(); }
NetEvents& NetEvents::operator=(NetEvents&& o) noexcept {
    if (this == &o) return *this;
    release();
    state_ = std::move(o.state_);
    rx_ = std::move(o.rx_);
    o.rx_.reset();
    return *this;
}
NetEvents::~NetEvents() { release(); }

// What is still queued is dropped and later events are not kept.
void NetEvents::release() {
    rx_.reset();
    if (!state_) return;
    decltype(state_->events) dropped;
    {
        std::lock_guard lock(state_->m);
        state_->reader_gone = true;
        if (!state_->events.empty()) dropped.swap(state_->events);
        state_->head = 0;
    }
    state_.reset();
}

std::optional<NetEvent> NetEvents::take(bool& ended, bool wait_next) {
    ended = false;
    std::optional<NetEvent> ev;
    if (!state_) {
        ended = true;
        return ev;
    }
    if (!rx_) {
        std::lock_guard lock(state_->m);
        auto& s = *state_;
        if (s.head < s.events.size()) {
            ev.emplace(std::move(s.events[s.head++]));
            if (s.head == s.events.size()) {
                s.events.clear();
                s.head = 0;
            } else if (s.head >= 64 && 2 * s.head >= s.events.size()) {
                s.events.erase(s.events.begin(), s.events.begin() + static_cast<std::ptrdiff_t>(s.head));
                s.head = 0;
            }
        } else if (s.ended) {
            ended = true;
        } else if (wait_next) {
            auto [tx, rx] = EventQueue::make(corvo::base::task_runtime().executor());
            s.waiting.emplace(std::move(tx));
            rx_.emplace(std::move(rx));
        }
    } else if (from_queue(ev) == corvo::base::RecvStatus::closed) {
        ended = true;
    }
    uncount(state_->unread, ev);
    return ev;
}

// The sender puts the last event in the queue and only then lets go of it, so a reader that took
// that event may still find the queue open. Once the request has ended, every event it had is in
// the queue: an empty queue is then the end.
corvo::base::RecvStatus NetEvents::from_queue(std::optional<NetEvent>& ev) {
    using corvo::base::RecvStatus;
    const auto got = rx_->try_recv(ev);
    if (got != RecvStatus::empty) return got;
    {
        std::lock_guard lock(state_->m);
        if (!state_->ended) return got;
    }
    return rx_->try_recv(ev) == RecvStatus::item ? RecvStatus::item : RecvStatus::closed;
}

std::optional<NetEvent> NetEvents::try_recv(bool& ended) { return take(ended, false); }

void NetEvents::take_ready(TakeFn take, void* context, bool& ended) {
    ended = false;
    if (!state_) {
        ended = true;
        return;
    }
    std::uint64_t taken = 0;
    auto hand = [&](NetEvent& ev) {
        if (auto* d = std::get_if<Data>(&ev)) taken += d->chunk.size();
        return take(context, ev);
    };
    if (rx_) {
        for (std::optional<NetEvent> ev;; ev.reset()) {
            const auto got = from_queue(ev);
            if (got == corvo::base::RecvStatus::closed) ended = true;
            if (got != corvo::base::RecvStatus::item || hand(*ev)) break;
        }
    } else {
        std::lock_guard lock(state_->m);
        auto& s = *state_;
        bool done = false;
        while (!done && s.head < s.events.size()) done = hand(s.events[s.head++]);
        if (s.head == s.events.size()) {
            s.events.clear();
            s.head = 0;
            ended = s.ended;
        }
    }
    if (taken) state_->unread.fetch_sub(taken);
}

boost::asio::awaitable<std::optional<NetEvent>> NetEvents::recv() {
    bool ended = false;
    std::optional<NetEvent> ev = take(ended, true);
    if (ev || ended) co_return ev;
    ev = co_await rx_->recv();
    uncount(state_->unread, ev);
    co_return ev;
}

boost::asio::awaitable<NetEvents::Timed> NetEvents::recv_until(std::chrono::steady_clock::time_point deadline) {
    bool ended = false;
    std::optional<NetEvent> ev = take(ended, true);
    if (ev || ended) co_return Timed{std::move(ev), false};
    auto got = co_await rx_->recv_until(deadline);
    uncount(state_->unread, got.item);
    co_return Timed{std::move(got.item), got.timed_out};
}

RequestGuard::~RequestGuard() {
    // A completion reaches the reader only after its entry was taken out of the registry.
    if (!request_ || done_) return;
    const std::string id(request_->request_id());
    CORVO_LOG_DEBUG("[zuka_net] RequestGuard::drop: cancelling id={}", id);
    cancel_fetch(id);
    registry_remove(id);
}

namespace {

constexpr std::string_view id_prefix = "req_";
constexpr std::size_t id_size = 40;  // the prefix and a UUID

using Texts = decltype(RequestState::texts);

void append(Texts& out, std::string_view text) {
    if (text.empty()) return;
    const std::size_t at = out.size();
    out.resize(at + text.size(), boost::container::default_init);
    std::memcpy(out.data() + at, text.data(), text.size());
}

void append_request_id(Texts& out) {
    append(out, id_prefix);
    const std::size_t at = out.size();
    out.resize(at + id_size - id_prefix.size(), boost::container::default_init);
    corvo::base::write_uuid_v4(out.data() + at);
}

// The text without its NUL bytes, as `cstring_lossy` gives it, and a NUL after it.
void append_c_text(Texts& out, std::string_view label, std::string_view text) {
    if (text.find('\0') == std::string_view::npos) append(out, text);
    else append(out, cstring_lossy(label, text));
    out.push_back('\0');
}

// The request's texts copied into a new state, its id first and its headers as `push_header`
// keeps them, "x-request-id" with the id last.
template <class Headers>
std::shared_ptr<RequestState> state_of(std::string_view method, std::string_view url, const Headers& headers,
                                       std::string_view body) {
    auto kept = std::make_shared<RequestState>();
    Texts& texts = kept->texts;
    std::size_t size = id_size + 1 + method.size() + 1 + url.size() + 1 + body.size();
    for (const auto& [k, v] : headers) size += k.size() + v.size() + 2;
    texts.reserve(size);
    append_request_id(texts);
    kept->id_len = texts.size();
    kept->id_hash = IdHash{}(kept->request_id());
    texts.push_back('\0');
    const std::size_t method_at = texts.size();
    append_c_text(texts, "method", method);
    const std::size_t url_at = texts.size();
    append_c_text(texts, "url", url);
    const std::size_t url_end = texts.size() - 1;
    boost::container::small_vector<std::pair<std::size_t, std::size_t>, 8> at;  // name and value offsets
    for (const auto& [k, v] : headers) {
        const std::string_view name(k), value(v);
        if (!header_is_sendable(name, value)) continue;
        at.emplace_back(texts.size(), texts.size() + name.size() + 1);
        append(texts, name);
        texts.push_back('\0');
        append(texts, value);
        texts.push_back('\0');
    }
    const std::size_t body_at = texts.size();
    append(texts, body);
    const char* base = texts.data();  // no longer moves
    kept->body = std::string_view(base + body_at, body.size());
    kept->method = std::string_view(base + method_at, url_at - method_at - 1);
    kept->url = std::string_view(base + url_at, url_end - url_at);
    kept->pairs.reserve(at.size() + 1);
    for (const auto& [name, value] : at) kept->pairs.push_back(HostHeaderPair{base + name, base + value});
    kept->pairs.push_back(HostHeaderPair{"x-request-id", base});
    return kept;
}

// A callback's id as text, and the request being sent on this thread when the id is its own. An
// id that is the very text handed to the host within this Fetch is known to be the request's own.
struct CallbackId {
    std::string_view id;
    RequestState* fetching = nullptr;
};

RequestState* fetching_with(std::string_view id) {
    RequestState* fetching = in_fetch;
    return fetching && fetching->request_id() == id ? fetching : nullptr;
}

std::optional<CallbackId> callback_id(const char* request_id) {
    RequestState* fetching = in_fetch;
    if (fetching && request_id == fetching->texts.data()) return CallbackId{fetching->request_id(), fetching};
    std::string_view id(request_id);
    if (!corvo::json::is_valid_utf8(id)) return std::nullopt;
    return CallbackId{id, fetching && fetching->request_id() == id ? fetching : nullptr};
}

// Registers the request and calls the host's Fetch; `kept` stays the caller's until Fetch returns,
// even when a callback removes the entry meanwhile.
void hand_over(const BB_ZukaNetServerTable& table, const std::shared_ptr<RequestState>& state) {
    RequestState& kept = *state;
    const std::string_view id = kept.request_id();
    const std::size_t count = kept.pairs.size();
    CORVO_LOG_DEBUG("[zuka_net] send: headers_count={}", count);
    CORVO_LOG_DEBUG("[zuka_net] send: inserting registry id={}, method={}, url={}", id, kept.method, kept.url);
    registry().insert(Entry(state));
    CORVO_LOG_INFO("[zuka_net] send: calling Fetch id={}, method={}, url={}, headers_count={}, body_len={}", id,
                   kept.method, kept.url, count, kept.body.size());

    HostFetchRequest record{kept.texts.data(),
                            kept.method.data(),
                            kept.url.data(),
                            kept.pairs.data(),
                            count,
                            kept.body.empty() ? nullptr : reinterpret_cast<const std::uint8_t*>(kept.body.data()),
                            kept.body.size()};
    {
        struct Fetching {
            RequestState* prev;
            ~Fetching() { in_fetch = prev; }
        } fetching{std::exchange(in_fetch, &kept)};
        table.Fetch(&record);
    }
    CORVO_LOG_DEBUG("[zuka_net] send: Fetch returned id={}", id);
}

std::shared_ptr<RequestState> state_of(const BorrowedRequest& request) {
    return state_of(request.method, request.url, request.headers, request.body);
}

std::shared_ptr<RequestState> state_of(NetRequest request) {
    boost::container::small_vector<std::pair<std::string_view, std::string_view>, 12> headers;
    const std::size_t n = std::min(request.header_keys.size(), request.header_values.size());
    headers.reserve(n);
    for (std::size_t i = 0; i < n; ++i) headers.emplace_back(request.header_keys[i], request.header_values[i]);
    auto kept = state_of(request.method, request.url, headers, {});
    if (request.body) {
        kept->owned_body = std::move(*request.body);
        kept->body = kept->owned_body;
    }
    return kept;
}

template <class Request>
std::expected<SentRequest, NetError> send_request(Request&& request) {
    const auto* table = host_table();
    if (!table) return std::unexpected(NetError{NetError::Code::iface_unavailable, {}, {}, 0});
    auto kept = state_of(std::forward<Request>(request));
    hand_over(*table, kept);
    return SentRequest{std::string(kept->request_id()), RequestGuard(kept), NetEvents(std::move(kept))};
}

}  // namespace

std::string new_request_id() {
    std::string id(id_prefix);
    id.resize(id_size);
    corvo::base::write_uuid_v4(id.data() + id_prefix.size());
    return id;
}

void set_unread_limit(std::uint64_t bytes) { max_unread = bytes; }
std::uint64_t unread_limit() { return max_unread.load(); }

std::expected<SentRequest, NetError> send(const BorrowedRequest& request) { return send_request(request); }
std::expected<SentRequest, NetError> send(NetRequest request) { return send_request(std::move(request)); }

void cancel_fetch(const std::string& request_id) {
    const auto* table = host_table();
    if (!table) {
        CORVO_LOG_WARN("[zuka_net] cancel_fetch: interface unavailable id={}", request_id);
        return;
    }
    if (request_id.find('\0') != std::string::npos) {
        CORVO_LOG_ERROR("[zuka_net][error] cancel_fetch: invalid id={}", cstring_lossy("id", request_id));
        return;
    }
    CORVO_LOG_DEBUG("[zuka_net] cancel_fetch: cancelling id={}", request_id);
    table->CancelFetch(request_id.c_str());
    CORVO_LOG_INFO("[zuka_net] cancel_fetch: cancelled id={}", request_id);
}

namespace {

// Counts a chunk as unread: past the bound, the bound, and the chunk is not to be kept.
std::uint64_t over_bound(RequestState& state, const NetEvent& event) {
    const auto* d = std::get_if<Data>(&event);
    if (!d) return 0;
    const std::uint64_t limit = max_unread.load();
    const std::uint64_t now = state.unread.fetch_add(d->chunk.size()) + d->chunk.size();
    return now > limit ? limit : 0;
}

// Delivers the event under the registry's lock (or, within Fetch, to the request being sent);
// past the unread bound the request is cancelled once the lock is released.
void deliver(std::string_view request_id, RequestState* fetching, NetEvent&& event) {
    std::uint64_t over = 0;
    bool found = false;
    if (fetching) {
        over = over_bound(*fetching, event);
        found = over || fetching->push_registered(std::move(event));
        if (over && !fetching->registered.load(std::memory_order_relaxed)) found = false;
    } else {
        found = registry().with(request_id, [&](Entry& entry) {
            over = over_bound(*entry.state, event);
            if (!over) entry.state->push(std::move(event));
        });
    }
    if (!found) {
        CORVO_LOG_WARN("[zuka_net] registry_send: id not found id={}, kind={}", request_id, kind_name(event));
        return;
    }
    if (over) cancel_over_limit(std::string(request_id), over);
}

}  // namespace

void registry_send(const std::string& request_id, NetEvent event) {
    deliver(request_id, fetching_with(request_id), std::move(event));
}

void registry_remove(const std::string& request_id) { registry().remove(request_id); }
bool registry_contains(const std::string& request_id) {
    return registry().with(request_id, [](Entry&) {});
}

void on_response_started(const char* request_id, std::int32_t status, const char* status_text,
                         const HostHeaderPair* headers, std::size_t count) {
    CORVO_LOG_DEBUG("[zuka_net] OnResponseStarted/enter request_id_ptr_null={}, status={}, headers_count={}",
                    request_id == nullptr, status, count);
    if (!request_id) {
        CORVO_LOG_ERROR("[zuka_net][error] OnResponseStarted: request_id is null status={} headers_count={}", status,
                        count);
        return;
    }
    const auto checked = callback_id(request_id);
    if (!checked) {
        CORVO_LOG_ERROR("[zuka_net][error] OnResponseStarted: invalid request_id utf8 status={} headers_count={}",
                        status, count);
        return;
    }
    const std::string_view id = checked->id;
    ResponseStarted started{status, text_or_empty(status_text), {}};
    if (headers && count) {
        for (std::size_t i = 0; i < count; ++i) {
            if (!headers[i].name || !headers[i].value) continue;
            started.headers.emplace_back(text_or_empty(headers[i].name), text_or_empty(headers[i].value));
        }
    }
    CORVO_LOG_INFO("[zuka_net] OnResponseStarted id={}, status={} {}, headers_count={}", id, status,
                   started.status_text, started.headers.size());
    deliver(id, checked->fetching, std::move(started));
}

void on_data_received(const char* request_id, const std::uint8_t* data, std::size_t len) {
    if (!request_id) {
        CORVO_LOG_ERROR("[zuka_net][error] OnDataReceived: request_id is null len={}", len);
        return;
    }
    if (!data) {
        CORVO_LOG_ERROR("[zuka_net][error] OnDataReceived: data is null len={}", len);
        return;
    }
    if (len == 0) {
        CORVO_LOG_ERROR("[zuka_net][error] OnDataReceived: data_len is zero request_id_ptr_null=false");
        return;
    }
    const auto checked = callback_id(request_id);
    if (!checked) {
        CORVO_LOG_ERROR("[zuka_net][error] OnDataReceived: invalid request_id utf8 len={}", len);
        return;
    }
    const std::string_view id = checked->id;
    CORVO_LOG_DEBUG("[zuka_net] OnDataReceived id={}, len={}", id, len);
    Data chunk;
    chunk.chunk.resize_and_overwrite(len, [&](char* out, std::size_t) {
        chunk.ascii = corvo::base::utf8::copy_checking_ascii(out, reinterpret_cast<const char*>(data), len);
        return len;
    });
    deliver(id, checked->fetching, std::move(chunk));
}

void on_complete(const char* request_id, std::int32_t code) {
    if (!request_id) {
        CORVO_LOG_ERROR("[zuka_net][error] OnComplete: request_id is null code={}", code);
        return;
    }
    const auto checked = callback_id(request_id);
    if (!checked) {
        CORVO_LOG_ERROR("[zuka_net][error] OnComplete: invalid request_id utf8 code={}", code);
        return;
    }
    const std::string_view view = checked->id;
    RequestState* const fetching = checked->fetching;
    const bool success = code == 0;
    CORVO_LOG_INFO("[zuka_net] OnComplete id={}, code={}, success={}", view, code, success);
    // The last event: the entry is taken out and its queue given the completion and then its end.
    auto entry = registry().remove(fetching ? HashedId{view, fetching->id_hash} : HashedId{view, IdHash{}(view)});
    if (!entry) {
        CORVO_LOG_WARN("[zuka_net] registry_send: id not found id={}, kind={}", view, "Complete");
        return;
    }
    const auto state = std::exchange(entry->state, nullptr);
    state->finish(Complete{success ? std::nullopt : std::optional<std::int32_t>(code), success, std::nullopt},
                  state.get() == fetching);
}

// ---- responses ----

namespace {

// A span that only marks a stretch of work, as `MarkSpan` makes one, held apart.
std::unique_ptr<corvo::base::Span> mark_span(std::string_view name) {
    return corvo::base::spans_observed() ? std::make_unique<corvo::base::Span>(name) : nullptr;
}

}  // namespace

WholeResponse::WholeResponse(NetRequest request) : span_(mark_span("send_async")), limit_(max_unread.load()) {
    if (const auto* table = host_table()) send(*table, state_of(std::move(request)));
    else fail(NetError{NetError::Code::iface_unavailable, {}, {}, 0});
}

WholeResponse::WholeResponse(const BorrowedRequest& request)
    : span_(mark_span("send_async")), limit_(max_unread.load()) {
    if (const auto* table = host_table()) send(*table, state_of(request));
    else fail(NetError{NetError::Code::iface_unavailable, {}, {}, 0});
}

void WholeResponse::send(const BB_ZukaNetServerTable& table, std::shared_ptr<detail::RequestState> kept) {
    id_ = kept->request_id();
    kept->direct = [](void* self, NetEvent& ev) { return static_cast<WholeResponse*>(self)->apply(ev); };
    kept->direct_context = this;
    hand_over(table, kept);
    // Only this thread, within Fetch, read these.
    kept->direct = nullptr;
    if (const std::uint64_t taken = std::exchange(kept->direct_bytes, 0)) kept->unread.fetch_sub(taken);
    // Completed within Fetch: the entry went with the completion and nothing is left to read; the
    // guard only keeps the state that `id_` points into.
    if (completed_) {
        guard_.emplace(std::move(kept));
        guard_->set_done();
        return;
    }
    guard_.emplace(kept);
    events_ = NetEvents(std::move(kept));
    take_ready();
}

void WholeResponse::fail(NetError e) {
    failed_.emplace(std::move(e));
    finished_ = true;
}

bool WholeResponse::take_ready() {
    if (finished_) return true;
    bool ended = false;
    events_.take_ready([](void* self, NetEvent& ev) { return static_cast<WholeResponse*>(self)->apply(ev); }, this,
                       ended);
    if (finished_) return true;
    if (ended) this->ended();
    return finished_;
}

void WholeResponse::ended() {
    if (started_) finished_ = true;
    else fail(NetError{NetError::Code::channel_closed, {}, {}, 0});
}

bool WholeResponse::apply(NetEvent& ev) {
    if (auto* s = std::get_if<ResponseStarted>(&ev)) {
        out_.status = s->status;
        out_.status_text = std::move(s->status_text);
        out_.headers = std::move(s->headers);
        started_ = true;
        return false;
    }
    if (auto* d = std::get_if<Data>(&ev)) {
        if (out_.buffered.size() + d->chunk.size() > limit_) {
            fail(too_large(id_, limit_));
            return true;
        }
        if (out_.buffered.empty()) out_.buffered = std::move(d->chunk);
        else out_.buffered += d->chunk;
        return false;
    }
    auto& c = std::get<Complete>(ev);
    completed_ = true;
    if (guard_) guard_->set_done();
    if (auto f = failure_of(c, id_, false)) fail(std::move(*f));
    else if (!started_) fail(NetError{NetError::Code::completed_early, {}, {}, 0});
    else finished_ = true;
    return true;
}

boost::asio::awaitable<void> WholeResponse::wait() {
    while (!take_ready()) {
        std::optional<NetEvent> ev = co_await events_.recv();
        if (ev) apply(*ev);
        else ended();
    }
}

std::expected<NetResponse, NetError> WholeResponse::take(IdKept id) {
    if (!failed_ && id == IdKept::yes) out_.request_id = id_;
    events_ = NetEvents();
    guard_.reset();
    if (failed_) return std::unexpected(std::move(*failed_));
    return std::move(out_);
}

boost::asio::awaitable<std::expected<NetResponse, NetError>> send_async(NetRequest request) {
    WholeResponse whole(std::move(request));
    if (!whole.done()) co_await whole.wait();
    co_return whole.take();
}

boost::asio::awaitable<std::expected<ResponseStarted, NetError>> await_start(NetEvents& events,
                                                                             const std::string& request_id,
                                                                             RequestGuard& guard) {
    CORVO_LOG_DEBUG("[zuka_net] await_start: waiting for first event id={}", request_id);
    for (;;) {
        bool ended = false;
        std::optional<NetEvent> ev = events.try_recv(ended);
        if (!ev && !ended) ev = co_await events.recv();
        if (!ev) co_return std::unexpected(NetError{NetError::Code::channel_closed, {}, {}, 0});
        if (auto* s = std::get_if<ResponseStarted>(&*ev)) {
            CORVO_LOG_DEBUG("[zuka_net] await_start: started id={}, status={}, headers_len={}", request_id, s->status,
                            s->headers.size());
            co_return std::move(*s);
        }
        if (std::holds_alternative<Data>(*ev)) continue;
        auto& c = std::get<Complete>(*ev);
        guard.set_done();
        if (auto f = failure_of(c, request_id, false)) {
            if (!c.over_limit)
                CORVO_LOG_ERROR("[zuka_net][error] await_start: failure complete id={}, success=false, error_code=Some({})",
                                request_id, c.error_code.value_or(0));
            co_return std::unexpected(std::move(*f));
        }
        CORVO_LOG_WARN("[zuka_net] await_start: complete before start id={}", request_id);
        co_return std::unexpected(NetError{NetError::Code::completed_early, {}, {}, 0});
    }
}

boost::asio::awaitable<std::expected<NetResponse, NetError>> send_streaming(NetRequest request) {
    corvo::base::MarkSpan span("send_streaming");
    auto sent = send(std::move(request));
    if (!sent) co_return std::unexpected(sent.error());
    auto head = co_await await_start(sent->events, sent->request_id, sent->guard);
    if (!head) co_return std::unexpected(head.error());
    NetResponse out;
    out.request_id = sent->request_id;
    out.status = head->status;
    out.status_text = std::move(head->status_text);
    out.headers = std::move(head->headers);
    out.guard.emplace(std::move(sent->guard));
    out.events.emplace(std::move(sent->events));
    co_return out;
}

boost::asio::awaitable<std::expected<std::string, NetError>> bytes(NetResponse response) {
    corvo::base::MarkSpan span("bytes");
    std::string body = std::move(response.buffered);
    if (!response.events) co_return body;
    const std::uint64_t limit = max_unread.load();
    for (;;) {
        bool ended = false;
        std::optional<NetEvent> ev = response.events->try_recv(ended);
        if (!ev && !ended) ev = co_await response.events->recv();
        if (!ev) co_return body;
        if (auto* d = std::get_if<Data>(&*ev)) {
            if (body.size() + d->chunk.size() > limit) co_return std::unexpected(too_large(response.request_id, limit));
            if (body.empty()) body = std::move(d->chunk);
            else body += d->chunk;
            continue;
        }
        if (std::holds_alternative<ResponseStarted>(*ev)) continue;
        if (response.guard) response.guard->set_done();
        if (auto f = failure_of(std::get<Complete>(*ev), response.request_id, false))
            co_return std::unexpected(std::move(*f));
        co_return body;
    }
}

boost::asio::awaitable<std::expected<std::string, NetError>> text(NetResponse response) {
    corvo::base::MarkSpan span("text");
    HeaderList headers = response.headers;
    auto body = co_await bytes(std::move(response));
    if (!body) co_return std::unexpected(body.error());
    co_return decode_text(headers, *body);
}

NetBodyStream::NetBodyStream(NetResponse response)
    : buffered_(std::move(response.buffered)), guard_(std::move(response.guard)),
      request_id_(std::move(response.request_id)) {
    if (response.events) {
        events_ = std::move(*response.events);
        return;
    }
    // A body read whole: one chunk, then the end.
    auto whole = std::make_shared<RequestState>();
    whole->ended = true;
    if (!buffered_.empty()) {
        whole->unread = buffered_.size();
        whole->events.push_back(Data{std::move(buffered_)});
    }
    buffered_.clear();
    events_ = NetEvents(std::move(whole));
}

namespace {

std::optional<std::expected<std::string, NetError>> bytes_of(
    std::optional<std::expected<NetBodyStream::Chunk, NetError>> item) {
    if (!item) return std::nullopt;
    if (!*item) return std::unexpected(std::move(item->error()));
    return std::move((*item)->bytes);
}

}  // namespace

boost::asio::awaitable<std::optional<std::expected<std::string, NetError>>> NetBodyStream::next() {
    auto got = co_await chunk_until(std::chrono::steady_clock::time_point::max());
    co_return bytes_of(std::move(got.item));
}

boost::asio::awaitable<NetBodyStream::Timed> NetBodyStream::next_until(std::chrono::steady_clock::time_point deadline) {
    auto got = co_await chunk_until(deadline);
    co_return Timed{bytes_of(std::move(got.item)), got.timed_out};
}

boost::asio::awaitable<std::optional<std::expected<NetBodyStream::Chunk, NetError>>> NetBodyStream::next_chunk() {
    auto got = co_await chunk_until(std::chrono::steady_clock::time_point::max());
    co_return std::move(got.item);
}

bool NetBodyStream::answer(std::optional<NetEvent>& ev, std::optional<std::expected<Chunk, NetError>>& out) {
    using Item = std::expected<Chunk, NetError>;
    if (ev) {
        if (auto* d = std::get_if<Data>(&*ev)) {
            out.emplace(Item(Chunk{std::move(d->chunk), d->ascii}));
            return true;
        }
        if (std::holds_alternative<ResponseStarted>(*ev)) return false;
        if (guard_) guard_->set_done();
        if (auto f = failure_of(std::get<Complete>(*ev), request_id_, true)) {
            out.emplace(Item(std::unexpected(std::move(*f))));
            return true;
        }
        return false;  // the end of the queue follows
    }
    finished_ = true;
    if (!buffered_.empty()) out.emplace(Item(Chunk{std::exchange(buffered_, std::string()), false}));
    return true;
}

std::optional<std::expected<NetBodyStream::Chunk, NetError>> NetBodyStream::ready_chunk(bool& waits) {
    waits = false;
    std::optional<std::expected<Chunk, NetError>> out;
    if (finished_) return out;
    for (;;) {
        bool ended = false;
        std::optional<NetEvent> ev = events_.try_recv(ended);
        if (!ev && !ended) {
            waits = true;
            return out;
        }
        if (answer(ev, out)) return out;
    }
}

boost::asio::awaitable<NetBodyStream::TimedChunk> NetBodyStream::chunk_until(
    std::chrono::steady_clock::time_point deadline) {
    TimedChunk out;
    if (finished_) co_return out;
    for (;;) {
        auto got = co_await events_.recv_until(deadline);
        if (got.timed_out) co_return TimedChunk{std::nullopt, true};
        if (answer(got.event, out.item)) co_return out;
    }
}

}  // namespace zuka::net
