#pragma once
// Components keyed by the interface they implement. Resolving an interface makes its implementation
// at most once, from handles to the interfaces it uses, which are resolved the same way first;
// every later resolution, and every component that uses it, shares that one instance.
// A container is filled and built by one thread; the module it builds is only read afterwards.

#include "framework/type_registry.hpp"

#include <cstddef>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>
#include <vector>

namespace corvo::bootstrap {

// A wiring fault: a dependency cycle, an interface nobody provides, or one provided twice.
class WiringError : public std::logic_error {
public:
    using std::logic_error::logic_error;
};

class ComponentContainer {
public:
    // `make(container)` creates the implementation of `Interface`, resolving what it uses from
    // the container.
    template <class Interface, class Make>
    void provide(Make make) {
        add(typeid(Interface), framework::type_display_name(typeid(Interface)),
            [make = std::move(make)](ComponentContainer& c) -> std::shared_ptr<void> {
                std::shared_ptr<Interface> made = make(c);
                return made;
            },
            [](framework::TypeRegistry& module, const std::shared_ptr<void>& instance) {
                module.set_global<std::shared_ptr<Interface>>(std::static_pointer_cast<Interface>(instance));
            });
    }

    // `Impl` is made from `state...` followed by one handle per interface of `Uses`, resolved in
    // that order.
    template <class Interface, class Impl, class... Uses, class... State>
    void bind(State... state) {
        provide<Interface>([... state = std::move(state)](ComponentContainer& c) {
            // A braced list resolves left to right; function arguments would not.
            std::tuple<std::shared_ptr<Uses>...> handles{c.resolve<Uses>()...};
            return std::apply(
                [&](auto&... h) { return std::make_shared<Impl>(state..., std::move(h)...); }, handles);
        });
    }

    // Makes an already provided `Interface` with `Impl` instead, as `bind` would; its place in the
    // build order stays.
    template <class Interface, class Impl, class... Uses, class... State>
    void rebind(State... state) {
        replace(typeid(Interface), [... state = std::move(state)](ComponentContainer& c) -> std::shared_ptr<void> {
            std::tuple<std::shared_ptr<Uses>...> handles{c.resolve<Uses>()...};
            std::shared_ptr<Interface> made = std::apply(
                [&](auto&... h) { return std::make_shared<Impl>(state..., std::move(h)...); }, handles);
            return made;
        });
    }

    // The shared instance of `Interface`, made now if it does not exist yet.
    template <class Interface>
    std::shared_ptr<Interface> resolve() {
        return std::static_pointer_cast<Interface>(resolve(typeid(Interface)));
    }

    // Resolves every component in the order they were provided and returns a module, below
    // `parent`, that holds each under its interface.
    std::shared_ptr<framework::TypeRegistry> build(std::shared_ptr<const framework::TypeRegistry> parent);

private:
    using Make = std::function<std::shared_ptr<void>(ComponentContainer&)>;
    using Publish = std::function<void(framework::TypeRegistry&, const std::shared_ptr<void>&)>;

    struct Component {
        std::string name;
        Make make;
        Publish publish;
        std::shared_ptr<void> instance;
    };

    void add(std::type_index type, std::string name, Make make, Publish publish);
    void replace(const std::type_info& type, Make make);
    std::shared_ptr<void> resolve(const std::type_info& type);
    std::shared_ptr<void> resolve_at(std::size_t at);

    std::vector<Component> components_;  // in the order provided
    std::unordered_map<std::type_index, std::size_t> index_;
    std::vector<std::size_t> chain_;     // the components whose resolution is under way
};

}  // namespace corvo::bootstrap
