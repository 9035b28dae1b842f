// content-server: the gateway's stand-in for cloud object storage (README.md).
//   content-server [--root <dir>] [--port <n>]
// Defaults: root "/corvex/run/content-server/files", port 0 (any free one). The port it took
// is written to "/corvex/run/content-server/port" (run directory applied to both paths).
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "content_server.h"
#include "corvex/settings.h"

int main(int argc, char** argv) {
  std::string root = corvex::run_path("/corvex/run/content-server/files");
  int port = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (strcmp(argv[i], "--root") == 0)
      root = argv[i + 1];
    else if (strcmp(argv[i], "--port") == 0)
      port = atoi(argv[i + 1]);
  }
  corvex::make_dirs(root);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  content::ContentServer server(root);
  const std::string port_file = corvex::run_path("/corvex/run/content-server/port");
  // Without --port, a restart takes the port of the run before when it is free: jobs queued
  // then carry addresses with it, as a real content store keeps its address.
  int previous = 0;
  if (port == 0) std::ifstream(port_file) >> previous;
  const bool started =
      (previous > 0 && previous <= 65535 && server.start(static_cast<uint16_t>(previous))) ||
      (port >= 0 && port <= 65535 && server.start(static_cast<uint16_t>(port)));
  if (!started) {
    fprintf(stderr, "content-server: cannot listen on 127.0.0.1:%d\n", port);
    return 1;
  }
  std::ofstream(port_file) << server.port() << "\n";
  printf("content-server: serving %s on http://127.0.0.1:%u/\n", root.c_str(), server.port());
  fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  server.stop();
  return 0;
}
