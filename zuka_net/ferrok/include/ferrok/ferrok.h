/* libferrok: the network engine under libzuka_net.
 *
 * Objects come from _Create or _CreateWith, end with _Destroy and carry a client context pointer.
 * Texts passed to setters are NUL-terminated and copied. Every callback reaches the caller through
 * the executor it gave, as a runnable that the caller runs once and destroys.
 *
 * Environment (read once, at the first engine start):
 *   FERROK_TRACE   path of a file that receives one JSON line per engine call
 *   FERROK_FAULTS  comma-separated faults: start_refused, start_refused=N (the first N starts),
 *                  resolve_failure, resolve_failure=HOST
 */
#ifndef FERROK_FERROK_H
#define FERROK_FERROK_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Default visibility keeps a marked function in the library's dynamic symbol table even when the
   build uses -fvisibility=hidden. Under such a build, a function declared without this macro could
   not be linked to or found with dlsym. The attribute syntax is that of GCC and Clang. */
#define FERROK_EXPORT __attribute__((visibility("default")))

/* Compare a result with FERROK_RESULT_SUCCESS and do not use it as a truth value: success is 0,
   while the failures -3 and -201 both count as true in C. */
typedef int32_t Cronet_RESULT;
/* An untyped pointer that the caller casts back to the type it stored. The setters take no release
   function, so freeing what it points to stays with the caller. */
typedef void* Cronet_ClientContext;

/* Result codes of engine calls. */
enum { FERROK_RESULT_SUCCESS = 0, FERROK_RESULT_ILLEGAL_STATE = -3, FERROK_RESULT_START_REFUSED = -201 };

/* Error codes of failed requests (Cronet_Error_error_code_get). */
enum {
  /* Zero is a real error code here, unlike in Cronet_RESULT. Whether a request failed is told by
     on_failed being called, not by comparing the code with 0. */
  FERROK_ERROR_CALLBACK = 0,
  FERROK_ERROR_HOSTNAME_NOT_RESOLVED = 1,
  FERROK_ERROR_INTERNET_DISCONNECTED = 2,
  FERROK_ERROR_NETWORK_CHANGED = 3,
  FERROK_ERROR_TIMED_OUT = 4,
  FERROK_ERROR_CONNECTION_CLOSED = 5,
  FERROK_ERROR_CONNECTION_TIMED_OUT = 6,
  FERROK_ERROR_CONNECTION_REFUSED = 7,
  FERROK_ERROR_CONNECTION_RESET = 8,
  FERROK_ERROR_ADDRESS_UNREACHABLE = 9,
  /* The values run from 0 to 9 and then jump to 11, so a table indexed by error code needs 12
     entries and something to answer for the unused 10. */
  FERROK_ERROR_OTHER = 11
};

/* Load flag: the request bypasses any proxy. */
enum { FERROK_LOAD_BYPASS_PROXY = 128 };

/* WebSocket connection states reported by the delegate. */
enum { FERROK_WS_IDLE = 0, FERROK_WS_CONNECTING = 1, FERROK_WS_CONNECTED = 4, FERROK_WS_CLOSED = 5 };

/* The structs are only declared, so callers hold pointers and can neither allocate one themselves
   nor take its size. That leaves the engine free to change a layout without clients being rebuilt.
   As each is a type of its own, C++ also rejects passing one object where another is expected. */
typedef struct Cronet_Engine Cronet_Engine;
typedef struct Cronet_EngineParams Cronet_EngineParams;
typedef struct Cronet_PyloxParams Cronet_PyloxParams;
typedef struct Cronet_OpaqueData Cronet_OpaqueData;
typedef struct Cronet_Executor Cronet_Executor;
/* Has a Destroy but no Create: runnables are made by the engine and come to the caller through its
   Cronet_Executor_ExecuteFunc. */
typedef struct Cronet_Runnable Cronet_Runnable;
typedef struct Cronet_Buffer Cronet_Buffer;
typedef struct Cronet_HttpHeader Cronet_HttpHeader;
typedef struct Cronet_HeaderList Cronet_HeaderList;
typedef struct Cronet_Query Cronet_Query;
typedef struct Cronet_AuthCredentials Cronet_AuthCredentials;
typedef struct Cronet_UrlRequest Cronet_UrlRequest;
typedef struct Cronet_UrlRequestParams Cronet_UrlRequestParams;
typedef struct Cronet_UrlRequestCallback Cronet_UrlRequestCallback;
/* Has neither Create nor Destroy, and the same goes for Cronet_Error. Both reach the caller as
   arguments of the request callbacks and are only read. */
typedef struct Cronet_UrlResponseInfo Cronet_UrlResponseInfo;
typedef struct Cronet_Error Cronet_Error;
typedef struct Cronet_UploadDataProvider Cronet_UploadDataProvider;
/* Reaches the caller as an argument of the provider's read and rewind functions, and is the object
   through which the provider answers them. */
typedef struct Cronet_UploadDataSink Cronet_UploadDataSink;
typedef struct Cronet_EventLog Cronet_EventLog;
typedef struct Cronet_InnerRequestFinishedInfo Cronet_InnerRequestFinishedInfo;
typedef struct Cronet_StoreRegionListener Cronet_StoreRegionListener;
typedef struct Cronet_LogMonitorListener Cronet_LogMonitorListener;
typedef struct Cronet_WSClient Cronet_WSClient;
typedef struct Cronet_WSClientDelegate Cronet_WSClientDelegate;
typedef struct Cronet_WSClientConnectionParams Cronet_WSClientConnectionParams;

/* Executor and runnables. */
typedef void (*Cronet_Executor_ExecuteFunc)(Cronet_Executor* self, Cronet_Runnable* command);
/* The execute function receives the executor itself, so one function can serve several executors
   and find the right queue through the client context. The context is not an argument here: set it
   before handing the executor to the engine, or the first runnable may arrive while the context is
   still missing. */
FERROK_EXPORT Cronet_Executor* Cronet_Executor_CreateWith(Cronet_Executor_ExecuteFunc execute);
FERROK_EXPORT void Cronet_Executor_Destroy(Cronet_Executor* self);
FERROK_EXPORT void Cronet_Executor_SetClientContext(Cronet_Executor* self, Cronet_ClientContext context);
FERROK_EXPORT Cronet_ClientContext Cronet_Executor_GetClientContext(Cronet_Executor* self);
/* Running does not replace destroying. A queue that is torn down with runnables still in it has to
   deal with each of them, not just free its own storage. */
FERROK_EXPORT void Cronet_Runnable_Run(Cronet_Runnable* self);
FERROK_EXPORT void Cronet_Runnable_Destroy(Cronet_Runnable* self);

/* Engine. */
typedef void (*Cronet_EventListenerFunc)(const char* event_name, const char* event_content);
/* The usual order is create, configure (including the loop driver, if there is one), start with
   parameters, run requests, shut down, destroy. */
FERROK_EXPORT Cronet_Engine* Cronet_Engine_Create(void);
FERROK_EXPORT void Cronet_Engine_Destroy(Cronet_Engine* self);
FERROK_EXPORT void Cronet_Engine_SetInitModeWithInject(Cronet_Engine* self, int32_t mode);
/* The result needs checking, since a start can be refused. With FERROK_FAULTS set to
   start_refused=2, for example, the first two starts are refused and the third is not, which lets
   a caller exercise its retry path. The variables are read at the first start, so changing them
   afterwards has no effect in that process. */
FERROK_EXPORT Cronet_RESULT Cronet_Engine_StartWithParams(Cronet_Engine* self, Cronet_EngineParams* params);
/* Returns a result whereas Cronet_Engine_Destroy returns nothing, so this is the call where a
   failure to stop can be noticed. */
FERROK_EXPORT Cronet_RESULT Cronet_Engine_Shutdown(Cronet_Engine* self);
/* A request whose load flags contain FERROK_LOAD_BYPASS_PROXY does not go through the proxy given
   here. */
FERROK_EXPORT void Cronet_Engine_SetProxyConfig(Cronet_Engine* self, const char* proxy);
FERROK_EXPORT void Cronet_Engine_TriggerGetDomain(Cronet_Engine* self, Cronet_PyloxParams* params);
/* The callback gets only the event's name and content, with no object or context pointer, so a
   listener has to reach its own state by other means, such as a global. */
FERROK_EXPORT const char* Cronet_Engine_AddEventListener(Cronet_Engine* self, const char* name,
                                                         Cronet_EventListenerFunc callback,
                                                         Cronet_Executor* executor);
/* No call in this interface takes a store region listener off an engine again, so plan for the
   listener and its executor to live for as long as the engine can still report to them. */
FERROK_EXPORT void Cronet_Engine_AddStoreRegionListener(Cronet_Engine* self, Cronet_StoreRegionListener* listener,
                                                        Cronet_Executor* executor);
FERROK_EXPORT void Cronet_Engine_AddLogMonitorListener(Cronet_Engine* self, Cronet_LogMonitorListener* listener,
                                                       Cronet_Executor* executor);
/* Lets a caller pass on a response it received itself: the headers go into a Cronet_HeaderList
   built for this call, and the content is NUL-terminated text. */
FERROK_EXPORT void Cronet_Engine_UpdateStoreRegionConfigFromResponse(Cronet_Engine* self, Cronet_HeaderList* headers,
                                                                     const char* content);

/* Driving the HTTP transfers from the caller's event loop (this engine's own extension).
 *
 * By default the engine runs its HTTP transfers on a thread of its own. A caller with an event
 * loop may instead watch the engine's sockets and its timer and report to the engine when they
 * are due; the engine then does its network work on the threads that report or that call into it
 * (starting, reading, cancelling a request), and hands the request callbacks to their executors
 * from there. Set the driver before Cronet_Engine_StartWithParams, and stop reporting before
 * Cronet_Engine_Shutdown.
 *
 * The engine calls the driver's functions with its own lock held: they must not call into the
 * engine. `watch` asks to watch a socket for FERROK_WATCH_IN and/or FERROK_WATCH_OUT, replacing
 * what was asked for it before, or, with FERROK_WATCH_NONE, to forget it without closing it (the
 * engine closes it). FERROK_WATCH_IDLE asks for nothing for now on a socket that stays open (a
 * kept-alive connection between requests): the engine watches it again later, or forgets it with
 * FERROK_WATCH_NONE before it closes it, so a driver may keep what it set up for the socket; its
 * readiness is not reported meanwhile. `timer` asks for Ferrok_Engine_OnTimer after `ms`
 * milliseconds, replacing the timer asked for before; -1 cancels it. The driver keeps reporting a
 * socket's readiness for as long as the socket is watched for it. */
enum {
    /* Zero has no bit of its own, so test for it by equality and not with a mask. */
    FERROK_WATCH_NONE = 0,
    /* The nonzero values are separate bits. A request for both directions arrives as
       FERROK_WATCH_IN | FERROK_WATCH_OUT, which is 3, so test each bit instead of comparing the
       whole value. */
    FERROK_WATCH_IN = 1,
    FERROK_WATCH_OUT = 2,
    /* Travels only towards the engine, in the events of Ferrok_Engine_OnSocket; a watch request
       asks for reading and writing. */
    FERROK_WATCH_ERROR = 4,
    /* With epoll, this corresponds to keeping the descriptor registered with an empty event mask,
       and FERROK_WATCH_NONE to removing it. Epoll still delivers EPOLLERR and EPOLLHUP for an
       empty mask, so a driver that keeps the registration must hold those back while the socket is
       idle. */
    FERROK_WATCH_IDLE = 8
};
/* Calls can come on any thread that is calling into the engine, so the driver's tables need their
   own protection and a sleeping loop may have to be woken. Drop all state for a descriptor on
   FERROK_WATCH_NONE: once the engine closes it, the system may give the same number to a new
   socket. Level-triggered polling fits the duty to keep reporting; edge-triggered polling would
   signal a change once and could leave a transfer stalled. */
typedef void (*Ferrok_WatchFunc)(void* context, int fd, int what);
/* There is one timer per driver. After calls with 50 and then 10, a single report is due after 10
   ms; a following -1 leaves none. A value of 0 means as soon as possible, but still from the loop
   and not from inside this function. */
typedef void (*Ferrok_TimerFunc)(void* context, int64_t ms);
/* The one context pointer is handed to both functions, so it has to lead to the socket table as
   well as to the timer. */
FERROK_EXPORT void Ferrok_Engine_SetLoopDriver(Cronet_Engine* self, Ferrok_WatchFunc watch, Ferrok_TimerFunc timer,
                                               void* context);
/* `events`: FERROK_WATCH_IN, FERROK_WATCH_OUT and FERROK_WATCH_ERROR as they happened. */
FERROK_EXPORT void Ferrok_Engine_OnSocket(Cronet_Engine* self, int fd, int events);
/* Needs no timer id because only one timer is pending at a time. The engine may ask for the next
   timer during this call, so mark the old one as spent before calling; clearing it afterwards
   would wipe out the new request and stall transfers that wait for it. */
FERROK_EXPORT void Ferrok_Engine_OnTimer(Cronet_Engine* self);

/* Engine parameters. */
FERROK_EXPORT Cronet_EngineParams* Cronet_EngineParams_Create(void);
FERROK_EXPORT void Cronet_EngineParams_Destroy(Cronet_EngineParams* self);
FERROK_EXPORT void Cronet_EngineParams_enable_http2_set(Cronet_EngineParams* self, bool value);
FERROK_EXPORT void Cronet_EngineParams_enable_brotli_set(Cronet_EngineParams* self, bool value);
FERROK_EXPORT void Cronet_EngineParams_enable_quic_set(Cronet_EngineParams* self, bool value);
FERROK_EXPORT void Cronet_EngineParams_storage_path_set(Cronet_EngineParams* self, const char* value);
FERROK_EXPORT void Cronet_EngineParams_user_agent_set(Cronet_EngineParams* self, const char* value);
FERROK_EXPORT void Cronet_EngineParams_enable_network_quality_estimator_set(Cronet_EngineParams* self, bool value);
/* The copying rule at the top of the file speaks of texts, and this takes an object. Fill the
   Cronet_PyloxParams in completely before passing it, and keep it until the engine has started. */
FERROK_EXPORT void Cronet_EngineParams_pylox_params_set(Cronet_EngineParams* self, Cronet_PyloxParams* value);
FERROK_EXPORT void Cronet_EngineParams_enable_verbose_log_set(Cronet_EngineParams* self, bool value);
FERROK_EXPORT void Cronet_EngineParams_bypass_plexsdk_set(Cronet_EngineParams* self, bool value);
/* Adds one element per call. The store is switched on separately, with
   Cronet_EngineParams_enable_opaque_data_store_set. */
FERROK_EXPORT void Cronet_EngineParams_opaque_data_store_add(Cronet_EngineParams* self, Cronet_OpaqueData* element);
FERROK_EXPORT void Cronet_EngineParams_enable_opaque_data_store_set(Cronet_EngineParams* self, bool value);
FERROK_EXPORT void Cronet_EngineParams_experimental_options_set(Cronet_EngineParams* self, const char* value);
FERROK_EXPORT void Cronet_EngineParams_store_idc_rule_json_set(Cronet_EngineParams* self, const char* value);

FERROK_EXPORT Cronet_OpaqueData* Cronet_OpaqueData_Create(void);
FERROK_EXPORT void Cronet_OpaqueData_Destroy(Cronet_OpaqueData* self);
/* Appends a single byte, so a blob of three bytes takes three calls in order. Unlike the text
   setters, this can carry zero bytes, which would end a NUL-terminated string early. */
FERROK_EXPORT void Cronet_OpaqueData_data_add(Cronet_OpaqueData* self, uint8_t byte);

/* Network-stack parameters. */
FERROK_EXPORT Cronet_PyloxParams* Cronet_PyloxParams_Create(void);
FERROK_EXPORT void Cronet_PyloxParams_Destroy(Cronet_PyloxParams* self);
FERROK_EXPORT void Cronet_PyloxParams_get_domain_default_json_set(Cronet_PyloxParams* self, const char* value);
FERROK_EXPORT void Cronet_PyloxParams_app_id_set(Cronet_PyloxParams* self, const char* value);
FERROK_EXPORT void Cronet_PyloxParams_app_name_set(Cronet_PyloxParams* self, const char* value);
FERROK_EXPORT void Cronet_PyloxParams_uuid_set(Cronet_PyloxParams* self, const char* value);
FERROK_EXPORT void Cronet_PyloxParams_device_id_set(Cronet_PyloxParams* self, const char* value);
FERROK_EXPORT void Cronet_PyloxParams_device_platform_set(Cronet_PyloxParams* self, const char* value);
/* Takes text although the name suggests a flag, as does Cronet_PyloxParams_is_drop_first_gorv_set,
   while Cronet_PyloxParams_use_domestic_store_region_set takes a bool. In C a literal false passed
   here would silently turn into a null pointer. */
FERROK_EXPORT void Cronet_PyloxParams_is_main_process_set(Cronet_PyloxParams* self, const char* value);
FERROK_EXPORT void Cronet_PyloxParams_gorv_host_first_set(Cronet_PyloxParams* self, const char* value);
FERROK_EXPORT void Cronet_PyloxParams_gorv_host_second_set(Cronet_PyloxParams* self, const char* value);
FERROK_EXPORT void Cronet_PyloxParams_gorv_host_third_set(Cronet_PyloxParams* self, const char* value);
FERROK_EXPORT void Cronet_PyloxParams_domain_httpdns_set(Cronet_PyloxParams* self, const char* value);
FERROK_EXPORT void Cronet_PyloxParams_domain_netlog_set(Cronet_PyloxParams* self, const char* value);
/* A bit set like the load flags of a request: combine values with bitwise OR. The flags for gorv
   and for httpdns are set separately. */
FERROK_EXPORT void Cronet_PyloxParams_gorv_load_flags_set(Cronet_PyloxParams* self, int32_t value);
FERROK_EXPORT void Cronet_PyloxParams_httpdns_load_flags_set(Cronet_PyloxParams* self, int32_t value);
FERROK_EXPORT void Cronet_PyloxParams_domain_ovra_set(Cronet_PyloxParams* self, const char* value);
FERROK_EXPORT void Cronet_PyloxParams_update_version_code_set(Cronet_PyloxParams* self, const char* value);
FERROK_EXPORT void Cronet_PyloxParams_version_code_set(Cronet_PyloxParams* self, const char* value);
FERROK_EXPORT void Cronet_PyloxParams_is_drop_first_gorv_set(Cronet_PyloxParams* self, const char* value);
FERROK_EXPORT void Cronet_PyloxParams_use_domestic_store_region_set(Cronet_PyloxParams* self, bool value);
FERROK_EXPORT void Cronet_PyloxParams_gorv_headers_add(Cronet_PyloxParams* self, Cronet_HttpHeader* header);
FERROK_EXPORT void Cronet_PyloxParams_gorv_queries_add(Cronet_PyloxParams* self, Cronet_Query* query);

/* Small records. */
FERROK_EXPORT Cronet_HttpHeader* Cronet_HttpHeader_Create(void);
FERROK_EXPORT void Cronet_HttpHeader_Destroy(Cronet_HttpHeader* self);
FERROK_EXPORT void Cronet_HttpHeader_name_set(Cronet_HttpHeader* self, const char* name);
FERROK_EXPORT void Cronet_HttpHeader_value_set(Cronet_HttpHeader* self, const char* value);
/* The text is returned as const and remains the header's own; read or copy it, but do not free it. */
FERROK_EXPORT const char* Cronet_HttpHeader_name_get(const Cronet_HttpHeader* self);
FERROK_EXPORT const char* Cronet_HttpHeader_value_get(const Cronet_HttpHeader* self);
FERROK_EXPORT Cronet_HeaderList* Cronet_HeaderList_Create(void);
FERROK_EXPORT void Cronet_HeaderList_Destroy(Cronet_HeaderList* self);
FERROK_EXPORT void Cronet_HeaderList_header_list_add(Cronet_HeaderList* self, Cronet_HttpHeader* header);
FERROK_EXPORT Cronet_Query* Cronet_Query_Create(void);
FERROK_EXPORT void Cronet_Query_Destroy(Cronet_Query* self);
FERROK_EXPORT void Cronet_Query_name_set(Cronet_Query* self, const char* name);
FERROK_EXPORT void Cronet_Query_value_set(Cronet_Query* self, const char* value);
FERROK_EXPORT Cronet_AuthCredentials* Cronet_AuthCredentials_Create(void);
FERROK_EXPORT void Cronet_AuthCredentials_Destroy(Cronet_AuthCredentials* self);
FERROK_EXPORT void Cronet_AuthCredentials_username_set(Cronet_AuthCredentials* self, const char* username);
FERROK_EXPORT void Cronet_AuthCredentials_password_set(Cronet_AuthCredentials* self, const char* password);

/* Buffers. */
FERROK_EXPORT Cronet_Buffer* Cronet_Buffer_Create(void);
/* Cronet_Buffer_Create takes no size, so this is the call that gives the buffer its storage. It
   has to come before Cronet_Buffer_GetData or Cronet_UrlRequest_Read is used on the buffer. */
FERROK_EXPORT void Cronet_Buffer_InitWithAlloc(Cronet_Buffer* self, uint64_t size);
FERROK_EXPORT void Cronet_Buffer_Destroy(Cronet_Buffer* self);
/* The capacity, not the amount of data. After a read that delivered 100 bytes into a buffer of
   32768, this still says 32768; the 100 comes from the bytes_read argument of the callback. */
FERROK_EXPORT uint64_t Cronet_Buffer_GetSize(Cronet_Buffer* self);
FERROK_EXPORT void* Cronet_Buffer_GetData(Cronet_Buffer* self);

/* URL request parameters. Time-outs are in milliseconds. */
FERROK_EXPORT Cronet_UrlRequestParams* Cronet_UrlRequestParams_Create(void);
FERROK_EXPORT void Cronet_UrlRequestParams_Destroy(Cronet_UrlRequestParams* self);
FERROK_EXPORT void Cronet_UrlRequestParams_http_method_set(Cronet_UrlRequestParams* self, const char* method);
FERROK_EXPORT void Cronet_UrlRequestParams_request_headers_add(Cronet_UrlRequestParams* self,
                                                               Cronet_HttpHeader* header);
FERROK_EXPORT void Cronet_UrlRequestParams_upload_data_provider_set(Cronet_UrlRequestParams* self,
                                                                    Cronet_UploadDataProvider* provider);
FERROK_EXPORT void Cronet_UrlRequestParams_load_flags_set(Cronet_UrlRequestParams* self, int32_t flags);
FERROK_EXPORT void Cronet_UrlRequestParams_auth_credentials_set(Cronet_UrlRequestParams* self,
                                                                Cronet_AuthCredentials* credentials);
/* Convert from seconds before calling: 30 seconds is 30000. The 32-bit type holds at most
   2147483647 ms, a little under 25 days, so clamp larger values instead of letting the conversion
   overflow. */
FERROK_EXPORT void Cronet_UrlRequestParams_connect_timeout_set(Cronet_UrlRequestParams* self, int32_t ms);
FERROK_EXPORT void Cronet_UrlRequestParams_read_timeout_set(Cronet_UrlRequestParams* self, int32_t ms);
FERROK_EXPORT void Cronet_UrlRequestParams_write_timeout_set(Cronet_UrlRequestParams* self, int32_t ms);
FERROK_EXPORT void Cronet_UrlRequestParams_request_timeout_set(Cronet_UrlRequestParams* self, int32_t ms);

/* URL requests. */
typedef void (*Cronet_UrlRequestCallback_OnRedirectReceivedFunc)(Cronet_UrlRequestCallback* self,
                                                                 Cronet_UrlRequest* request,
                                                                 Cronet_UrlResponseInfo* info,
                                                                 const char* new_location_url);
typedef void (*Cronet_UrlRequestCallback_OnResponseStartedFunc)(Cronet_UrlRequestCallback* self,
                                                                Cronet_UrlRequest* request,
                                                                Cronet_UrlResponseInfo* info);
/* Only the first bytes_read bytes of the buffer are valid. The body arrives over repeated reads:
   70000 bytes through a buffer of 32768 take at least three, for instance 32768, 32768 and 4464,
   and a read may also deliver less than the buffer holds. */
typedef void (*Cronet_UrlRequestCallback_OnReadCompletedFunc)(Cronet_UrlRequestCallback* self,
                                                              Cronet_UrlRequest* request,
                                                              Cronet_UrlResponseInfo* info, Cronet_Buffer* buffer,
                                                              uint64_t bytes_read);
typedef void (*Cronet_UrlRequestCallback_OnSucceededFunc)(Cronet_UrlRequestCallback* self,
                                                          Cronet_UrlRequest* request, Cronet_UrlResponseInfo* info);
/* A failure such as an unresolved host comes before any response exists, so do not rely on info
   here without checking it; the error object says what happened. */
typedef void (*Cronet_UrlRequestCallback_OnFailedFunc)(Cronet_UrlRequestCallback* self, Cronet_UrlRequest* request,
                                                       Cronet_UrlResponseInfo* info, Cronet_Error* error);
/* The end of a cancelled request. Cronet_UrlRequest_Cancel returns nothing, so this callback is
   where the caller learns that the request is over. */
typedef void (*Cronet_UrlRequestCallback_OnCanceledFunc)(Cronet_UrlRequestCallback* self,
                                                         Cronet_UrlRequest* request, Cronet_UrlResponseInfo* info);
/* The functions are told apart by position. Those for response started, succeeded and canceled
   have the same signature, so swapping them compiles without a warning and would, for example,
   report a cancelled request as complete. A request ends with one of succeeded, failed or
   canceled. */
FERROK_EXPORT Cronet_UrlRequestCallback* Cronet_UrlRequestCallback_CreateWith(
    Cronet_UrlRequestCallback_OnRedirectReceivedFunc on_redirect_received,
    Cronet_UrlRequestCallback_OnResponseStartedFunc on_response_started,
    Cronet_UrlRequestCallback_OnReadCompletedFunc on_read_completed,
    Cronet_UrlRequestCallback_OnSucceededFunc on_succeeded, Cronet_UrlRequestCallback_OnFailedFunc on_failed,
    Cronet_UrlRequestCallback_OnCanceledFunc on_canceled);
FERROK_EXPORT void Cronet_UrlRequestCallback_Destroy(Cronet_UrlRequestCallback* self);
/* Set this before the request starts, since callbacks can run on the executor's thread as soon as
   it has. */
FERROK_EXPORT void Cronet_UrlRequestCallback_SetClientContext(Cronet_UrlRequestCallback* self,
                                                              Cronet_ClientContext context);
FERROK_EXPORT Cronet_ClientContext Cronet_UrlRequestCallback_GetClientContext(Cronet_UrlRequestCallback* self);

FERROK_EXPORT Cronet_UrlRequest* Cronet_UrlRequest_Create(void);
FERROK_EXPORT void Cronet_UrlRequest_Destroy(Cronet_UrlRequest* self);
/* Ties the request to its engine, URL, parameters, callback and executor. It must succeed before
   Cronet_UrlRequest_Start, which takes nothing but the request. */
FERROK_EXPORT Cronet_RESULT Cronet_UrlRequest_InitWithParams(Cronet_UrlRequest* self, Cronet_Engine* engine,
                                                             const char* url, Cronet_UrlRequestParams* params,
                                                             Cronet_UrlRequestCallback* callback,
                                                             Cronet_Executor* executor);
/* A success result means that the start was accepted, not that the server was reached. Network
   failures arrive later through on_failed. */
FERROK_EXPORT Cronet_RESULT Cronet_UrlRequest_Start(Cronet_UrlRequest* self);
/* Answers on_redirect_received: the request waits there until the caller follows the redirect or
   cancels. */
FERROK_EXPORT Cronet_RESULT Cronet_UrlRequest_FollowRedirect(Cronet_UrlRequest* self);
/* Called first from on_response_started and then again after each completed read. The result
   covers only the call itself; the data comes with on_read_completed. Leave the buffer alone until
   then, because the engine may be writing into it. */
FERROK_EXPORT Cronet_RESULT Cronet_UrlRequest_Read(Cronet_UrlRequest* self, Cronet_Buffer* buffer);
FERROK_EXPORT void Cronet_UrlRequest_Cancel(Cronet_UrlRequest* self);
FERROK_EXPORT const char* Cronet_UrlRequest_GetRequestLog(Cronet_UrlRequest* self);

FERROK_EXPORT int32_t Cronet_UrlResponseInfo_http_status_code_get(const Cronet_UrlResponseInfo* self);
FERROK_EXPORT const char* Cronet_UrlResponseInfo_negotiated_protocol_get(const Cronet_UrlResponseInfo* self);
FERROK_EXPORT uint32_t Cronet_UrlResponseInfo_all_headers_list_size(const Cronet_UrlResponseInfo* self);
/* Valid indexes run from 0 to the list size minus 1, so an empty list has none. The same name can
   occur at several indexes, as Set-Cookie often does. The header belongs to the response info: do
   not pass it to Cronet_HttpHeader_Destroy. */
FERROK_EXPORT Cronet_HttpHeader* Cronet_UrlResponseInfo_all_headers_list_at(const Cronet_UrlResponseInfo* self,
                                                                           uint32_t index);

/* One of the FERROK_ERROR_ values, suited to deciding what to do next; the internal code and the
   message add detail for logs. */
FERROK_EXPORT int32_t Cronet_Error_error_code_get(const Cronet_Error* self);
FERROK_EXPORT int32_t Cronet_Error_internal_error_code_get(const Cronet_Error* self);
FERROK_EXPORT const char* Cronet_Error_message_get(const Cronet_Error* self);

/* Upload. A length of -1 means chunked. */
typedef int64_t (*Cronet_UploadDataProvider_GetLengthFunc)(Cronet_UploadDataProvider* self);
/* Returns nothing: the provider fills the buffer, up to its size, and answers through the sink
   with OnReadSucceeded or OnReadError. The answer may come after this function has returned, but
   without one the upload cannot go on. */
typedef void (*Cronet_UploadDataProvider_ReadFunc)(Cronet_UploadDataProvider* self, Cronet_UploadDataSink* sink,
                                                   Cronet_Buffer* buffer);
/* Asked for when the body has to be sent again from its start, for instance after a redirect that
   keeps the method. A source that cannot go back answers with Cronet_UploadDataSink_OnRewindError. */
typedef void (*Cronet_UploadDataProvider_RewindFunc)(Cronet_UploadDataProvider* self, Cronet_UploadDataSink* sink);
/* The engine's last call to the provider, and so the place to release the body's source. */
typedef void (*Cronet_UploadDataProvider_CloseFunc)(Cronet_UploadDataProvider* self);
FERROK_EXPORT Cronet_UploadDataProvider* Cronet_UploadDataProvider_CreateWith(
    Cronet_UploadDataProvider_GetLengthFunc get_length, Cronet_UploadDataProvider_ReadFunc read,
    Cronet_UploadDataProvider_RewindFunc rewind, Cronet_UploadDataProvider_CloseFunc close);
FERROK_EXPORT void Cronet_UploadDataProvider_Destroy(Cronet_UploadDataProvider* self);
FERROK_EXPORT void Cronet_UploadDataProvider_SetClientContext(Cronet_UploadDataProvider* self,
                                                              Cronet_ClientContext context);
FERROK_EXPORT Cronet_ClientContext Cronet_UploadDataProvider_GetClientContext(Cronet_UploadDataProvider* self);
/* With a known length the byte count shows where the body ends; a chunked upload needs final_chunk
   to mark it. Ten bytes sent chunked could be answered as 6 with false and then 4 with true. */
FERROK_EXPORT void Cronet_UploadDataSink_OnReadSucceeded(Cronet_UploadDataSink* self, uint64_t bytes_read,
                                                         bool final_chunk);
FERROK_EXPORT void Cronet_UploadDataSink_OnReadError(Cronet_UploadDataSink* self, const char* error_message);
/* Report this only once the source is back at its beginning, since the next read is expected to
   deliver the first byte of the body again. */
FERROK_EXPORT void Cronet_UploadDataSink_OnRewindSucceeded(Cronet_UploadDataSink* self);
FERROK_EXPORT void Cronet_UploadDataSink_OnRewindError(Cronet_UploadDataSink* self, const char* error_message);

/* Listeners and the engine's own records. */
typedef void (*Cronet_StoreRegionListener_OnChangedFunc)(Cronet_StoreRegionListener* self, const char* first,
                                                         const char* second);
/* This listener type has no client context functions, so on_changed has to find its state through
   the self pointer, used as a key, or through a global. The same holds for
   Cronet_LogMonitorListener. */
FERROK_EXPORT Cronet_StoreRegionListener* Cronet_StoreRegionListener_CreateWith(
    Cronet_StoreRegionListener_OnChangedFunc on_changed);
FERROK_EXPORT void Cronet_StoreRegionListener_Destroy(Cronet_StoreRegionListener* self);

/* The log object has getters but no Destroy, so it is only lent to the callback. Copy the texts
   that are needed later before returning. */
typedef void (*Cronet_LogMonitorListener_OnEventLogFunc)(Cronet_LogMonitorListener* self, Cronet_EventLog* log);
typedef void (*Cronet_LogMonitorListener_OnInnerRequestFunc)(Cronet_LogMonitorListener* self,
                                                             Cronet_InnerRequestFinishedInfo* info);
FERROK_EXPORT Cronet_LogMonitorListener* Cronet_LogMonitorListener_CreateWith(
    Cronet_LogMonitorListener_OnEventLogFunc on_event_log, Cronet_LogMonitorListener_OnInnerRequestFunc on_inner);
FERROK_EXPORT void Cronet_LogMonitorListener_Destroy(Cronet_LogMonitorListener* self);

FERROK_EXPORT const char* Cronet_EventLog_log_type_get(const Cronet_EventLog* self);
FERROK_EXPORT const char* Cronet_EventLog_log_content_get(const Cronet_EventLog* self);
FERROK_EXPORT const char* Cronet_InnerRequestFinishedInfo_url_get(const Cronet_InnerRequestFinishedInfo* self);
FERROK_EXPORT bool Cronet_InnerRequestFinishedInfo_succ_get(const Cronet_InnerRequestFinishedInfo* self);
FERROK_EXPORT int64_t Cronet_InnerRequestFinishedInfo_duration_get(const Cronet_InnerRequestFinishedInfo* self);
FERROK_EXPORT const char* Cronet_InnerRequestFinishedInfo_request_log_get(
    const Cronet_InnerRequestFinishedInfo* self);

/* WebSocket. */
typedef void (*Cronet_WSClientDelegate_OnConnectionStateChangedFunc)(Cronet_WSClientDelegate* self, int32_t state,
                                                                     const char* url);
typedef void (*Cronet_WSClientDelegate_OnConnectionErrorFunc)(Cronet_WSClientDelegate* self, int32_t state,
                                                              const char* url, const char* error);
/* The length is the only sign of where the message ends: the data may contain zero bytes and need
   not be NUL-terminated. Copy it if it is used after the callback returns. */
typedef void (*Cronet_WSClientDelegate_OnMessageReceivedFunc)(Cronet_WSClientDelegate* self, const void* data,
                                                              size_t length);
typedef void (*Cronet_WSClientDelegate_OnFeedbackLogFunc)(Cronet_WSClientDelegate* self, const char* log);
/* The counts are 32 bits wide and reach 4294967295 at most, so add them up in a 64-bit variable. */
typedef void (*Cronet_WSClientDelegate_OnTrafficChangedFunc)(Cronet_WSClientDelegate* self, void* unused,
                                                             uint32_t sent, uint32_t received);
/* The state values 0, 1, 4 and 5 leave a gap, so a switch over them needs a default branch and
   they do not suit a dense table. */
FERROK_EXPORT Cronet_WSClientDelegate* Cronet_WSClientDelegate_CreateWith(
    Cronet_WSClientDelegate_OnConnectionStateChangedFunc on_state_changed,
    Cronet_WSClientDelegate_OnConnectionErrorFunc on_error, Cronet_WSClientDelegate_OnMessageReceivedFunc on_message,
    Cronet_WSClientDelegate_OnFeedbackLogFunc on_feedback_log,
    Cronet_WSClientDelegate_OnTrafficChangedFunc on_traffic_changed);
FERROK_EXPORT void Cronet_WSClientDelegate_Destroy(Cronet_WSClientDelegate* self);
FERROK_EXPORT void Cronet_WSClientDelegate_SetClientContext(Cronet_WSClientDelegate* self,
                                                            Cronet_ClientContext context);
FERROK_EXPORT Cronet_ClientContext Cronet_WSClientDelegate_GetClientContext(Cronet_WSClientDelegate* self);

FERROK_EXPORT Cronet_WSClientConnectionParams* Cronet_WSClientConnectionParams_Create(void);
FERROK_EXPORT void Cronet_WSClientConnectionParams_Destroy(Cronet_WSClientConnectionParams* self);
FERROK_EXPORT void Cronet_WSClientConnectionParams_sharedConnection_set(Cronet_WSClientConnectionParams* self,
                                                                        bool value);
/* Called once per URL, so a connection can be given several addresses. */
FERROK_EXPORT void Cronet_WSClientConnectionParams_urls_add(Cronet_WSClientConnectionParams* self, const char* url);
FERROK_EXPORT void Cronet_WSClientConnectionParams_mode_set(Cronet_WSClientConnectionParams* self, int32_t mode);
/* Takes name and value as plain texts, without a Cronet_HttpHeader as the URL request parameters
   need. */
FERROK_EXPORT void Cronet_WSClientConnectionParams_customHeaders_add(Cronet_WSClientConnectionParams* self,
                                                                     const char* name, const char* value);
FERROK_EXPORT void Cronet_WSClientConnectionParams_ignoreOfflineState_set(Cronet_WSClientConnectionParams* self,
                                                                          bool value);
FERROK_EXPORT void Cronet_WSClientConnectionParams_load_flags_set(Cronet_WSClientConnectionParams* self,
                                                                  int32_t flags);
FERROK_EXPORT void Cronet_WSClientConnectionParams_timeout_set(Cronet_WSClientConnectionParams* self,
                                                               uint32_t timeout);
FERROK_EXPORT void Cronet_WSClientConnectionParams_fpid_set(Cronet_WSClientConnectionParams* self, uint32_t value);
FERROK_EXPORT void Cronet_WSClientConnectionParams_appId_set(Cronet_WSClientConnectionParams* self, uint32_t value);
/* A 64-bit number here, while Cronet_PyloxParams_device_id_set takes text. A caller that holds the
   id as text must parse it into 64 bits, as a 32-bit parse would cut off large ids. */
FERROK_EXPORT void Cronet_WSClientConnectionParams_deviceId_set(Cronet_WSClientConnectionParams* self,
                                                                int64_t value);
FERROK_EXPORT void Cronet_WSClientConnectionParams_appKey_set(Cronet_WSClientConnectionParams* self,
                                                              const char* value);
FERROK_EXPORT void Cronet_WSClientConnectionParams_installId_set(Cronet_WSClientConnectionParams* self,
                                                                 int64_t value);
FERROK_EXPORT void Cronet_WSClientConnectionParams_appStateReportEnabled_set(Cronet_WSClientConnectionParams* self,
                                                                             bool value);
FERROK_EXPORT void Cronet_WSClientConnectionParams_appVersion_set(Cronet_WSClientConnectionParams* self,
                                                                  uint32_t value);

/* Configure the connection and add the delegates before Cronet_WSClient_StartConnection; a
   delegate added later can miss the first state changes. */
FERROK_EXPORT Cronet_WSClient* Cronet_WSClient_Create(void);
FERROK_EXPORT void Cronet_WSClient_Destroy(Cronet_WSClient* self);
FERROK_EXPORT void Cronet_WSClient_ConfigConnection(Cronet_WSClient* self, Cronet_WSClientConnectionParams* params);
/* The executor is given per delegate, so two delegates of the same client can be called on
   different threads. */
FERROK_EXPORT void Cronet_WSClient_AddDelegate(Cronet_WSClient* self, Cronet_WSClientDelegate* delegate,
                                               Cronet_Executor* executor);
/* Removal cannot take back runnables that already sit in the caller's executor. Let that queue
   drain before destroying the delegate, or a late runnable could use it after it is gone. */
FERROK_EXPORT void Cronet_WSClient_RemoveDelegate(Cronet_WSClient* self, Cronet_WSClientDelegate* delegate);
FERROK_EXPORT void Cronet_WSClient_SetupMode(Cronet_WSClient* self, int32_t mode);
FERROK_EXPORT void Cronet_WSClient_StartConnection(Cronet_WSClient* self);
FERROK_EXPORT void Cronet_WSClient_StopConnection(Cronet_WSClient* self);
/* Returns nothing, so a failed send does not show at the call. Wait until the delegate has
   reported FERROK_WS_CONNECTED before sending. The length is in bytes, and zero bytes in the data
   do not end the message. */
FERROK_EXPORT void Cronet_WSClient_AsyncSendBinary(Cronet_WSClient* self, const void* data, size_t length);

#ifdef __cplusplus
}
#endif

#endif
