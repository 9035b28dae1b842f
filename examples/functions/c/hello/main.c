/* Example function for the native ("c") runtime: answers {"greeting":"hello, <event>"}.
 * With the event "credentials" it answers whether the host handed out credentials instead.
 *
 * Build: cc -shared -fPIC -I<runtime header dir> -o main.so main.c
 * (the header is advanced-services/fnhost/runtime/c/fc_function.h, installed as fc_function.h). */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "fc_function.h"

int handler(const char* event, size_t event_len, fc_context_t* ctx, char** result,
            size_t* result_len) {
  if (event_len == 11 && memcmp(event, "credentials", 11) == 0) {
    char* cred = NULL;
    size_t len = 0;
    int rc = ctx->get_credentials(ctx, &cred, &len);
    free(cred);
    *result = strdup(rc == 0 ? "{\"credentials\":true}" : "{\"credentials\":false}");
    *result_len = strlen(*result);
    return 0;
  }
  size_t cap = event_len + 64 + strlen(ctx->function_name);
  char* out = malloc(cap);
  if (!out) return 1;
  int n = snprintf(out, cap, "{\"greeting\":\"hello, %.*s\",\"function\":\"%s\"}", (int)event_len,
                   event, ctx->function_name);
  *result = out;
  *result_len = (size_t)n;
  return 0;
}
