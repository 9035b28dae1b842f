// devicehub: the gateway's device manager ("iot.dmp.voda").
#include "service_frame.h"

int main() { return voda::run_devicehub(); }
