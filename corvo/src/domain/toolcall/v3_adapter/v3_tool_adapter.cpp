/*
 * Builds the context a v3 tool runs in from a snake_case call, and carries streamed argument
 * snapshots from the caller to a background task. The first snapshot of a call id spawns the task;
 * later ones join a bounded queue, and a one-slot wake channel tells the reader to look again.
 * Closing marks the queue as ended, then waits on a second channel for the task's failure text.
 * The state mutex may be held while a queue mutex is taken, not the other way round.
 */
#include "domain/toolcall/v3_adapter/v3_tool_adapter.hpp"

#include "domain/records/agent_v3/types/agent_type.hpp"

#include "corvo/base/env.hpp"
#include "corvo/base/log.hpp"
#include "corvo/base/queue.hpp"


#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <vector>

namespace corvo::toolcall::v3_adapter {

namespace {

// The wire name of the call's agent type; the builder's for a call without an agent.
std::string agent_type_text(const ToolcallContext& context) {
    const std::uint8_t code = context.agent_type();
    // The range check comes before the cast, so a code above revavedu_update also reads as
    // "builder" instead of becoming an enum value without a name.
    if (!context.agent || code > static_cast<std::uint8_t>(agent_v3::AgentType::revavedu_update)) return "builder";
    return std::string(agent_v3::agent_type_as_str(static_cast<agent_v3::AgentType>(code)));
}

}  // namespace

void attach_tool_call_context(framework::tool::ToolContext& input, SharedToolcallContext context) {
    // Needs input.extensions to be set already; v3_tool_input creates the map before it calls
    // this.
    input.extensions->set_global<SharedToolcallContext>(std::move(context));
}

SharedToolcallContext attached_tool_call_context(const framework::tool::ToolContext& input) {
    if (!input.extensions) return nullptr;
    const SharedToolcallContext* found = input.extensions->try_get_global<SharedToolcallContext>();
    return found ? *found : nullptr;
}

const AdaptedCall* adapted_call(const framework::tool::ToolContext& input) {
    // Points into the registry, so the result must not outlive the context's extension map.
    return input.extensions ? input.extensions->try_get_global<AdaptedCall>() : nullptr;
}

framework::tool::ToolContext v3_tool_input(const AdapterContext& base, const SharedToolcallContext& context,
                                           boost::json::value arguments, bool with_second_flag) {
    framework::tool::ToolContext input;
    input.extensions = base ? framework::TypeRegistry::child_of(base) : std::make_shared<framework::TypeRegistry>();
    input.slot = std::make_shared<framework::tool::ArgumentSlot>(std::move(arguments));
    AdaptedCall call;
    if (context) {
        attach_tool_call_context(input, context);
        // An empty session or message id leaves the field of the new input as it was constructed.
        if (std::string session = context->session_id(); !session.empty()) input.session_id = std::move(session);
        if (std::string message = context->message_id(); !message.empty()) input.message_id = std::move(message);
        call.caller_text = context->caller_text();
        call.agent_type = agent_type_text(*context);
        call.first_flag = context->code_a();
        if (with_second_flag) call.second_flag = context->get_code_b();
    } else {
        call.agent_type = "builder";
    }
    // Read here because the next line moves call into the registry.
    input.flag = call.first_flag;
    input.extensions->set_global<AdaptedCall>(std::move(call));
    return input;
}

base::TaskSet& stream_tasks() {
    // Allocated once and not deleted, so tasks still running during static destruction do not lose
    // their set.
    static auto* set = new base::TaskSet("[V3ToolAdapter]");
    return *set;
}

std::size_t stream_snapshot_limit() {
    const auto limit = base::read_env(base::env::v3_stream_snapshot_limit).as_u32();
    // A missing limit and a limit of 0 both give 64; a limit of 10 gives 10.
    return limit && *limit > 0 ? *limit : 64;
}

void log_call_stream_failure(const std::string& text) { CORVO_LOG_ERROR("Failed to call_stream: {}", text); }

// ---- streams ----

namespace {

using Wake = base::AsyncQueue<char>;
using Joined = base::AsyncQueue<std::string>;

// The snapshots of one call between the lifecycle and the tool's task.
struct SnapshotQueue {
    // Guards items, closed and receiver_gone. The limit is set before the queue is shared with the
    // task.
    std::mutex mutex;
    std::deque<framework::tool::ArgumentSnapshot> items;
    std::size_t limit = 64;
    bool closed = false;
    bool receiver_gone = false;
};

class QueuedSnapshots final : public framework::tool::ArgumentStream {
public:
    QueuedSnapshots(std::shared_ptr<SnapshotQueue> queue, Wake::Receiver wake)
        : queue_(std::move(queue)), wake_(std::move(wake)) {}
    ~QueuedSnapshots() override {
        std::lock_guard lock(queue_->mutex);
        // Tells send that nobody will read any more, so it logs instead of filling a queue without
        // a reader.
        queue_->receiver_gone = true;
        queue_->items.clear();
    }

    boost::asio::awaitable<std::optional<framework::tool::ArgumentSnapshot>> next() override {
        for (;;) {
            {
                std::lock_guard lock(queue_->mutex);
                // Queued items are looked at before closed, so snapshots sent ahead of the close
                // are still delivered.
                if (!queue_->items.empty()) {
                    framework::tool::ArgumentSnapshot item = std::move(queue_->items.front());
                    queue_->items.pop_front();
                    co_return item;
                }
                if (queue_->closed) co_return std::nullopt;
            }
            // The lock is released before this suspension. A wake only means "look again" and does
            // not count items: several sends may share one token, and a token left over from items
            // already taken costs one extra pass.
            std::optional<char> woken = co_await wake_.recv();
            if (!woken) {
                // The wake channel has ended. Items may have arrived since the last check, so the
                // stream ends only if the queue is empty; otherwise the loop takes them.
                std::lock_guard lock(queue_->mutex);
                if (queue_->items.empty()) co_return std::nullopt;
            }
        }
    }

private:
    std::shared_ptr<SnapshotQueue> queue_;
    Wake::Receiver wake_;
};

boost::asio::awaitable<void> run_stream_task(ToolStreams::StreamRun run, framework::tool::ToolContext input,
                                             std::unique_ptr<framework::tool::ArgumentStream> snapshots,
                                             Joined::Sender joined) {
    // An empty text means success to close(), which is why an exception with an empty message gets
    // a replacement text below.
    std::string failure;
    try {
        co_await run(std::move(input), std::move(snapshots));
    } catch (const std::exception& e) {
        failure = e.what();
        if (failure.empty()) failure = "the stream task failed";
    } catch (...) {
        failure = "the stream task failed";
    }
    // Sent on success as well as failure, because close() waits for this one message.
    joined.try_send(std::move(failure));
}

}  // namespace

struct ToolStreams::Stream {
    std::shared_ptr<SnapshotQueue> queue;
    Wake::Sender wake;
    Joined::Receiver joined;

    // Ends the snapshots: the task sees the end of its stream once it took what is queued.
    void finish() {
        {
            std::lock_guard lock(queue->mutex);
            // Set before the wake, so a reader that wakes up finds the queue closed and does not
            // wait again.
            queue->closed = true;
        }
        wake.try_send('e');
        wake.reset();
    }
};

struct ToolStreams::State {
    mutable std::mutex mutex;
    std::map<std::string, std::shared_ptr<Stream>, std::less<>> streams;
    std::size_t limit = 64;
};

ToolStreams::ToolStreams(std::size_t queue_limit) : state_(std::make_shared<State>()) {
    // At least 1: with a limit of 0, send would call pop_front on an empty deque.
    state_->limit = queue_limit == 0 ? 1 : queue_limit;
}

ToolStreams::~ToolStreams() {
    // The tasks end on their own once their snapshots end; they own what they use.
    std::lock_guard lock(state_->mutex);
    // Only signals the end and does not wait; close_all() is the call that waits for the tasks.
    for (auto& [id, stream] : state_->streams) stream->finish();
    state_->streams.clear();
}

void ToolStreams::send(const std::string& call_id, const std::string& tool_name, boost::json::value snapshot,
                       const std::function<framework::tool::ToolContext(const boost::json::value&)>& open,
                       StreamRun run, const boost::asio::any_io_executor& executor) {
    std::shared_ptr<Stream> stream;
    {
        // Held through open(), so that callback must not call back into this object: the mutex is
        // not recursive.
        std::lock_guard lock(state_->mutex);
        if (auto it = state_->streams.find(call_id); it != state_->streams.end()) {
            stream = it->second;
        } else {
            stream = std::make_shared<Stream>();
            stream->queue = std::make_shared<SnapshotQueue>();
            stream->queue->limit = state_->limit;
            // One slot is enough, since a token already waiting makes the reader check the queue
            // anyway.
            auto [wake, woken] = Wake::make(executor, 1);
            auto [joined, join] = Joined::make(executor, 1);
            stream->wake = std::move(wake);
            stream->joined = std::move(join);
            auto snapshots = std::make_unique<QueuedSnapshots>(stream->queue, std::move(woken));
            // open() sees the first snapshot by reference; it is queued further down, so it serves
            // both as the context's arguments and as the first item of the stream.
            stream_tasks().spawn(run_stream_task(std::move(run), open(snapshot), std::move(snapshots), std::move(joined)),
                                 executor);
            // Registered last, so an open() that throws leaves no entry without a task.
            state_->streams.emplace(call_id, stream);
        }
    }
    bool sent = false;
    {
        std::lock_guard lock(stream->queue->mutex);
        if (!stream->queue->receiver_gone) {
            // With a limit of 3 and s1, s2, s3 waiting, s4 pushes out s1 and the task reads s2,
            // s3, s4.
            if (stream->queue->items.size() >= stream->queue->limit) stream->queue->items.pop_front();
            stream->queue->items.push_back(framework::tool::ArgumentSnapshot{call_id, tool_name, std::move(snapshot)});
            sent = true;
        }
    }
    if (sent) stream->wake.try_send('s');
    else CORVO_LOG_ERROR("Failed to send to stream: the stream of call {} has ended", call_id);
}

bool ToolStreams::is_open(const std::string& call_id) const {
    std::lock_guard lock(state_->mutex);
    // Stays true after the task has ended by itself, until close() removes the entry.
    return state_->streams.contains(call_id);
}

boost::asio::awaitable<void> ToolStreams::close(std::string call_id) {
    std::shared_ptr<Stream> stream;
    {
        std::lock_guard lock(state_->mutex);
        auto it = state_->streams.find(call_id);
        if (it == state_->streams.end()) co_return;
        stream = std::move(it->second);
        // Removed before the wait, so a second close of the same id returns at once, without
        // waiting for the task.
        state_->streams.erase(it);
    }
    stream->finish();
    std::optional<std::string> joined = co_await stream->joined.recv();
    if (!joined) CORVO_LOG_ERROR("Failed to join stream handle: the stream task was cancelled");
    else if (!joined->empty()) CORVO_LOG_ERROR("Failed to join stream handle: {}", *joined);
}

boost::asio::awaitable<void> ToolStreams::close_all() {
    std::vector<std::string> ids;
    {
        std::lock_guard lock(state_->mutex);
        // The ids are copied because close() erases entries and suspends. Streams opened after
        // this copy are not closed by this call.
        for (const auto& [id, stream] : state_->streams) ids.push_back(id);
    }
    for (auto& id : ids) co_await close(std::move(id));
}

}  // namespace corvo::toolcall::v3_adapter
