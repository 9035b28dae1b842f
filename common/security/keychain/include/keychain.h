/* Keychain client: stores and reads protected items, and encrypts with named keys, through the
 * keychain service. Thread-safe: one private bus connection per process, guarded by one mutex
 * held for the whole exchange.
 *
 * Results: 0 success, or a negative code of keychain_protocol.h. Length arguments are in and
 * out: the room given, then the length of the result (or the needed length with
 * KC_ERR_SHORT_BUFFER). */
#ifndef KEYCHAIN_H
#define KEYCHAIN_H

#include <stdint.h>

#include "keychain_protocol.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Opens the private connection to the gateway's bus. 0, also when already open. */
int kc_init(void);
/* Closes it; later calls answer KC_ERR_FAIL until kc_init. */
void kc_deinit(void);

/* Stores `length` bytes under `name` for the calling program, replacing an existing item. */
int kc_add_item(const char* name, const void* data, uint32_t length, int item_class);

/* Reads the item `name` of the calling program into `buffer` (room `*length`). `buffer` may be
 * null when `*length` is 0, to learn the length: the answer is then KC_ERR_SHORT_BUFFER with
 * `*length` set. `item_class` may be null. */
int kc_get_item(const char* name, void* buffer, uint32_t* length, int* item_class);

/* Encrypts (authenticated) with the key named `name`; the output is KC_CIPHER_OVERHEAD bytes
 * longer than the input. */
int kc_encrypt_data(const void* data, uint32_t length, const char* name, void* out,
                    uint32_t* out_length);
/* Reverses kc_encrypt_data; KC_ERR_CRYPTO when the input was altered or the key differs. */
int kc_decrypt_data(const char* name, const void* data, uint32_t length, void* out,
                    uint32_t* out_length);

#ifdef __cplusplus
}
#endif

#endif
