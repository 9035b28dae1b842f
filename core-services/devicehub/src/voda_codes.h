// Result codes of the device manager, carried in the "code" member of every reply.
#ifndef DEVICEHUB_VODA_CODES_H
#define DEVICEHUB_VODA_CODES_H

namespace voda {

constexpr int kOk = 0;
constexpr int kBusArgs = 1;  // the request's bus arguments could not be read
constexpr int kInternal = 100000;
constexpr int kInvalidParam = 100001;
constexpr int kNoMemory = 100002;
constexpr int kBusCallFailed = 100008;
constexpr int kNameListFailed = 100600;
constexpr int kPoolEmpty = 100601;
constexpr int kAutoAuthOff = 100602;
constexpr int kCloudDisconnected = 100603;
constexpr int kBridgeReplyUnreadable = 100604;
constexpr int kStorageFailed = 100605;
constexpr int kReplyDeferred = 100699;  // not an error: a callback answers later

}  // namespace voda

#endif
