#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace pivlog {

inline constexpr std::size_t kBufferChunk = 16384;

// The writer's output buffer: a pending page header and the bytes produced for the record being
// written. It starts with room for 16384 bytes and grows by whole chunks when the compressor
// needs more; the extra room is released again once the bytes are written.
class Buffer {
public:
    Buffer() : data_(kBufferChunk) {}

    std::size_t size() const { return len_; }
    bool empty() const { return len_ == 0; }
    std::span<std::uint8_t> bytes() { return {data_.data(), len_}; }
    std::span<const std::uint8_t> bytes() const { return {data_.data(), len_}; }

    // Free space at the end; never empty.
    std::span<std::uint8_t> spare() {
        if (len_ == data_.size()) data_.resize(data_.size() + kBufferChunk);
        return {data_.data() + len_, data_.size() - len_};
    }
    void advance(std::size_t n) { len_ += n; }
    void put_slice(std::span<const std::uint8_t> src);
    // Drops the first n bytes (those already written to the file).
    void consume_front(std::size_t n);
    void clear();

private:
    std::vector<std::uint8_t> data_;
    std::size_t len_ = 0;
};

}  // namespace pivlog
