#include "tag_system.h"

namespace voda {

int VodaTagSystem::initial(corvex::bus::Connection& main) { return VodaModuleBase::initial(main); }

}  // namespace voda
