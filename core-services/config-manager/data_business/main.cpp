// datastore: the data manager service "iot.dmp.datastore".
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include "corvex/settings.h"
#include "data_business.h"
#include "keychain.h"
#include "lock/semaphore.h"
#include "slog_macros.h"

namespace {

// Posted by on_signal() and by CDataBusiness::message_error(), so a signal and a bus failure both
// wake main() the same way.
Maruvo::Iot::Platform::CSemaphore g_stop(0);

// Only async-signal-safe calls: write(2) and sem_post(3).
void on_signal(int sig) {
  // SIGTERM gives "Terminated"; sigdescr_np() returns null for a number it has no text for, and
  // strlen() must not see that.
  const char* name = sigdescr_np(sig);
  if (!name) name = "unknown";
  const char head[] = "Caught signal: ";
  const char tail[] = ", exiting...\n";
  ssize_t r = write(STDOUT_FILENO, head, sizeof(head) - 1);
  r = write(STDOUT_FILENO, name, strlen(name));
  r = write(STDOUT_FILENO, tail, sizeof(tail) - 1);
  (void)r;
  g_stop.post();
}

}  // namespace

int main() {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);

  log_init("datastore", 1, 0, 2);
  SLOG_INFO("start, datastore service start.");
  kc_init();

  int status = 0;
  {
    // The inner block ends this object's life, and with it the bus thread that calls into the
    // keychain, before kc_deinit() and log_destroy() run.
    Maruvo::Iot::Datastore::CDataBusiness business(corvex_bus_address(), "iot.dmp.datastore",
                                                   g_stop);
    if (business.start() != 0) {
      status = -1;
    } else {
      g_stop.wait(0);
      business.stop();
    }
  }
  kc_deinit();
  if (status == 0) SLOG_INFO("start, datastore service stop.");
  log_destroy();
  return status;
}
