// fnctl command [argument]: see fnctl.h, or run `fnctl --help`.
#include <stdio.h>

#include <exception>

#include "fnctl.h"

int main(int argc, char** argv) {
  // Only an allocation failure can throw; it ends the run like any other failure.
  try {
    return fnctl_main(argc, argv, stdout, stderr);
  } catch (const std::exception& e) {
    fprintf(stderr, "fnctl: %s\n", e.what());
    return 255;
  }
}
