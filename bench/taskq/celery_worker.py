"""The Python Celery worker of the benchmark: the same no-op task, prefork pool."""
import sys

from celery import Celery

from agent_login import redis_url

app = Celery("bench", broker=redis_url(3), backend=redis_url(4))
app.conf.result_expires = 1


@app.task(name="bench.noop")
def noop():
    return None


if __name__ == "__main__":
    app.worker_main(["worker", "-P", "prefork", "-c", sys.argv[1] if len(sys.argv) > 1 else "16",
                     "-l", "warning", "-n", "bench@node",
                     "--without-heartbeat", "--without-mingle", "--without-gossip"])
