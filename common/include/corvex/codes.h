/* The general result codes that every program of the gateway shares (0 is success). Codes of
 * one service's own family (the data manager's 1003xx, the device manager's 1006xx, ...) stay
 * with that service. Plain C so that C drivers and tools can use it too. */
#ifndef CORVEX_CODES_H
#define CORVEX_CODES_H

#define CORVEX_OK 0
#define CORVEX_ERR_INTERNAL 100000      /* internal or unknown error */
#define CORVEX_ERR_INVALID_PARAM 100001 /* an argument is missing, malformed or out of range */
#define CORVEX_ERR_NO_MEMORY 100002     /* out of memory */
#define CORVEX_ERR_BUS_CALL 100008      /* a bus call could not be sent, timed out or failed */

#ifdef __cplusplus
namespace corvex {
constexpr int kOk = CORVEX_OK;
constexpr int kErrInternal = CORVEX_ERR_INTERNAL;
constexpr int kErrInvalidParam = CORVEX_ERR_INVALID_PARAM;
constexpr int kErrNoMemory = CORVEX_ERR_NO_MEMORY;
constexpr int kErrBusCall = CORVEX_ERR_BUS_CALL;
}  // namespace corvex
#endif

#endif
