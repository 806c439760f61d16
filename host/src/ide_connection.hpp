#pragma once

#include "command_table.hpp"
#include "drain_tracker.hpp"
#include "line_output.hpp"
#include "serial_executor.hpp"
#include "stream_line.hpp"

#include <zuka/ipc/plugin_abi.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvo::host {

// The one IDE connection of the default mode. Lines from the user go to the library's server
// table; what the library writes on the connection goes to the output, one message per line, and
// "execute_command" calls among it are answered from the command table.
class IdeConnection {
public:
    static constexpr int64_t connection_id = 1;

    IdeConnection(LineOutput& output, DrainTracker& tracker, CommandTable commands,
                  const BP_IpcServerTable* library, SerialExecutor& inbound, SerialExecutor& answers);

    // Instead of the output, each message the library writes goes to `listener` (set before open);
    // "execute_command" calls are answered all the same. The message is the listener's to keep.
    using Listener = std::function<void(boost::json::value)>;
    void set_listener(Listener listener) { listener_ = std::move(listener); }
    // Beside a listener (set before open): a stream's line that read_stream_line reads is offered
    // to `stream_listener` first, and what it takes (true) never reaches the listener.
    using StreamListener = std::function<bool(const StreamLine&)>;
    void set_stream_listener(StreamListener listener) { stream_listener_ = std::move(listener); }

    // What the library writes while it owes more than that message goes out from `outbound`'s
    // thread (set before open), so the library's thread goes on at once and a burst's lines go
    // out in few writes; otherwise, and without it, from the library's thread.
    void set_outbound(SerialExecutor& outbound);

    // The slots of the host's server table.
    int64_t start_server(std::string_view name);
    void write(int64_t connection, std::span<const uint8_t> data);
    void shutdown(int64_t server);

    // The first server the library started, waiting up to the time-out for it.
    std::optional<int64_t> wait_for_server(std::chrono::milliseconds timeout);

    // Host side, each queued on the inbound executor (server must be known).
    void open();
    void send(std::string line);
    // The lines read in together, handed to the library one after another by one task. While
    // some of them wait to be handed, the library's answers are kept back to go out together.
    // Called by the reader of the user's lines, which is never inside a call of the library's:
    // when nothing waits before them, the lines are handed over on its thread, without a wake.
    void send(std::vector<std::string> lines);
    void close();

private:
    // A message of the library's, to the output (or the listener) and the tracker.
    void deliver(std::string_view text);
    // On the outbound executor: delivers the handed-over messages, in order, until none is left.
    void deliver_handed_over();
    // Hands the lines over on the inbound executor; at once on this thread if `here` allows it.
    void hand_over(std::vector<std::string> lines, bool here);
    void answer_command(const boost::json::object& request);

    LineOutput& output_;
    DrainTracker& tracker_;
    const CommandTable commands_;
    const BP_IpcServerTable* const library_;
    SerialExecutor& inbound_;
    SerialExecutor& answers_;
    SerialExecutor* outbound_ = nullptr;
    Listener listener_;
    StreamListener stream_listener_;
    // Reads the stream lines, held from the reading until the listener is done with the line; a
    // line that finds it busy is read on its own.
    std::mutex stream_reader_m_;
    StreamLineReader stream_reader_;
    // Replies scripted to arrive after the next one.
    std::shared_ptr<std::vector<std::string>> held_ = std::make_shared<std::vector<std::string>>();

    // Messages handed to the outbound executor and not yet delivered: one task of the executor
    // delivers all that are handed over while it runs.
    std::mutex handed_m_;
    std::vector<std::string> handed_;
    bool delivering_ = false;
    std::atomic<std::size_t> undelivered_{0};
    // Lines posted to the inbound executor and not yet handed to the library.
    std::atomic<std::size_t> unsent_{0};

    std::mutex mutex_;
    std::condition_variable server_started_;
    std::optional<int64_t> server_;
    int64_t next_server_ = 1;
};

}  // namespace corvo::host
