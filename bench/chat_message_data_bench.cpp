// The message list of the IDE: 1,000 stored messages, half of them task contents of 20 plan items
// whose tool results carry 10 KB each, turned into the records the IDE receives and written as
// JSON text. Reference: the same messages written unslimmed with the project codec. Target:
// within 2x of the reference.
//
//   corvo_chat_message_data_bench [Google Benchmark options]

#include "figure_table.hpp"

#include "domain/chat/chat_message_data.hpp"
#include "domain/records/chat_turn/message_info_records.hpp"

#include "corvo/base/json_codec.hpp"
#include "corvo/base/json_text.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

namespace bj = boost::json;
using namespace corvo;
using namespace corvo::chat;

// Half of the messages are tasks, so the results add up to 500 x 20 x 10,240 bytes, about 102 MB
// of text per pass before any slimming.
constexpr int message_count = 1000;
constexpr int plan_items = 20;
constexpr std::size_t result_bytes = 10 * 1024;

// Fills typed records and encodes each with the project codec, so the content has the JSON form
// that the codec gives such records. `n` goes into the ids, which keeps them distinct across
// messages.
bj::value task_content(int n) {
    bj::array messages;
    for (int i = 0; i < plan_items; ++i) {
        MessageInfo info;
        info.id = "p" + std::to_string(n) + "-" + std::to_string(i);
        info.message_type = MessageInfoType::plan_item;
        MessagePlanItem item;
        item.tool_call_info.id = info.id;
        item.tool_call_info.name = "view_files";
        item.tool_call_info.params = bj::object{{"file_path", "src/file" + std::to_string(i) + ".cpp"}};
        // Each item's result is one repeated letter, 'a' for the first up to 't' for the
        // twentieth.
        item.tool_call_info.result =
            bj::object{{"data", std::string(result_bytes, char('a' + i % 26))}, {"status", "success"}};
        info.plan_item = std::move(item);
        messages.push_back(json::encode(info));
    }
    return bj::object{{"task_id", "t" + std::to_string(n)}, {"messages", std::move(messages)}};
}

const std::vector<ChatMessageWithTurn>& entries() {
    // Built once and then only read. Both benchmarks work on copies because they move parts out of
    // the messages.
    static const std::vector<ChatMessageWithTurn> list = [] {
        std::vector<ChatMessageWithTurn> out;
        for (int n = 0; n < message_count; ++n) {
            ChatMessageWithTurn e;
            e.message.session_id = "s";
            e.message.message_id = "m" + std::to_string(n);
            e.message.message_index = static_cast<std::uint32_t>(n);
            // Even numbers become user questions and odd ones assistant tasks, so the two kinds
            // alternate as in a real conversation.
            if (n % 2 == 0) {
                e.message.role = ChatMessageRole::user;
                e.message.content = chat_message::GeneralContent{{TextPart{"question " + std::to_string(n)}}};
            } else {
                e.message.role = ChatMessageRole::assistant;
                e.message.message_type = ChatMessageType::task;
                e.message.content = chat_message::TaskContent{"t", task_content(n), ""};
            }
            out.push_back(std::move(e));
        }
        return out;
    }();
    return list;
}

void BM_ToChatMessageData(benchmark::State& state) {
    for (auto _ : state) {
        // The conversion consumes its input, so each pass needs a fresh copy. The reference copies
        // as well, so this cost is part of both figures and pulls their ratio towards 1.
        auto copy = entries();
        auto records = to_chat_message_data(std::move(copy), AgentProcessSupport::v3);
        bj::object reply;
        // Conversion, placing in the reply and writing as text are timed together, since the
        // reference also goes all the way to text.
        write_messages(reply, records);
        auto text = json::to_text(reply);
        benchmark::DoNotOptimize(text);
    }
}

// The same messages with their content as stored, written by the codec.
void BM_WriteUnslimmed(benchmark::State& state) {
    for (auto _ : state) {
        // The same copy as in the measured side, made inside the loop on purpose to keep the two
        // comparable.
        auto copy = entries();
        bj::array list;
        list.reserve(copy.size());
        for (auto& e : copy) {
            ChatMessageData d;
            d.session_id = std::move(e.message.session_id);
            d.message_id = std::move(e.message.message_id);
            d.role = e.message.role;
            d.message_index = e.message.message_index;
            // A task's stored JSON is moved over whole, with all its tool results; other kinds of
            // content are first turned into JSON. This is what makes the reference unslimmed.
            if (auto* task = std::get_if<chat_message::TaskContent>(&e.message.content))
                d.content = std::move(task->content);
            else
                d.content = message_content_json(std::move(e.message.content));
            list.push_back(json::encode(d));
        }
        auto text = json::to_text(bj::value(std::move(list)));
        benchmark::DoNotOptimize(text);
    }
}

BENCHMARK(BM_ToChatMessageData)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteUnslimmed)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    return bench_table::run(argc, argv, [](const bench_table::TimeCollector& reporter) {
        // Seconds go to nanoseconds here and to milliseconds in the table: 0.25 s becomes
        // 250,000,000 ns and is shown as 250 ms.
        const double convert_ns = reporter.seconds("BM_ToChatMessageData") * 1e9;
        const double reference_ns = reporter.seconds("BM_WriteUnslimmed") * 1e9;
        return std::vector{
            bench_table::beside("to_chat_message_data, 1000 messages", convert_ns / 1e6, reference_ns / 1e6, "ms",
                "(unslimmed write)", bench_table::ratio_at_most(2))};
    });
}
