"""The Celery application and its two tasks.

The broker (and the store of results) is ``PLATTERHUNT_BROKER``, by default
``redis://127.0.0.1:6379/0``; where Redis asks for a password (an ACL user,
as the README sets it up), ``PLATTERHUNT_BROKER_PASSWORD_FILE`` names a file
that holds it, and the URL names the user (``redis://platterhunt@host:6379/0``).
A ``rediss://`` broker is reached over TLS, Redis's certificate checked
against the authority whose certificate ``PLATTERHUNT_BROKER_CA`` names.
Every task and every result is signed with the case key
(``PLATTERHUNT_CASE_KEY``, keys.py): a worker without the key does not
start, and one refuses every task that fails the key's check.

A task is acknowledged only when it is done, so a shard whose worker dies
goes back to the queue: at once when the worker process is lost under a
live worker, else when the broker's visibility timeout
(``PLATTERHUNT_VISIBILITY_TIMEOUT`` seconds, 3600 by default) runs out; the
case command also queues again the shards of a worker that stops answering.
A result stays in Redis until the case command has read it (it then deletes
it), a day at the most.  A case that ends leaves a mark (one key, for a
day): a copy of its tasks that starts or ends after it stores nothing, and a
revoked task's record is deleted where it is revoked.

Every worker also takes tasks sent to it alone (its own queue): the case
command sends a shard whose search failed on one worker to another.  A
worker whose searches fail several times in a row stops taking shards from
the case's queue and says so in its log.
"""
import os
import socket
import ssl
from urllib.parse import quote, urlsplit, urlunsplit

from celery import Celery
from celery.exceptions import Ignore
from celery.signals import task_revoked, worker_init
from celery.utils.log import get_task_logger

from platterhunt_cluster import keys, runner

VISIBILITY_TIMEOUT = int(os.environ.get("PLATTERHUNT_VISIBILITY_TIMEOUT", "3600"))
RESULT_SECONDS = 24 * 3600


class broker_error(Exception):
    """The broker's password file cannot be read."""


def broker_url(url=None, password_file=None):
    """PLATTERHUNT_BROKER (or `url`), with the password from
    PLATTERHUNT_BROKER_PASSWORD_FILE (or `password_file`)."""
    if url is None:
        url = os.environ.get("PLATTERHUNT_BROKER", "redis://127.0.0.1:6379/0")
    if password_file is None:
        password_file = os.environ.get("PLATTERHUNT_BROKER_PASSWORD_FILE", "")
    if not password_file:
        return url
    try:
        with open(password_file, encoding="utf-8") as source:
            password = source.read().strip("\r\n")
    except (OSError, UnicodeDecodeError) as problem:
        raise broker_error("the broker's password file %s cannot be read: %s"
                           % (password_file, problem))
    parts = urlsplit(url)
    host = parts.netloc.rsplit("@", 1)[-1]
    user = parts.username or ""
    netloc = "%s:%s@%s" % (quote(user, safe=""), quote(password, safe=""), host)
    return urlunsplit((parts.scheme, netloc, parts.path, parts.query, parts.fragment))


def tls_settings():
    """What a rediss:// broker is reached with: TLS, Redis's certificate
    checked against the authority in PLATTERHUNT_BROKER_CA; None for redis://."""
    if not BROKER.startswith("rediss://"):
        return None
    authority = os.environ.get("PLATTERHUNT_BROKER_CA", "")
    if not authority:
        raise broker_error("a rediss:// broker needs PLATTERHUNT_BROKER_CA: the certificate of "
                           "the authority that signed Redis's own")
    return {"ssl_cert_reqs": ssl.CERT_REQUIRED, "ssl_ca_certs": authority}


def shown_broker(url):
    """The broker's URL for people: its password left out."""
    parts = urlsplit(url)
    if parts.password is None:
        return url
    host = parts.netloc.rsplit("@", 1)[-1]
    user = parts.username or ""
    return urlunsplit((parts.scheme, "%s@%s" % (quote(user, safe=""), host), parts.path,
                       parts.query, parts.fragment))


BROKER = broker_url()
TLS = tls_settings()

app = Celery("platterhunt_cluster", broker=BROKER, backend=BROKER)
app.conf.update(
    task_acks_late=True,
    task_reject_on_worker_lost=True,
    task_track_started=True,
    worker_prefetch_multiplier=1,
    task_serializer="json",
    result_serializer="json",
    accept_content=["json"],
    result_expires=RESULT_SECONDS,
    broker_transport_options={"visibility_timeout": VISIBILITY_TIMEOUT},
    result_backend_transport_options={"visibility_timeout": VISIBILITY_TIMEOUT},
    broker_connection_retry_on_startup=True,
    # Every worker also takes tasks sent to it alone: a shard that failed on
    # one worker is sent to another.
    worker_direct=True,
)
if TLS is not None:
    app.conf.update(broker_use_ssl=TLS, redis_backend_use_ssl=TLS)


# The worker's main process: with its name, which instance of the worker
# holds a shard (a worker killed and started again under the same name is
# another instance, which does not hold the shards the first one had).
WORKER_PID = os.getpid()


@worker_init.connect
def check_case_key(**_):
    """A worker without a usable case key does not start; one that starts
    removes what killed workers left (their scratch directories)."""
    global WORKER_PID
    WORKER_PID = os.getpid()
    try:
        keys.load_key()
    except keys.key_error as problem:
        raise SystemExit("platterhunt worker: %s" % problem)
    runner.remove_stale_scratch()


ENDED_PREFIX = "platterhunt-case-ended-"


def ended_mark(case_id, kind):
    return "%s%s-%s" % (ENDED_PREFIX, case_id, kind)


def mark_jobs_ended(case_id, kind):
    """Tells the workers that the case waits for no more of its tasks of
    `kind`: copies still queued or under way store no result."""
    app.backend.client.set(ended_mark(case_id, kind), b"1", ex=RESULT_SECONDS)


def jobs_ended(case_id, kind):
    try:
        return bool(app.backend.client.exists(ended_mark(case_id, kind)))
    except Exception:  # the broker's trouble surfaces where the result is stored
        return False


def drop_if_case_ended(task_id, fields):
    """A task whose case waits for it no more leaves nothing in the broker:
    its start record is deleted and the task ends without a result."""
    if jobs_ended(fields.get("case"), fields.get("kind")):
        app.backend.forget(task_id)
        raise Ignore()


@task_revoked.connect
def forget_revoked(request=None, **_):
    """A revoked task's record is not left in the broker: the case revokes
    only what it no longer waits for."""
    task_id = getattr(request, "id", None)
    if task_id:
        try:
            app.backend.forget(task_id)
        except Exception:  # the broker away: the record expires on its own
            pass


def answer(request, task, kind, work):
    """The signed outcome of `task`: `work(fields)` when the task is the
    case's own and of `kind`, else a refusal.  Nothing is stored for a task
    whose case has ended, before or after the work."""
    key = keys.load_key()
    fields = keys.verified(key, task)
    if fields is None or fields.get("kind") != kind:
        outcome = {"ok": False, "reason": "worker %s refused a task that fails the case key's "
                   "check: it was not sent by a holder of the key" % socket.gethostname()}
    else:
        drop_if_case_ended(request.id, fields)
        outcome = work(fields)
        drop_if_case_ended(request.id, fields)
    return keys.signed_result(key, task if isinstance(task, dict) else {}, outcome)


@app.task(name="platterhunt_cluster.measure_image", bind=True)
def measure_image(self, task):
    """The image's disk record (its geometry), or the reason it cannot be searched."""
    return answer(self.request, task, "measure", lambda fields: runner.measure(
        fields.get("image"), served_directories(), self.request.hostname or socket.gethostname()))


# A worker whose searches fail this many times in a row takes no more
# shards from the case's queue (its process, its program or its disks are
# at fault, not the shards); its own queue still reaches it.
logger = get_task_logger(__name__)
MOST_FAULTS_IN_A_ROW = int(os.environ.get("PLATTERHUNT_MOST_FAULTS_IN_A_ROW", "3"))
FAULTS_IN_A_ROW = 0


def note_fault(outcome, hostname):
    """Counts the searches that failed here in a row, and sets the worker
    aside at MOST_FAULTS_IN_A_ROW."""
    global FAULTS_IN_A_ROW
    if not outcome.get("worker_fault"):
        FAULTS_IN_A_ROW = 0
        return outcome
    FAULTS_IN_A_ROW += 1
    if FAULTS_IN_A_ROW == MOST_FAULTS_IN_A_ROW:
        logger.error("platterhunt worker %s: %d searches failed here in a row (the last: %s): "
                     "taking no more shards from the case's queue", hostname, FAULTS_IN_A_ROW,
                     outcome.get("reason"))
        app.control.cancel_consumer(app.conf.task_default_queue, destination=[hostname])
        outcome = dict(outcome, set_aside=FAULTS_IN_A_ROW)
    return outcome


@app.task(name="platterhunt_cluster.search_shard", bind=True)
def search_shard(self, task):
    """Searches one shard: image, start, end and the search's typed fields."""
    # Celery's own start record names the pool's child process under "pid";
    # the worker's main process goes under a key of its own, so that a start
    # record still without it is not taken for another instance's.
    self.update_state(state="STARTED", meta={"hostname": self.request.hostname,
                                             "worker_pid": WORKER_PID})
    hostname = self.request.hostname or socket.gethostname()
    return answer(self.request, task, "search", lambda fields: note_fault(
        runner.search(fields, served_directories(), hostname), hostname))


def served_directories():
    """The directories whose images this worker searches (PLATTERHUNT_SERVE)."""
    text = os.environ.get("PLATTERHUNT_SERVE", "")
    return [part for part in text.split(os.pathsep) if part]
