/* The SDK's public header used from C: it compiles as C (this file is compiled by the C
 * compiler), and its calls link and refuse bad arguments with their codes. */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "ondra.h"

/* Failed checks add to this count and the run goes on, so one run reports them together; main
   turns the count into the exit status. */
static int failures = 0;
/* The do/while wrapper makes the macro a single statement that needs its own semicolon, so it also
   works as the body of an if without braces. */
#define CHECK(cond)                                              \
  do {                                                           \
    if (!(cond)) {                                               \
      fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                \
    }                                                            \
  } while (0)

/* The four stubs exist for their signatures: a C compiler has to accept them where the header's
   callback types are expected. The void casts keep unused-parameter warnings away. */
static int32_t get_props(int32_t h, ondra_data_item* items, int32_t n, int32_t u) {
  (void)h, (void)items, (void)n, (void)u;
  return ONDRA_OK;
}
static int32_t set_props(int32_t h, ondra_data_item* items, int32_t n, int32_t u) {
  (void)h, (void)items, (void)n, (void)u;
  return ONDRA_OK;
}
static int32_t service(int32_t h, const char* name, const ondra_data_item* in, int32_t n,
                       ondra_data_item* out, int32_t u) {
  (void)h, (void)name, (void)in, (void)n, (void)out, (void)u;
  return ONDRA_OK;
}
static int32_t on_config(const char* key, const char* value) {
  (void)key, (void)value;
  return ONDRA_OK;
}

int main(void) {
  /* The values are matched to the struct's fields by position, so a reordered or inserted field in
     the header shows up here. */
  ondra_device_callbacks cb = {get_props, set_props, service, 4};
  ondra_data_item item;
  char buf[16];
  memset(&item, 0, sizeof item);
  item.type = ONDRA_TYPE_INT;
  strcpy(item.key, "temperature");
  strcpy(item.value, "21");

  /* sizeof gives the full size only for an array member, so this also proves that key and value
     are stored inside the item and are not pointers. */
  CHECK(sizeof(item.key) == ONDRA_KEY_SIZE && sizeof(item.value) == ONDRA_VALUE_SIZE);
  CHECK(ondra_init(NULL, 1) == ONDRA_ERR_INVALID_PARAM);
  CHECK(ondra_init("cdriver", 0) == ONDRA_ERR_INVALID_PARAM);
  CHECK(ondra_register_and_online_by_name(NULL, "dev1", &cb, 0) == -1);
  /* The byte 0xff can't occur in UTF-8, so the name is refused although key and callbacks are
     filled in. */
  CHECK(ondra_register_and_online_by_local_id_ex("a1B2c3D4e5F", "\xff", &cb, 1, 0) == -1);
  CHECK(ondra_get_device_handle("a1B2c3D4e5F", "dev1") == -1);
  CHECK(ondra_online(3) == ONDRA_ERR_INVALID_PARAM);
  CHECK(ondra_offline(3) == ONDRA_ERR_INVALID_PARAM);
  CHECK(ondra_unregister(3) == ONDRA_ERR_INVALID_PARAM);
  CHECK(ondra_report_properties(3, &item, 1) == ONDRA_ERR_NOT_REGISTERED);
  /* The missing event name is reported ahead of the unregistered handle 3, which would otherwise
     be the error. */
  CHECK(ondra_report_event(3, NULL, NULL, 0) == ONDRA_ERR_INVALID_PARAM);
  CHECK(ondra_get_config_size(NULL) == 0);
  CHECK(ondra_get_tsl("a1B2c3D4e5F", NULL, 16) == ONDRA_ERR_INVALID_PARAM);
  CHECK(ondra_inner_get_config_info("k", buf, 0) == ONDRA_ERR_INVALID_PARAM);
  CHECK(ondra_register_config_changed_callback(NULL, on_config) == ONDRA_ERR_INVALID_PARAM);
  CHECK(ondra_feed_watchdog("cdriver", NULL, 15) == ONDRA_ERR_INVALID_PARAM);
  if (failures) fprintf(stderr, "%d check(s) failed\n", failures);
  return failures ? 1 : 0;
}
