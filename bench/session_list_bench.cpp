// Listing a project's sessions: get_sessions of 200 sessions (each with its first user message,
// first turn and latest status looked up, ten sessions at a time) beside the reference, the same
// page query and look-ups awaited one after another. Target: the listing takes at most the time of
// the look-ups in sequence.
//
//   corvo_session_list_bench [Google Benchmark options]

#include "domain/chat/chat_service.hpp"
#include "domain/chat/general_chat_service.hpp"
#include "domain/chat_message/chat_message_service.hpp"
#include "domain/chat_session/chat_session_service.hpp"
#include "domain/chat_turn/chat_turn_service.hpp"
#include "domain/prompt/chat_builder.hpp"
#include "domain/stores/history_v2/history_v2_repository.hpp"
#include "domain/task/task_service.hpp"
#include "domain/snapshot/agent_snapshot_service.hpp"
#include "domain/toolcall/toolcall_neighbours.hpp"
#include "infrastructure/dal/db.hpp"

#include "corvo/base/log.hpp"
#include "corvo/base/runtime.hpp"

#include "bench_store.hpp"
#include "figure_table.hpp"

#include <benchmark/benchmark.h>

#include <stdexcept>
#include <string>

namespace {

using namespace corvo;
using namespace corvo::chat;

// The fixture stores this many sessions and both benchmarks check their result against it, so a
// new value reaches all of them at once. The row label in main spells out 200 as text and has to
// be changed by hand.
constexpr int session_count = 200;
// The fixture files its sessions under this name and both listings query by it; if the two
// differed, the count checks would report an error.
const std::string project = "bench-project";

using bench_store::run;

class NoPrompt final : public prompt::ChatPromptBuilder {
public:
    // Completes with a default-constructed context. ChatServiceImpl takes a builder at
    // construction, and get_sessions is the only call made on that service here.
    boost::asio::awaitable<prompt::ChatPromptContext> context_builder(AgentContext, prompt::ChatPromptArgs,
                                                                      prompt::ChatPromptRequest) const override {
        co_return prompt::ChatPromptContext{};
    }
};

// One migrated database with 200 sessions of the project, each with a question, its answer and the turn.
struct Store : bench_store::TempDatabase {
    // Kept as members because the reference awaits its look-ups on the same instances that chat is
    // built on, so both sides of the comparison use the same services and rows.
    std::shared_ptr<chat_session::ChatSessionServiceImpl> sessions;
    std::shared_ptr<chat_message::ChatMessageServiceImpl> messages;
    std::shared_ptr<chat_turn::ChatTurnServiceImpl> turns;
    std::shared_ptr<ChatServiceImpl> chat;

    Store() : TempDatabase("session-list") {
        auto session_repo = std::make_shared<chat_session::ChatSessionRepositoryImpl>(db);
        sessions = std::make_shared<chat_session::ChatSessionServiceImpl>(session_repo);
        messages = std::make_shared<chat_message::ChatMessageServiceImpl>(
            db, std::make_shared<chat_message::ChatMessageRepositoryImpl>(db), sessions, session_repo,
            std::make_shared<history_v2::HistoryV2RepositoryImpl>(db), std::make_shared<chat_turn::ChatTurnRepositoryImpl>(db));
        turns = std::make_shared<chat_turn::ChatTurnServiceImpl>(std::make_shared<chat_turn::ChatTurnRepositoryImpl>(db));
        // The order within a pass follows the ids: the session's id files its messages, the
        // question's id is what the answer replies to, and the turn needs the ids of both
        // messages.
        for (int i = 0; i < session_count; ++i) {
            std::vector<std::string> projects{project};
            auto made = run(sessions->create(std::move(projects), ChatSessionType::side_chat, AgentProcessSupport::v3, 400));
            // Throwing stops the setup at the first row that fails, rather than leaving a shorter
            // list to be timed.
            if (!made) throw std::runtime_error("session not stored");
            chat_message::ChatMessageContent question = chat_message::GeneralContent{{TextPart{"question"}}};
            auto user = run(messages->create_with_auto_index(made->session_id, std::move(question), ChatMessageRole::user,
                                                             ChatMessageType::general, std::nullopt, std::nullopt, true,
                                                             std::nullopt));
            if (!user) throw std::runtime_error("question not stored");
            chat_message::ChatMessageContent reply = chat_message::ChatContent{"answer", std::nullopt};
            // A copy, because this optional is moved into the next call while user->message_id is
            // needed again for the turn.
            std::optional<std::string> reply_to = user->message_id;
            auto answer = run(messages->create_with_auto_index(made->session_id, std::move(reply),
                                                               ChatMessageRole::assistant, ChatMessageType::chat,
                                                               std::move(reply_to), std::nullopt, true, std::nullopt));
            if (!answer) throw std::runtime_error("answer not stored");
            // The answer's id goes in as the turn's response, which lets the reference get from a
            // session's latest assistant message to this turn.
            auto turn = run(turns->create_chat_turn(made->session_id, user->message_id, answer->message_id,
                                                    chat_turn::ChatTurnStatus::completed, std::nullopt,
                                                    agent_v3::AgentType::chat, {}, {}, std::nullopt, false));
            if (!turn) throw std::runtime_error("turn not stored");
        }
        // The services that this listing has no data for are Unavailable implementations or null
        // pointers; sessions, messages and turns are the ones backed by the database.
        chat = std::make_shared<ChatServiceImpl>(
            ChatErrorToStatus{}, sessions, messages, turns, std::make_shared<task::UnavailableTaskServiceV2>(),
            std::make_shared<task::UnavailableCloudTaskService>(),
            std::make_shared<snapshot::UnavailableAgentSnapshotService>(),
            std::make_shared<UnavailableGeneralChatService>(), std::make_shared<NoPrompt>(), nullptr, nullptr);
    }
};

Store& store() {
    // Built on first use and then shared. Both benchmarks take the reference before their loop, so
    // whichever runs first pays for the seeding outside the timed part.
    static Store s;
    return s;
}

void BM_GetSessions(benchmark::State& state) {
    auto& s = store();
    for (auto _ : state) {
        auto listed = run(s.chat->get_sessions(nullptr, project, ChatSessionType::side_chat, std::nullopt, std::nullopt));
        if (!listed || listed->sessions.size() != session_count) state.SkipWithError("wrong session list");
        benchmark::DoNotOptimize(listed);
    }
}
// UseRealTime reports elapsed time, which includes waiting that the CPU time of the calling thread
// leaves out. It also appends /real_time to the benchmark's name, and main looks the figure up
// under that full name.
BENCHMARK(BM_GetSessions)->Unit(benchmark::kMillisecond)->UseRealTime();

// The reference: the page, then each session's look-ups awaited one after another.
boost::asio::awaitable<std::size_t> lookups_in_sequence(Store& s) {
    // Same project, session type and empty paging arguments as BM_GetSessions, so that both sides
    // cover the same sessions.
    auto page = co_await s.sessions->get_multi_by_project_id_with_pagination(project, ChatSessionType::side_chat,
                                                                             std::nullopt, std::nullopt);
    if (!page) co_return 0;
    std::size_t found = 0;
    for (const auto& session : page->sessions) {
        // Each co_await finishes before the next one starts, so a session costs the sum of its
        // four look-ups. For 200 sessions that is 800 look-ups after the one page query.
        auto first = co_await s.messages->get_first_user_message_by_session_id(session.session_id);
        auto turn = co_await s.turns->get_first_turn_by_session_id(session.session_id);
        auto latest = co_await s.messages->get_latest_assistant_message_by_session_id(session.session_id);
        // latest is tested on two levels, a failed query and a session without an assistant
        // message. A session skipped here is missing from found, so the total falls short of 200
        // and the caller reports an error.
        if (!first || !turn || !latest || !*latest) continue;
        // Needs the message id fetched just before, so this look-up has to wait for that one in
        // whatever order the rest run.
        auto status = co_await s.turns->get_by_response_message_id((*latest)->message_id);
        if (status && *status) ++found;
    }
    co_return found;
}

void BM_LookupsInSequenceReference(benchmark::State& state) {
    auto& s = store();
    for (auto _ : state) {
        auto found = run(lookups_in_sequence(s));
        if (found != session_count) state.SkipWithError("wrong reference count");
        benchmark::DoNotOptimize(found);
    }
}
BENCHMARK(BM_LookupsInSequenceReference)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    return bench_table::run(argc, argv, [](const bench_table::TimeCollector& t) {
        return std::vector{bench_table::beside("get_sessions, 200 sessions", t.ms("BM_GetSessions/real_time"),
                                               t.ms("BM_LookupsInSequenceReference/real_time"), "ms",
                                               "(look-ups in sequence)", bench_table::ratio_at_most(1))};
    });
}
