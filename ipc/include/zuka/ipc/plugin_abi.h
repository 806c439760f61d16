/* The C interface between the IDE host and a plug-in library.
 *
 * The plug-in offers tables of callbacks (names beginning "BP_") that the host obtains with
 * BP_GetInterface; the host offers tables of its own operations (names beginning "BB_") through
 * the getter it hands to BP_Initialize. Byte buffers are borrowed for the duration of a call and
 * are not NUL-terminated; texts are NUL-terminated. */
#ifndef ZUKA_IPC_PLUGIN_ABI_H
#define ZUKA_IPC_PLUGIN_ABI_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Returns the host table of that name, or NULL. */
typedef const void* (*BB_GetInterfaceFn)(const char* name);

/* Tables offered by the plug-in. */
typedef struct BP_IpcServerTable {
    void (*on_connected)(int64_t server, int64_t connection);
    void (*on_message)(int64_t server, int64_t connection, const uint8_t* data, size_t data_len);
    void (*on_disconnected)(int64_t server, int64_t connection);
} BP_IpcServerTable;

typedef struct BP_IpcClientTable {
    void (*on_message)(int64_t handle, const uint8_t* data, size_t data_len);
} BP_IpcClientTable;

typedef struct BP_ZukaNetHeader {
    const char* name;
    const char* value;
} BP_ZukaNetHeader;

typedef struct BP_ZukaNetTable {
    void (*on_response_started)(const char* request_id, int32_t status, const char* status_text,
                                const BP_ZukaNetHeader* headers, size_t header_count);
    void (*on_data_received)(const char* request_id, const uint8_t* data, size_t data_len);
    void (*on_complete)(const char* request_id, int32_t code);
    void (*on_ws_message)(const char* ws_id, const uint8_t* data, size_t data_len);
    void (*on_ws_status_changed)(const char* ws_id, int32_t status);
    void (*on_error)(const char* ws_id, const char* error);
} BP_ZukaNetTable;

/* Tables offered by the host. Only the slots listed are used; a host may have more after them.
 * start_server and connect return a handle; a value below 0 or equal to 4294967295 is a failure. */
typedef struct BB_IpcServerTable {
    int64_t (*start_server)(const uint8_t* name, size_t name_len);
    void (*write)(int64_t connection, const uint8_t* data, size_t data_len);
    void (*shutdown)(int64_t server);
} BB_IpcServerTable;

typedef struct BB_IpcClientTable {
    int64_t (*connect)(const uint8_t* server_name, size_t name_len);
    void (*write)(int64_t handle, const uint8_t* data, size_t data_len);
    void (*disconnect)(int64_t handle);
} BB_IpcClientTable;

/* The host's network stack. Every text is NUL-terminated UTF-8; the pointers of a request stay
 * valid until OnComplete for its id has been handled or CancelFetch for it has returned; a
 * HostWsConnectRequest is valid while its connect waits. What a slot returns is ignored. */
typedef BP_ZukaNetHeader HostHeaderPair;

typedef struct HostFetchRequest {
    const char* request_id;
    const char* method;
    const char* url;
    const HostHeaderPair* headers; /* NULL when headers_count is 0 */
    uint64_t headers_count;
    const uint8_t* body; /* NULL when body_len is 0 */
    uint64_t body_len;
} HostFetchRequest;

typedef struct HostWsConnectRequest {
    const char* ws_id;
    const char* url;
    int32_t setting0; /* sent as 0 */
    int32_t timeout_ms;
    int32_t setting2; /* sent as 1 */
    int32_t setting3; /* sent as 1 */
    int32_t reserved; /* 0 */
    const HostHeaderPair* headers; /* NULL when headers_count is 0 */
    uint32_t headers_count;
} HostWsConnectRequest;

typedef struct BB_ZukaNetServerTable {
    void (*Fetch)(const HostFetchRequest* request);
    void (*CancelFetch)(const char* request_id);
    void (*WsConnect)(const HostWsConnectRequest* request);
    void (*WsStart)(const char* ws_id);
    void (*WsSend)(const char* ws_id, const char* message, uint64_t message_len);
    void (*WsClose)(const char* ws_id);
    void (*WsRelease)(const char* ws_id);
} BB_ZukaNetServerTable;

#define BB_IPC_SERVER_NAME "BB_IPC_SERVER;1.0"
#define BB_IPC_CLIENT_NAME "BB_IPC_CLIENT;1.0"
#define BB_ZUKANET_SERVER_NAME "BB_ZUKANET_SERVER;1.0"

/* Entry points exported by the plug-in. BP_Initialize returns 0, and not 0 when it is called
 * after BP_Shutdown: the library starts once per process. */
int32_t BP_Initialize(int32_t module, BB_GetInterfaceFn get_browser_iface);
const void* BP_GetInterface(const char* name);
void BP_Shutdown(void);

#ifdef __cplusplus
}
#endif

#endif
