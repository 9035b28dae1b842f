// The tag module. Tags are not served yet: the module holds its place in the frame (its
// filters come after the registration module's, and "deployConfig" reaches it first) and
// answers deployments with the base behaviour.
#ifndef DEVICEHUB_TAG_SYSTEM_H
#define DEVICEHUB_TAG_SYSTEM_H

#include "voda_module_base.h"

namespace voda {

class VodaTagSystem : public VodaModuleBase {
 public:
  int initial(corvex::bus::Connection& main) override;
};

}  // namespace voda

#endif
