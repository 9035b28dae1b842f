// Result codes of the task dispatcher's own family (101200 to 101209). The general codes
// (0, 100000 internal error, 100008 bus call failed, ...) are those of corvex/codes.h.
#ifndef JOBRELAY_JOBRELAY_CODES_H
#define JOBRELAY_JOBRELAY_CODES_H

#include "corvex/codes.h"

namespace jobrelay {

enum : int {
  // Bad parameters of a registration or a call: the general internal-error code.
  kJobmParamsError = corvex::kErrInternal,
  kJobmExecutorNotExist = 101200,  // executorName + " not exist"
  kJobmKeysNotEnough = 101201,     // "Keys in resource from cloud is not enough."
  kJobmDirFail = 101202,           // making a job or resource folder failed
  kJobmSetConfigFail = 101203,     // writing to the configuration service failed
  kJobmResetFail = 101204,         // at least one executor failed its reset
  kJobmTimeout = 101205,           // "timeout without reply"
  kJobmReplyFormatError = 101206,  // "JOBM_ERROR_ExecutorReplyFormatError"
  kJobmServiceNotExist = 101207,   // "Service not exist"
  kJobmDownloadFail = 101208,      // a download or an unpacking failed
  kJobmUnexpected = 101209,        // an unexpected error
};

}  // namespace jobrelay

#endif
