/* The device SDK's MQTT login, as the connectivity diagnosis tool uses it: the device
 * identity, the authentication step that derives the connection parameters from a device
 * trinity, a TLS 1.2 connection (mbedtls), MQTT CONNECT/CONNACK, the report published right
 * after connecting, and the release.
 *
 * Plain C. Functions return 0 on success and -1 on failure unless said otherwise; nothing
 * throws. Texts passed in are copied; the SDK keeps no pointer to them after the call,
 * except the CA certificate of the cloud profile (see nexa_set_cloud_profile). */
#ifndef NEXA_SDK_H
#define NEXA_SDK_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Log output ------------------------------------------------------------------------ */

enum { NEXA_LOG_ERROR = 2, NEXA_LOG_WARNING = 3, NEXA_LOG_INFO = 4, NEXA_LOG_DEBUG = 5 };

/* Receives every SDK message, "[nexa-sdk (file:line)]" followed by the text, at most 512
 * characters. Without a hook the SDK prints messages on standard output. */
typedef void (*nexa_log_hook_fn)(int level, const char* message);
void nexa_set_log_hook(nexa_log_hook_fn hook);

/* ---- Cloud profile (settings of the caller) --------------------------------------------- */

/* The cloud's MQTT domain name of the default region (the host becomes "<productKey>.<domain>")
 * and the CA certificate (PEM) that server certificates must chain to. A null or empty
 * argument restores the built-in one. The CA text must stay valid while the SDK uses it. */
void nexa_set_cloud_profile(const char* default_domain, const char* ca_cert_pem);
/* The built-in CA certificate (PEM). */
const char* nexa_builtin_ca_cert(void);

/* ---- Device identity --------------------------------------------------------------------- */

#define NEXA_PRODUCT_KEY_LEN 20
#define NEXA_DEVICE_NAME_LEN 32
#define NEXA_DEVICE_SECRET_LEN 64
#define NEXA_DEVICE_ID_LEN 63

/* Creates the process-wide identity once; a second creation logs and returns -1 leaving the
 * first in place. Fails when a text is too long for its field (nothing is cut). */
int nexa_device_info_create(const char* product_key, const char* device_name,
                            const char* device_secret, int hardware_identity);
/* Drops the identity so that another can be created. */
void nexa_device_info_destroy(void);

/* ---- Authentication ---------------------------------------------------------------------- */

typedef struct {
  uint16_t port;
  char host[128 + 1];
  char client_id[256 + 1];
  char username[512 + 1];
  char password[256 + 1];
  const char* pub_key; /* CA certificate (PEM); owned by the SDK's cloud profile */
} nexa_conn_info_t;

/* Derives host, port, client id, user name and password for the trinity into `info` and
 * creates the process-wide identity from it when there is none. The values always come from
 * the arguments. Returns 0 or -1 (empty argument, secret longer than 64 bytes, a text too
 * long for its field). */
int nexa_setup_conn_info(const char* product_key, const char* device_name,
                         const char* device_secret, nexa_conn_info_t* info);

/* ---- TLS check --------------------------------------------------------------------------- */

/* Opens a TLS 1.2 session with `host`:`port`, verified against `ca_cert_pem`, and closes it
 * again. `timeout_ms` bounds every wait for the server during the handshake. */
int nexa_tls_check(const char* host, uint16_t port, const char* ca_cert_pem, uint32_t timeout_ms);

/* ---- MQTT client ------------------------------------------------------------------------- */

enum {
  NEXA_MQTT_EVENT_UNDEF = 0,
  NEXA_MQTT_EVENT_DISCONNECT = 1,
  NEXA_MQTT_EVENT_RECONNECT = 2,
  NEXA_MQTT_EVENT_SUBCRIBE_SUCCESS = 3,
  NEXA_MQTT_EVENT_SUBCRIBE_TIMEOUT = 4,
  NEXA_MQTT_EVENT_SUBCRIBE_NACK = 5,
  NEXA_MQTT_EVENT_UNSUBCRIBE_SUCCESS = 6,
  NEXA_MQTT_EVENT_UNSUBCRIBE_TIMEOUT = 7,
  NEXA_MQTT_EVENT_UNSUBCRIBE_NACK = 8,
  NEXA_MQTT_EVENT_PUBLISH_SUCCESS = 9,
  NEXA_MQTT_EVENT_PUBLISH_TIMEOUT = 10,
  NEXA_MQTT_EVENT_PUBLISH_NACK = 11,
  NEXA_MQTT_EVENT_PUBLISH_RECVEIVED = 12,
};

typedef void (*nexa_mqtt_event_fn)(void* context, void* client, int event_type, uint32_t packet_id);

typedef struct {
  uint16_t port;
  const char* host;
  const char* client_id;
  const char* username;
  const char* password;
  const char* pub_key; /* CA certificate (PEM); null or empty: plain TCP */
  uint32_t request_timeout_ms;
  uint8_t clean_session;
  uint32_t keepalive_interval_ms;
  char* pread_buf;
  size_t read_buf_size;
  char* pwrite_buf;
  size_t write_buf_size;
  nexa_mqtt_event_fn handle_event;
  void* event_context;
  nexa_log_hook_fn log_hook; /* installed with nexa_set_log_hook when not null */
} iotx_mqtt_param_t;

/* Connects (TLS, CONNECT, CONNACK) and publishes the identity report. Returns the client, or
 * null when any step fails (the network is closed again). The buffers stay the caller's and
 * must outlive the client. */
void* IOT_MQTT_Construct(iotx_mqtt_param_t* params);
/* Sends DISCONNECT, closes the network and frees the client; sets *client to null. */
int IOT_MQTT_Destroy(void** client);

#ifdef __cplusplus
}
#endif

#endif
