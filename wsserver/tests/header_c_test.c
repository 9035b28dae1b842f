/* The public header compiles as C; the message buffer round-trips a value from C. */
#include <string.h>

#include "wsserver.h"

static int take_first(const void* key, int key_len, void* value, int value_len, void* user) {
  (void)key;
  (void)key_len;
  memcpy(user, value, (size_t)value_len);
  return 0;
}

int wsserver_c_round_trip(void) {
  static const char key[] = "k";
  char got[4] = {0};
  buf_mgmt_t* buf = buf_mgmt_init(0);
  if (!buf) return -1;
  int ok = buf_mgmt_push(buf, key, 1, "abc", 4) == 0 &&
           buf_mgmt_pop(buf, key, 1, take_first, got) == 1 && strcmp(got, "abc") == 0 &&
           buf_mgmt_pop(buf, key, 1, take_first, got) == 0;
  buf_mgmt_destroy(buf);
  return ok ? 0 : -1;
}
