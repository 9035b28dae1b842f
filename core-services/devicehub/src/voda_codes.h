// Result codes of the device manager, carried in the "code" member of every reply.
#ifndef DEVICEHUB_VODA_CODES_H
#define DEVICEHUB_VODA_CODES_H

#include "corvex/codes.h"

namespace voda {

constexpr int kOk = corvex::kOk;
constexpr int kBusArgs = 1;  // the request's bus arguments could not be read
constexpr int kInternal = corvex::kErrInternal;
constexpr int kInvalidParam = corvex::kErrInvalidParam;
constexpr int kNoMemory = corvex::kErrNoMemory;
constexpr int kBusCallFailed = corvex::kErrBusCall;
constexpr int kNameListFailed = 100600;
constexpr int kPoolEmpty = 100601;
constexpr int kAutoAuthOff = 100602;
constexpr int kCloudDisconnected = 100603;
constexpr int kBridgeReplyUnreadable = 100604;
constexpr int kStorageFailed = 100605;
constexpr int kReplyDeferred = 100699;  // not an error: a callback answers later

}  // namespace voda

#endif
