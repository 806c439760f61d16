#pragma once
// The agents' prompt interface: a provider renders a prompt from a render context, a map holding at
// most one value per type. Before rendering, the checked render makes sure the context holds every
// required entry.

#include "framework/core/error.hpp"

#include <boost/asio/awaitable.hpp>

#include <any>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace corvo::framework::prompt {

using core::PromptProviderError;

class RenderContext {
public:
    // Stores `value` under its type, replacing an earlier value of that type.
    template <class T>
    void set(T value) {
        values_.insert_or_assign(std::type_index(typeid(T)), std::any(std::move(value)));
    }
    template <class T>
    const T* get() const {
        auto it = values_.find(std::type_index(typeid(T)));
        return it == values_.end() ? nullptr : std::any_cast<T>(&it->second);
    }
    // Moves the value stored under its type out of the context, which then holds none.
    template <class T>
    std::optional<T> take() {
        auto it = values_.find(std::type_index(typeid(T)));
        if (it == values_.end()) return std::nullopt;
        T* value = std::any_cast<T>(&it->second);
        std::optional<T> out;
        if (value) out.emplace(std::move(*value));
        values_.erase(it);
        return out;
    }
    bool contains(std::type_index type) const { return values_.contains(type); }
    bool empty() const { return values_.empty(); }

private:
    std::unordered_map<std::type_index, std::any> values_;
};

// A context value that a provider needs, named for the error that reports it missing.
struct RequiredEntry {
    std::type_index type;
    std::string name;
};

template <class T>
RequiredEntry required_entry(std::string name) {
    return {std::type_index(typeid(T)), std::move(name)};
}

bool render_context_contains(const RenderContext& context, const RequiredEntry& entry);

// The first required entry, in list order, that the context lacks.
std::expected<void, PromptProviderError> check_required(const RenderContext& context,
                                                         const std::vector<RequiredEntry>& required);

using PromptResult = std::expected<std::string, PromptProviderError>;

class PromptFormatter;

class PromptProvider {
public:
    // `required` is the list of entries every render needs, in the order they are checked.
    explicit PromptProvider(std::vector<RequiredEntry> required = {}) : required_(std::move(required)) {}
    virtual ~PromptProvider() = default;

    // The provider's own rendering.
    virtual boost::asio::awaitable<PromptResult> render(RenderContext context) = 0;

    const std::vector<RequiredEntry>& required_entries() const { return required_; }

    // Fails with MissingVariable naming the first missing entry; renders otherwise.
    boost::asio::awaitable<PromptResult> checked_render(RenderContext context);

    // Rendering that consumes the context; unless a provider offers it, RenderFail "Not implemented".
    virtual boost::asio::awaitable<PromptResult> render_owned(RenderContext context);

    // A named template of the provider; unless a provider offers it, RenderFail "Not implemented".
    virtual boost::asio::awaitable<PromptResult> get_prompt_template(std::string name);

    // The formatter registered under "default"; unless a provider offers one, RenderFail
    // "No default prompt formatter registered".
    virtual boost::asio::awaitable<std::expected<std::shared_ptr<PromptFormatter>, PromptProviderError>>
    get_default_formatter();

private:
    std::vector<RequiredEntry> required_;
};

// A provider that answers every operation through a shared provider, results and errors unchanged.
class SharedPromptProvider final : public PromptProvider {
public:
    explicit SharedPromptProvider(std::shared_ptr<PromptProvider> inner)
        : PromptProvider(inner->required_entries()), inner_(std::move(inner)) {}

    boost::asio::awaitable<PromptResult> render(RenderContext context) override;
    boost::asio::awaitable<PromptResult> render_owned(RenderContext context) override;
    boost::asio::awaitable<PromptResult> get_prompt_template(std::string name) override;
    boost::asio::awaitable<std::expected<std::shared_ptr<PromptFormatter>, PromptProviderError>>
    get_default_formatter() override;

private:
    std::shared_ptr<PromptProvider> inner_;
};

}  // namespace corvo::framework::prompt
