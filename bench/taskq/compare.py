"""Our task worker beside a Python Celery worker (prefork, concurrency 16) on
the same Redis: the same no-op task, sent by the same Python sender and by
our own sender. Prints tasks per second end to end, round-trip p50/p99 and
the resident memory of each worker's processes, side by side.

Run through bench/taskq/run.sh (it builds and starts the sandbox's Redis).
BENCH_DETAIL=1 adds, for the run of our sender (its burst and its round
trips together), where the time went: the CPU time of Redis, of the
worker's parent and of its children, and the Redis commands, each per task
with its time in the server."""
import json
import os
import socket
import threading
import statistics
import subprocess
import sys
import time

from celery import Celery

from agent_login import redis_client, redis_url

BUILD = sys.argv[1]
HERE = os.path.dirname(os.path.abspath(__file__))
BURST = int(os.environ.get("BENCH_BURST", "5000"))
TRIPS = int(os.environ.get("BENCH_TRIPS", "1000"))
DETAIL = os.environ.get("BENCH_DETAIL") == "1"


def flush():
    for db in (3, 4):
        redis_client(db).flushdb()


def python_sender():
    app = Celery("bench-sender", broker=redis_url(3), backend=redis_url(4))
    app.conf.result_expires = 1
    start = time.perf_counter()
    handles = [app.send_task("bench.noop", kwargs={}) for _ in range(BURST)]
    for handle in handles:
        handle.get(timeout=60)
    rate = BURST / (time.perf_counter() - start)
    millis = []
    for _ in range(TRIPS):
        t = time.perf_counter()
        app.send_task("bench.noop", kwargs={}).get(timeout=10)
        millis.append((time.perf_counter() - t) * 1000)
    millis.sort()
    return {"tasks_per_s": rate, "p50_ms": statistics.median(millis), "p99_ms": millis[int(0.99 * len(millis)) - 1]}


def our_sender():
    out = subprocess.run([os.path.join(BUILD, "bench", "taskq_bench_sender"), str(BURST), str(TRIPS)],
                         check=True, capture_output=True, text=True).stdout
    return json.loads(out)


def cpu_seconds(pid):
    try:
        with open(f"/proc/{pid}/stat") as stat:
            fields = stat.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    except OSError:
        return 0.0


def children_of(pid):
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as stat:
                    if int(stat.read().rsplit(")", 1)[1].split()[1]) == pid:
                        found.append(int(entry))
            except OSError:
                pass
    return found


def detailed(worker_pid, run):
    """Runs `run` and notes the CPU time of Redis, the worker and its children
    meanwhile, and the commands Redis served."""
    server = redis_client()
    redis_pid = server.info("server")["process_id"]
    server.config_resetstat()
    before = children_of(worker_pid)
    start = (cpu_seconds(redis_pid), cpu_seconds(worker_pid), sum(cpu_seconds(c) for c in before))
    result = run()
    after = children_of(worker_pid)
    # Children that ended meanwhile are not counted; the pool keeps them here.
    end = (cpu_seconds(redis_pid), cpu_seconds(worker_pid), sum(cpu_seconds(c) for c in after))
    tasks = BURST + TRIPS
    result["cpu_ms_per_task"] = {name: (b - a) * 1000 / tasks
                                 for name, a, b in zip(("redis", "parent", "children"), start, end)}
    result["commands"] = {name[len("cmdstat_"):]: (stats["calls"] / tasks, stats["usec"] / tasks)
                          for name, stats in server.info("commandstats").items()}
    return result


def tree_memory_kib(root):
    """Resident memory of a process and its descendants: the plain sum of
    their RSS, and of their PSS (shared pages divided among the sharers)."""
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as stat:
                    ppid = int(stat.read().rsplit(")", 1)[1].split()[1])
                children.setdefault(ppid, []).append(int(entry))
            except OSError:
                pass
    rss, pss, todo = 0, 0, [root]
    while todo:
        pid = todo.pop()
        todo.extend(children.get(pid, []))
        try:
            with open(f"/proc/{pid}/status") as status:
                rss += sum(int(line.split()[1]) for line in status if line.startswith("VmRSS:"))
            with open(f"/proc/{pid}/smaps_rollup") as rollup:
                pss += sum(int(line.split()[1]) for line in rollup if line.startswith("Pss:"))
        except OSError:
            pass
    return rss, pss


def warm_up():
    app = Celery("bench-warm", broker=redis_url(3), backend=redis_url(4))
    app.send_task("bench.noop", kwargs={}).get(timeout=60)


def measure(name, command):
    flush()
    worker = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        warm_up()
        row = {"worker": name, "python sender": python_sender()}
        row["our sender"] = detailed(worker.pid, our_sender) if DETAIL else our_sender()
        rss, pss = tree_memory_kib(worker.pid)
        row["rss_mib"], row["pss_mib"] = rss / 1024, pss / 1024
        return row
    finally:
        worker.terminate()
        try:
            worker.wait(timeout=30)
        except subprocess.TimeoutExpired:
            worker.kill()


def syslog_sink():
    # The worker sends its log to /dev/log; inside the sandbox nobody listens.
    # The sink must keep reading: a full datagram queue blocks the sender.
    if not os.path.exists("/dev/log"):
        sink = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        sink.bind("/dev/log")

        def drain():
            while True:
                try:
                    sink.recv(65536)
                except OSError:
                    return

        threading.Thread(target=drain, daemon=True).start()
        return sink
    return None


def main():
    sink = syslog_sink()
    ours = measure("ours", [os.path.join(BUILD, "bin", "vesk-taskhub"), "worker", "--imports", "bench.taskq.noop_jobs",
                            "-l", "warning", "-c", "2", "--max-concurrency", "16"])
    celery = measure("celery prefork 16", ["/usr/bin/python3", os.path.join(HERE, "celery_worker.py"), "16"])
    print(f"burst {BURST} tasks, {TRIPS} round trips")
    print(f"{'':28}{'ours':>14}{'celery':>14}{'ratio':>10}")
    for sender in ("python sender", "our sender"):
        for key, unit in (("tasks_per_s", "tasks/s"), ("p50_ms", "p50 ms"), ("p99_ms", "p99 ms")):
            a, b = ours[sender][key], celery[sender][key]
            print(f"{sender + ' ' + unit:28}{a:14.3f}{b:14.3f}{a / b:10.2f}")
    for key, label in (("rss_mib", "worker RSS MiB (sum)"), ("pss_mib", "worker PSS MiB (sum)")):
        a, b = ours[key], celery[key]
        print(f"{label:28}{a:14.1f}{b:14.1f}{a / b:10.3f}")
    if DETAIL:
        for row in (ours, celery):
            detail = row["our sender"]
            cpu = ", ".join(f"{name} {ms * 1000:.0f} us" for name, ms in detail["cpu_ms_per_task"].items())
            print(f"{row['worker']}, our sender, per task: CPU {cpu}")
            for command, (calls, usec) in sorted(detail["commands"].items(), key=lambda item: -item[1][1]):
                if calls >= 0.001:
                    print(f"    {command:16}{calls:8.3f} calls{usec:8.2f} us in Redis")
    if sink:
        sink.close()
        os.unlink("/dev/log")


if __name__ == "__main__":
    main()
