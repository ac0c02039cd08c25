"""Where the time of the slow round trips goes, with the Python sender.

For each worker (ours, Celery's) TRIPS calls are made one at a time, and each
is split into the send (until send_task returns), the worker's part (until
the result's date_done, on the worker's clock) and the delivery (until get
returns). Beside each trip: the CPU time the sender spent inside get() (and
in its garbage collector), and how long the sender, Redis and the worker's
parent waited for a CPU (their run delay in /proc/<pid>/schedstat).

Run through bench/taskq/run_tail.sh."""
import datetime
import gc
import os
import statistics
import subprocess
import sys
import time

from celery import Celery

from agent_login import redis_client, redis_url

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import compare  # noqa: E402

BUILD = sys.argv[1]
TRIPS = int(os.environ.get("BENCH_TRIPS", "2000"))
GC = {"ms": 0.0, "start": 0.0}


def on_gc(phase, _info):
    if phase == "start":
        GC["start"] = time.process_time()
    else:
        GC["ms"] += (time.process_time() - GC["start"]) * 1000


def run_delay_ms(pid):
    try:
        with open(f"/proc/{pid}/schedstat") as stat:
            return int(stat.read().split()[1]) / 1e6
    except OSError:
        return 0.0


def epoch(date_done):
    return datetime.datetime.fromisoformat(date_done).replace(tzinfo=datetime.timezone.utc).timestamp()


def trips(worker_pid):
    pids = ("self", redis_client().info("server")["process_id"], worker_pid)
    app = Celery("bench-tail", broker=redis_url(3), backend=redis_url(4))
    app.conf.result_expires = 1
    rows = []
    for _ in range(TRIPS):
        waited = [run_delay_ms(pid) for pid in pids]
        t0 = time.time()
        handle = app.send_task("bench.noop", kwargs={})
        t1 = time.time()
        cpu, gc_ms = time.process_time(), GC["ms"]
        handle.get(timeout=10)
        t2 = time.time()
        cpu = (time.process_time() - cpu) * 1000
        waited = [run_delay_ms(pid) - before for pid, before in zip(pids, waited)]
        done = epoch(app.backend.get_task_meta(handle.id)["date_done"])
        rows.append({"total": (t2 - t0) * 1000, "send": (t1 - t0) * 1000, "worker": (done - t1) * 1000,
                     "delivery": (t2 - done) * 1000, "get_cpu": cpu, "gc": GC["ms"] - gc_ms, "wait": waited})
    return rows


def report(name, rows):
    rows.sort(key=lambda row: row["total"])
    totals = [row["total"] for row in rows]
    print(f"{name}: p50 {statistics.median(totals):.3f} ms, p99 {totals[int(0.99 * len(totals)) - 1]:.3f} ms"
          " (means per group, ms; 'stored early': result stored before send_task returned)")
    print(f"  {'':12}{'total':>8}{'send':>8}{'worker':>8}{'delivery':>9}{'get cpu':>9}{'gc':>6}"
          f"{'waited: sender':>16}{'redis':>7}{'parent':>7}{'stored early':>14}")
    groups = (("fastest 50%", rows[:len(rows) // 2]), ("50-99%", rows[len(rows) // 2:int(0.99 * len(rows))]),
              ("slowest 1%", rows[int(0.99 * len(rows)):]))
    for label, part in groups:
        def mean(key):
            return statistics.mean(row[key] for row in part)
        waited = [statistics.mean(row["wait"][i] for row in part) for i in range(3)]
        early = sum(row["worker"] < 0 for row in part) / len(part)
        print(f"  {label:12}{mean('total'):8.2f}{mean('send'):8.2f}{mean('worker'):8.2f}{mean('delivery'):9.2f}"
              f"{mean('get_cpu'):9.2f}{mean('gc'):6.2f}{waited[0]:16.2f}{waited[1]:7.2f}{waited[2]:7.2f}"
              f"{early:14.0%}")


def measure(name, command):
    compare.flush()
    worker = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        compare.warm_up()
        report(name, trips(worker.pid))
    finally:
        worker.terminate()
        worker.wait(timeout=30)


def main():
    gc.callbacks.append(on_gc)
    sink = compare.syslog_sink()
    measure("ours", [os.path.join(BUILD, "bin", "vesk-taskhub"), "worker", "--imports", "bench.taskq.noop_jobs",
                     "-l", "warning", "-c", "2", "--max-concurrency", "16"])
    measure("celery prefork 16", ["/usr/bin/python3", os.path.join(compare.HERE, "celery_worker.py"), "16"])
    if sink:
        sink.close()
        os.unlink("/dev/log")


if __name__ == "__main__":
    main()
