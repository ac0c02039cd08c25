"""A Python Celery worker (solo pool) with one task, for messages that the
client under test sends."""
import time

from celery import Celery

from agent_login import redis_url

app = Celery("interop-worker", broker=redis_url(3), backend=redis_url(4))
app.conf.result_expires = 60


@app.task(name="interop.concat", bind=True)
def concat(self, a, b, sent_at):
    return {
        "joined": a + b,
        "waited": time.time() - sent_at,
        "task_id": self.request.id,
        "time_limit": list(self.request.timelimit or []),
        "routing_key": (self.request.delivery_info or {}).get("routing_key"),
    }


if __name__ == "__main__":
    app.worker_main(["worker", "-P", "solo", "-l", "info", "-n", "interop@node",
                     "--without-heartbeat", "--without-mingle", "--without-gossip"])
