// A model that streams faster than the turn's reader takes the updates: the stream waits for the
// reader instead of piling up an update for every token.
#include "stream_processor_fixture.hpp"

#include "framework/agent/event_backlog.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace stream_processor_test {
namespace {

using namespace std::chrono_literals;

struct SlowReader {
    std::shared_ptr<framework::agent::EventBacklog> backlog;
    std::atomic<bool> stop{false};
    std::atomic<int> taken{0};
    std::atomic<int> most_ahead{0};  // the stream's items read and not yet taken as updates

    asio::awaitable<void> read(World& w) {
        auto ex = co_await asio::this_coro::executor;
        for (;;) {
            auto got = co_await w.events.recv_until(std::chrono::steady_clock::now() + 20ms);
            if (!got.item) {
                if (stop) co_return;
                continue;
            }
            ++taken;
            if (backlog) backlog->taken();
            most_ahead = std::max(most_ahead.load(), w.probe->reads.load() - taken.load());
            asio::steady_timer pause(ex, 100us);
            co_await pause.async_wait(asio::use_awaitable);
        }
    }
};

std::vector<cl::LLMStreamItem> one_token_texts(int n) {
    std::vector<cl::LLMStreamItem> items;
    std::string so_far;
    for (int i = 0; i < n; ++i) items.push_back(text(so_far += "word "));
    items.push_back(finish());
    return items;
}

TEST(StreamPacing, AStreamFasterThanItsReaderWaitsForItAndLosesNoUpdate) {
    World w;
    SlowReader reader;
    reader.backlog = std::make_shared<framework::agent::EventBacklog>(16, 8);
    w.run_context->set_event_backlog(reader.backlog);
    auto reading = asio::co_spawn(base::own_strand(base::task_runtime().executor()), reader.read(w), asio::use_future);
    // The reader has taken an event before the stream starts, as it has once the model answers.
    w.run_context->emit_framework_event(fe::Queuing{bj::value("waiting")});
    while (reader.taken == 0) std::this_thread::sleep_for(1ms);

    constexpr int tokens = 600;
    auto done = process(w, w.context(), one_token_texts(tokens));
    reader.stop = true;
    reading.get();

    ASSERT_TRUE(done) << done.error().text();
    EXPECT_EQ(done->generation.size(), 5u * tokens);
    EXPECT_GE(reader.taken.load(), tokens + 1);  // an update for every token reached the reader
    EXPECT_LE(reader.most_ahead.load(), 16 + 4);
}

// A reader that never reports what it takes is not waited for (nor one that has stopped reading).
TEST(StreamPacing, AReaderThatDoesNotReportIsNotWaitedFor) {
    World w;
    auto backlog = std::make_shared<framework::agent::EventBacklog>(4, 2);
    w.run_context->set_event_backlog(backlog);
    auto done = process(w, w.context(), one_token_texts(50));
    ASSERT_TRUE(done) << done.error().text();
    EXPECT_GE(w.updates().size(), 50u);
}

}  // namespace
}  // namespace stream_processor_test
