// Rendering a main agent's user message with 200 context items (code snippets) through the
// prompt renderer (per-model template lookups that miss, the built-in templates, the snippets by
// name, the token budget checks), beside the template engine rendering the same templates with
// the same contexts. Target: within 2x of the engine.
//
//   corvo_turn_prompt_bench [Google Benchmark options]

#include "domain/agent_process_v3/common/default/prompt/prompt_renderer.hpp"
#include "domain/records/model/vond_templates.hpp"
#include "infrastructure/util/prompt_template.hpp"

#include "corvo/base/runtime.hpp"

#include "figure_table.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>

#include <chrono>
#include <string>

namespace {

using namespace corvo;
using namespace corvo::agent_process_v3;
namespace bj = boost::json;

// Also the least number of parts that BM_RenderUserInput accepts in a message.
constexpr int items = 200;

// Both benches build their input here, so they render equal data.
std::shared_ptr<PromptEntity> make_entity() {
    context::Context ctx;
    for (int i = 0; i < items; ++i) {
        context::CodeVariable code;
        code.file_path = "/workspace/src/module_" + std::to_string(i) + ".cpp";
        code.start_line = i;
        code.end_line = i + 20;
        // Twenty lines of 30 or 31 bytes make 610 bytes per snippet, about 122 KB over the 200
        // items.
        for (int line = 0; line < 20; ++line) code.content += "    value_" + std::to_string(line) + " = compute(value);\n";
        ctx.selected_code_snippets.push_back(std::move(code));
    }
    auto entity = std::make_shared<PromptEntity>();
    entity->render_context = std::make_shared<context::Context>(std::move(ctx));
    entity->user_input = "Please refactor these modules so that compute is called once.";
    // The query's single part repeats user_input, so the two must stay the same text.
    entity->user_query = {UserQueryPart{"text", entity->user_input, "", 0, 0}};
    // Flags and numbers are strings too ("true", "12"); the engine bench copies them into its
    // context unchanged.
    entity->variables = {{"system_type", "macos"}, {"date", "2026-01-01"}, {"workspace_folder", "/workspace"},
                         {"is_first_message_in_session", "true"}, {"enable_todo_list", "true"},
                         {"current_file_path", "/workspace/src/main.cpp"}, {"cursor_line", "12"}};
    return entity;
}

// Runs the work on the task runtime and blocks the calling thread until it is done; get() rethrows
// what the work throws. Call it from the benchmark's thread: a runtime thread waiting here could
// hold up the very work it waits for.
template <class T>
T run(boost::asio::awaitable<T> work) {
    return boost::asio::co_spawn(base::task_runtime().executor(), std::move(work), boost::asio::use_future).get();
}

// Mean time per render, handed from the benches to main. The library may run a bench several times
// with growing iteration counts; each run overwrites the figure, so the last one stands. A bench
// that is filtered out leaves its 0.
double renderer_us = 0, engine_us = 0;

void BM_RenderUserInput(benchmark::State& state) {
    auto entity = make_entity();
    auto model = std::make_shared<model::CustomModel>();
    model->config_name = "cfg";
    model->model_name = "m";
    RendererServices services;
    services.model_manager = std::make_shared<model::SharedModelManager>();
    // Built once outside the loop, so its construction is not in the figure.
    PromptRenderer renderer(nullptr, std::make_shared<chat::AgentContext>(), model, PromptType::master_agent, 2,
                            services);
    double total = 0;
    for (auto _ : state) {
        // Timed by hand with a wall clock, because the rendering happens on a runtime thread and
        // the CPU time of this thread would miss it. The check of the message comes after the
        // clock is read.
        auto start = std::chrono::steady_clock::now();
        auto message = run(renderer.render_user_input(std::nullopt, entity));
        total += std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
        // With fewer than 200 parts there cannot be one per item, and the figure would stand for
        // less work than the engine's.
        if (!message || message->parts.size() < static_cast<std::size_t>(items)) state.SkipWithError("render failed");
        benchmark::DoNotOptimize(message);
    }
    renderer_us = total / static_cast<double>(state.iterations());
}
BENCHMARK(BM_RenderUserInput)->Unit(benchmark::kMicrosecond);

// The same renders straight through the engine: the 28 snippets and the user-input parts with the
// turn's variables, and the snippet template once per item, the texts kept as a message keeps them.
void BM_TemplateEngineSameTemplates(benchmark::State& state) {
    auto entity = make_entity();
    std::vector<std::string> snippets;
    // Texts are fetched and split before the loop; only looking up the compiled templates and
    // rendering them is timed.
    for (std::size_t i = 0; i < model::vond_coder_snippet_kind_count; ++i)
        snippets.push_back(model::vond_coder_snippet(static_cast<model::VondCoderSnippetKind>(i)));
    const auto parts = model::split_user_templates(model::vond_coder_user_input(model::VondCoderAgentKind::master_agent));
    const std::string& item_template = model::vond_coder_snippet(model::VondCoderSnippetKind::context_code_mention_snippet);
    // Run on the task runtime like the renderer, so both pay the same hop and allocator.
    auto render_all = [&]() -> std::size_t {
        std::vector<std::string> kept;
        // Room for the 200 item texts and eight more for the user-input parts, so that the vector
        // seldom has to grow.
        kept.reserve(items + 8);
        bj::object context;
        for (const auto& [k, v] : entity->variables) context[k] = v;
        context["user_input"] = *entity->user_input;
        std::size_t out = 0;
        for (const auto& s : snippets)
            if (auto r = util::cached_template(s)) {
                // A snippet that does not compile or render is passed over, and the rest still
                // run.
                if (auto text = r->render(context)) {
                    out += text->size();
                    // The key is the total length so far: texts of 120 and then 30 bytes are
                    // stored under "120" and "150". An empty text leaves the total alone and so
                    // replaces the entry before it. The context grows with each new key, as the
                    // later renders see it.
                    context[std::to_string(out)] = *text;
                }
            }
        for (const auto& p : parts)
            if (auto r = util::cached_template(p))
                if (auto text = r->render(context)) {
                    out += text->size();
                    kept.push_back(std::move(*text));
                }
        // Looked up once for all items; only the render is repeated.
        auto compiled = util::cached_template(item_template);
        for (const auto& code : entity->render_context->selected_code_snippets) {
            // Line numbers are passed as strings, and each item's content is copied into its own
            // small context, apart from the turn's variables.
            bj::object item{{"file_path", code.file_path},
                            {"start_line", std::to_string(code.start_line)},
                            {"end_line", std::to_string(code.end_line)},
                            {"content", code.content}};
            if (auto text = compiled->render(item)) {
                out += text->size();
                kept.push_back(std::move(*text));
            }
        }
        // Counting kept as well ties the result to the stored texts, so the work cannot be
        // optimised away.
        return out + kept.size();
    };
    // run() takes an awaitable, so the plain function is wrapped in a coroutine. The captures live
    // in this lambda object, which must outlive the coroutine; it does, since run() waits.
    auto engine = [&]() -> boost::asio::awaitable<std::size_t> { co_return render_all(); };
    double total = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        std::size_t out = run(engine());
        total += std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
        benchmark::DoNotOptimize(out);
    }
    engine_us = total / static_cast<double>(state.iterations());
}
BENCHMARK(BM_TemplateEngineSameTemplates)->Unit(benchmark::kMicrosecond);

}  // namespace

// The figures are the benches' own means, read from the two globals, so the table can only be
// built after RunSpecifiedBenchmarks has returned.
int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    bench_table::print({bench_table::beside("render_user_input, 200 context items", renderer_us, engine_us, "us",
                                            "(engine)", bench_table::ratio_at_most(2), 1)});
    return 0;
}
