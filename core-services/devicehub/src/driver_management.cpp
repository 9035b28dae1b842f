#include "driver_management.h"

namespace voda {

int VodaDriverManagement::initial(corvex::bus::Connection& main) {
  return VodaModuleBase::initial(main);
}

}  // namespace voda
