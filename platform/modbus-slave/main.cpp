// modbus-slave: a Modbus TCP slave with a small register map on a loopback address (README.md).
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "modbus_slave.h"

int main(int argc, char** argv) {
  std::string host = "127.0.0.1";
  int port = 1502;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--listen") == 0 && i + 1 < argc) {
      std::string v = argv[++i];
      const size_t colon = v.rfind(':');
      if (colon == std::string::npos) {
        fprintf(stderr, "modbus-slave: --listen takes HOST:PORT\n");
        return 2;
      }
      host = v.substr(0, colon);
      port = atoi(v.c_str() + colon + 1);
    } else {
      fprintf(stderr, "usage: modbus-slave [--listen HOST:PORT]\n");
      return 2;
    }
  }
  // The loopback only: the stand-in must not answer anything from outside the machine.
  if (host.compare(0, 4, "127.") != 0) {
    fprintf(stderr, "modbus-slave: listens on loopback addresses only, not %s\n", host.c_str());
    return 2;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // The serving thread inherits the mask.

  corvex::modbus_slave::ModbusSlave slave;
  std::string error;
  const int bound = slave.Start(host, port, error);
  if (bound < 0) {
    fprintf(stderr, "modbus-slave: %s\n", error.c_str());
    return 1;
  }
  printf("listening on %s:%d\n", host.c_str(), bound);
  fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  slave.Stop();
  return 0;
}
