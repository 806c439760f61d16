// The filter of stored calls of tools the current turn does not offer.
#include "domain/agent_v3/history_provider/default_adapter.hpp"

#include "dal/helpers.hpp"

#include <gtest/gtest.h>

namespace {

using namespace corvo;
using namespace corvo::agent_v3;
using namespace corvo::history_v2;
using dal_test::run;

LLMRawMultiContent text_part(std::string t) {
    LLMRawMultiContent p;
    p.type = LLMRawContentType::text;
    p.text = std::move(t);
    return p;
}

// The arguments hang on the tool name: a "run_agent" call carries an agent_id of reviewer, any
// other name a path. Ids and names are taken as given, so a test can repeat a name under several
// ids.
LLMRawChatMessage assistant_calling(std::vector<std::pair<std::string, std::string>> calls) {
    LLMRawChatMessage m;
    m.role = "assistant";
    m.content = {text_part("calling")};
    std::vector<LLMRawToolcallItem> items;
    for (auto& [id, name] : calls) {
        LLMRawToolcallItem c;
        c.id = id;
        c.type = "function";
        c.function_call = {name, name == "run_agent" ? R"({"agent_id":"reviewer"})" : R"({"path":"a"})"};
        items.push_back(std::move(c));
    }
    m.tool_calls = std::move(items);
    return m;
}

// `first` gives three shapes of result: left out, the content is the text "out"; given a part,
// such as an image, that part alone; given nullopt, the content stays empty.
LLMRawChatMessage result(std::string id, std::string name, std::optional<LLMRawMultiContent> first = text_part("out")) {
    LLMRawChatMessage m;
    m.role = "tool";
    if (first) m.content.push_back(*first);
    m.tool_call_id = std::move(id);
    m.name = std::move(name);
    return m;
}

HistoryV2Entity record(std::string source, std::vector<LLMRawChatMessage> messages) {
    HistoryV2Entity r;
    r.content_source = std::move(source);
    r.messages.raw_messages = std::move(messages);
    return r;
}

// Swaps the compatible adaptation for a stub that leaves the records alone and counts its runs, so
// a test can tell whether `adapt` took that path. The counter is held by pointer and must outlive
// the filter's calls.
std::shared_ptr<UnsupportedToolFilter> filter_of(std::vector<std::string> tools, int* compatible_calls = nullptr) {
    framework::agent::HistoryRequest request;
    request.tool_box = std::move(tools);
    CompatibleAdaptation compatible = [compatible_calls](model::CustomModel, bool,
                                                         std::vector<HistoryV2Entity>&) -> HistoryTask<void> {
        if (compatible_calls) ++*compatible_calls;
        co_return HistoryResult<void>{};
    };
    return DefaultHistoryAdapter(compatible).create_filter(request);
}

// With `extra` false the config itself is missing and `strategy` is ignored; with `extra` true and
// nullopt the config exists but names no strategy. Both shapes need to be told apart by the tests.
model::CustomModel with_strategy(std::optional<std::string> strategy, bool extra = true) {
    model::CustomModel m;
    if (extra) {
        m.extra_config = model::ModelExtraConfig{};
        m.extra_config->history_adapter_strategy = std::move(strategy);
    }
    return m;
}

// Only the two "unsupport_tool" strategies are expected to bypass the compatible adaptation; a
// missing config, a missing strategy and the other two names each run it once. The records are
// empty, so this checks the choice and not the rewriting.
TEST(UnsupportedToolFilter, StrategyChoice) {
    struct Case {
        model::CustomModel model;
        bool compatible;
    };
    const Case cases[] = {
        {with_strategy(std::nullopt, false), true}, {with_strategy(std::nullopt), true},
        {with_strategy("replace"), true},           {with_strategy("compatible"), true},
        {with_strategy("replace_unsupport_tool"), false}, {with_strategy("remove_unsupport_tool"), false},
    };
    for (const auto& c : cases) {
        int compatible_calls = 0;
        auto filter = filter_of({}, &compatible_calls);
        std::vector<HistoryV2Entity> records;
        ASSERT_TRUE(run(filter->adapt({}, c.model, false, records)));
        EXPECT_EQ(compatible_calls, c.compatible ? 1 : 0);
    }
}

TEST(UnsupportedToolFilter, AvailabilityFollowsTheToolBoxAndTheAgentToolNames) {
    auto empty = filter_of({});
    EXPECT_TRUE(empty->is_available("agent_finish"));
    EXPECT_TRUE(empty->is_available("finish"));
    EXPECT_FALSE(empty->is_available("Read"));

    // A "run_agent" call naming reviewer needs "run_agent_reviewer"; one naming nobody is tested
    // as the unknown agent.
    auto records = std::vector<HistoryV2Entity>{record("Task", {assistant_calling({{"a", "run_agent"}}), result("a", "run_agent")})};
    auto with_reviewer = filter_of({"run_agent_reviewer", "read"});
    with_reviewer->replace_unsupported(records);
    EXPECT_EQ(records[0].messages.raw_messages[0].tool_calls->at(0).function_call.name, "run_agent");
    // The first filter left the records as they were, so the same call can be tried again. Here
    // the box offers another agent's tool, which must not make a call to reviewer available.
    filter_of({"run_agent_other", "Read"})->replace_unsupported(records);
    EXPECT_EQ(records[0].messages.raw_messages[0].tool_calls->at(0).function_call.name, "UNSUPPORTED_TOOL");

    // The helper gives each "run_agent" call an agent_id, so the call is built as "Read" and then
    // overwritten with one whose arguments are empty.
    auto no_id = std::vector<HistoryV2Entity>{record("Task", {assistant_calling({{"a", "Read"}})})};
    no_id[0].messages.raw_messages[0].tool_calls->at(0).function_call = {"run_agent", "{}"};
    filter_of({"run_agent_unknown_agent"})->replace_unsupported(no_id);
    EXPECT_EQ(no_id[0].messages.raw_messages[0].tool_calls->at(0).function_call.name, "run_agent");
}

TEST(UnsupportedToolFilter, ReplaceMarksUnsupportedCallsAndTheirResultsInTheSameRecord) {
    LLMRawMultiContent image;
    image.type = LLMRawContentType::image_url;
    image.image_url = LLMRawChatImageURL{"u", std::nullopt};
    // Calls 2, 3 and 4 are all unsupported and differ only in their result: text, an image, and no
    // content. The second record repeats id 2 without a call, to show that ids are not matched
    // across records.
    std::vector<HistoryV2Entity> records{
        record("Read", {assistant_calling({{"1", "Read"}, {"2", "Gone"}, {"3", "Gone"}, {"4", "Gone"}}),
                        result("1", "Read"), result("2", "Gone"), result("3", "Gone", image),
                        result("4", "Gone", std::nullopt)}),
        record("Gone", {result("2", "Gone")}),  // its call sits in another record
    };
    filter_of({"Read"})->replace_unsupported(records);
    const auto& calls = *records[0].messages.raw_messages[0].tool_calls;
    EXPECT_EQ(calls[0].function_call.name, "Read");
    EXPECT_EQ(calls[0].function_call.arguments, R"({"path":"a"})");
    for (std::size_t i = 1; i < 4; ++i) {
        EXPECT_EQ(calls[i].function_call.name, "UNSUPPORTED_TOOL");
        EXPECT_EQ(calls[i].function_call.arguments, "{}");
    }
    // Message 0 holds the calls, so the result of call n sits at index n.
    const auto& m = records[0].messages.raw_messages;
    EXPECT_EQ(m[1].name, "Read");
    EXPECT_EQ(m[1].content[0].text, "out");
    EXPECT_EQ(m[2].name, "UNSUPPORTED_TOOL");
    EXPECT_EQ(m[2].content[0].text, "out" + std::string(unsupported_tool_note));
    EXPECT_EQ(m[3].name, "UNSUPPORTED_TOOL");  // image first: content kept
    EXPECT_EQ(m[3].content[0], image);
    EXPECT_EQ(m[4].name, "UNSUPPORTED_TOOL");
    EXPECT_TRUE(m[4].content.empty());
    // A result is judged by its call and not by its own name: "Gone" is not in the tool box, yet
    // it stays because no call in this record has id 2.
    EXPECT_EQ(records[1].messages.raw_messages[0].name, "Gone");
    EXPECT_EQ(records[1].messages.raw_messages[0].content[0].text, "out");
}

TEST(UnsupportedToolFilter, RemoveDropsUnsupportedCallsAndTheirResults) {
    LLMRawChatMessage plain;
    plain.role = "assistant";
    plain.content = {text_part("thinking")};
    std::vector<HistoryV2Entity> records{
        record("Gone", {plain, assistant_calling({{"1", "Gone"}}), result("1", "Gone"),
                        assistant_calling({{"2", "Read"}, {"3", "Gone"}}), result("2", "Read"), result("3", "Gone")}),
        record("Gone", {result("1", "Gone")}),
    };
    filter_of({"Read"})->remove_unsupported(records);
    const auto& m = records[0].messages.raw_messages;
    // Six messages become three: the message whose only call was 1 goes, although it also has
    // text, and so do the results of 1 and 3. The size is asserted first because the lines below
    // index into the list.
    ASSERT_EQ(m.size(), 3u);
    EXPECT_EQ(m[0], plain);  // a message without calls stays
    // A message that mixes both kinds stays and loses just the unsupported call.
    ASSERT_EQ(m[1].tool_calls->size(), 1u);
    EXPECT_EQ(m[1].tool_calls->at(0).id, "2");
    EXPECT_EQ(m[2].tool_call_id, "2");
    EXPECT_EQ(records[1].messages.raw_messages.size(), 1u);  // matched only within its record
}

TEST(UnsupportedToolFilter, UserAndContextRecordsAreNeverTouched) {
    for (const char* source : {"user_input", "user_append", "context_append"}) {
        std::vector<HistoryV2Entity> records{record(source, {assistant_calling({{"1", "Gone"}}), result("1", "Gone")})};
        const auto before = records;
        // The tool box is empty, so a "Gone" call would be rewritten or removed in a record of
        // another source.
        filter_of({})->replace_unsupported(records);
        EXPECT_EQ(records, before) << source;
        filter_of({})->remove_unsupported(records);
        EXPECT_EQ(records, before) << source;
    }
}

}  // namespace

namespace {

TEST(UnsupportedToolFilter, TheDefaultCompatibleAdaptationRewritesPatchCallsUnlessTheModelOffersThePatchTool) {
    auto patch_record = [] {
        auto r = record("apply_patch", {assistant_calling({{"1", "apply_patch"}})});
        return std::vector<HistoryV2Entity>{r};
    };
    framework::agent::HistoryRequest request;
    // Built without a stub, so the adapter's own compatible adaptation runs here.
    auto filter = DefaultHistoryAdapter().create_filter(request);

    auto records = patch_record();
    ASSERT_TRUE(run(filter->adapt({}, with_strategy(std::nullopt, false), false, records)));
    EXPECT_EQ(records[0].messages.raw_messages[0].tool_calls->at(0).function_call.name, "edit_file_update_fc");
    // The call went in with a path argument, so "{}" shows that the arguments are replaced along
    // with the name.
    EXPECT_EQ(records[0].messages.raw_messages[0].tool_calls->at(0).function_call.arguments, "{}");

    // `adapt` changed the records in place, so the second case starts from new ones.
    records = patch_record();
    auto offering = with_strategy(std::nullopt);
    // `with_strategy` has filled `extra_config` here, which makes the dereference valid.
    offering.extra_config->replace_edit_tools_by_apply_patch = true;
    ASSERT_TRUE(run(filter->adapt({}, offering, true, records)));
    EXPECT_EQ(records[0].messages.raw_messages[0].tool_calls->at(0).function_call.name, "apply_patch");
}

}  // namespace
