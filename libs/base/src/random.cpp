#include "corvo/base/random.hpp"

#include "corvo/base/encoding.hpp"

#include <sodium.h>

#include <pthread.h>

#include <array>
#include <atomic>
#include <cstring>
#include <stdexcept>

namespace corvo::base {
namespace {

void fill(unsigned char* p, std::size_t n) {
    static const bool ready = sodium_init() >= 0;
    if (!ready) throw std::runtime_error("random source unavailable");
    randombytes_buf(p, n);
}

// Identifiers draw on a block of random bytes kept per thread and refilled when used up, so most
// ids cost no system call: a refill is a ChaCha20 stream keyed by a fresh seed of system random
// bytes (the system gives at most 256 bytes a call). A forked child would otherwise repeat its
// parent's next ids: the fork handler moves the generation on and every block of an older
// generation is refilled.
std::atomic<unsigned> fork_generation{0};

void on_fork_child() { fork_generation.fetch_add(1, std::memory_order_relaxed); }

constexpr std::size_t max_id_bytes = 256;  // longer draws go to the system directly

struct IdBytes {
    static constexpr std::size_t size = 4096;
    std::array<unsigned char, size> bytes{};
    std::size_t used = size;
    unsigned generation = 0;
};
thread_local IdBytes id_bytes;

void fill_id(unsigned char* p, std::size_t n) {
    static const bool watching_forks = pthread_atfork(nullptr, nullptr, on_fork_child) == 0;
    if (!watching_forks || n > max_id_bytes) return fill(p, n);
    IdBytes& block = id_bytes;
    const unsigned generation = fork_generation.load(std::memory_order_relaxed);
    if (block.generation != generation || IdBytes::size - block.used < n) {
        unsigned char seed[randombytes_SEEDBYTES];
        fill(seed, sizeof seed);
        randombytes_buf_deterministic(block.bytes.data(), IdBytes::size, seed);
        sodium_memzero(seed, sizeof seed);
        block.used = 0;
        block.generation = generation;
    }
    unsigned char* from = block.bytes.data() + block.used;
    std::memcpy(p, from, n);
    std::memset(from, 0, n);  // handed out once only
    block.used += n;
}

}  // namespace

std::string random_hex(std::size_t bytes) {
    if (bytes > max_id_bytes) {
        std::string raw(bytes, '\0');
        fill(reinterpret_cast<unsigned char*>(raw.data()), bytes);
        return to_hex(raw);
    }
    std::array<unsigned char, max_id_bytes> raw{};
    fill_id(raw.data(), bytes);
    static constexpr char digits[] = "0123456789abcdef";
    std::string out(2 * bytes, '\0');
    for (std::size_t i = 0; i < bytes; ++i) {
        out[2 * i] = digits[raw[i] >> 4];
        out[2 * i + 1] = digits[raw[i] & 0x0F];
    }
    return out;
}

std::string uuid_v4() {
    std::string out;
    append_uuid_v4(out);
    return out;
}

void append_uuid_v4(std::string& out) {
    char text[36];
    write_uuid_v4(text);
    out.append(text, sizeof text);
}

void write_uuid_v4(char* text) {
    std::array<unsigned char, 16> b{};
    fill_id(b.data(), b.size());
    b[6] = (b[6] & 0x0F) | 0x40;
    b[8] = (b[8] & 0x3F) | 0x80;
    // Each byte's two digits, looked up at once.
    static constexpr auto pairs = [] {
        constexpr char digits[] = "0123456789abcdef";
        std::array<char, 512> out{};
        for (std::size_t i = 0; i < 256; ++i) {
            out[2 * i] = digits[i >> 4];
            out[2 * i + 1] = digits[i & 0x0F];
        }
        return out;
    }();
    // Where each byte's two digits go: 8-4-4-4-12.
    static constexpr std::array<unsigned char, 16> place{0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34};
    for (std::size_t at : {8, 13, 18, 23}) text[at] = '-';
    for (std::size_t i = 0; i < b.size(); ++i) std::memcpy(text + place[i], pairs.data() + 2 * b[i], 2);
}

}  // namespace corvo::base
