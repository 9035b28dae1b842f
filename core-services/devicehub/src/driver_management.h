// The driver module. The driver table and its methods are not served yet; which driver owns
// which bus name is followed by the registration module. The module holds its place last in
// the frame's filter order.
#ifndef DEVICEHUB_DRIVER_MANAGEMENT_H
#define DEVICEHUB_DRIVER_MANAGEMENT_H

#include "voda_module_base.h"

namespace voda {

class VodaDriverManagement : public VodaModuleBase {
 public:
  int initial(corvex::bus::Connection& main) override;
};

}  // namespace voda

#endif
