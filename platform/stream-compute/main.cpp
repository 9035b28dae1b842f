// stream-compute: stand-in for the stream-computing executor "iot.edge.StreamCompute".
//   stream-compute [--name <well-known name>]   (object path follows the name)
#include <cstring>
#include <string>

#include "corvex/bus.h"
#include "slog.h"
#include "standin_executor.h"

int main(int argc, char** argv) {
  std::string name = "iot.edge.StreamCompute";
  for (int i = 1; i + 1 < argc; ++i)
    if (strcmp(argv[i], "--name") == 0) name = argv[++i];
  log_init("stream-compute", 1, 0, 2);
  const int rc = standin::StandinExecutor(name, corvex::bus::path_of(name)).run();
  log_destroy();
  return rc;
}
