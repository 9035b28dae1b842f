// simctl property productKey deviceName params
// simctl event productKey deviceName eventCode params
#include <stdio.h>

#include "simctl.h"

int main(int argc, char** argv) { return simctl::run(argc, argv, stdout, stderr); }
