/*
 * Accepts connections for the IPC server and holds the helpers that work on their messages. A
 * streaming parse pulls the id and the presence of a method out of a message without building the
 * whole JSON tree. A separate gate lets a message be answered at once when no burst is under way
 * and nothing is unread. The server must be started before it can accept; its state and link are
 * shared, so an accept in progress and the accepted connections can outlive the server handle.
 */
#include "zuka/ipc/server_core.hpp"

#include "zuka/ipc/text_repair.hpp"

#include "corvo/base/env.hpp"
#include "corvo/base/json_text.hpp"
#include "corvo/base/log.hpp"

#include <boost/json/basic_parser_impl.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mutex>

namespace zuka::ipc {

namespace asio = boost::asio;

Identity identity_of(std::uint64_t conn_id) {
    Identity id{};
    // Lowest byte first: 0x0102 gives 02 01 and then zeros. conn_id_of relies on this same order
    // to get the number back.
    for (std::size_t i = 0; i < 8; ++i) id[i] = static_cast<std::uint8_t>(conn_id >> (8 * i));
    return id;
}

std::uint64_t conn_id_of(const Identity& identity) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(identity[i]) << (8 * i);
    return v;
}

std::string identity_text(const Identity& identity) {
    return corvo::json::byte_list(std::as_bytes(std::span(identity.data(), identity.size())));
}

namespace {

constexpr std::size_t default_max_message_bytes = 64 * 1024 * 1024;
// An id longer than this is not kept (no peer sends one).
constexpr std::size_t max_id_text = 1024;

// Follows the nesting and keeps only the top-level "id" and "method".
struct HeadHandler {
    // The parser reads these four limits from its handler; the largest size_t means sizes are not
    // bounded here.
    static constexpr std::size_t max_object_size = std::size_t(-1);
    static constexpr std::size_t max_array_size = std::size_t(-1);
    static constexpr std::size_t max_key_size = std::size_t(-1);
    static constexpr std::size_t max_string_size = std::size_t(-1);

    enum class Key { other, id, method };
    CallHead head;
    // Number of containers now open; 1 means directly inside the outermost one.
    std::size_t depth = 0;
    // Stays false when the outermost value is an array, so its elements are not taken for members.
    bool top_object = false;
    Key key = Key::other;
    std::string key_text;
    std::string string_text;
    bool string_too_long = false;

    bool at_member() const { return top_object && depth == 1; }
    // Takes the value of the member whose key came last, then forgets the key. With a repeated key
    // the last value wins, even an unusable one: {"id":1,"id":[2]} ends with no id.
    void member_value(std::optional<bj::value> v, bool is_text) {
        if (!at_member()) return;
        if (key == Key::id) head.id = std::move(v);
        else if (key == Key::method) head.has_method = is_text;
        key = Key::other;
    }

    bool on_document_begin(boost::system::error_code&) { return true; }
    bool on_document_end(boost::system::error_code&) { return true; }
    bool on_object_begin(boost::system::error_code&) {
        // A nested container counts as its member's value and must be reported before depth grows,
        // while at_member still holds. In {"id":{"id":5}} the outer id is emptied and the inner
        // one, at depth 2, is ignored.
        if (depth == 0) top_object = true;
        else member_value(std::nullopt, false);
        ++depth;
        return true;
    }
    bool on_object_end(std::size_t, boost::system::error_code&) {
        --depth;
        return true;
    }
    bool on_array_begin(boost::system::error_code&) {
        member_value(std::nullopt, false);
        ++depth;
        return true;
    }
    bool on_array_end(std::size_t, boost::system::error_code&) {
        --depth;
        return true;
    }
    bool on_key_part(bj::string_view s, std::size_t, boost::system::error_code&) {
        // A key may come in several pieces. Text is dropped only once eight characters are held,
        // so a shortened key is longer than "method" and cannot match by mistake.
        if (depth == 1 && key_text.size() < 8) key_text.append(s.data(), std::min<std::size_t>(s.size(), 8));
        return true;
    }
    bool on_key(bj::string_view s, std::size_t, boost::system::error_code&) {
        if (depth == 1) {
            if (key_text.size() < 8) key_text.append(s.data(), std::min<std::size_t>(s.size(), 8));
            key = key_text == "id" ? Key::id : key_text == "method" ? Key::method : Key::other;
            key_text.clear();
        }
        return true;
    }
    bool on_string_part(bj::string_view s, std::size_t, boost::system::error_code&) {
        if (at_member() && key == Key::id && !string_too_long) {
            // Once the limit is passed the later pieces are skipped, so a huge id does not grow
            // the buffer.
            string_too_long = string_text.size() + s.size() > max_id_text;
            if (!string_too_long) string_text.append(s.data(), s.size());
        }
        return true;
    }
    bool on_string(bj::string_view s, std::size_t, boost::system::error_code&) {
        // The last piece counts towards the limit too: 1024 bytes in all are kept, 1025 leave the
        // id empty. A method string also ends in the else branch, since its text is not needed,
        // just the fact that it is a string.
        if (at_member() && key == Key::id && !string_too_long &&
            string_text.size() + s.size() <= max_id_text) {
            string_text.append(s.data(), s.size());
            member_value(bj::value(bj::string_view(string_text)), true);
        } else {
            member_value(std::nullopt, true);
        }
        // Cleared after every string, so the next id starts from an empty buffer.
        string_text.clear();
        string_too_long = false;
        return true;
    }
    bool on_number_part(bj::string_view, boost::system::error_code&) { return true; }
    bool on_int64(std::int64_t v, bj::string_view, boost::system::error_code&) {
        member_value(bj::value(v), false);
        return true;
    }
    bool on_uint64(std::uint64_t v, bj::string_view, boost::system::error_code&) {
        member_value(bj::value(v), false);
        return true;
    }
    bool on_double(double, bj::string_view, boost::system::error_code&) {
        // An id written as 1.5 or 1.0 arrives here and is not kept; integers are.
        member_value(std::nullopt, false);
        return true;
    }
    bool on_bool(bool, boost::system::error_code&) {
        member_value(std::nullopt, false);
        return true;
    }
    bool on_null(boost::system::error_code&) {
        // An explicit null is kept as a JSON null, which differs from the empty optional left by
        // an unusable id.
        member_value(bj::value(nullptr), false);
        return true;
    }
    bool on_comment_part(bj::string_view, boost::system::error_code&) { return true; }
    bool on_comment(bj::string_view, boost::system::error_code&) { return true; }
};

}  // namespace

CallHead read_call_head(std::string_view text) {
    bj::parse_options opt;
    opt.max_depth = max_message_depth;  // deeper: what came before
    bj::basic_parser<HeadHandler> p(opt);
    boost::system::error_code ec;
    // The error is not looked at: a text that breaks off still yields the members read before that
    // point, so {"id":7,"method": gives id 7.
    p.write_some(false, text.data(), text.size(), ec);
    return std::move(p.handler().head);
}

std::size_t max_message_bytes() {
    // The environment is read on the first call and the result kept for the life of the process.
    // Zero or no value gives the default.
    static const std::size_t bound = [] {
        auto v = corvo::base::env_u64(corvo::base::read_env_var(corvo::base::env::ipc_max_message_bytes));
        return v && *v > 0 ? static_cast<std::size_t>(*v) : default_max_message_bytes;
    }();
    return bound;
}

void HostThreadAnswers::install(Answer answer) {
    std::lock_guard lock(m_);
    answer_ = std::move(answer);
}

void HostThreadAnswers::remove() {
    Answer gone;  // released after the lock
    // try_answer holds this lock while the answer runs, so removal waits for a running answer to
    // finish.
    std::lock_guard lock(m_);
    gone.swap(answer_);
}

// Returns false when the message was not answered here. The cheap time check comes first, without
// the lock; a busy lock also means false, so the caller does not wait for it.
bool HostThreadAnswers::try_answer(IncomingMessage& message) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point last_end(Clock::duration(last_answer_end_.load()));
    if (Clock::now() - last_end < burst_gap) return false;
    std::unique_lock lock(m_, std::try_to_lock);
    if (!lock || !answer_ || unread_.load() != 0) return false;
    if (!answer_(message)) return false;
    // Stored after a successful answer only, so a refused message does not prolong the gap.
    last_answer_end_.store(Clock::now().time_since_epoch().count());
    return true;
}

struct IpcServer::State {
    std::mutex m;
    AcceptFn accept_fn;
    std::shared_ptr<ServerLink> link;
    // Set when the accept function reports the end; later calls to accept then wait instead of
    // failing again.
    bool shut_down = false;
};

std::shared_ptr<IpcServer> IpcServer::create() { return std::shared_ptr<IpcServer>(new IpcServer()); }

IpcServer::IpcServer() : state_(std::make_shared<State>()) {}

IpcServer::~IpcServer() {
    CORVO_LOG_DEBUG("[zuka_ipc] IPC server handle released");
    std::lock_guard lock(state_->m);
    // Connections share this link, so they can see the flag after the server is gone. There is no
    // link if start was not called.
    if (state_->link) state_->link->stopped.store(true);
}

void IpcServer::start(AcceptFn accept_fn, SendFn send_fn) {
    auto link = std::make_shared<ServerLink>();
    link->send = std::move(send_fn);
    // The link already has its send function before it is published, and both fields change under
    // one lock, so accept sees them together.
    std::lock_guard lock(state_->m);
    state_->accept_fn = std::move(accept_fn);
    state_->link = std::move(link);
}

asio::awaitable<std::expected<AcceptedConnection, IoError>> IpcServer::accept() {
    // This copy keeps the state alive across the waits below, even if the server is destroyed
    // meanwhile. The body runs when first awaited, so the server must still exist then.
    auto state = state_;
    AcceptFn accept_fn;
    std::shared_ptr<ServerLink> link;
    bool shut_down = false;
    {
        // Copied out under the lock, which is released before any co_await, so it is not held
        // while the coroutine is suspended.
        std::lock_guard lock(state->m);
        accept_fn = state->accept_fn;
        link = state->link;
        shut_down = state->shut_down;
    }
    if (!link || !accept_fn)
        co_return std::unexpected(IoError{IoErrorKind::other, "server not bound (outgoing channel missing)"});
    if (shut_down) {
        // Nothing will connect any more: wait until the task is cancelled.
        auto ex = co_await asio::this_coro::executor;
        // Nobody sends on this channel, so the receive ends by cancellation; as_tuple hands that
        // back as a value instead of throwing. Returning at once would make a caller that loops on
        // accept spin.
        asio::experimental::channel<void(boost::system::error_code)> never(ex);
        co_await never.async_receive(asio::as_tuple(asio::use_awaitable));
        co_return std::unexpected(IoError{IoErrorKind::broken_pipe, "server shutdown"});
    }
    auto next = co_await accept_fn();
    if (!next) {
        CORVO_LOG_ERROR("Accept error: {}", "Server closed");
        // Tells holders of the link about the end before this call returns its error.
        link->stopped.store(true);
        std::lock_guard lock(state->m);
        state->shut_down = true;
        co_return std::unexpected(IoError{IoErrorKind::broken_pipe, "server shutdown"});
    }
    Identity id = identity_of(next->id);
    CORVO_LOG_INFO("[zuka_ipc] new FFI connection accepted, id={}, identity={}", next->id, identity_text(id));
    CORVO_LOG_DEBUG("[zuka_ipc] sending Connect event for new FFI connection");
    co_return AcceptedConnection{id, std::move(next->messages), std::move(link), std::move(next->answers)};
}

}  // namespace zuka::ipc
