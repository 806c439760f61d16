#pragma once
// The type-keyed registry: at most one value per type, the type itself being the key, with an
// optional parent that lookups fall back to. The process-wide root holds the domain services;
// handlers resolve the interfaces they call from it by type.

#include <any>
#include <expected>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>

namespace corvo::framework {

// Thrown by get_global when no registry on the chain holds the type: a wiring fault, caught where
// the task that asked ends (it ends with an internal agent error and a log line).
class MissingGlobal : public std::logic_error {
public:
    using std::logic_error::logic_error;
};

std::string type_display_name(const std::type_info& type);
// "Global of type <full type name> has not been set"
std::string missing_global_text(const std::type_info& type);
std::string missing_global_text(std::string_view type_name);

// The name a missing global is reported under: a type that other stored texts name by a fixed
// path declares it as `static constexpr std::string_view global_name`; others use their C++ name.
template <class T>
std::string global_type_name() {
    if constexpr (requires { std::string_view(T::global_name); })
        return std::string(T::global_name);
    else
        return type_display_name(typeid(T));
}

class TypeRegistry {
public:
    TypeRegistry() = default;
    explicit TypeRegistry(std::shared_ptr<const TypeRegistry> parent) : parent_(std::move(parent)) {}

    static std::shared_ptr<TypeRegistry> child_of(std::shared_ptr<const TypeRegistry> parent) {
        return std::make_shared<TypeRegistry>(std::move(parent));
    }

    template <class T>
    void set_global(T value) {
        table_.insert_or_assign(std::type_index(typeid(T)), std::any(std::move(value)));
    }

    template <class T>
    const T* try_get_global() const {
        for (const TypeRegistry* r = this; r; r = r->parent_.get()) {
            auto it = r->table_.find(std::type_index(typeid(T)));
            if (it == r->table_.end()) continue;
            if (const T* v = std::any_cast<T>(&it->second)) return v;
        }
        return nullptr;
    }

    // The `Beside` held by the nearest registry on the chain that holds a `T`, or null when that one
    // holds none: a value set beside another is never taken from a registry farther up than it.
    template <class T, class Beside>
    const Beside* try_get_beside() const {
        for (const TypeRegistry* r = this; r; r = r->parent_.get()) {
            auto it = r->table_.find(std::type_index(typeid(T)));
            if (it == r->table_.end() || !std::any_cast<T>(&it->second)) continue;
            auto beside = r->table_.find(std::type_index(typeid(Beside)));
            return beside == r->table_.end() ? nullptr : std::any_cast<Beside>(&beside->second);
        }
        return nullptr;
    }

    template <class T>
    const T& get_global() const {
        if (const T* v = try_get_global<T>()) return *v;
        throw MissingGlobal(missing_global_text(global_type_name<T>()));
    }

    // As get_global, with the missing value as an error text instead of an exception.
    template <class T>
    std::expected<std::reference_wrapper<const T>, std::string> find_global() const {
        if (const T* v = try_get_global<T>()) return std::cref(*v);
        return std::unexpected(missing_global_text(global_type_name<T>()));
    }

private:
    std::unordered_map<std::type_index, std::any> table_;
    std::shared_ptr<const TypeRegistry> parent_;
};

}  // namespace corvo::framework
