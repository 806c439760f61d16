/*
 * Implements the output buffer's copying and shrinking, and a raw deflate compressor that writes
 * straight into that buffer. Input goes in through process, which may leave bytes inside zlib;
 * flush pushes them out, and new_stream drops the history before unrelated data.
 */
#include "compress.hpp"

#include <algorithm>
#include <cstring>
#include <new>

#include <zlib.h>

namespace pivlog {

// Copies piecewise because spare() adds one chunk at a time: 20000 bytes into an empty buffer go
// as 16384, then 3616 after growth to 32768. src must not point into this buffer, since growth can
// move the storage.
void Buffer::put_slice(std::span<const std::uint8_t> src) {
    while (!src.empty()) {
        auto room = spare();
        auto n = std::min(room.size(), src.size());
        std::memcpy(room.data(), src.data(), n);
        advance(n);
        src = src.subspan(n);
    }
}

void Buffer::consume_front(std::size_t n) {
    n = std::min(n, len_);
    // The two ranges can overlap, so this must be memmove: dropping 30 of 100 bytes moves 70 bytes
    // down by 30.
    std::memmove(data_.data(), data_.data() + n, len_ - n);
    len_ -= n;
}

void Buffer::clear() {
    len_ = 0;
    if (data_.size() > kBufferChunk) {
        data_.resize(kBufferChunk);
        data_.shrink_to_fit();
    }
}

namespace {

class Encoder final : public Compress {
public:
    // Negative window bits select raw deflate with a 32 KiB window.
    Encoder() {
        if (deflateInit2(&stream_, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
            throw std::bad_alloc();
        }
    }
    ~Encoder() override { deflateEnd(&stream_); }
    // zlib's internal state points back to its z_stream, so a copied one would not work and would
    // be freed twice.
    Encoder(const Encoder&) = delete;
    Encoder& operator=(const Encoder&) = delete;

    std::uint8_t mark() const override { return 1; }

    void new_stream() override { deflateReset(&stream_); }

    void process(std::span<const std::uint8_t> input, Buffer& out) override {
        stream_.next_in = const_cast<Bytef*>(input.data());
        stream_.avail_in = static_cast<uInt>(input.size());
        while (stream_.avail_in > 0) {
            auto [consumed, produced, rc] = run(out, Z_NO_FLUSH);
            // Z_BUF_ERROR only means that no progress was possible this time; the second test ends
            // the loop if that happens, so it cannot spin.
            if ((rc != Z_OK && rc != Z_BUF_ERROR) || (consumed == 0 && produced == 0)) break;
        }
        stream_.next_in = nullptr;
        stream_.avail_in = 0;
    }

    void flush(Buffer& out) override {
        stream_.next_in = nullptr;
        stream_.avail_in = 0;
        // zlib asks for the same flush again while the output space ran out.
        for (;;) {
            // Measured before run() fills it. Output that leaves some room unused means the flush
            // is complete; a full buffer calls for another round.
            auto room = out.spare().size();
            auto [consumed, produced, rc] = run(out, Z_SYNC_FLUSH);
            if (rc != Z_OK || produced < room) break;
        }
    }

private:
    struct Step {
        std::size_t consumed;
        std::size_t produced;
        int rc;
    };

    Step run(Buffer& out, int flush) {
        auto room = out.spare();
        auto in_before = stream_.avail_in;
        stream_.next_out = room.data();
        stream_.avail_out = static_cast<uInt>(std::min<std::size_t>(room.size(), 1u << 30));
        auto out_before = stream_.avail_out;
        int rc = deflate(&stream_, flush);
        std::size_t produced = out_before - stream_.avail_out;
        out.advance(produced);
        // The pointer is dropped because the next spare() may reallocate the buffer.
        stream_.next_out = nullptr;
        stream_.avail_out = 0;
        return {in_before - stream_.avail_in, produced, rc};
    }

    z_stream stream_{};
};

}  // namespace

std::unique_ptr<Compress> make_deflate_encoder() { return std::make_unique<Encoder>(); }

}  // namespace pivlog
