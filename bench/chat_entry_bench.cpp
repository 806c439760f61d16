// A turn's text stream: 100k text events from a fake strategy the whole road of a chat: the
// handler's chat call, the chat service (turn stored, dispatched), the chat context entity (its send
// path, the queue-id step and the throttled write of the streamed content into a real encrypted
// database), the turn's channel, the reply of each event and the IPC stream writer, whose
// notification texts the connection's way out writes into a draining sink. Beside it, the entity and channel
// alone into a sink that writes each item as the reply text, and the reference: the same events
// pushed straight into the channel and that sink. Target: under 5 us of process CPU per event for
// the whole road.
//
//   corvo_chat_entry_bench [Google Benchmark options]

#include "domain/agent/agent_provider.hpp"
#include "figure_table.hpp"

#include "bootstrap/domain_module.hpp"
#include "domain/chat/chat_context_entity_impl.hpp"
#include "domain/chat/chat_service.hpp"
#include "domain/chat/general_chat_service.hpp"
#include "domain/chat_message/chat_message_service.hpp"
#include "domain/chat_session/chat_session_service.hpp"
#include "domain/chat_turn/chat_turn_service.hpp"
#include "domain/stores/history_v2/history_v2_repository.hpp"
#include "handler/chat/chat_handler.hpp"
#include "infrastructure/dal/db.hpp"
#include "infrastructure/towel/rpc.hpp"

#include "corvo/base/json_codec.hpp"
#include "corvo/base/log.hpp"
#include "corvo/base/runtime.hpp"
#include "corvo/base/task_set.hpp"
#include "corvo/base/trace.hpp"
#include "zuka/ipc/jsonrpc.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/serialize.hpp>

#include <sys/resource.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <stdexcept>
#include <string>

namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using namespace corvo;
using namespace corvo::chat;

// Used both as the number of texts each producer sends and as the divisor of the CPU figures.
constexpr int event_count = 100'000;

template <class T>
T run(boost::asio::awaitable<T> work) {
    // Blocks the calling thread until the work is done and rethrows its exception. It is meant for
    // the benchmark's own thread: a runtime worker that waited here could hold up the very work it
    // waits for.
    return boost::asio::co_spawn(base::task_runtime().executor(), std::move(work), boost::asio::use_future).get();
}
void run(boost::asio::awaitable<void> work) {
    boost::asio::co_spawn(base::task_runtime().executor(), std::move(work), boost::asio::use_future).get();
}

// Sums user and system time of the whole process, so work done on the runtime's threads counts as
// well. User time of 2 s and 300,000 us with system time of 200,000 us gives 2.5.
double cpu_seconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

std::shared_ptr<agent::AgentProvider> chat_agent() {
    agent::Agent record;
    record.type = agent_v3::AgentType::chat;
    record.name = "chat";
    record.agent_id = "chat";
    return agent::provider_of_record(std::move(record), nullptr);
}

// One migrated database with a session, its user message, the response message and the turn.
struct Store {
    fs::path dir;
    dal::AgentDbConnection db;
    std::shared_ptr<chat_message::ChatMessageServiceImpl> messages;
    std::shared_ptr<chat_turn::ChatTurnServiceImpl> turns;
    std::string session_id = "bench-session", user_id = "bench-user", response_id = "bench-response";
    chat_turn::ChatTurnEntity turn;

    // The steps build on each other: the session row comes first, then the user message, then the
    // response that refers to it, and last the turn that ties both together. A failed step throws.
    Store() {
        std::string pattern = (fs::temp_directory_path() / "corvo-chat-entry-bench-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        dir = pattern;
        auto opened = run(dal::init_database((dir / "database.db").string(), "bench-passphrase"));
        if (!opened) throw std::runtime_error(opened.error().display());
        db = std::move(*opened);
        // The message service gets this same repository twice, once directly and once inside the
        // session service.
        auto session_repo = std::make_shared<chat_session::ChatSessionRepositoryImpl>(db);
        messages = std::make_shared<chat_message::ChatMessageServiceImpl>(
            db, std::make_shared<chat_message::ChatMessageRepositoryImpl>(db),
            std::make_shared<chat_session::ChatSessionServiceImpl>(session_repo), session_repo,
            std::make_shared<history_v2::HistoryV2RepositoryImpl>(db),
            std::make_shared<chat_turn::ChatTurnRepositoryImpl>(db));
        turns = std::make_shared<chat_turn::ChatTurnServiceImpl>(std::make_shared<chat_turn::ChatTurnRepositoryImpl>(db));
        // The session is written with plain SQL, while the messages and the turn go through their
        // services.
        auto inserted = run(db.execute_statement(
            {"INSERT INTO chat_session (session_id, project_id, updated_at) VALUES (?, 'p', 0)", {session_id}}));
        if (!inserted) throw std::runtime_error(inserted.error().display());
        auto user = run(messages->create_with_auto_index(session_id, chat_message::GeneralContent{{TextPart{"hi"}}},
                                                         ChatMessageRole::user, ChatMessageType::general, std::nullopt,
                                                         user_id, true, std::nullopt));
        auto response = run(messages->create_with_auto_index(session_id, chat_message::ChatContent{"", std::nullopt},
                                                             ChatMessageRole::assistant, ChatMessageType::chat, user_id,
                                                             response_id, true, std::nullopt));
        auto created = run(turns->create_chat_turn(session_id, user_id, response_id, std::nullopt, std::nullopt,
                                                   agent_v3::AgentType::chat, {}, {}, std::nullopt, std::nullopt));
        // The three results are checked together, after all three calls have been made.
        if (!user || !response || !created) throw std::runtime_error("bench fixture not stored");
        // Kept because entity() needs the stored turn and its turn_id.
        turn = *created;
    }
    ~Store() {
        // The database is closed, and the close awaited, before its folder goes. The error_code
        // form of remove_all keeps a failed removal from throwing out of the destructor.
        run(db.close_and_wait());
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    // Builds a new entity over the same stored turn and response message on each call; only the
    // sender differs. The entity takes the sender over, so the stream's other end depends on how
    // long the entity lives.
    std::shared_ptr<ChatContextEntityImpl> entity(ChatStreamSender tx) {
        ChatContextEntityImplBuilder b;
        b.chat_turn_service(turns)
            .chat_message_service(messages)
            .snapshot_service(std::make_shared<snapshot::UnavailableAgentSnapshotService>())
            .agent_context({})
            .turn_id(turn.turn_id)
            .original_request({})
            .session_id(session_id)
            .reply_to_message_id(user_id)
            .response_message_id(response_id)
            .message_type(ChatMessageType::chat)
            .message_index(2)
            .tx(std::move(tx))
            .model_info(std::make_shared<model::CustomModel>())
            .chat_turn_context({})
            .agent_provider(chat_agent())
            .render_context(std::make_shared<chat_turn::Context>())
            .render_variables(std::make_shared<RenderVariables>())
            .chat_turn(turn);
        auto built = std::move(b).build();
        // The builder reports a failed build as a value; it is thrown here, as the fixture's other
        // failures are.
        if (!built) throw std::runtime_error(built.error());
        return *built;
    }
};

Store& store() {
    static Store s;
    return s;
}

// Holds "token 0 of the answer" to "token 99999 of the answer". Every producer here sends these
// same texts, so their figures differ by the path taken and not by the data. The list lives until
// the program ends, so references into it stay valid across awaits.
const std::vector<std::string>& chunks() {
    static const std::vector<std::string> texts = [] {
        std::vector<std::string> out;
        out.reserve(event_count);
        for (int i = 0; i < event_count; ++i) out.push_back("token " + std::to_string(i) + " of the answer");
        return out;
    }();
    return texts;
}

// The IPC side: each item as the reply text the writer hands to the host.
boost::asio::awaitable<std::size_t> sink(ChatStreamReceiver rx) {
    std::size_t bytes = 0;
    for (;;) {
        auto item = co_await rx.recv();
        // An empty item means that the stream is over; this is the only way out of the loop.
        if (!item) break;
        bj::object reply;
        if (const auto* e = std::get_if<ChatStreamEvent>(&*item)) {
            reply["event"] = e->event;
            // An event carries its payload either as ready text or as a JSON value. Text is parsed
            // back first, so both forms end up as the same kind of reply object.
            reply["payload"] = e->has_text() ? bj::parse(e->payload_text) : e->payload;
        } else {
            reply["event"] = "error";
            // The item holds one of two types, so what is not an event is an error response.
            reply["payload"] = json::encode(std::get<protocol::ErrorResponse>(*item));
        }
        // The size is added up and returned so that the serialized text has a use and the work
        // cannot be dropped.
        bytes += bj::serialize(reply).size();
    }
    co_return bytes;
}

// Owns its reference to the entity for as long as it runs and awaits each send before the next, so
// the texts keep their order and a slow reader holds the producer back.
boost::asio::awaitable<void> strategy(SharedChatContextEntity entity) {
    for (const auto& chunk : chunks()) {
        const GeneralChatStreamingData data{std::nullopt, chunk};
        co_await entity->send_text_message(data);
    }
}

boost::asio::awaitable<void> direct(ChatStreamSender tx) {
    for (const auto& chunk : chunks()) {
        // Has the same two parts as the data that strategy sends: no reasoning and the chunk as
        // content.
        bj::object payload;
        payload["reasoning_content"] = nullptr;
        payload["content"] = chunk;
        ChatStreamItem item = ChatStreamEvent{"text_message", std::move(payload)};
        // The sender belongs to this coroutine and is given up when it ends; no other close is
        // made here.
        co_await tx.send(std::move(item));
    }
}

// The fake strategy of the road: the same text events through the turn's entity, then the turn's end.
boost::asio::awaitable<std::expected<void, GeneralChatError>> stream_answer(SharedChatContextEntity entity) {
    // The turn may be finished only after the last text was sent, so the two are awaited one after
    // the other.
    co_await strategy(entity);
    // A named local, so the outcome stays in the coroutine's frame while finish is awaited.
    const TurnOutcome done = bj::value("answer");
    co_await entity->finish(done);
    co_return std::expected<void, GeneralChatError>{};
}

// Both entry points stream the same answer, so the measured events do not depend on which of them
// the chat service calls.
class StreamingStrategy final : public GeneralChatService {
public:
    boost::asio::awaitable<std::expected<void, GeneralChatError>> chat(SharedChatContextEntity context) override {
        return stream_answer(std::move(context));
    }
    boost::asio::awaitable<std::expected<void, GeneralChatError>> cloud_chat(SharedChatContextEntity context) override {
        return stream_answer(std::move(context));
    }
};

// The library's own module over the store's database, its general chat strategy rebound to the
// fake one as a test build of the library does.
struct Road {
    std::shared_ptr<const handler::ServiceModule> module;
    std::shared_ptr<ChatServiceImpl> service;
    std::shared_ptr<const AgentContext> context;
    // Numbers the requests, so that each one brings a message id of its own.
    std::atomic<int> turns{0};

    Road() {
        // Installed before the module is built, so that the build below binds the fake strategy in
        // place of the library's own.
        bootstrap::install_component_overrides(
            [](bootstrap::ComponentContainer& c) { c.rebind<GeneralChatService, StreamingStrategy>(); });
        // Calling store() here completes the Store before this object, so at exit the Road is
        // destroyed first and the database is still open while the turn tasks wind down.
        module = bootstrap::build_domain_module(store().db);
        // The module hands out the interface, but turn_tasks(), which the destructor needs, is
        // reached through the implementation. The cast gives null for any other class, which the
        // next line turns into an error.
        service = std::dynamic_pointer_cast<ChatServiceImpl>(module->get_global<std::shared_ptr<ChatService>>());
        if (!service) throw std::runtime_error("no chat service in the module");
        // Filled through a pointer to a mutable object and then stored as const, since all
        // requests share this one context.
        auto made = std::make_shared<AgentContext>();
        made->project_id = "p";
        made->enable_decouple_model_extra_config = true;  // the request's model, no catalogue
        made->agent_task_service_strategy = AgentTaskServiceStrategy::local;
        context = std::move(made);
    }
    ~Road() {
        // Cancels the turn tasks still running and then waits up to 30 s for them, so that they do
        // not meet a closed database.
        service->turn_tasks().cancel_all();
        service->turn_tasks().wait_idle(std::chrono::seconds(30));
    }

    // One "chat" of a new user message, as the IPC layer decodes it.
    handler::Request request() {
        handler::Request r;
        r.service = "chat";
        r.method = "chat";
        r.data = bj::object{{"session_id", store().session_id},
                            {"message_id", "road-" + std::to_string(++turns)},
                            {"message_content", bj::array{bj::object{{"type", "text"}, {"text_content", "hi"}}}},
                            {"scene_location", 0},
                            {"workspace_folders", bj::array{}},
                            {"agent_type", "inline_chat"},
                            {"model_name", "bench-model"}};
        return r;
    }
};

Road& road() {
    static Road r;
    return r;
}

// The connection's side: the notification texts of the stream, written as the connection's writer
// writes them (by whoever sends them, one at a time), until the stream's writer is gone.
struct Drained {
    std::size_t texts = 0, bytes = 0;
    std::string last;
};
// The two ends of one connection: `output` is given to the stream, and `drained` becomes ready
// once the writer behind it has closed.
struct Connection {
    std::shared_ptr<zuka::rpc::WriteThrough> output;
    std::future<Drained> drained;
};
Connection connection(boost::asio::any_io_executor ex) {
    // Shared with the two callbacks, which outlive this function.
    auto seen = std::make_shared<Drained>();
    auto done = std::make_shared<std::promise<Drained>>();
    Connection c;
    c.drained = done->get_future();
    zuka::rpc::WriteThrough::Write write = [seen](std::string_view text) {
        ++seen->texts;
        seen->bytes += text.size();
        // Only texts after the first 100,000 are copied, so keeping the last one adds next to
        // nothing to the cost per event.
        if (seen->texts > event_count) seen->last = text;
        return true;
    };
    // Moves the counts out and fulfils the promise. A promise takes one value only, so this may
    // run just once, and no text may be counted after it.
    std::function<void()> closed = [seen, done] { done->set_value(std::move(*seen)); };
    c.output = std::make_shared<zuka::rpc::WriteThrough>(ex, 100, std::move(write), std::move(closed));
    return c;
}

// One chat call, as the "request_stream" task runs it: the handler answers through the stream's
// reply sender, then the stream ends.
boost::asio::awaitable<void> chat_call(handler::Request request, std::shared_ptr<zuka::rpc::StreamSender> stream) {
    // The reply sender shares the stream, and this coroutine keeps its own reference so that it
    // can end the stream after the handler has returned.
    auto sender = towel::make_ipc_stream_sender("bench-channel", store().session_id, stream);
    auto base = std::make_shared<handler::BaseHandler>(std::move(sender), std::make_shared<telemetry::DrelmExtras>(),
                                                       road().module, "bench-trace");
    handler::ChatHandlerImpl handler([](AgentContext) { return false; });
    // The handler is a local of the coroutine and so outlives the awaited call. The token is a
    // fresh one that nothing here cancels.
    co_await handler.handle(std::move(request), std::move(base), road().context, base::CancellationToken{});
    (void)stream->end();
}

// The call as the IPC layer starts it: on a strand of its own, in the request's trace and within
// it the router's.
boost::asio::awaitable<void> routed_chat_call(handler::Request request, std::shared_ptr<zuka::rpc::StreamSender> stream) {
    base::Span span("route");
    // Making the coroutine does not start it: an awaitable runs only when it is awaited, so its
    // body runs inside in_trace and under this span.
    auto call = chat_call(std::move(request), std::move(stream));
    co_await base::in_trace(span, std::move(call));
}
boost::asio::awaitable<void> traced_chat_call(handler::Request request, std::shared_ptr<zuka::rpc::StreamSender> stream) {
    base::Span span("process_ipc_request");
    auto call = routed_chat_call(std::move(request), std::move(stream));
    // The router's span is opened inside routed_chat_call and so after this one, which nests it in
    // this trace.
    co_await base::in_trace(span, std::move(call));
}

double road_cpu_us = 0;
std::size_t road_bytes = 0;

void BM_ChatRoad(benchmark::State& state) {
    double cpu = 0;
    std::int64_t events = 0;
    for (auto _ : state) {
        auto ex = base::task_runtime().executor();
        // The first call of road() builds the module and, if need be, the store. It stands before
        // the first clock reading, so this setup is not counted.
        auto request = road().request();
        const double before = cpu_seconds();
        auto [output, drained] = connection(ex);
        // `output` is moved on, and so is `stream` below. A reference kept here would keep the
        // writer alive, and the wait for `drained` would not end.
        auto stream = zuka::rpc::create_stream(ex, zuka::rpc::output_sink(std::move(output)));
        boost::asio::co_spawn(base::own_strand(ex), traced_chat_call(std::move(request), std::move(stream)),
                              boost::asio::use_future)
            .get();
        // The call's own future is not enough: texts may still be on their way out when it
        // returns. This second wait lasts until the writer is gone, so the clock below also covers
        // the last writes.
        const Drained seen = drained.get();
        cpu += cpu_seconds() - before;
        // "metadata", the text events, "timing_events", "done" and the stream's end.
        if (seen.texts < event_count + 3) {
            // Leaves before the figure is set, so a broken stream does not yield a cost per event.
            state.SkipWithError(("the stream ended early: " + std::to_string(seen.texts) + " texts").c_str());
            return;
        }
        road_bytes = seen.bytes;
        events += event_count;
    }
    // CPU seconds over all passes, shared among their events: 1.2 s for three passes of 100,000 is
    // 4 us.
    road_cpu_us = cpu * 1e6 / double(events);
    state.counters["cpu_us_per_event"] = road_cpu_us;
    state.SetItemsProcessed(events);
}

double entity_cpu_us = 0, reference_cpu_us = 0;

// Measures one producer against the sink. `produce` gets the queue's sender and must return only
// when everything has been sent; the result goes to `cpu_us` for main's table and to the
// benchmark's counter.
template <class Produce>
void stream(benchmark::State& state, Produce produce, double& cpu_us) {
    double cpu = 0;
    std::int64_t events = 0;
    for (auto _ : state) {
        // Each pass gets a queue of its own, as the end of the stream uses the queue up.
        auto [tx, rx] = ChatStreamQueue::make(base::task_runtime().executor(), chat_stream_capacity);
        const double before = cpu_seconds();
        // The sink has to run before the producer starts: the queue is bounded, so without a
        // reader the producer would wait for room as soon as it was full.
        auto drained = boost::asio::co_spawn(base::task_runtime().executor(), sink(std::move(rx)),
                                             boost::asio::use_future);
        // The sender is moved into the producer, so none is left here to keep the sink waiting
        // after the last event.
        produce(std::move(tx));
        // Waits until the sink has written the last item, so its share of the CPU time is inside
        // the measurement.
        benchmark::DoNotOptimize(drained.get());
        cpu += cpu_seconds() - before;
        events += event_count;
    }
    cpu_us = cpu * 1e6 / double(events);
    state.counters["cpu_us_per_event"] = cpu_us;
    state.SetItemsProcessed(events);
}

void BM_EntityTextStream(benchmark::State& state) {
    // The entity belongs to the strategy coroutine alone and goes when that ends, taking the
    // sender with it. No finish is sent, so this run covers the text events only.
    stream(state, [](ChatStreamSender tx) { run(strategy(store().entity(std::move(tx)))); }, entity_cpu_us);
}

void BM_ChannelOnly(benchmark::State& state) {
    stream(state, [](ChatStreamSender tx) { run(direct(std::move(tx))); }, reference_cpu_us);
}

// Real time is reported because the work runs on the runtime's threads while the benchmark's
// thread mostly waits. Three fixed passes make 300,000 events per benchmark.
BENCHMARK(BM_ChannelOnly)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_EntityTextStream)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_ChatRoad)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    // Log output would otherwise count towards the process CPU that is measured.
    base::logger().set_level(spdlog::level::off);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    const std::string reference = "(channel and reply text only)";
    // The rows use the CPU figures left by the benchmark bodies and not the library's own times,
    // which are real time here. A benchmark that was filtered out leaves its figure at 0.
    bench_table::print({bench_table::beside("text event the whole road: chat call, service, entity, channel, IPC stream "
                                            "writer (100k events, CPU per event)",
                                            road_cpu_us, reference_cpu_us, "us", reference, bench_table::below(5, "us")),
                        bench_table::beside("text event through entity, channel and reply text (100k events, CPU per "
                                            "event)",
                                            entity_cpu_us, reference_cpu_us, "us", reference, bench_table::no_target())});
    // Pushes the table out before the static objects are destroyed, as the Road's destructor may
    // wait for up to 30 s.
    std::fflush(stdout);
    return 0;
}
