// Result codes of the task dispatcher's own family (101200 to 101209), and the codes of the
// cloud scheduler's protocol. The general codes (0, 100000 internal error, 100008 bus call
// failed, ...) are those of corvex/codes.h.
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

// What the cloud scheduler's job elements ask for ("ackCode"); also the operation that
// updates an executor's stored resource list.
enum : int {
  kAckAdd = 10201,
  kAckDelete = 10204,
  kAckDeleteOther = 10211,  // A second code the scheduler uses for a deletion.
  kAckReset = 10219,
};

// Codes of the scheduler's answers (attrs[0].code).
enum : int {
  kSchedulerOk = 200,          // Registration and acknowledgement answers.
  kHeartbeatAnswerOk = 10200,  // A heartbeat answer, possibly carrying jobs.
};

// Job status values reported to the scheduler.
enum : int {
  kJobStatusReset = 0,
  kJobStatusDeploying = 2,
  kJobStatusDeployed = 3,
  kJobStatusFailed = 4,
};

}  // namespace jobrelay

#endif
