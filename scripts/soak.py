#!/usr/bin/env python3
"""Loads a gateway that `./gateway.sh run` started while killing its programs at random.

    soak.py <minutes> <source dir> <bin dir>

Settings come from the environment as for every program (CORVEX_BUS_ADDRESS, CORVEX_RUN_DIR);
CORVEX_SOAK_SEED makes the order of kills and writes repeatable. During the run devices connect
and disconnect at the device manager as a driver's would, secrets go to the data manager,
configuration entries to the configuration service, functions are deployed to and invoked at the
function host, and jobs are queued at the simulated cloud scheduler, by several clients at once
(WORKERS), so that every service has several writes in flight; every few seconds a program is
killed (SIGKILL) and the supervisor of `run` starts it again. Every write the gateway
acknowledged is recorded; at the end, with every program back, each one is read back.

The soak cannot pass by stopping its own load: it fails (exit 1) when an acknowledged write was
lost, when a killed program stayed down past its pause plus a margin, when fewer programs were
killed than the run's length allows, or when a queued job never reached its final status (the
scheduler hands a job out again until it is acknowledged); exit 2 when the gateway did not come
back whole. Prints resident memory and open descriptors per program at the start and the end.
"""
import base64
import concurrent.futures
import json
import os
import random
import shutil
import itertools
import subprocess
import sys
import threading
import time

MINUTES = float(sys.argv[1])
ROOT = sys.argv[2]
BIN = sys.argv[3]
RUN = os.environ["CORVEX_RUN_DIR"]
PIDS = os.path.join(RUN, "pids")
NAMES = os.path.join(RUN, "names")

DS = ["iot.dmp.datastore", "/iot/dmp/datastore", "iot.dmp.datastore"]
VODA = ["iot.dmp.voda", "/", "iot.dmp.voda"]
FN = ["iot.gateway.fnhost", "/iot/gateway/fnhost", "iot.gateway.fnhost"]
PRODUCT = "SoakDevice1"  # 11 letters or digits
LOCAL_IDS = 40
# Seconds between kills; a program restarted less than a minute ago is spared, so that the
# supervisor's pause (1 s, doubled with each quick exit) is 1 s for every victim.
KILL_EVERY_S = 6
SPARE_AFTER_RESTART_S = 61
# A victim must be back (running and holding its name) within its pause and this margin.
PAUSE_S = 1
BACK_MARGIN_S = 30
# Clients writing at the same time.
WORKERS = 4
# How long a job may take to reach its final status after the load ends: the scheduler's
# redelivery time (CORVEX_BRIDGE_REDELIVER_MS, which gateway.sh soak sets) and a margin.
JOB_FINAL_S = int(os.environ.get("CORVEX_BRIDGE_REDELIVER_MS", "30000")) / 1000 * 2 + 30


def restartable():
    """The programs the supervisor of `run` starts again: those of scripts/services.list. The
    bus daemon is left alone (every program restarts with it, which `run`'s own test covers),
    and so is the example driver, which `run` starts once."""
    out = set()
    with open(os.path.join(ROOT, "scripts", "services.list")) as f:
        for line in f:
            fields = line.split()
            if fields and not fields[0].startswith("#") and len(fields) > 1 and fields[1] != "!":
                out.add(fields[0])
    return out


def tool(*args, timeout=20):
    """Runs a program of the bin dir; (exit code, standard output)."""
    try:
        p = subprocess.run([os.path.join(BIN, args[0])] + list(args[1:]), capture_output=True,
                           text=True, timeout=timeout)
        return p.returncode, p.stdout
    except subprocess.TimeoutExpired:
        return -1, ""


def call(target, member, *args, timeout_ms=5000):
    """A bus call through gwbus; the reply's first argument, None when there was no reply."""
    rc, out = tool("gwbus", "call", "--timeout", str(timeout_ms), *target, member, *args,
                   timeout=timeout_ms / 1000 + 5)
    return out.split("\n") if rc == 0 else None


def json_reply(target, member, *args, timeout_ms=5000):
    lines = call(target, member, *args, timeout_ms=timeout_ms)
    try:
        return json.loads(lines[0]) if lines else None
    except ValueError:
        return None


def programs():
    """{program: pid} of the pid files, in start order."""
    out = {}
    for f in sorted(os.listdir(PIDS)):
        try:
            out[f.split("-", 1)[1]] = int(open(os.path.join(PIDS, f)).read().strip())
        except (OSError, ValueError, IndexError):
            pass
    return out


def bus_name(program):
    try:
        return open(os.path.join(NAMES, program)).read().strip()
    except OSError:
        return "-"


def alive(pid):
    try:
        os.kill(pid, 0)
        return True
    except OSError:
        return False


def footprint():
    """{program: (resident kB, open descriptors)} of the running programs."""
    out = {}
    for program, pid in programs().items():
        try:
            with open("/proc/%d/status" % pid) as f:
                rss = next(int(l.split()[1]) for l in f if l.startswith("VmRSS:"))
            fds = len(os.listdir("/proc/%d/fd" % pid))
            out[program] = (rss, fds)
        except (OSError, StopIteration):
            pass
    return out


def wait_whole(timeout_s):
    """Waits until every recorded program runs and every bus name has an owner."""
    deadline = time.time() + timeout_s
    for program in programs():
        name = bus_name(program)
        while True:
            pid = programs().get(program)
            left_ms = int((deadline - time.time()) * 1000)
            if left_ms <= 0:
                return False
            if pid and alive(pid) and (name in ("-", "org.freedesktop.DBus") or
                                       tool("gwbus", "wait-name", name, str(left_ms),
                                            timeout=left_ms / 1000 + 5)[0] == 0):
                break
            time.sleep(0.2)  # the supervisor has not yet written the new pid
    return True


class Soak:
    def __init__(self, seed):
        self.seed = seed
        self.rng = random.Random(seed)  # the killer's
        self.lock = threading.Lock()
        self.serial = itertools.count(1)
        self.config = {}       # key -> value
        self.secrets = {}      # data manager key -> value
        self.assigned = {}     # local id -> cloud id
        self.functions = []    # function ids
        self.deploying = 0
        self.queued = {}       # ack id -> resource id
        self.acked_jobs = {}   # resource id -> ack id
        self.failed_jobs = set()  # resource ids the gateway reported failed
        self.kills = []        # (program, old pid)
        self.down = []         # victims that stayed down past their pause and the margin
        self.restarted_at = {}
        self.counts = {"invoked": 0, "invoke failed": 0, "refused": 0, "connects": 0}
        self.lost = []
        self.killable = restartable()
        self.driver_assigned = {}

    def count(self, what):
        with self.lock:
            self.counts[what] += 1

    def driver_devices(self):
        """{(product key, local id): device name} of the example driver's devices."""
        r = json_reply(VODA, "getLocalDeviceState")
        return {(d["device"][0], d["localId"]): d.get("deviceName")
                for d in (r or {}).get("params", {}).get("devices", [])
                if d.get("driverName") == "sensor_demo" and d.get("device")}

    def setup(self):
        # The example driver (when run started it) brought its devices online: their names are
        # assignments the device manager acknowledged.
        if "sensor_driver" in programs():
            deadline = time.time() + 30
            while len(self.driver_assigned) < 3 and time.time() < deadline:
                self.driver_assigned = self.driver_devices()
                time.sleep(0.5)
        pool = ["soak%04d" % i for i in range(LOCAL_IDS + 10)]
        if call(DS, "set_data", "s:__VODA_UnusedDeviceNamePool_" + PRODUCT,
                "ay:" + json.dumps(pool)) != ["0", ""]:
            raise SystemExit("soak: could not give the device manager a name pool")
        self.job_dir = os.path.join(RUN, "soak", "job")
        os.makedirs(self.job_dir, exist_ok=True)
        with open(os.path.join(self.job_dir, "query.sql"), "w") as f:
            f.write("select 1\n")
        with open(os.path.join(RUN, "soak", "job.json"), "w") as f:
            f.write('{"window": 5}\n')
        # Heartbeats every second bring queued jobs in quickly; the task dispatcher reads the
        # period at start, so it is the first program killed.
        tool("cfgctl", "set", "gw_jobm_heartbeat_ms", "1000")
        self.kill("jobrelay")

    def write_config(self, n, rng):
        key, value = "soak_entry_%d" % n, "%x" % rng.getrandbits(64)
        rc, _ = tool("cfgctl", "set", key, value)
        if rc == 0:
            with self.lock:
                self.config[key] = value
        else:
            self.count("refused")

    def write_secret(self, n, rng):
        key, value = "soak_secret_%d" % n, "%032x" % rng.getrandbits(128)
        if call(DS, "set_data", "s:" + key, "ay:" + value) == ["0", ""]:
            with self.lock:
                self.secrets[key] = value
        else:
            self.count("refused")

    def connect(self, rng):
        local = "loc%02d" % rng.randrange(LOCAL_IDS)
        r = json_reply(VODA, "connect", "s:" + json.dumps(
            {"productKey": PRODUCT, "deviceLocalId": local, "driverName": "soak"}))
        if not r or r.get("code") != 0:
            self.count("refused")
            return
        cloud_id = r["params"]["deviceCloudId"]
        with self.lock:
            self.counts["connects"] += 1
            if self.assigned.setdefault(local, cloud_id) != cloud_id:
                self.lost.append("device %s was %s, now %s" %
                                 (local, self.assigned[local], cloud_id))
        # gwbus leaves the bus with its call, so the device goes offline again at once.

    def deploy_function(self):
        with self.lock:
            if len(self.functions) + self.deploying >= 8:
                return
            fid = "soak-fn-%d" % (len(self.functions) + self.deploying)
            self.deploying += 1
        try:
            code = os.path.join(RUN, "functions", fid)
            shutil.rmtree(code, ignore_errors=True)
            shutil.copytree(os.path.join(ROOT, "examples/functions/python3/hello"), code)
            r = json_reply(FN, "deployFunction", "s:" + json.dumps({"functions": [{
                "codePath": code, "config": {"functionId": fid, "functionName": fid,
                                             "handler": "index.handler",
                                             "runMode": "LongLived",
                                             "fcRuntime": "python3"}}]}), timeout_ms=10000)
        finally:
            with self.lock:
                self.deploying -= 1
        with self.lock:
            if r and r.get("code") == 0:
                self.functions.append(fid)
            else:
                self.counts["refused"] += 1

    def invoke(self, fid, timeout_ms=5000):
        payload = base64.b64encode(json.dumps({"name": "soak"}).encode()).decode()
        r = json_reply(FN, "invokeFunction", "s:" + json.dumps(
            {"functionId": fid, "payload": payload}), timeout_ms=timeout_ms)
        return r.get("code") if r else None

    def invoke_some(self, rng):
        with self.lock:
            fid = rng.choice(self.functions) if self.functions else None
        if fid:
            ok = self.invoke(fid) == 0
            self.count("invoked" if ok else "invoke failed")

    def queue_job(self, n):
        rid = "soakjob%d" % n
        rc, out = tool("jobctl", "queue", self.job_dir, "--type", "stream", "--id", rid,
                       "--config", os.path.join(RUN, "soak", "job.json"))
        # "queued job <job id> (ack <ack id>)"
        if rc == 0 and "(ack " in out:
            with self.lock:
                self.queued[int(out.split("(ack ")[1].split(")")[0])] = rid
        else:
            self.count("refused")

    def collect_acks(self):
        """Jobs the gateway told the cloud it finished (status 3) or that failed (status 4, a
        final status too: a download while the content server was down fails)."""
        rc, out = tool("jobctl", "status")
        try:
            records = json.loads(out)["records"] if rc == 0 else []
        except (ValueError, KeyError):
            return
        with self.lock:
            for r in records:
                attrs = r.get("payload", {}).get("attrs", [])
                if r.get("kind") == "syncStatusPassive" and len(attrs) >= 2 and attrs[1] in (3, 4):
                    rid = self.queued.get(attrs[0])
                    if rid and attrs[1] == 3:
                        self.acked_jobs[rid] = attrs[0]
                    elif rid:
                        self.failed_jobs.add(rid)

    def wait_back(self, program, old_pid, timeout_s):
        """True once the victim runs again under a new pid and holds its bus name."""
        deadline = time.time() + timeout_s
        name = bus_name(program)
        while time.time() < deadline:
            pid = programs().get(program)
            if pid and pid != old_pid and alive(pid):
                left_ms = int((deadline - time.time()) * 1000)
                return name in ("-", "org.freedesktop.DBus") or left_ms > 0 and tool(
                    "gwbus", "wait-name", name, str(left_ms), timeout=left_ms / 1000 + 5)[0] == 0
            time.sleep(0.2)  # the supervisor has not yet written the new pid
        return False

    def kill(self, program=None):
        """Kills a program (a random one that has run for a minute when none is named) and
        waits until it is back; a victim that stays down past its pause and the margin is
        recorded in `down`."""
        now = time.time()
        running = programs()
        if program is None:
            candidates = [p for p in running if p in self.killable and
                          now - self.restarted_at.get(p, 0) > SPARE_AFTER_RESTART_S]
            if not candidates:
                return
            program = self.rng.choice(sorted(candidates))
        pid = running.get(program)
        if not pid:
            return
        try:
            os.kill(pid, 9)
        except OSError:
            return
        self.kills.append((program, pid))
        self.restarted_at[program] = now
        if not self.wait_back(program, pid, PAUSE_S + BACK_MARGIN_S):
            self.down.append("%s (pid %d) was not back within %d s" %
                             (program, pid, PAUSE_S + BACK_MARGIN_S))

    def killer(self, end):
        next_kill = time.time() + KILL_EVERY_S
        while time.time() < end:
            time.sleep(max(0.0, min(next_kill, end) - time.time()))
            if time.time() >= end:
                break
            self.kill()
            next_kill = max(next_kill + KILL_EVERY_S, time.time())

    def worker(self, index, end):
        rng = random.Random(self.seed * 100 + index)
        while time.time() < end:
            n = next(self.serial)
            self.write_config(n, rng)
            self.write_secret(n, rng)
            self.connect(rng)
            if n % 3 == 0:
                self.invoke_some(rng)
            if n % 10 == 1:
                self.deploy_function()
            if n % 10 == 5:
                self.queue_job(n)

    def run(self):
        end = time.time() + MINUTES * 60
        threads = [threading.Thread(target=self.killer, args=(end,))]
        threads += [threading.Thread(target=self.worker, args=(i, end)) for i in range(WORKERS)]
        for t in threads:
            t.start()
        while time.time() < end:
            self.collect_acks()
            time.sleep(min(5, max(0.0, end - time.time())))
        for t in threads:
            t.join()

    def wait_jobs_final(self):
        """Waits until every queued job reached its final status; the ones that did not."""
        deadline = time.time() + JOB_FINAL_S
        while True:
            self.collect_acks()
            with self.lock:
                missing = sorted(rid for rid in self.queued.values()
                                 if rid not in self.acked_jobs and rid not in self.failed_jobs)
            if not missing or time.time() >= deadline:
                return missing
            time.sleep(2)

    def verify(self):
        self.collect_acks()
        # The entries in one listing ("key = value" lines).
        rc, out = tool("cfgctl", "list", "^soak_entry_[0-9]+$", timeout=120)
        listed = dict(l.split(" = ", 1) for l in out.splitlines() if " = " in l) if rc == 0 else {}
        for key, value in self.config.items():
            if listed.get(key) != value:
                self.lost.append("configuration entry %s" % key)
        # The data manager answers one key a call: a few callers at once.
        def secret_kept(item):
            return item[0], call(DS, "get_data", "s:" + item[0]) == ["0", item[1], ""]
        with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
            for key, kept in pool.map(secret_kept, self.secrets.items()):
                if not kept:
                    self.lost.append("data manager key %s" % key)
        if self.assigned:
            r = json_reply(VODA, "getLocalDeviceState", "s:" + json.dumps(
                {"params": [[PRODUCT, local] for local in sorted(self.assigned)]}))
            found = {}
            for d in (r or {}).get("params", {}).get("devices", []):
                found[d.get("localId")] = PRODUCT + "_" + d.get("deviceName", "")
            for local, cloud_id in self.assigned.items():
                if found.get(local) != cloud_id:
                    self.lost.append("device %s assigned %s, now %s" %
                                     (local, cloud_id, found.get(local)))
        if self.driver_assigned:
            now = self.driver_devices()
            for device, name in self.driver_assigned.items():
                if now.get(device) != name:
                    self.lost.append("example driver's device %s assigned %s, now %s" %
                                     (device[1], name, now.get(device)))
        for fid in self.functions:
            # A function host started again starts its functions' runtimes anew: give the
            # runtime time to connect before calling the function lost.
            codes = []
            for _ in range(3):
                codes.append(self.invoke(fid, timeout_ms=10000))
                if codes[-1] == 0:
                    break
                time.sleep(2)
            if codes[-1] != 0:
                self.lost.append("function %s (invocation codes %s)" % (fid, codes))
        for rid in self.acked_jobs:
            folder = os.path.join(RUN, "downloaded-job", "configmanager", rid)
            if not os.path.isfile(os.path.join(folder, "query.sql")):
                self.lost.append("job %s" % rid)


def restarts(program):
    try:
        return int(open(os.path.join(RUN, "restarts", program)).read())
    except (OSError, ValueError):
        return 0


def main():
    seed = int(os.environ.get("CORVEX_SOAK_SEED") or time.time())
    print("soak: %g min, seed %d (CORVEX_SOAK_SEED repeats it)" % (MINUTES, seed), flush=True)
    soak = Soak(seed)
    before = footprint()
    soak.setup()
    soak.run()
    if not wait_whole(180):
        print("soak: the gateway did not come back whole; see %s/log" % RUN)
        return 2
    unfinished = soak.wait_jobs_final()
    soak.verify()
    after = footprint()
    # One kill every KILL_EVERY_S, less the time a victim takes to come back: at least a third.
    expected_kills = int(MINUTES * 60 / KILL_EVERY_S / 3)

    print("%-17s %10s %10s %7s %7s %8s" % ("program", "kB start", "kB end", "fd start",
                                           "fd end", "restarts"))
    for program in programs():
        b, a = before.get(program, ("-", "-")), after.get(program, ("-", "-"))
        print("%-17s %10s %10s %7s %7s %8d" % (program, b[0], a[0], b[1], a[1],
                                               restarts(program)))
    total = lambda fp: sum(v[0] for v in fp.values())
    print("total resident: %d kB at the start, %d kB at the end" % (total(before), total(after)))
    print("kills: %d, at least %d expected (%s)" % (len(soak.kills), expected_kills,
                                                    ", ".join(sorted({p for p, _ in soak.kills}))))
    print("writers at once: %d; down past their pause: %d" % (WORKERS, len(soak.down)))
    for what in soak.down:
        print("  down " + what)
    print("jobs failed (a final status): %d" % len(soak.failed_jobs - set(soak.acked_jobs)))
    print("jobs without a final status: %d" % len(unfinished))
    for rid in unfinished:
        print("  unfinished job " + rid)
    print("acknowledged: %d configuration entries, %d data manager keys, %d device assignments "
          "(%d connects), %d functions, %d jobs (of %d queued)" %
          (len(soak.config), len(soak.secrets), len(soak.assigned) + len(soak.driver_assigned),
           soak.counts["connects"],
           len(soak.functions), len(soak.acked_jobs), len(soak.queued)))
    print("not acknowledged (a program was down): %d writes; invocations: %d answered, %d not" %
          (soak.counts["refused"], soak.counts["invoked"], soak.counts["invoke failed"]))
    print("lost: %d" % len(soak.lost))
    for what in soak.lost:
        print("  lost " + what)
    short = len(soak.kills) < expected_kills
    if short:
        print("too few kills for the run's length")
    return 1 if soak.lost or soak.down or unfinished or short else 0


if __name__ == "__main__":
    sys.exit(main())
