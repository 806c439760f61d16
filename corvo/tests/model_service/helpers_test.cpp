// Tables of the model call helpers, the raw prompt meta, the gateway request and the stream decoder.

#include "domain/adapter/model_event_stream.hpp"
#include "domain/model/service/model_call_helpers.hpp"
#include "domain/model/service/model_service_impl.hpp"
#include "domain/model/service/raw_chat.hpp"
#include "domain/model/service/raw_meta_for_prompt.hpp"

#include "corvo/base/json_text.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

namespace corvo::model {
namespace {

namespace bj = boost::json;
using history_v2::LLMRawContentType;
using history_v2::LLMRawMultiContent;

// A null argument still assigns the member, which is a different case from blank text such as "
// \n"; the tables below use both. The type member keeps its default here, while image() sets it
// explicitly.
LLMRawMultiContent text(std::optional<std::string> t) {
    LLMRawMultiContent p;
    p.text = std::move(t);
    return p;
}
LLMRawMultiContent image() {
    LLMRawMultiContent p;
    p.type = LLMRawContentType::image_url;
    p.image_url = history_v2::LLMRawChatImageURL{"https://i/x.png", std::nullopt};
    return p;
}
RawChatMessage message(std::string role, std::vector<LLMRawMultiContent> parts) {
    RawChatMessage m;
    m.role = std::move(role);
    m.content = std::move(parts);
    return m;
}
// "t:<text>" and "img" per part.
std::string parts_of(const RawChatMessage& m) {
    // Parts are joined with commas, so a message with no parts gives "" and one part of empty text
    // gives "t:". The adaptation table relies on that difference. The text is dereferenced twice
    // but only its outer level is tested, so a part whose inner text is null must have been
    // dropped before it gets here, as in the row "no flag keeps images".
    std::string out;
    for (const auto& p : m.content) out += (out.empty() ? "" : ",") + (p.text ? "t:" + **p.text : std::string("img"));
    return out;
}

TEST(ModelCallHelpers, MessagesAreAdaptedToTheModel) {
    CustomModel no_images;
    no_images.multimodal = false;
    CustomModel images;
    images.multimodal = true;
    // The multimodal flag is left as constructed. Its row expects the image to be kept, so images
    // are stripped only for a model that is explicitly marked false.
    CustomModel unknown;
    const std::string replaced = "t:" + std::string(images_not_supported_text);
    // The rows fix how the role and the model act together. Images are removed from user messages
    // only, so the assistant row keeps its "img" even without image support. A user message left
    // with nothing gets the replacement text, and so does one that held only blank text. Blank
    // user text next to a kept image is dropped. A blank assistant message becomes one part of
    // empty text, while a system message may end with no parts at all. Text that is kept is passed
    // on untrimmed, as " a " shows.
    struct Case {
        const char* what;
        // This is a reference, so the models have to be declared before the table and outlive it.
        const CustomModel& model;
        RawChatMessage in;
        std::string out;
    } cases[] = {
        {"user image and text, no images", no_images, message("user", {image(), text("look")}), "t:look"},
        {"user image only, no images", no_images, message("user", {image()}), replaced},
        {"user blank text only, no images", no_images, message("user", {text(" \n")}), replaced},
        {"assistant image, no images", no_images, message("assistant", {image()}), "img"},
        {"user blank text and image", images, message("user", {text("  "), image()}), "img"},
        {"no flag keeps images", unknown, message("user", {text(std::nullopt), image()}), "img"},
        {"assistant blank text", images, message("assistant", {text("\t")}), "t:"},
        {"texts are not trimmed", no_images, message("user", {text(" a ")}), "t: a "},
        {"system message left empty", no_images, message("system", {text("")}), ""},
    };
    for (const auto& c : cases) {
        auto out = adapt_messages_to_model({c.in}, c.model);
        // The message itself must survive even when all its parts are gone, as in the system row;
        // the adaptation empties messages but does not remove them. Stopping here also protects
        // the out[0] access below.
        ASSERT_EQ(out.size(), 1u) << c.what;
        EXPECT_EQ(parts_of(out[0]), c.out) << c.what;
    }
}

TEST(ModelCallHelpers, VariablesListsTagsAndFigures) {
    // Only the exact lower-case text "true" counts. Another case, a leading space or a missing
    // name all read as false.
    TemplateVariables vars{{"a", "true"}, {"b", "True"}, {"c", " true"}};
    EXPECT_TRUE(is_variable_true(vars, "a"));
    EXPECT_FALSE(is_variable_true(vars, "b"));
    EXPECT_FALSE(is_variable_true(vars, "c"));
    EXPECT_FALSE(is_variable_true(vars, "d"));

    // Each piece is trimmed, but empty pieces stay: "ls, cat,,rm " gives four entries, the third
    // of them empty. An empty input gives one empty entry and not an empty list, which shows up
    // again in the commands of the raw prompt meta.
    EXPECT_EQ(split_comma_list("ls, cat,,rm "), (std::vector<std::string>{"ls", "cat", "", "rm"}));
    EXPECT_EQ(split_comma_list(""), std::vector<std::string>{""});

    // The opening tag may carry attributes, the inner text is trimmed, and the first of several
    // equal tags wins. The name is matched literally: with "a.b" the dot must not match the "x" of
    // "axb". A tag that is never closed yields no value, which differs from an empty string.
    struct Tag {
        std::string text;
        std::string tag;
        std::optional<std::string> out;
    } tags[] = {
        {"<project_rules>\n  A \n</project_rules><user_rules kind=\"x\">B</user_rules>", "project_rules", "A"},
        {"<project_rules>\n  A \n</project_rules><user_rules kind=\"x\">B</user_rules>", "user_rules", "B"},
        {"<r>one</r><r>two</r>", "r", "one"},
        {"<a.b>dot</a.b><axb>x</axb>", "a.b", "dot"},
        {"<axb>x</axb>", "a.b", std::nullopt},
        {"<r>open only", "r", std::nullopt},
    };
    for (const auto& t : tags) EXPECT_EQ(extract_tag_text(t.text, t.tag), t.out) << t.text << " / " << t.tag;

    // Even an empty text costs 8, so the other figures are 8 plus the cost of the content: "abc"
    // adds 1, and the two Chinese characters add 2 although they take six bytes in UTF-8.
    EXPECT_EQ(estimate_text_tokens(""), 8);
    EXPECT_EQ(estimate_text_tokens("abc"), 9);
    EXPECT_EQ(estimate_text_tokens("hello world"), 12);
    EXPECT_EQ(estimate_text_tokens("\xe4\xbd\xa0\xe5\xa5\xbd"), 10);
    EXPECT_EQ(estimate_text_tokens("[]"), 9);
    EXPECT_EQ(estimate_text_tokens("xxxxxxx\xe4\xbd\xa0\t"), 12);
    // Only the part with real text counts, 8 + 1 = 9 for "abc". The image and the null text add
    // nothing, not even the base of 8, which is why the prompt with just an image comes to 0.
    EXPECT_EQ(estimate_prompt_tokens({message("user", {text("abc"), image(), text(std::nullopt)})}), 9u);
    EXPECT_EQ(estimate_prompt_tokens({message("user", {image()})}), 0u);

    // The cut is made at the last "//", so "a//b//c" gives "c". A name that ends with the
    // separator gives an empty string, and one without it comes back whole.
    EXPECT_EQ(last_double_slash_segment("openai//gpt-4o"), "gpt-4o");
    EXPECT_EQ(last_double_slash_segment("a//b//c"), "c");
    EXPECT_EQ(last_double_slash_segment("ends//"), "");
    EXPECT_EQ(last_double_slash_segment("plain"), "plain");
    // Sixteen hex digits stand for 8 bytes. The value is random, so only its length can be
    // checked.
    EXPECT_EQ(random_span_hex().size(), 16u);

    // The list of 12 entries is cut to its first 10 in the original order. The shorter list, the
    // null and the nested object have to pass through unchanged.
    auto context = bj::parse(R"({"hash_files":[0,1,2,3,4,5,6,7,8,9,10,11],"lint_errors":null,"current_file":{"a":[1]},
                                 "hash_codes":[1,2,3]})");
    EXPECT_EQ(json::to_text(limit_context_lists(context)),
              R"({"hash_files":[0,1,2,3,4,5,6,7,8,9],"lint_errors":null,"current_file":{"a":[1]},"hash_codes":[1,2,3]})");
}

TEST(ModelCallHelpers, MaxModeAndSmartSelection) {
    CustomModel plain;
    plain.model_name = "m";
    CustomModel max_named = plain;
    max_named.model_name = "m__max";
    CustomModel persisted = plain;
    persisted.persist_meta = PersistCustomModelMeta{};
    CustomModel automatic = plain;
    automatic.persist_meta = PersistCustomModelMeta{ModelSmartSelection{SmartSelectionStrategy::automatic, {}, {}}};
    // The four results show what decides: without persist_meta the "__max" ending of the name
    // turns 3 into 2, and with persist_meta the result is 0 or, for the automatic strategy, 1.
    EXPECT_EQ(model_max_mode(plain), 3);
    EXPECT_EQ(model_max_mode(max_named), 2);
    EXPECT_EQ(model_max_mode(persisted), 0);
    EXPECT_EQ(model_max_mode(automatic), 1);
    // The name ending matters to model_max_mode alone; the smart selection mode does not pick it
    // up.
    EXPECT_FALSE(smart_selection_mode(max_named));
    EXPECT_EQ(smart_selection_mode(automatic), 1);
}

TEST(RawMetaForPrompt, WrittenForm) {
    // An empty meta still writes each of its keys, with null as the value. The exact text is
    // compared, so a new, renamed or reordered member changes this expectation.
    EXPECT_EQ(*serialize_raw_meta_for_prompt({}),
              R"({"agent_type":null,"usage":null,"user_input":null,"custom_agent_prompt":null,)"
              R"("model_smart_selection_mode":null,"finish_tool_name":null,"commands":null,"resolved_contexts":null,)"
              R"("env_contexts":null,"terminals":null,"recalled_contexts":null,"todo_list_context":null,)"
              R"("vond_context":null})");
    // The server context follows the opposite rule: members that are not set are left out instead
    // of being written as null.
    ContextResolverServerContext only_path;
    only_path.file_path = "a.rs";
    EXPECT_EQ(json::to_json_text(only_path), R"({"file_path":"a.rs"})");

    RawMetaForPrompt meta;
    meta.agent_type = agent_v3::AgentType::vond_coder;
    meta.usage = MetaUsage{LLMCallFrom::utils};
    meta.model_smart_selection_mode = MetaSmartSelectionMode{2};
    auto written = bj::parse(*serialize_raw_meta_for_prompt(meta)).as_object();
    EXPECT_EQ(written.at("agent_type"), "vond_coder");
    EXPECT_EQ(written.at("usage"), "UtilsRefactor");
    EXPECT_EQ(written.at("model_smart_selection_mode"), "max");
    // Mode 2 is written by name as "max", but 3 has no written name here and becomes null instead
    // of failing or appearing as a number.
    meta.model_smart_selection_mode = MetaSmartSelectionMode{3};
    meta.usage = MetaUsage{LLMCallFrom::chat};
    written = bj::parse(*serialize_raw_meta_for_prompt(meta)).as_object();
    EXPECT_TRUE(written.at("model_smart_selection_mode").is_null());
    EXPECT_EQ(written.at("usage"), "ChatInlineChat");
    // One enumerator has three spellings: "UtilsRefactor" in the prompt meta, "utils" in the
    // request metadata and "Utils" in reports. They are not interchangeable, so pick the function
    // by where the text goes.
    EXPECT_EQ(llm_call_from_text(LLMCallFrom::utils), "utils");
    EXPECT_EQ(llm_call_from_report_name(LLMCallFrom::utils), "Utils");
}

// Builds the object shape that read_render_input accepts, with "variables" and "context" side by
// side. The default context is an empty object, not null.
bj::value render_input(bj::object variables, bj::value context = bj::object{}) {
    return bj::object{{"variables", std::move(variables)}, {"context", std::move(context)}};
}

// Takes a call through reading, building and serializing, then parses the text again, so the tests
// look at the JSON that is really written and not at the members of the struct.
bj::object meta_of(const chat::AgentContext& context, const LlmRawChatArgs& args, RawMetaSources sources = {},
                   const CustomModel& model = {}) {
    std::optional<RenderInputView> input;
    // The input can end up empty in two ways: the call has none, or it has a value that is no
    // render input. The test below expects null resolved contexts in both cases.
    if (args.render_input) input = read_render_input(*args.render_input);
    return bj::parse(*serialize_raw_meta_for_prompt(build_raw_meta_for_prompt(context, model, args, input,
                                                                              std::move(sources))))
        .as_object();
}

TEST(RawMetaForPrompt, FilledFromTheCall) {
    chat::AgentContext context;
    context.language = "zh";
    LlmRawChatArgs args;
    args.usage = LLMCallFrom::summary;
    args.user_input = "hi";

    // no render input: the gathered parts are there, every variable-based member null or false
    RawMetaSources sources;
    sources.background_commands = std::vector<memory::MemoryCommandInfo>{{"npm run dev", "c1", "/w", "http://l", "t1"}};
    sources.visible_session_ids = std::vector<RawMetaForPromptSessionIds>{{"m1", 11}};
    // The sources are passed by value, so this call gets its own copy to move from.
    auto bare = meta_of(context, args, sources);
    // Without variables both command lists hold one empty string, the same result as
    // split_comma_list gives for an empty text.
    EXPECT_EQ(json::to_text(bare.at("commands")), R"({"available_cmds":[""],"blacklist_cmds":[""]})");
    EXPECT_TRUE(bare.at("resolved_contexts").is_null());
    EXPECT_TRUE(bare.at("terminals").is_null());
    // The language is present although there is no render input, because it is taken from the
    // agent context and not from a variable.
    EXPECT_EQ(json::to_text(bare.at("env_contexts")),
              R"({"locale":null,"system_type":null,"workspace_path":null,"language":{"language_settings":"zh"}})");
    EXPECT_EQ(json::to_text(bare.at("recalled_contexts")),
              R"({"project_memento":null,"background_commands":[{"script":"npm run dev","command_id":"c1","cwd":"/w",)"
              R"("preview_url":"http://l","toolcall_id":"t1"}],"rules":{"user_rules":null,"project_rules":null},)"
              R"("visible_session_ids":[{"session_id":"m1","created_timestamp":11}]})");
    EXPECT_EQ(json::to_text(bare.at("todo_list_context")),
              R"({"enabled":false,"empty":false,"cleared":false,"todo_list":null})");
    // An unknown agent name is written as an empty string, whereas the run id and the instruction
    // of the parent are null.
    EXPECT_EQ(json::to_text(bare.at("vond_context")),
              R"({"is_vond_mode":false,"is_first_message_in_session":false,"plan_mode_triggered":false,)"
              R"("is_init_command":false,"is_compact_command":false,"is_sub_agent":false,"run_agent_id":null,)"
              R"("parent_agent_instruction":null,"custom_agent_prompt":null,"agent_id":""})");
    EXPECT_EQ(bare.at("usage"), "Summary");

    // with render input
    args.render_input = render_input(
        {{"environment_context", "<project_rules>\n A \n</project_rules><user_rules a=\"1\">B</user_rules>"},
         {"global_rule", "g"},
         {"available_commands", "ls, cat"},
         {"project_memento", "memo"},
         {"shallow_memento_enabled", "false"},
         {"enable_todo_list", "true"},
         {"agent_name", "named"},
         {"enable_terminal_tool", "true"},
         {"workspace_folder", "/w"}},
        bj::object{{"hash_files", bj::array(12, 1)}});
    // The shell type comes from this context member and the tool switch from the variable
    // "enable_terminal_tool"; the terminals object checked below combines the two.
    context.terminal_info = protocol::TerminalInfo{std::nullopt, std::nullopt, "zsh"};
    auto full = meta_of(context, args);
    // The tags inside the environment context win: the user rules are "B" although the variable
    // "global_rule" is set to "g".
    EXPECT_EQ(json::to_text(full.at("recalled_contexts").at("rules")), R"({"user_rules":"B","project_rules":"A"})");
    EXPECT_EQ(json::to_text(full.at("commands").at("available_cmds")), R"(["ls","cat"])");
    // The render input holds 12 entries; the cut to 10 made by limit_context_lists applies here as
    // well.
    EXPECT_EQ(full.at("resolved_contexts").at("hash_files").as_array().size(), 10u);
    EXPECT_EQ(json::to_text(full.at("recalled_contexts").at("project_memento")),
              R"({"content":"memo","cut":null,"cut_length":null,"original_length":null,"shallow_memento_enabled":true,)"
              R"("should_condense_shallow_memento":false,"diagnostic_mode_activated":false})");
    // These members are filled from variables with other names: "enable_todo_list" gives enabled,
    // "agent_name" gives agent_id and "workspace_folder" gives workspace_path.
    EXPECT_EQ(full.at("todo_list_context").at("enabled"), true);
    EXPECT_EQ(full.at("vond_context").at("agent_id"), "named");
    EXPECT_EQ(full.at("env_contexts").at("workspace_path"), "/w");
    EXPECT_EQ(json::to_text(full.at("terminals")),
              R"({"terminal_shell_type":"zsh","has_terminal_info":true,"max_terminals_count":null,)"
              R"("available_terminals_count":null,"terminals":null,"enable_terminal_tool":true})");

    // an empty environment context falls back to the rule variables
    args.render_input = render_input({{"environment_context", ""}, {"global_rule", "g"}, {"workspace_rule", "w"}});
    // In the fallback "global_rule" supplies the user rules and "workspace_rule" the project
    // rules.
    EXPECT_EQ(json::to_text(meta_of(context, args).at("recalled_contexts").at("rules")),
              R"({"user_rules":"g","project_rules":"w"})");
    // a value that is no render input is left out
    args.render_input = bj::value("not a render input");
    EXPECT_TRUE(meta_of(context, args).at("resolved_contexts").is_null());

    // The command counts only with its backticks and only at the very start of the input. Text
    // after it is allowed, text before it is not, and a missing input is simply not a command.
    struct Compact {
        std::optional<std::string> input;
        bool compact;
    } compacts[] = {{"`command:compact`", true}, {"`command:compact` now", true}, {"command:compact", false},
                    {"please `command:compact`", false}, {std::nullopt, false}};
    for (const auto& c : compacts) {
        // The render input is still the unusable string from above, so the flag has to come from
        // the user input alone.
        args.user_input = c.input;
        EXPECT_EQ(meta_of(context, args).at("vond_context").at("is_compact_command"), c.compact) << c.input.value_or("-");
    }
}

TEST(RawChatRequest, BuiltFromTheModelAndTheCall) {
    chat::AgentContext context;
    context.chat_session_id = "cs";
    context.is_vond_mode = true;
    CustomModel model;
    model.model_name = "openai//gpt-4o";
    model.config_name = "cfg//x";
    model.provider = "openai";
    model.ab_versions = std::vector<std::string>{"v1"};
    // Each request differs only in model, usage and messages. The ids are chosen to be told apart
    // in the output: "um" from the call becomes session_id, and "cs" from the context becomes
    // conversation_id.
    auto request_for = [&](const CustomModel& m, LLMCallFrom usage, std::vector<RawChatMessage> messages) {
        RawChatCall call;
        call.usage = usage;
        call.session_id = "um";
        call.function = RawChatFunction::git_ai;
        return build_raw_chat_request(context, m, call, std::move(messages));
    };
    auto custom = request_for(model, LLMCallFrom::utils, {});
    // For a custom model both names are reduced to the part after the last "//": "openai//gpt-4o"
    // becomes "gpt-4o" and "cfg//x" becomes "x".
    EXPECT_EQ(custom.model_name, "gpt-4o");
    EXPECT_EQ(custom.config_name, "x");
    EXPECT_TRUE(custom.is_custom_model);
    // The full text is pinned, including the null members and the key order, so any change to the
    // request structure shows up here.
    EXPECT_EQ(json::to_json_text(custom),
              R"({"model_name":"gpt-4o","config_name":"x","config_source":1,"messages":[],"tools":null,)"
              R"("session_id":"um","conversation_id":"cs","message":null,"is_custom_model":true,"provider":"openai",)"
              R"("function":3,"request_type":null,"chat_mode":1,"encrypted_model_params":"","user_input":null,)"
              R"("metadata":{"ab_versions":["v1"],"prompt_set":null,"agent_type":null,"chat_process_version":null,)"
              R"("prompt_tokens":0,"client_config":null,"encrypted_prompt_set":null,"from":"utils"},"queue_id":null,)"
              R"("request_seq":null,"mode_type":null,"extra_info":null,"access_type":0})");
    CustomModel preset = model;
    preset.is_preset = true;
    auto sent = request_for(preset, LLMCallFrom::chat, {message("user", {text("abc")})});
    // A preset model keeps its full name, prefix included, and is not flagged as custom.
    EXPECT_EQ(sent.model_name, "openai//gpt-4o");
    EXPECT_FALSE(sent.is_custom_model);
    // The figure is the prompt estimate for "abc": 8 for the text itself plus 1.
    EXPECT_EQ(sent.metadata.prompt_tokens, 9);
    CustomModel ends = model;
    ends.model_name = "p//";
    // A custom name that ends with the separator is sent as an empty string; there is no fallback
    // to the full name.
    EXPECT_EQ(request_for(ends, LLMCallFrom::chat, {}).model_name, "");
}

TEST(RenderedCall, LogLine) {
    EXPECT_EQ(rendered_call_log_line(LLMCallFrom::chat, bj::object{{"current_turn_token", 42}}, "m", "u1"),
              "chat call llm input token size: 42, model name: m, user_message_id: u1");
    // The two missing values look different: the token size appears as "-" with quotes and the
    // message id as a bare dash. Anything that reads these lines depends on that.
    EXPECT_EQ(rendered_call_log_line(LLMCallFrom::plan, bj::object{}, "m", std::nullopt),
              "plan call llm input token size: \"-\", model name: m, user_message_id: -");
}

std::string decoded(std::string name, std::string data) {
    auto event = adapter::decode_llm_stream_event(http::SseEvent{std::move(name), std::move(data), "", std::nullopt});
    // The visitor turns whichever event was decoded into one short line, so a row of the table can
    // check both the chosen type and its main value. Each branch is compiled only for its own
    // type, which lets it name members that the other events do not have.
    return std::visit(
        [](const auto& e) -> std::string {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, adapter::OutputEvent>) return "output " + e.response;
            if constexpr (std::is_same_v<E, adapter::TokenUsageEvent>) return "usage " + std::to_string(e.total_tokens);
            if constexpr (std::is_same_v<E, adapter::CompactTokenUsageEvent>)
                return "compact usage " + std::to_string(e.usage.total_tokens);
            if constexpr (std::is_same_v<E, adapter::ErrorEvent>) return "error " + std::to_string(e.code) + " " + e.message;
            if constexpr (std::is_same_v<E, adapter::DoneEvent>) return "done " + e.finish_reason;
            if constexpr (std::is_same_v<E, adapter::TurnCompletionEvent>)
                return std::string("turn ") + (e.task_completion ? "complete" : "open");
            if constexpr (std::is_same_v<E, adapter::TimingCostOriginEvent>) return "timing " + e.data;
            if constexpr (std::is_same_v<E, adapter::UnknownEvent>) return "unknown " + e.data;
            // Event types without a branch of their own are written as JSON if Boost.Describe
            // knows their members. The plain "other" below is left for types it does not know.
            if constexpr (boost::describe::has_describe_members<E>::value)
                return "other " + json::to_text(json::encode(e));
            return "other";
        },
        event);
}

TEST(LlmStreamEvents, DecodedOneAtATime) {
    // Decoding does not fail: an unknown name, a missing member or malformed data gives an unknown
    // event that keeps the raw data. Names are case-sensitive, so "DONE" is unknown. The prompt
    // count 4294967296 is one more than 32 bits can hold, so that event is unknown too. Two JSON
    // values in one event are refused, but extra members are ignored. Timing data is passed on
    // unparsed, and "workflow_finish" completes the turn whatever its data says.
    struct Case {
        // Some well-formed events turn into errors. Output or thought text equal to "sensitive
        // content", with a space, gives 983, while the spelling with an underscore is ordinary
        // output. For "done" the underscore spelling is the one that counts, and "length" gives
        // 987.
        std::string name, data, out;
    } cases[] = {
        {"output", R"({"response":"hi","extra":1})", "output hi"},
        {"output", R"({"response":"sensitive content"})", "error 983 Sensitive content detected in user's request"},
        {"output", R"({"response":"sensitive_content"})", "output sensitive_content"},
        {"done", R"({"finish_reason":"stop"})", "done stop"},
        {"done", R"({"finish_reason":"length"})", "error 987 Exceeded output window"},
        {"done", R"({"finish_reason":"sensitive_content"})", "error 983 Sensitive content detected in model response"},
        {"done", R"({"finish_reason":"input_sensitive_content"})",
         "error 979 Sensitive content detected in user's request"},
        {"done", "", "unknown "},
        {"done", "{}", "unknown {}"},
        {"DONE", "{}", "unknown {}"},
        {"error", R"({"message":"busy","code":4001})", "error 4001 busy"},
        {"token_usage", R"({"name":"m","prompt_tokens":1,"completion_tokens":2,"total_tokens":3})", "usage 3"},
        {"token_usage", R"({"name":"m","prompt_tokens":4294967296,"completion_tokens":2,"total_tokens":3})",
         R"(unknown {"name":"m","prompt_tokens":4294967296,"completion_tokens":2,"total_tokens":3})"},
        {"compact_token_usage", R"({"name":"m","prompt_tokens":1,"completion_tokens":2,"total_tokens":5})",
         "compact usage 5"},
        {"timing_cost", "not json", "timing not json"},
        {"workflow_finish", "not json", "turn complete"},
        {"turn_completion", R"({"agent_type":"a","agent_run_id":"r","task_completion":false})", "turn open"},
        {"thought",
         R"({"agent_type":"a","agent_id":"i","agent_name":"n","agent_run_id":"r","first_data":true,)"
         R"("thought":"sensitive content"})",
         "error 983 Sensitive content detected in user's request"},
        {"metadata", R"({"model":"m"} {"x":1})", R"(unknown {"model":"m"} {"x":1})"},
        {"queue_begin", R"({"queue_id":"q","queue_type":1})", R"(other {"queue_id":"q","queue_type":1})"},
    };
    for (const auto& c : cases) EXPECT_EQ(decoded(c.name, c.data), c.out) << c.name << " " << c.data;
}

}  // namespace
}  // namespace corvo::model
