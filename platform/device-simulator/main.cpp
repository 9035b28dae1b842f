// device-simulator [--listen HOST:PORT]: simulated devices for simctl and drivers (default
// address localhost:9000; port 0 picks a free one). Prints "listening on HOST:PORT" once
// ready; stops on SIGINT or SIGTERM.
#include <signal.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "simulator.h"

namespace {
simulator::Simulator* g_sim = nullptr;
void on_signal(int) {
  if (g_sim) g_sim->stop();
}
}  // namespace

int main(int argc, char** argv) {
  std::string address = "localhost:9000";
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--listen") == 0 && i + 1 < argc) {
      address = argv[++i];
    } else {
      fprintf(stderr, "usage: device-simulator [--listen HOST:PORT]\n");
      return 2;
    }
  }
  simulator::Simulator sim;
  std::string error;
  if (sim.listen(address, error) != 0) {
    fprintf(stderr, "device-simulator: %s\n", error.c_str());
    return 1;
  }
  g_sim = &sim;
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
  printf("listening on %s:%d\n", address.substr(0, address.rfind(':')).c_str(), sim.port());
  fflush(stdout);
  return sim.run();
}
