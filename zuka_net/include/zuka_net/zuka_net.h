/* libzuka_net: an HTTP and WebSocket client library with a C interface.
 *
 * Exports that can fail return NULL on success or an error text that the caller owns and releases
 * with ZukaNet_Error_free. Texts passed in are NUL-terminated UTF-8 and are read during the call.
 * Callbacks of fetch requests and WebSocket clients receive the record's user_data first and run
 * on the library's worker threads. See zuka_net/README.md for the headers the library reads.
 */
#ifndef ZUKA_NET_ZUKA_NET_H
#define ZUKA_NET_ZUKA_NET_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ZUKANET_EXPORT __attribute__((visibility("default")))

/* Library configuration. */

typedef struct ZukaNetPyloxPair {
  const char* name;
  const char* value;
} ZukaNetPyloxPair;

typedef struct ZukaNetPyloxParams {
  const char* domain_httpdns;
  const char* domain_netlog;
  const char* domain_default_json;
  const char* app_id;
  const char* device_id;
  const char* device_platform;
  const char* gorv_host_first;
  const char* app_name;
  const char* uuid;
  const char* gorv_host_second;
  const char* gorv_host_third;
  const char* domain_ovra;
  const char* update_version_code;
  const char* version_code;
  uint8_t bypass_proxy;
  uint8_t is_main_process;
  uint8_t is_drop_first_gorv;
  uint8_t use_domestic_store_region;
  const ZukaNetPyloxPair* gorv_headers;
  uint32_t gorv_headers_count;
  const ZukaNetPyloxPair* gorv_queries;
  uint32_t gorv_queries_count;
} ZukaNetPyloxParams;

typedef void (*ZukaNetReportCallback)(const char* url, int32_t code, const char* request_log);
/* Writes the reason (no terminator) into the 255-byte buffer and returns its length; 0: not limited. */
typedef uint8_t (*ZukaNetNetworkLimitCallback)(uint8_t* buffer);
typedef void (*ZukaNetLoggerCallback)(const char* level, const char* message);
typedef void (*ZukaNetStoreRegionCallback)(const char* first, const char* second);
typedef void (*ZukaNetEventListenerCallback)(const char* event_name, const char* event_content);

typedef struct ZukaNetInitConfig {
  const char* proxy;
  ZukaNetPyloxParams pylox_params;
  const char* storage_path;
  const char* user_agent;
  const char* experimental_options;
  uint8_t enable_http2;
  uint8_t enable_brotli;
  uint8_t enable_quic;
  uint8_t enable_network_quality_estimator;
  uint8_t enable_verbose_log;
  uint8_t enable_opaque_data_store;
  const char* store_idc_rule_json;
  uint8_t bypass_plexsdk;
  ZukaNetReportCallback report_callback;
  ZukaNetNetworkLimitCallback network_limit_callback;
  uint8_t reserved[8];
  ZukaNetLoggerCallback logger;
  uint8_t inner_log_flags;
} ZukaNetInitConfig;

ZUKANET_EXPORT char* ZukaNet_init(uint8_t* out_flag, const ZukaNetInitConfig* init_config);
ZUKANET_EXPORT char* ZukaNet_set_proxy(const char* proxy_json);
ZUKANET_EXPORT void ZukaNet_Error_free(char* error);
ZUKANET_EXPORT void _ZukaNet_dummy(void);

/* Engine callbacks and listeners. */

typedef struct ZukaNetHeader {
  const char* name;
  const char* value;
} ZukaNetHeader;

ZUKANET_EXPORT char* ZukaNet_trigger_get_domains(const ZukaNetPyloxParams* pylox_params);
ZUKANET_EXPORT void ZukaNet_add_store_region_listener(ZukaNetStoreRegionCallback callback);
ZUKANET_EXPORT void ZukaNet_update_store_region_config_from_response(const ZukaNetHeader* headers,
                                                                     uint32_t header_count, const char* content);
/* Returns the engine's text for the registration (not to be freed), or NULL. */
ZUKANET_EXPORT const char* ZukaNet_add_event_listener(const char* name, ZukaNetEventListenerCallback callback);

/* Fetch. */

typedef struct ZukaNetReqBodyNotifier ZukaNetReqBodyNotifier;
typedef struct ZukaNetCancellationToken ZukaNetCancellationToken;

typedef struct ZukaNetResponseHead {
  int32_t status_code;
  const ZukaNetHeader* headers;
  int32_t header_count;
  const char* protocol;
} ZukaNetResponseHead;

typedef struct ZukaNetFetchResult {
  uint8_t canceled;
  int32_t error_code;
  const char* error_message;
} ZukaNetFetchResult;

typedef void (*ZukaNetReadCallback)(void* user_data, uint8_t* buffer, uint32_t capacity,
                                    ZukaNetReqBodyNotifier* notifier);
typedef void (*ZukaNetHeadCallback)(void* user_data, const ZukaNetResponseHead* head);
typedef void (*ZukaNetDataCallback)(void* user_data, const uint8_t* data, uint32_t length);
typedef void (*ZukaNetCompleteCallback)(void* user_data, const ZukaNetFetchResult* result);

typedef struct ZukaNetFetchRequest {
  const char* method;
  const char* url;
  const ZukaNetHeader* headers;
  uint32_t header_count;
  int32_t body_size;
  ZukaNetReadCallback request_body;
  ZukaNetHeadCallback on_response;
  ZukaNetDataCallback on_data;
  ZukaNetCompleteCallback on_complete;
  void* user_data;
  ZukaNetCancellationToken* cancellation_token;
  uint8_t follow_redirect;
} ZukaNetFetchRequest;

ZUKANET_EXPORT char* ZukaNet_fetch(const ZukaNetFetchRequest* request);
ZUKANET_EXPORT char* ZukaNet_ReqBodyNotifier_read_done(ZukaNetReqBodyNotifier* notifier, uint8_t success,
                                                       uint32_t bytes_read, const char* error);
ZUKANET_EXPORT ZukaNetCancellationToken* ZukaNet_CancellationToken_create(void);
ZUKANET_EXPORT void ZukaNet_CancellationToken_cancel(ZukaNetCancellationToken* token);
ZUKANET_EXPORT void ZukaNet_CancellationToken_destroy(ZukaNetCancellationToken* token);

/* WebSocket. Flags are non-zero for true. */

typedef struct ZukaNetWsHeader {
  const char* name;
  const char* value;
} ZukaNetWsHeader;

typedef struct ZukaNetTidewellConfig {
  uint32_t fpid;
  uint32_t app_id;
  int64_t device_id;
  const char* app_key;
  int64_t install_id;
  uint8_t app_state_report_enabled;
  uint32_t app_version;
} ZukaNetTidewellConfig;

typedef struct ZukaNetWsParams {
  const char* url;
  uint32_t no_proxy;
  uint32_t timeout;
  uint32_t shared_connection;
  uint32_t ignore_offline_state;
  const ZukaNetTidewellConfig* tidewell_config;
  const ZukaNetWsHeader* headers;
  uint32_t header_count;
} ZukaNetWsParams;

typedef struct ZukaNetWsHandler {
  void* user_data;
  void (*handle_server_push)(void* user_data, const uint8_t* data, uint32_t length);
  void (*on_online_state)(void* user_data, int32_t state);
  void (*log)(void* user_data, const char* text);
  void (*on_traffic)(void* user_data, uint32_t sent, uint32_t received);
  int32_t (*retry_until)(void* user_data, const char* reason);
} ZukaNetWsHandler;

typedef struct ZukaNetWsClient ZukaNetWsClient;

ZUKANET_EXPORT ZukaNetWsClient* ZukaNet_WsClient_create(const ZukaNetWsParams* params, const ZukaNetWsHandler* handler);
ZUKANET_EXPORT char* ZukaNet_WsClient_launch(ZukaNetWsClient* client);
ZUKANET_EXPORT char* ZukaNet_WsClient_send(ZukaNetWsClient* client, const uint8_t* data, uint32_t length);
ZUKANET_EXPORT int32_t ZukaNet_WsClient_is_online(ZukaNetWsClient* client);
ZUKANET_EXPORT char* ZukaNet_WsClient_close(ZukaNetWsClient* client);
ZUKANET_EXPORT void ZukaNet_WsClient_destroy(ZukaNetWsClient* client);

#ifdef __cplusplus
}
#endif

#endif
