#pragma once
// The code knowledge graph's gRPC transport lives in a module of its own (libcorvo_ckg_grpc.so)
// that the library loads on its first client: gRPC's libraries add about 15 ms to every start of
// the library, and most starts never reach the service. Plain C, so that the module and the
// library share nothing but this table.

#include <stddef.h>

extern "C" {

struct CorvoCkgPair {
    const char* key;
    size_t key_len;
    const char* value;
    size_t value_len;
};

// What one call brought back: its status, how many messages the server sent, the first of them
// and the reply's metadata (response headers, trailers after them). Valid during the callback.
struct CorvoCkgReply {
    int code;
    const char* message;
    size_t message_len;
    size_t messages;
    const char* first;
    size_t first_len;
    const CorvoCkgPair* metadata;
    size_t metadata_len;
};

typedef void (*CorvoCkgDone)(void* user, const CorvoCkgReply* reply);

struct CorvoCkgTransport {
    // A plain-text HTTP/2 channel to `target`; connecting happens on the first call.
    void* (*open)(const char* target);
    // Calls in flight keep what they need.
    void (*close)(void* channel);
    // Starts one unary call of `path` with the serialized request; `done` runs once, on a gRPC
    // thread, possibly before this returns. The handle is the caller's until `release`.
    void* (*start)(void* channel, const char* path, const char* request, size_t request_len, CorvoCkgDone done,
                   void* user);
    void (*cancel)(void* call);
    void (*release)(void* call);
};

const CorvoCkgTransport* corvo_ckg_transport(void);
}
