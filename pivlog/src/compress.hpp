#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "buffer.hpp"

namespace pivlog {

// A page payload compressor. Every page is a fresh stream.
class Compress {
public:
    virtual ~Compress() = default;
    // The compressor mark written into page headers.
    virtual std::uint8_t mark() const = 0;
    // Starts a fresh stream with an empty history.
    virtual void new_stream() = 0;
    // Compresses all of `input`, appending whatever the compressor emits to `out`.
    virtual void process(std::span<const std::uint8_t> input, Buffer& out) = 0;
    // Emits everything given so far and ends at a byte boundary (a sync point); the stream goes on.
    virtual void flush(Buffer& out) = 0;
};

// Raw deflate (no header, no checksum) at the best compression level.
std::unique_ptr<Compress> make_deflate_encoder();

}  // namespace pivlog
