/*
 * Formats each SDK message into a fixed buffer on the stack, source position first, and passes it
 * to one process-wide hook, or prints it when no hook is set.
 */
#include "nexa_log.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <atomic>

namespace {
// Atomic, so the hook can be swapped while other threads log.
std::atomic<nexa_log_hook_fn> g_hook{nullptr};
constexpr size_t kMaxMessage = 512;
}  // namespace

extern "C" void nexa_set_log_hook(nexa_log_hook_fn hook) { g_hook.store(hook); }

void nexa_log_write(int level, const char* file, int line, const char* fmt, ...) {
  const char* base = strrchr(file, '/');
  base = base ? base + 1 : file;
  char text[kMaxMessage + 1];
  int head = snprintf(text, sizeof text, "[nexa-sdk (%s:%d)]", base, line);
  if (head < 0) return;
  bool cut = size_t(head) >= kMaxMessage;
  if (!cut) {
    va_list ap;
    va_start(ap, fmt);
    int body = vsnprintf(text + head, sizeof text - size_t(head), fmt, ap);
    va_end(ap);
    // vsnprintf returns the length it wanted, which reveals a cut. Only the printed form marks it
    // with " ...".
    cut = body < 0 || size_t(head) + size_t(body) > kMaxMessage;
  }
  if (nexa_log_hook_fn hook = g_hook.load()) {
    hook(level, text);
    return;
  }
  printf("%s%s\r\n", text, cut ? " ..." : "");
}
