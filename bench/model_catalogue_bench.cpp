// The model catalogue sync: a catalogue of 100 configurations, 500 models and 200 sealed prompt
// templates read from its JSON text, opened, assembled into a fresh set of the model maps and
// merged into a manager (target: under 100 ms), beside a plain Boost.JSON parse of the same text.
//
//   corvo_model_catalogue_bench [Google Benchmark options]

#include "figure_table.hpp"

#include "domain/model/model_catalogue_sync.hpp"
#include "domain/model/model_manager.hpp"
#include "infrastructure/util/payload_seal.hpp"

#include "corvo/base/encoding.hpp"
#include "corvo/base/log.hpp"

#include <benchmark/benchmark.h>
#include <boost/json.hpp>

#include <chrono>
#include <cstdlib>
#include <string>

namespace {

namespace bj = boost::json;
using namespace corvo;
using namespace corvo::model;

// Used in two places that must agree: seal() seals each template with it, and main exports the
// same constant as CORVO_PAYLOAD_SEAL_KEY before the benchmarks run.
constexpr const char* seal_key = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
// Sixteen hex digits, because seal() copies exactly eight decoded bytes out of it. The document
// carries the digits themselves in request_pin, not the decoded bytes.
constexpr const char* pin_hex = "0102030405060708";
// Seconds since the epoch. It enters the seal as a time point and the document's request_at as
// decimal text, so both sides have to take it from here.
constexpr std::uint64_t sealed_at = 1700000000;
// With models_per_config this gives 100 * 5 = 500 models. The label printed by main spells these
// totals out as text and does not follow a change made here.
constexpr int configs = 100;
// Must not exceed the five entries of the suffix array in catalogue_text(), which is indexed by
// the position of the model in its configuration.
constexpr int models_per_config = 5;
// Prompt keys are taken modulo this number, so each model refers only to templates that exist. As
// a multiple of 4 it also gives the four kinds an equal share, 50 each.
constexpr int templates = 200;

// Seals one template under the pin and time that catalogue_text() later writes into the document.
// The result is base64 because it has to travel as a JSON string value, which raw sealed bytes
// could not.
std::string seal(const std::string& plaintext) {
    auto pin_bytes = *base::from_hex(pin_hex);
    std::array<unsigned char, 8> pin{};
    for (std::size_t i = 0; i < 8; ++i) pin[i] = static_cast<unsigned char>(pin_bytes[i]);
    std::array<unsigned char, 12> nonce{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    auto sealed = util::seal_payload_with(plaintext, seal_key,
                                          std::chrono::system_clock::time_point(std::chrono::seconds(sealed_at)), pin,
                                          nonce);
    return base::base64_encode(sealed->sealed);
}

// Builds one prompt_list entry. The name sits inside a nested metadata object while the content
// stands beside it, and the tool pieces below follow the same shape with a different metadata key.
bj::object item(const std::string& name, const std::string& content) {
    return bj::object{{"metadata", bj::object{{"name", name}}}, {"content", content}};
}

// Template i: plans and summaries (plain texts), tool descriptions (YAML) and renderers (YAML), in turn.
std::string template_plaintext(int i) {
    // The key inside the sealed text is longer than the one outside: template 7 is
    // "team.prompt_config.t7" here, but its entry in the prompt set, and the models' references to
    // it, say "t7".
    const std::string key = "team.prompt_config.t" + std::to_string(i);
    bj::array list;
    std::string kind;
    // The remainder picks the kind, so neighbouring templates differ: i = 6 gives 6 % 4 = 2, a
    // tools template, and i = 7 gives 3, which falls to the default branch.
    switch (i % 4) {
        case 0:
            kind = "plan";
            // The long runs of one letter only supply bulk to open and copy. The last item is a
            // bare placeholder, so the list holds both fixed text and a variable.
            list = {item("system", std::string(2000, 's')), item("rules", std::string(800, 'r')),
                    item("user_input", "{{ user_input }}")};
            break;
        case 1:
            kind = "summary";
            list = {item("system", std::string(1500, 'y')), item("response_yaml", "a: 1\nb: [x, y]\nc: {d: e}\n")};
            break;
        case 2: {
            kind = "tools";
            // One list entry per tool. item() does not fit here, since these entries are
            // identified by "toolname" in their metadata instead of "name".
            for (auto tool : {"Read", "Grep", "Glob", "Write", "Edit"}) {
                bj::object piece{{"metadata", bj::object{{"toolname", tool}}},
                                 {"content", std::string("description: ") + tool + " on {{ system_type }}\n"
                                                                                   "params:\n  type: object\n"
                                                                                   "  properties: {path: {type: string}}\n"}};
                list.push_back(std::move(piece));
            }
            break;
        }
        default: {
            kind = "prompt_renderer";
            // Collects twenty YAML lines into a single item, for example snippet: "{{ snippet }}
            // and some fixed text around it". The quotes are needed, because an unquoted YAML
            // value starting with a brace would be read as a flow mapping.
            std::string renderer;
            for (auto name : {"history_user_input", "history", "relevant_contexts_current_file",
                              "relevant_contexts_workspace", "relevant_contexts", "side_chat_rules", "snippet",
                              "user_input", "user_input_str", "assistant_response",
                              "assistant_response_extra_code_change", "web_reference", "relevant_web_search_contents",
                              "custom_agent_prompt", "available_instructions", "response",
                              "relevant_context_documents", "document_snippet", "toolcall_result", "final_input"})
                renderer += std::string(name) + ": \"{{ " + name + " }} and some fixed text around it\"\n";
            list = {item("prompt_renderer", renderer)};
        }
    }
    // This object is serialized to text before sealing, so its prompt_list can be read only after
    // the template has been opened and parsed a second time as JSON.
    bj::object o{{"prompt_key", key},
                 {"prompt_version", "1"},
                 {"prompt_label", ""},
                 {"metadata", bj::object{{"name", kind}}},
                 {"prompt_list", std::move(list)}};
    return bj::serialize(o);
}

// Builds the whole document as text. Every template is sealed first, then the configurations are
// made with details that point to those templates by key and version, and finally the pin and time
// used for sealing are added.
std::string catalogue_text() {
    bj::array prompt_set;
    for (int i = 0; i < templates; ++i)
        prompt_set.push_back(bj::object{{"prompt_key", "t" + std::to_string(i)},
                                        {"prompt_version", "1"},
                                        {"prompt_template", seal(template_plaintext(i))}});
    // JSON kept as a string inside the JSON document. A plain parse of the catalogue sees one
    // string here and leaves its fields unread. All 500 models carry the same text.
    const std::string extra =
        R"({"v2_kept_history_token_limit":60000,"enable_todo_list":true,"native_function_call":true,)"
        R"("v2_max_current_line_truncation_type":"truncate","v3_compaction_token_limit_ratio":0.8,)"
        R"("v3_custom_tool_list":["Read","Grep"],"save_toolcall_result_config":{"Read":{"enable":true,"threshold":4000}},)"
        R"("cloud_agent_category_content_max_char_count":20000,"max_duplicated_tool_calls":3})";
    bj::array list;
    // Runs on across configurations, from 0 to 499, unlike m, which restarts at 0 for each one.
    // The template references below depend on this running number.
    int model = 0;
    for (int c = 0; c < configs; ++c) {
        bj::array details;
        for (int m = 0; m < models_per_config; ++m, ++model) {
            // One suffix for each position in the configuration; the empty one leaves the bare
            // name. Configuration 3 gets model-3__v2, model-3__dev, model-3__max, model-3 and
            // model-3__mini.
            const char* suffix[] = {"__v2", "__dev", "__max", "", "__mini"};
            // Two references per model, spread over the set: model 250 gets t50 (250 % 200) and
            // t153 (1753 % 200). They never coincide, since their difference, 6 * model + 3, is
            // odd and so no multiple of 200. Each template is referenced by several models.
            bj::array prompts{bj::object{{"prompt_key", "t" + std::to_string(model % templates)}, {"prompt_version", "1"}},
                              bj::object{{"prompt_key", "t" + std::to_string((model * 7 + 3) % templates)},
                                         {"prompt_version", "1"}}};
            details.push_back(bj::object{{"model_name", "model-" + std::to_string(c) + suffix[m]},
                                         {"provider", "provider"},
                                         {"prompt_max_tokens", 120000},
                                         {"max_tokens", 16000},
                                         {"model_hyper_params", bj::object{{"Temperature", 0.2}, {"TopP", 0.9}}},
                                         {"encrypted_model_params", std::string(64, 'e')},
                                         {"model_extra_config", extra},
                                         {"prompt_config_list", std::move(prompts)}});
        }
        // Every tenth configuration (0, 10, ... 90) is a summary one, which leaves 90 for chat
        // completion. Only configuration 0 is the default. The details array is declared inside
        // the loop, so moving it out here leaves nothing behind for the next round.
        list.push_back(bj::object{
            {"config_name", "config-" + std::to_string(c)},
            {"usage", c % 10 == 0 ? "summary" : "chat_completion"},
            {"is_default", c == 0},
            {"display_config", bj::object{{"display_name", "Config " + std::to_string(c)}, {"multimodal", true},
                                          {"tags", bj::array{"new", "fast"}}}},
            {"extra_config", R"({"use_v3_agent":true,"native_function_call":true})"},
            {"model_detail_list", std::move(details)},
            {"config_source", 1}});
    }
    // Pin and time are written as arrays of character codes, not as strings: the pin's leading
    // "0102" becomes 48, 49, 48, 50, and the time's leading "17" becomes 49, 55.
    std::string pin = pin_hex;
    std::string at = std::to_string(sealed_at);
    bj::object doc{{"request_at", bj::value_from(std::vector<int>(at.begin(), at.end()))},
                   {"request_pin", bj::value_from(std::vector<int>(pin.begin(), pin.end()))},
                   {"data", bj::object{{"config_info_list", std::move(list)},
                                       {"metadata", bj::object{{"ab_versions", bj::array{"a", "b"}},
                                                               {"client_config", R"({"enable_vond_next":true})"},
                                                               {"encrypted_prompt_set", std::move(prompt_set)}}}}}};
    return bj::serialize(doc);
}

// Builds the catalogue on the first call and keeps it, so both benchmarks read identical bytes and
// main can quote the size of that same text.
const std::string& text() {
    static const std::string t = catalogue_text();
    return t;
}

// Each iteration reads the text again and starts with new maps and an empty manager. The response
// and the maps are moved onward, so neither could serve a second round, and no earlier merge can
// influence a later one.
void BM_ParseAndMergeCatalogue(benchmark::State& state) {
    chat::AgentContext context;
    context.user_info.user_id = "bench-user";
    for (auto _ : state) {
        auto response = read_detail_param_response(text());
        if (!response) {
            // The message belongs to the failed result, so it is handed over while that result is
            // still in scope; the return then leaves the timing loop.
            state.SkipWithError(response.error().message.c_str());
            return;
        }
        ModelMaps maps = new_model_maps();
        auto parsed = parse_model_catalogue(maps, context, RawChatFunction::chat, std::move(*response), false);
        if (!parsed) {
            state.SkipWithError(parsed.error().display().c_str());
            return;
        }
        ModelManager manager;
        manager.merge(std::move(maps));
        benchmark::DoNotOptimize(manager);
    }
}
BENCHMARK(BM_ParseAndMergeCatalogue)->Unit(benchmark::kMillisecond);

// The reference figure: the outer JSON only, with sealed templates and embedded JSON strings left
// as plain string values.
void BM_PlainJsonParse(benchmark::State& state) {
    for (auto _ : state) {
        auto v = bj::parse(text());
        benchmark::DoNotOptimize(v);
    }
}
BENCHMARK(BM_PlainJsonParse)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // Silenced before anything runs, so that log output neither adds to the timings nor mixes with
    // the printed table.
    corvo::base::logger().set_level(spdlog::level::off);
    ::setenv("CORVO_PAYLOAD_SEAL_KEY", seal_key, 1);
    benchmark::Initialize(&argc, argv);
    // A mistyped option ends the program with status 1 before any benchmark has run.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    bench_table::TimeCollector recorder;
    benchmark::RunSpecifiedBenchmarks(&recorder);
    benchmark::Shutdown();
    // Times are looked up by the benchmark's registered name, which is its function name, so
    // renaming a function means changing the string here too. The factor 1e3 turns seconds into
    // milliseconds.
    const double catalogue_ms = recorder.seconds("BM_ParseAndMergeCatalogue") * 1e3;
    const double parse_ms = recorder.seconds("BM_PlainJsonParse") * 1e3;
    bench_table::print({bench_table::beside("catalogue parse and merge (100 configurations, 500 models, 200 sealed "
                                            "templates)",
                                            catalogue_ms, parse_ms, "ms",
                                            "(plain JSON parse, " + std::to_string(text().size() / 1024) + " KiB)",
                                            bench_table::below(100, "ms"))});
    std::fflush(stdout);
    return 0;
}
