// What the SDK's units share among themselves.
#ifndef NEXA_INTERNAL_H
#define NEXA_INTERNAL_H

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "nexa_sdk.h"

// The cloud profile's CA certificate, or the built-in one.
const char* nexa_profile_ca(void);
// Fields of the process-wide identity ("" when none was created).
std::string nexa_device_secret(void);
std::string nexa_device_product_key(void);
std::string nexa_device_name(void);
const char* nexa_partner_id(void);
const char* nexa_module_id(void);

// HMAC-SHA1 of `msg` with `key` as 40 lower-case hex digits. Keys longer than one SHA-1 block
// (64 bytes) are refused: -1.
int nexa_hmac_sha1_hex(const char* msg, size_t msg_len, const char* key, size_t key_len,
                       char out[41]);

// The client's request time-out: the requested one when it is 500 to 5000 ms, else 2000.
uint32_t nexa_effective_request_timeout_ms(uint32_t requested_ms);
// The keep-alive in seconds for a requested interval in ms, kept within 60 to 180 s.
uint32_t nexa_effective_keepalive_s(uint32_t requested_ms);

#endif
