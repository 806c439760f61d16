/*
 * Keeps components in the order provided, with an index from interface type to position, and turns
 * them into a module in two passes. Resolving returns the stored instance or runs the component's
 * maker, which resolves its own uses through the same container, so the recursion makes
 * dependencies first. The chain of positions under way exposes cycles. A build makes every
 * component before it publishes the first, so a maker that throws leaves no half-filled module.
 */
#include "bootstrap/component_container.hpp"

#include <algorithm>

namespace corvo::bootstrap {

void ComponentContainer::add(std::type_index type, std::string name, Make make, Publish publish) {
    if (index_.contains(type)) throw WiringError("Component provided twice: " + name);
    index_.emplace(type, components_.size());
    components_.push_back(Component{std::move(name), std::move(make), std::move(publish), nullptr});
}

void ComponentContainer::replace(const std::type_info& type, Make make) {
    auto found = index_.find(std::type_index(type));
    if (found == index_.end()) throw WiringError("No component provides " + framework::type_display_name(type));
    auto& component = components_[found->second];
    // Others may already hold the old instance, so a maker can only be swapped before the first
    // resolution.
    if (component.instance) throw WiringError("Component already made: " + component.name);
    component.make = std::move(make);
}

std::shared_ptr<void> ComponentContainer::resolve(const std::type_info& type) {
    auto found = index_.find(std::type_index(type));
    if (found == index_.end()) throw WiringError("No component provides " + framework::type_display_name(type));
    return resolve_at(found->second);
}

std::shared_ptr<void> ComponentContainer::resolve_at(std::size_t at) {
    if (components_[at].instance) return components_[at].instance;

    // If A uses B and B uses A, resolving A meets A on the chain again and reports the chain "A ->
    // B".
    if (std::ranges::find(chain_, at) != chain_.end()) {
        std::string chain;
        for (std::size_t i : chain_) {
            if (!chain.empty()) chain += " -> ";
            chain += components_[i].name;
        }
        throw WiringError("Circular dependency detected while resolving " + components_[at].name +
                          ". Resolution chain: " + chain);
    }

    chain_.push_back(at);
    // Pops on a throw as well, so a failed maker leaves the chain as it found it.
    struct Unwind {
        std::vector<std::size_t>& chain;
        ~Unwind() { chain.pop_back(); }
    } unwind{chain_};
    auto made = components_[at].make(*this);
    components_[at].instance = made;
    return made;
}

std::shared_ptr<framework::TypeRegistry> ComponentContainer::build(
    std::shared_ptr<const framework::TypeRegistry> parent) {
    for (std::size_t at = 0; at < components_.size(); ++at) (void)resolve_at(at);
    auto module = framework::TypeRegistry::child_of(std::move(parent));
    for (const auto& c : components_) c.publish(*module, c.instance);
    return module;
}

}  // namespace corvo::bootstrap
