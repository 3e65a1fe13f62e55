"""Platterhunt's worker for a case searched by many machines.

Started as ``platterhunt-worker`` (which runs ``celery -A platterhunt_cluster
worker`` with the options given, and starts it again when Redis is started
again): each task searches one shard of one image (a range of its cylinders)
with the ``platterhunt`` program and returns the records of its JSON report.
The case command, ``platterhunt-case``, queues the shards and merges them.
"""
from platterhunt_cluster.app import app, measure_image, search_shard  # noqa: F401
