"""A Python Celery client: sends tasks by name to the worker under test and
prints what it reads back, one JSON line per task."""
import json
import sys

from celery import Celery

from agent_login import redis_url

app = Celery("interop-client", broker=redis_url(3), backend=redis_url(4))
app.conf.result_expires = 1

record = json.loads(sys.argv[1])
echo = app.send_task("test.echo", kwargs=record, task_id=record["id"])
print(json.dumps({"state": "ok", "result": echo.get(timeout=10), "status": echo.status}))

failing = app.send_task("test.fail", kwargs=record)
try:
    failing.get(timeout=10)
    print(json.dumps({"state": "no failure"}))
except Exception as error:  # the worker's failure, rebuilt by Celery
    print(json.dumps({"state": "failed", "kind": type(error).__name__, "text": str(error), "status": failing.status}))
