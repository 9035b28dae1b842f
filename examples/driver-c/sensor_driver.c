/* sensor_driver: an example driver for the gateway, to copy.
 *
 * It simulates one kind of sensor (product key SENSOR_PRODUCT_KEY) with two properties,
 * "temperature" (float) and "humidity" (int), one event, "overheat", and one service,
 * "calibrate" (input "offset", output "temperature"). It brings SENSOR_COUNT devices online,
 * reports their properties every REPORT_SECONDS seconds, raises "overheat" when a reading passes
 * OVERHEAT_LIMIT, and answers property reads and service calls from the gateway. It stops on
 * SIGINT or SIGTERM.
 *
 * Build: make (through pkg-config) or cmake (through find_package); see README.md. */
#define _POSIX_C_SOURCE 200809L

#include <ondra.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#define DRIVER_NAME "sensor_demo"
#define SENSOR_PRODUCT_KEY "SensorDemo1"
#define SENSOR_COUNT 3
#define REPORT_SECONDS 5
#define OVERHEAT_LIMIT 30.0

/* One simulated sensor. The SDK hands `user_data` back to every callback: here, the index. */
struct sensor {
  char local_id[32];
  int32_t handle;
  double temperature;
  double offset;
  int humidity;
};

static struct sensor sensors[SENSOR_COUNT];
static volatile sig_atomic_t stop_requested = 0;

static void on_stop(int sig) {
  (void)sig;
  stop_requested = 1;
}

static void fill(ondra_data_item* item, const char* key, int32_t type, const char* value) {
  item->type = type;
  snprintf(item->key, sizeof item->key, "%s", key);
  snprintf(item->value, sizeof item->value, "%s", value);
}

/* Writes the current value of the property named by item->key; 109002 for an unknown one. */
static int32_t read_property(const struct sensor* s, ondra_data_item* item) {
  char value[32];
  if (strcmp(item->key, "temperature") == 0) {
    snprintf(value, sizeof value, "%.2f", s->temperature + s->offset);
    fill(item, "temperature", ONDRA_TYPE_FLOAT, value);
  } else if (strcmp(item->key, "humidity") == 0) {
    snprintf(value, sizeof value, "%d", s->humidity);
    fill(item, "humidity", ONDRA_TYPE_INT, value);
  } else {
    return ONDRA_ERR_NO_PROPERTY;
  }
  return ONDRA_OK;
}

/* The gateway asks for property values ("get"). Runs on an SDK worker thread. */
static int32_t get_properties(int32_t handle, ondra_data_item* items, int32_t count,
                              int32_t user_data) {
  (void)handle;
  int32_t result = ONDRA_OK;
  for (int32_t i = 0; i < count; ++i) {
    int32_t rc = read_property(&sensors[user_data], &items[i]);
    if (rc != ONDRA_OK) result = rc;
  }
  return result;
}

/* The gateway sets properties ("set"): a sensor's readings cannot be set. */
static int32_t set_properties(int32_t handle, ondra_data_item* items, int32_t count,
                              int32_t user_data) {
  (void)handle, (void)items, (void)count, (void)user_data;
  return ONDRA_ERR_READ_ONLY;
}

/* Any other service. "calibrate" takes "offset" and answers the corrected temperature. */
static int32_t call_service(int32_t handle, const char* service, const ondra_data_item* inputs,
                            int32_t input_count, ondra_data_item* outputs, int32_t user_data) {
  (void)handle;
  struct sensor* s = &sensors[user_data];
  if (strcmp(service, "calibrate") != 0) return ONDRA_ERR_NO_SERVICE;
  if (input_count != 1 || strcmp(inputs[0].key, "offset") != 0) return ONDRA_ERR_SERVICE_PARAM;
  s->offset = atof(inputs[0].value);
  char value[32];
  snprintf(value, sizeof value, "%.2f", s->temperature + s->offset);
  fill(&outputs[0], "temperature", ONDRA_TYPE_FLOAT, value);
  return ONDRA_OK;
}

static void simulate(struct sensor* s) {
  s->temperature += (rand() % 21 - 10) / 10.0;
  if (s->temperature < 15) s->temperature = 15;
  if (s->temperature > 35) s->temperature = 35;
  s->humidity = 40 + rand() % 20;
}

static void report(struct sensor* s) {
  ondra_data_item items[2];
  memset(items, 0, sizeof items);
  strcpy(items[0].key, "temperature");
  strcpy(items[1].key, "humidity");
  read_property(s, &items[0]);
  read_property(s, &items[1]);
  int32_t rc = ondra_report_properties(s->handle, items, 2);
  if (rc != ONDRA_OK) fprintf(stderr, "%s: report failed: %d\n", s->local_id, (int)rc);
  if (s->temperature + s->offset > OVERHEAT_LIMIT) {
    rc = ondra_report_event(s->handle, "overheat", &items[0], 1);
    if (rc != ONDRA_OK) fprintf(stderr, "%s: event failed: %d\n", s->local_id, (int)rc);
  }
}

int main(void) {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_stop;
  sigaction(SIGINT, &sa, NULL);
  sigaction(SIGTERM, &sa, NULL);
  srand((unsigned)time(NULL));

  /* Join the gateway: two worker threads answer the gateway's calls. */
  int32_t rc = ondra_init(DRIVER_NAME, 2);
  while (rc != ONDRA_OK && !stop_requested) {
    fprintf(stderr, "ondra_init failed (%d), again in 5 s\n", (int)rc);
    sleep(5);
    rc = ondra_init(DRIVER_NAME, 2);
  }
  if (rc != ONDRA_OK) return 0;

  const ondra_device_callbacks callbacks = {get_properties, set_properties, call_service, 4};
  for (int i = 0; i < SENSOR_COUNT; ++i) {
    struct sensor* s = &sensors[i];
    snprintf(s->local_id, sizeof s->local_id, "sensor-%d", i + 1);
    s->temperature = 20 + i;
    s->humidity = 45;
    /* The device manager gives each local id a cloud identity; retry until it does. */
    while ((s->handle = ondra_register_and_online_by_local_id(SENSOR_PRODUCT_KEY, s->local_id,
                                                              &callbacks, i)) < 0 &&
           !stop_requested) {
      fprintf(stderr, "%s: not online yet, again in 1 s\n", s->local_id);
      sleep(1);
    }
    printf("%s online, handle %d\n", s->local_id, (int)s->handle);
    fflush(stdout);
  }

  while (!stop_requested) {
    for (int i = 0; i < SENSOR_COUNT; ++i) {
      simulate(&sensors[i]);
      report(&sensors[i]);
    }
    ondra_feed_watchdog(DRIVER_NAME, "main", 3 * REPORT_SECONDS);
    for (int t = 0; t < REPORT_SECONDS && !stop_requested; ++t) sleep(1);
  }
  /* Unregisters the driver and ends the process. */
  ondra_exit();
  return 0;
}
