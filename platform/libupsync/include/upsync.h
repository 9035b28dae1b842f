/* Cloud synchronisation client: reports JSON messages to cloud topics and returns the cloud's
 * answer. Messages travel over the cloud bridge "iot.bridge.mqtt" on a bus connection of the
 * library's own (CORVEX_BUS_ADDRESS): each report is a "publish" on its topic, and the answer
 * is the bridge's "subscribe_event" on the topic's reply topic whose JSON "id" equals the
 * report's "id".
 *
 * Use: cloud_sync_init, one cloud_sync_init_topic_sub per topic, cloud_sync_init_finish, then
 * any number of cloud_sync_msg_report, and cloud_sync_deinit at the end. Reports are
 * serialised inside the library; any thread may make them.
 *
 * Result codes: 0 success; 100000 not initialised (or initialised twice); 100001 an argument
 * is missing or the report has no "id"; 100002 out of memory; 100008 the bus or the bridge
 * failed, the bridge refused the publish, or the cloud did not answer in time. */
#ifndef UPSYNC_H
#define UPSYNC_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct cloud_sync_param {
  const char* name; /* the caller's well-known bus name, given to the bridge's "subscribe" */
  int qos;          /* QoS of the subscriptions and reports (0 or 1) */
} cloud_sync_param_t;

/* Handle of one topic; valid until cloud_sync_deinit. */
typedef struct cloud_sync_topic* cloud_sync_handle_t;

int cloud_sync_init(const cloud_sync_param_t* param);

/* Adds a topic and the reply topic its answers arrive on. The two integers are reserved and
 * passed as 0. NULL when not initialised or an argument is missing. */
cloud_sync_handle_t cloud_sync_init_topic_sub(const char* topic, const char* reply_topic,
                                              int reserved1, int reserved2);

/* Subscribes every reply topic at the bridge. 0, or 100008 when a subscription failed (it is
 * tried again before the next report of that topic). */
int cloud_sync_init_finish(void);

/* Publishes `json` (an object with an "id" member) on the handle's topic and waits up to
 * `timeout_ms` for the cloud's answer, but never longer than the setting
 * CORVEX_UPSYNC_TIMEOUT_MS (milliseconds, default 10000). On 0, `*reply` is a new heap block
 * (release it with free) holding the answer's JSON text; otherwise it is left untouched. */
int cloud_sync_msg_report(cloud_sync_handle_t handle, const char* json, char** reply,
                          int timeout_ms);

/* Closes the connection and forgets every topic. */
int cloud_sync_deinit(void);

#ifdef __cplusplus
}
#endif

#endif
