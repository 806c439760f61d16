/*
 * Builds the surroundings a prompt renderer or formatter needs and lets a test steer them through
 * plain public fields. The setters of PromptWorld only collect templates in a local copy;
 * publish() copies them into the model manager, and both renderer() and formatter_services() call
 * it before handing that manager out. Templates therefore have to be set before the renderer is
 * asked for. The chat and history fakes are held by shared pointers, so a test can change their
 * answers, or read what was saved, while the code under test uses the same objects.
 */
#pragma once
// A turn for the prompt tests: a chat context with the agent type, session, model and custom agent
// the test sets, a model whose catalogue entry holds the templates the test gives (every snippet
// blank unless given, so the built-in texts stay out), and fakes of the history and core memory.

#include "agent_v3/workflow/factory_fakes.hpp"
#include "support/chat_context_fake.hpp"

#include "domain/agent_process_v3/common/default/prompt/prompt_provider.hpp"
#include "domain/records/model/vond_templates.hpp"

namespace corvo::agent_process_v3::test {

using agent_v3::test::run;
using agent_v3::test::ScopedEnv;

// The overrides return the current field values, so a change made by the test shows at the next
// call, even in a renderer that already exists.
class TurnChat final : public testing::ChatContextEntityFake {
public:
    AgentType type = AgentType::chat_v3;
    std::string session = "s1";
    chat::SharedCustomModel model;
    std::optional<agent::AgentDefinition> custom_agent;
    std::optional<std::string> custom_prompt;
    bool workspace_mentioned = false;
    std::string name = "Builder";

    agent_v3::AgentType agent_type() const override { return type; }
    std::string agent_name() const override { return name; }
    std::string session_id() const override { return session; }
    chat::SharedCustomModel get_model_info() const override { return model; }
    // Both model getters return the same pointer, so code that asks through either one sees the
    // same model.
    chat::SharedCustomModel current_model_info() const override { return model; }
    std::optional<agent::AgentDefinition> custom_agent_definition() const override { return custom_agent; }
    boost::asio::awaitable<std::optional<std::string>> custom_agent_prompt() override { co_return custom_prompt; }
    bool is_workspace_mentioned() const override { return workspace_mentioned; }
};

class FakeHistory final : public PromptHistory {
public:
    std::expected<bool, std::string> first = false;
    // An error by default: a test that needs a token count has to set one.
    std::expected<std::uint32_t, std::string> usage = std::unexpected(std::string("none"));
    // A default-constructed expected<void> is a success, so saving works unless a test puts an
    // error here.
    std::expected<void, std::string> save_result;
    std::vector<history_v2::SaveMessagesArgs> saved;

    boost::asio::awaitable<std::expected<bool, std::string>> is_first_message(chat::AgentContext,
                                                                              chat::SharedChatContextEntity,
                                                                              std::vector<std::string>) override {
        co_return first;
    }
    boost::asio::awaitable<std::expected<std::uint32_t, std::string>> compress_token_usage(
        chat::AgentContext, chat::SharedChatContextEntity, std::vector<std::string>) override {
        co_return usage;
    }
    boost::asio::awaitable<std::expected<void, std::string>> save_user_input(chat::AgentContext,
                                                                             chat::SharedChatContextEntity,
                                                                             history_v2::SaveMessagesArgs args) override {
        // Recorded before the result is returned, so the arguments of a save that is set to fail
        // can be checked as well. The entries keep the order of the calls.
        saved.push_back(std::move(args));
        co_return save_result;
    }
};

struct PromptWorld {
    std::shared_ptr<TurnChat> chat = std::make_shared<TurnChat>();
    std::shared_ptr<chat::AgentContext> agent_context = std::make_shared<chat::AgentContext>();
    std::shared_ptr<model::CustomModel> model = std::make_shared<model::CustomModel>();
    std::shared_ptr<model::SharedModelManager> manager = std::make_shared<model::SharedModelManager>();
    std::shared_ptr<FakeHistory> history = std::make_shared<FakeHistory>();
    model::VondCoderPrompts prompts;
    // Tells "nothing set" apart from "everything blank": the constructor fills prompts with blank
    // snippets but leaves this false.
    bool templates_configured = false;

    PromptWorld() {
        agent_context->user_info.user_id = "u";
        model->config_name = "cfg";
        model->model_name = "m";
        // The chat shares this very object, so later changes to the model's fields reach both.
        chat->model = model;
        // Goes through the kinds by number, so a kind added to the enumeration and its count is
        // blanked as well, and its built-in text cannot slip into the exact comparisons of the
        // tests.
        for (std::size_t i = 0; i < model::vond_coder_snippet_kind_count; ++i)
            prompts.templates[std::string(model::vond_coder_snippet_kind_name(static_cast<model::VondCoderSnippetKind>(i)))] = "";
    }

    // The model's own templates for a prompt type (the catalogue entry written before each use).
    void set_agent(PromptType type, std::string system, std::vector<std::string> user,
                   std::optional<std::string> sub_agent_result = std::nullopt) {
        model::VondCoderAgentPrompt prompt;
        prompt.system = std::move(system);
        prompt.user = std::move(user);
        prompt.sub_agent_result = std::move(sub_agent_result);
        // Replaces the whole entry of this type: a second call without a result template also
        // drops the one set earlier.
        prompts.agents[static_cast<std::uint8_t>(type)] = std::move(prompt);
        templates_configured = true;
    }
    // Changes one snippet and leaves the others blank. It also turns publishing on, so from then
    // on the built-in snippets no longer show through.
    void set_snippet(const std::string& name, std::string text) {
        prompts.templates[name] = std::move(text);
        templates_configured = true;
    }
    void publish() {
        // Without an entry in the catalogue the renderer falls back to the built-in texts, which
        // some tests rely on.
        if (!templates_configured) return;
        // The guard ends with this function, so the write access is given back before a renderer
        // reads the manager.
        auto guard = manager->try_write();
        // The key is built from the current user context and model names. A test that changes them
        // has to do so before publishing, or the entry stays under the old key.
        const auto key = model::model_prompt_config_key(*agent_context, model::RawChatFunction::vond_coder,
                                                        model->config_name, model->model_name, model->is_preset);
        (**guard).maps.prompt_templates[key] = prompts;
    }

    // Does not publish: whoever builds a renderer from these services directly must call publish()
    // first.
    RendererServices renderer_services() const {
        RendererServices out;
        out.model_manager = manager;
        return out;
    }
    PromptRenderer renderer(PromptType type = PromptType::master_agent, std::uint8_t role = 2) {
        publish();
        return PromptRenderer(chat, agent_context, model, type, role, renderer_services());
    }
    // Unlike renderer_services(), this publishes by itself and adds the history fake, whose saved
    // list the test can read afterwards.
    FormatterServices formatter_services() {
        publish();
        FormatterServices out;
        out.history = history;
        out.model_manager = manager;
        return out;
    }
};

// Flattens parts for comparison in one expression. A part of type "text" must have its text set,
// as it is dereferenced without a check; any other part shows only its type, so an image becomes
// "[image_url]" and its address is not compared.
inline std::vector<std::string> texts(const std::vector<UserQueryPart>& parts) {
    std::vector<std::string> out;
    for (const auto& p : parts) out.push_back(p.type == "text" ? *p.text : "[" + p.type + "]");
    return out;
}

}  // namespace corvo::agent_process_v3::test
