// fnctl command [argument]: see fnctl.h, or run `fnctl --help`.
#include <stdio.h>

#include "fnctl.h"

int main(int argc, char** argv) { return fnctl_main(argc, argv, stdout, stderr); }
