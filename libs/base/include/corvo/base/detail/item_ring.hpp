#pragma once
// The items a queue holds, first in first out, in one ring of slots that grows by doubling. A queue
// filled and drained again and again reuses its slots: no allocation per item, so an item sent on
// one thread and taken on another leaves nothing for the taker to free. A drained ring larger than
// `kept_bytes` gives its slots back, so a burst leaves nothing held.

#include <algorithm>
#include <cstddef>
#include <memory>
#include <new>
#include <utility>

namespace corvo::base::detail {

template <class T>
class ItemRing {
public:
    static constexpr std::size_t kept_bytes = 64 * 1024;

    ItemRing() = default;
    ItemRing(const ItemRing&) = delete;
    ItemRing& operator=(const ItemRing&) = delete;
    ~ItemRing() {
        clear();
        release();
    }

    bool empty() const { return count_ == 0; }
    std::size_t size() const { return count_; }

    T& front() { return *slot(head_); }

    void push_back(T&& item) {
        if (count_ == capacity_) grow();
        ::new (static_cast<void*>(slot((head_ + count_) & (capacity_ - 1)))) T(std::move(item));
        ++count_;
    }

    void pop_front() {
        std::destroy_at(slot(head_));
        head_ = (head_ + 1) & (capacity_ - 1);
        if (--count_ == 0) drained();
    }

    void clear() {
        while (count_ > 0) pop_front();
    }

    void swap(ItemRing& other) noexcept {
        std::swap(slots_, other.slots_);
        std::swap(capacity_, other.capacity_);
        std::swap(head_, other.head_);
        std::swap(count_, other.count_);
    }

private:
    static constexpr std::size_t first_capacity = 8;
    static constexpr std::size_t kept_slots = std::max<std::size_t>(first_capacity, kept_bytes / sizeof(T));

    T* slot(std::size_t index) { return std::launder(reinterpret_cast<T*>(slots_ + index * sizeof(T))); }

    void grow() {
        const std::size_t capacity = capacity_ == 0 ? first_capacity : capacity_ * 2;
        auto* slots = static_cast<std::byte*>(::operator new(capacity * sizeof(T), std::align_val_t(alignof(T))));
        for (std::size_t i = 0; i < count_; ++i) {
            T* from = slot((head_ + i) & (capacity_ - 1));
            ::new (static_cast<void*>(slots + i * sizeof(T))) T(std::move(*from));
            std::destroy_at(from);
        }
        release();
        slots_ = slots;
        capacity_ = capacity;
        head_ = 0;
    }

    void drained() {
        head_ = 0;
        if (capacity_ > kept_slots) release();
    }

    void release() {
        if (slots_) ::operator delete(slots_, std::align_val_t(alignof(T)));
        slots_ = nullptr;
        capacity_ = 0;
    }

    std::byte* slots_ = nullptr;
    std::size_t capacity_ = 0;  // zero or a power of two
    std::size_t head_ = 0;
    std::size_t count_ = 0;
};

}  // namespace corvo::base::detail
