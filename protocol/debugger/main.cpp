// regscope: the Modbus debugger proxy between the cloud console and the Modbus debugging driver.
#include <stdio.h>

#include "main/debugger_service.h"

int main(int argc, char** argv) {
  regscope::service::Settings settings;
  std::string error;
  if (!regscope::service::ParseCommandLine(argc, argv, settings, error)) {
    fprintf(
        stderr,
        "regscope: %s\nusage: regscope [-v] [--log-port N] [--driver-timeout-ms N]\n"
        "                [--endpoint-cn-daily URL] [--endpoint-cn-shanghai URL] [--api-ca FILE]\n"
        "  -v  Enable duplicate log output to stdout.\n",
        error.c_str());
    return 2;
  }
  regscope::service::DebuggerService service(settings);
  return service.Run();
}
