#include "ide_connection.hpp"

#include "json_file.hpp"
#include "message_outline.hpp"
#include "notes.hpp"

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <cstring>

namespace corvo::host {
namespace json = boost::json;

IdeConnection::IdeConnection(LineOutput& output, DrainTracker& tracker, CommandTable commands,
                             const BP_IpcServerTable* library, SerialExecutor& inbound, SerialExecutor& answers)
    : output_(output), tracker_(tracker), commands_(std::move(commands)), library_(library), inbound_(inbound),
      answers_(answers) {
    // What the library answers while more of the user's lines wait to be read or handed over goes
    // out with the answers to them, once they have all been handed over.
    output_.set_keep_while([this] {
        return unsent_.load() != 0 || inbound_.more_queued() || undelivered_.load() != 0 ||
               (outbound_ && outbound_->more_queued());
    });
    inbound_.set_on_drained([&output] { output.flush(); });
}

void IdeConnection::set_outbound(SerialExecutor& outbound) {
    outbound.set_on_drained([&output = output_] { output.flush(); });
    outbound_ = &outbound;
}

int64_t IdeConnection::start_server(std::string_view name) {
    int64_t handle;
    {
        std::lock_guard lock(mutex_);
        handle = next_server_++;
        if (!server_) server_ = handle;
    }
    server_started_.notify_all();
    note("start_server(\"{}\") -> server {}", name, handle);
    return handle;
}

void IdeConnection::shutdown(int64_t server) { note("shutdown(server {})", server); }

std::optional<int64_t> IdeConnection::wait_for_server(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    server_started_.wait_for(lock, timeout, [this] { return server_.has_value(); });
    return server_;
}

namespace {

bool has_line_end(std::string_view text) {
    return std::memchr(text.data(), '\n', text.size()) || std::memchr(text.data(), '\r', text.size());
}

bool is_command(const MessageOutline& outline) {
    const auto& method = outline.method;
    return method && method->is_string() && method->as_string() == "execute_command" && outline.id;
}

}  // namespace

void IdeConnection::write(int64_t connection, std::span<const uint8_t> data) {
    if (connection != connection_id) {
        note("write on connection {}, which does not exist; dropped", connection);
        return;
    }
    std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
    // Behind messages still on their way out, or with more owed than this one: handed over (a
    // message that is the only one owed goes out at once, from here, when nothing waits before it).
    if (outbound_ && !listener_ && (!outbound_->idle() || undelivered_.load() != 0 || tracker_.owed() > 1)) {
        bool post = false;
        {
            std::lock_guard lock(handed_m_);
            handed_.emplace_back(text);
            undelivered_.fetch_add(1);
            post = !std::exchange(delivering_, true);
        }
        if (!post || outbound_->post([this] { deliver_handed_over(); })) return;
        // The executor has stopped: what was handed over goes out from here.
        deliver_handed_over();
        return;
    }
    deliver(text);
}

void IdeConnection::deliver_handed_over() {
    std::vector<std::string> messages;
    for (;;) {
        {
            std::lock_guard lock(handed_m_);
            messages.clear();
            messages.swap(handed_);
            if (messages.empty()) {
                delivering_ = false;
                return;
            }
        }
        for (const auto& message : messages) {
            // Counted off before it goes: what comes after it is kept only while more wait.
            undelivered_.fetch_sub(1);
            deliver(message);
        }
    }
}

void IdeConnection::deliver(std::string_view text) {
    // Most messages (replies, some of them large) are forwarded as they stand and need only their
    // outline, read after the line has gone out; the whole value is built for a listener, a command
    // to answer, a message to re-frame, and where the outline cannot be read without it.
    const bool as_it_stands = !listener_ && !has_line_end(text);
    if (as_it_stands) output_.write_line(text);
    // A stream's reply the listener can take as read from the text needs no value either.
    std::unique_lock reading(stream_reader_m_, std::defer_lock);
    std::optional<StreamLine> line;
    if (listener_ && stream_listener_) {
        if (!reading.try_lock()) line = read_stream_line(text);
        else if (!(line = stream_reader_.read(text))) reading.unlock();
    }
    std::optional<json::value> message;
    std::optional<MessageOutline> outline = line ? std::optional(std::move(line->outline))
                                            : listener_ ? std::nullopt
                                                        : outline_message(text);
    auto whole = [&]() -> bool {
        if (message) return true;
        // What goes to the listener is read into one block of its own: its parts cost no
        // allocation each and go with the block once the listener is done with them.
        auto parsed = listener_ ? parse_message(text, json::make_shared_resource<json::monotonic_resource>(
                                                          text.size() + text.size() / 2 + 1024))
                                : parse_message(text);
        if (!parsed) return false;
        message = std::move(*parsed);
        return true;
    };
    if (!outline && whole()) outline = outline_of(*message);
    if (listener_) {
        if (!outline) note("the library wrote a message that is not JSON; dropped");
    } else if (!as_it_stands) {
        if (outline && whole()) {
            output_.write_line(json::serialize(*message));
        } else {
            std::string flat(text);
            std::replace_if(flat.begin(), flat.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
            output_.write_line(flat);
        }
    }
    if (!outline) return;
    tracker_.on_received(*outline);
    if (is_command(*outline) && whole()) {
        answer_command(message->as_object());
        return;
    }
    if (line && stream_listener_(*line)) return;
    if (reading.owns_lock()) reading.unlock();
    if (listener_ && whole()) listener_(std::move(*message));
}

void IdeConnection::answer_command(const json::object& request) {
    auto server = wait_for_server(std::chrono::milliseconds(0));
    if (!server || !library_ || !library_->on_message) return;
    CommandAnswer answer = commands_.reply(request);
    if (answer.delivery == Delivery::never) return;
    // The held replies are touched only on the answers executor, which runs one task at a time.
    answers_.post([held = held_, library = library_, server = *server, delivery = answer.delivery,
                   reply = json::serialize(answer.response)]() mutable {
        if (delivery == Delivery::after_next) {
            held->push_back(std::move(reply));
            return;
        }
        library->on_message(server, connection_id, reinterpret_cast<const uint8_t*>(reply.data()), reply.size());
        for (const std::string& late : *held)
            library->on_message(server, connection_id, reinterpret_cast<const uint8_t*>(late.data()), late.size());
        held->clear();
    });
}

void IdeConnection::open() {
    auto server = wait_for_server(std::chrono::milliseconds(0));
    if (!server || !library_ || !library_->on_connected) return;
    inbound_.post([library = library_, server = *server] { library->on_connected(server, connection_id); });
}

void IdeConnection::send(std::string line) {
    std::vector<std::string> lines;
    lines.push_back(std::move(line));
    hand_over(std::move(lines), false);
}

void IdeConnection::send(std::vector<std::string> lines) { hand_over(std::move(lines), true); }

void IdeConnection::hand_over(std::vector<std::string> lines, bool here) {
    auto server = wait_for_server(std::chrono::milliseconds(0));
    if (lines.empty() || !server || !library_ || !library_->on_message) return;
    // The outline is read without building the message; the whole value only where it cannot be.
    for (const auto& line : lines) {
        if (auto outline = outline_message(line)) tracker_.on_sent(*outline);
        else if (auto message = parse_message(line)) tracker_.on_sent(*message);
    }
    unsent_.fetch_add(lines.size());
    auto task = [this, library = library_, server = *server, lines = std::move(lines)] {
        for (const auto& line : lines) {
            // Counted off before the call: what the library answers to this line is kept only
            // while lines wait behind it.
            unsent_.fetch_sub(1);
            library->on_message(server, connection_id, reinterpret_cast<const uint8_t*>(line.data()), line.size());
        }
    };
    const bool posted = here ? inbound_.run_or_post(std::move(task)) : inbound_.post(std::move(task));
    if (!posted) unsent_.store(0);
}

void IdeConnection::close() {
    auto server = wait_for_server(std::chrono::milliseconds(0));
    if (!server || !library_ || !library_->on_disconnected) return;
    inbound_.post([library = library_, server = *server] { library->on_disconnected(server, connection_id); });
}

}  // namespace corvo::host
