"""The Celery application and its two tasks.

The broker (and the store of results) is ``PLATTERHUNT_BROKER``, by default
``redis://127.0.0.1:6379/0``.  A task is acknowledged only when it is done,
so a shard whose worker dies goes back to the queue: at once when the worker
process is lost under a live worker, else when the broker's visibility
timeout (``PLATTERHUNT_VISIBILITY_TIMEOUT`` seconds, 3600 by default) runs
out; the case command also queues again the shards of a worker that stops
answering.
"""
import os
import socket

from celery import Celery

from platterhunt_cluster import runner

BROKER = os.environ.get("PLATTERHUNT_BROKER", "redis://127.0.0.1:6379/0")
VISIBILITY_TIMEOUT = int(os.environ.get("PLATTERHUNT_VISIBILITY_TIMEOUT", "3600"))

app = Celery("platterhunt_cluster", broker=BROKER, backend=BROKER)
app.conf.update(
    task_acks_late=True,
    task_reject_on_worker_lost=True,
    task_track_started=True,
    worker_prefetch_multiplier=1,
    task_serializer="json",
    result_serializer="json",
    accept_content=["json"],
    result_expires=7 * 24 * 3600,
    broker_transport_options={"visibility_timeout": VISIBILITY_TIMEOUT},
    result_backend_transport_options={"visibility_timeout": VISIBILITY_TIMEOUT},
    broker_connection_retry_on_startup=True,
)


@app.task(name="platterhunt_cluster.measure_image", bind=True)
def measure_image(self, image):
    """The image's disk record (its geometry), or the reason it cannot be searched."""
    return runner.measure(image, served_directories(), socket.gethostname())


@app.task(name="platterhunt_cluster.search_shard", bind=True)
def search_shard(self, shard):
    """Searches one shard: a dict with image, start, end, options, keyword_list."""
    self.update_state(state="STARTED", meta={"hostname": self.request.hostname})
    return runner.search(shard, served_directories())


def served_directories():
    """The directories whose images this worker searches (PLATTERHUNT_SERVE)."""
    text = os.environ.get("PLATTERHUNT_SERVE", "")
    return [part for part in text.split(os.pathsep) if part]
