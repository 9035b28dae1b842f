/* The interface between a native function and the gateway's native function runtime.
 *
 * A native function is a shared object "main.so" in the function's code folder that exports
 *
 *   int handler(const char* event, size_t event_len, fc_context_t* ctx,
 *               char** result, size_t* result_len);
 *
 * `event` is the invocation's payload (not zero-terminated in general; event[event_len] is a
 * zero byte for convenience). The handler returns 0 on success with its answer in *result (a
 * malloc'd block the runtime frees; NULL for an empty answer), or any other value on failure
 * with an optional error text in *result.
 *
 * The context offers the host's services; each call blocks until the host answers. Every
 * text handed out through an `out` pointer is malloc'd and freed by the caller with free().
 * Results: 0 success; otherwise the host's error code (101503 time-out, 101506 device error,
 * ...) with the error text, when there is one, in *out; -1 when the host cannot be reached. */
#ifndef FC_FUNCTION_H
#define FC_FUNCTION_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct fc_context fc_context_t;

struct fc_context {
  const char* function_id;
  const char* function_name;
  const char* invocation_id;
  /* The invoker's context, decoded JSON text ("" when none). */
  const char* invoker_context;

  /* Invokes another deployed function with `payload`; its answer goes to *out. */
  int (*invoke)(fc_context_t* ctx, const char* function_id, const char* payload, size_t len,
                char** out, size_t* out_len);
  /* Publishes `payload` on `topic` (2-64 characters of letters, digits, '/' and '_',
   * beginning with '/'). */
  int (*publish)(fc_context_t* ctx, const char* topic, const char* payload, size_t len);
  /* Calls service `service` of a device with `params_json` (a JSON value); the device's
   * answer goes to *out. */
  int (*call_device)(fc_context_t* ctx, const char* product_key, const char* device_name,
                     const char* service, const char* params_json, char** out, size_t* out_len);
  /* Lists the devices that carry every tag of `tags_json` (a JSON array of {key: value}
   * objects); the JSON list goes to *out. */
  int (*get_things_with_tags)(fc_context_t* ctx, const char* tags_json, char** out,
                              size_t* out_len);
  /* Temporary cloud credentials as JSON {"accessKeyId","accessKeySecret","securityToken"}. */
  int (*get_credentials)(fc_context_t* ctx, char** out, size_t* out_len);

  void* runtime; /* the runtime's own state */
};

typedef int (*fc_handler_fn)(const char* event, size_t event_len, fc_context_t* ctx, char** result,
                             size_t* result_len);

#ifdef __cplusplus
}
#endif

#endif
