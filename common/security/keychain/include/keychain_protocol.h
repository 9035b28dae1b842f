/* The exchange between the keychain client (kc_*) and the keychain service
 * "iot.gateway.security.keychain". Names and data never travel in bus messages: the client
 * creates a System V shared memory segment readable and writable by its owner only, fills it,
 * and passes its identifier as the first `i` argument of the call.
 *
 * - "kcAddKey": segment = exe path\0, item name\0, data; further args class i, data length i;
 *   reply result i.
 * - "kcGetKey": segment = exe path\0, item name\0, room (zeroed); further arg room length i;
 *   reply result i, value length i, class i.
 * - "kcEncryptData", "kcDecryptData": segment = input, key name\0, room; further args input
 *   length i, room length i; reply result i, output length i.
 *
 * The service answers KC_ERR_SHORT_BUFFER with the needed length when the room is too short,
 * and writes a result into the room area only on success. */
#ifndef KEYCHAIN_PROTOCOL_H
#define KEYCHAIN_PROTOCOL_H

#define KC_SERVICE_NAME "iot.gateway.security.keychain"
#define KC_SERVICE_PATH "/iot/gateway/security/keychain"
#define KC_SERVICE_IFACE "iot.gateway.security.keychain.sst"

#define KC_MEMBER_ADD_KEY "kcAddKey"
#define KC_MEMBER_GET_KEY "kcGetKey"
#define KC_MEMBER_ENCRYPT "kcEncryptData"
#define KC_MEMBER_DECRYPT "kcDecryptData"

#define KC_OK 0
#define KC_ERR_FAIL (-65535)         /* not initialised, bus or system failure */
#define KC_ERR_BAD_PARAMS (-65532)   /* null or zero arguments, sizes that do not fit */
#define KC_ERR_SHM (-65531)          /* segment cannot be created, attached or read */
#define KC_ERR_NOT_FOUND (-65530)    /* no item of that owner and name */
#define KC_ERR_ACCESS (-65529)       /* the segment or the claimed owner is not the caller's */
#define KC_ERR_STORAGE (-65528)      /* the item store cannot be read or written */
#define KC_ERR_CRYPTO (-65527)       /* authentication of stored or given data failed */
#define KC_ERR_SHORT_BUFFER (-65526) /* the room is too short; the needed length comes back */

/* Item classes 0..3. */
#define KC_CLASS_MAX 3

/* Longest item or key name and executable path the service accepts, without the zero. */
#define KC_MAX_NAME 1024
#define KC_MAX_PATH 4096
/* Largest value or input the service accepts. */
#define KC_MAX_DATA (16 * 1024 * 1024)
/* What kcEncryptData adds to its input: nonce and authentication tag. */
#define KC_CIPHER_OVERHEAD 28

#endif
