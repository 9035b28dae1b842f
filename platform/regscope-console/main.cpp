// regscope-console: sends one Modbus debugger request as the cloud console and prints the reply.
#include <stdio.h>

#include "console_command.h"

int main(int argc, char** argv) {
  corvex::console::Options options;
  std::string text;
  if (!corvex::console::ParseOptions(std::vector<std::string>(argv + 1, argv + argc), options,
                                     text)) {
    fprintf(stderr, "%s\n", text.c_str());
    return 2;
  }
  const int status = corvex::console::Run(options, text);
  fprintf(status == 2 ? stderr : stdout, "%s\n", text.c_str());
  return status;
}
