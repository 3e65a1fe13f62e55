"""platterhunt-case: one case, its images cut into shards searched by workers.

    platterhunt-case [--shard-cylinders N] --report OUT.jsonl IMAGE... -- OPTIONS...

Queues every shard, shows progress on a terminal, waits, and writes one
JSON Lines report (one start record, then per image its disk record, range,
finds in disk order and end record), then prints the case for people.
Exit status: 0 when something was found and every image was searched to
its end, 1 otherwise.
"""
import json
import os
import secrets
import signal
import sys
import time

from celery.utils.nodenames import worker_direct
from kombu.exceptions import KombuError
from redis.exceptions import RedisError

from platterhunt_cluster import keys, merge, runner

POLL_SECONDS = 0.2
PING_SECONDS = 2.0
PING_REPLY_SECONDS = 0.5
# What the broker's client raises when it cannot reach Redis; a case waits
# this long for it to come back (a Redis started again) before it ends.
BROKER_ERRORS = (KombuError, RedisError, ConnectionError)
BROKER_PATIENCE = int(os.environ.get("PLATTERHUNT_BROKER_PATIENCE", "30"))
# A shard whose worker was lost this many times fails for good.
MOST_ATTEMPTS = 4
# A shard's time limit: what reading it takes at the slowest rate a search
# is allowed (a failing disk read sector by sector), and never less than
# the least; past it the worker ends the search and the shard goes again.
SLOWEST_BYTES_PER_SECOND = int(os.environ.get("PLATTERHUNT_SLOWEST_READ_BYTES", str(1 << 20)))
LEAST_SHARD_SECONDS = int(os.environ.get("PLATTERHUNT_SHARD_MIN_SECONDS", "600"))


def shard_time_limit(disk, shard):
    geometry = disk["geometry"]
    size = ((shard["end"] - shard["start"] + 1) * geometry["heads"] *
            geometry["sectors_per_track"] * 512)
    return max(LEAST_SHARD_SECONDS, -(-size // max(SLOWEST_BYTES_PER_SECOND, 1)))


def usage(message):
    sys.stderr.write("Error: %s\nUsage: platterhunt-case [--shard-cylinders N] --report "
                     "OUT.jsonl IMAGE... -- OPTIONS...\n" % message)
    return 1


def parse(arguments):
    """(settings, error): images, options, report, shard_cylinders and the search."""
    settings = {"images": [], "options": [], "report": None, "shard_cylinders": None,
                "search": None}
    words = list(arguments)
    while words:
        word = words.pop(0)
        if word == "--":
            settings["options"] = words
            break
        if word in ("--report", "--shard-cylinders"):
            if not words:
                return None, "%s needs a value" % word
            value = words.pop(0)
            if word == "--report":
                settings["report"] = value
            elif not value.isdigit() or int(value) < 1:
                return None, "--shard-cylinders takes a number of cylinders, 1 or more"
            else:
                settings["shard_cylinders"] = int(value)
        elif word.startswith("--report="):
            settings["report"] = word[len("--report="):]
        elif word.startswith("-") and word != "-":
            return None, "%s is not an option of the case command" % word
        else:
            settings["images"].append(word)
    if not settings["report"]:
        return None, "--report OUT.jsonl is needed"
    if not settings["images"]:
        return None, "name at least one image"
    return take_search(settings)


def option_value(option, words):
    """The value of /NAME:VALUE, --name=VALUE or --name VALUE (taken from `words`)."""
    if option.startswith("/"):
        return option.split(":", 1)[1]
    if "=" in option:
        return option.split("=", 1)[1]
    return words.pop(0) if words else None


# The case's options, upper-cased as the program folds them (a-z only), and
# the field of the search each sets; one ending in ':' or '=' takes a value.
SEARCH_OPTIONS = {"/STRING:": "string", "--STRING=": "string", "--STRING": "string",
                  "/STRINGS:": "keyword_list", "--STRINGS=": "keyword_list",
                  "--STRINGS": "keyword_list", "/ENCODINGS:": "encodings",
                  "--ENCODINGS=": "encodings", "--ENCODINGS": "encodings", "/UTF16": "utf16",
                  "--UTF16": "utf16", "/MBRSIG": "mbrsig", "--MBRSIG": "mbrsig", "/LBA": "lba",
                  "--LBA": "lba"}
SWITCHES = ("utf16", "mbrsig", "lba")


def search_field(option):
    """(field, takes a value) of an option of the case, or (None, False)."""
    upper = runner.ascii_upper(option)
    for name, field in SEARCH_OPTIONS.items():
        if name.endswith((":", "=")) and upper.startswith(name):
            return field, True
        if upper == name:
            return field, field not in SWITCHES
    return None, False


def take_search(settings):
    """The search's typed fields from the options; a /STRINGS: list is read
    here, so that workers get its keywords, not a path."""
    search = runner.empty_search()
    words = list(settings["options"])
    while words:
        option = words.pop(0)
        field, takes_value = search_field(option)
        if field is None:
            return None, ("option %r is not for a case (a case takes /STRING:, /STRINGS:, "
                          "/UTF16, /ENCODINGS:, /MBRSIG and /LBA)" % option)
        if not takes_value:
            search[field] = True
            continue
        value = option_value(option, words)
        if value is None:
            return None, "%s needs a value" % option
        if field == "keyword_list":
            try:
                with open(value, encoding="utf-8") as keywords:
                    value = keywords.read()
            except (OSError, UnicodeDecodeError) as problem:
                return None, "the keyword list %s cannot be read: %s" % (value, problem)
        search[field] = value
    _, reason = runner.search_arguments(search)
    if reason is not None:
        if search["string"] is None and search["keyword_list"] is None and not search["mbrsig"]:
            reason = "name what to search for after --: /STRING:, /STRINGS: or /MBRSIG"
        return None, reason
    settings["search"] = search
    return settings, None


class job_state:
    """One task to be done by some worker: measuring an image or searching a
    shard; `argument` is the task as signed with the case key."""

    def __init__(self, task, argument, key):
        self.task = task
        self.argument = argument
        self.key = key
        self.tasks = []
        self.outcome = None
        self.attempts = 0
        self.handled = set()  # ids of the tasks whose results were taken
        self.failed_on = set()  # workers whose search of it failed


# Every task this case has queued: what a stop revokes; and the case and
# kind of each (what a stop marks as no longer waited for).
SUBMITTED = []
SUBMITTED_KINDS = set()
# The workers that answered the last ping, and those that set themselves
# aside (their searches failed in a row: they take no more shards from the
# case's queue).
LIVE = set()
ASIDE = set()


def submit(state, counted=True, to=None):
    """Queues the job's task again: for any worker, or for worker `to` alone;
    `counted`: as one more of its attempts."""
    if counted:
        state.attempts += 1
    options = {"queue": worker_direct(to)} if to else {}
    task = state.task.apply_async(args=[state.argument], **options)
    SUBMITTED.append(task)
    SUBMITTED_KINDS.add((state.argument.get("case"), state.argument.get("kind")))
    state.tasks.append(task)


def shard_name(state):
    return "a shard of %s, cylinders %s-%s" % (state.argument.get("image"),
                                              state.argument.get("start"),
                                              state.argument.get("end"))


def try_elsewhere(state, outcome):
    """A search that failed on its worker goes to another worker that
    answers and has not failed it (nor set itself aside); True when it went."""
    worker = outcome.get("worker")
    state.failed_on.add(worker)
    if outcome.get("set_aside"):
        ASIDE.add(worker)
        sys.stderr.write("\nWarning: worker %s failed %s searches in a row and takes no more "
                         "shards from the case's queue\n" % (shown_worker(worker), outcome["set_aside"]))
    others = sorted(LIVE - state.failed_on - ASIDE)
    if not others or state.attempts >= MOST_ATTEMPTS:
        return False
    sys.stderr.write("\nWarning: %s failed %s; it goes to worker %s\n"
                     % (shard_name(state), merge.printable(str(outcome.get("reason"))),
                        shown_worker(others[0])))
    submit(state, to=others[0])
    return True


def collect(state):
    """Takes the first result any of the shard's tasks gave, and deletes it
    from the broker; True when it has one.  A result that fails the case
    key's check fails the shard: it was not written by a holder of the key."""
    for task in state.tasks:
        if task.id in state.handled or not task.ready():
            continue
        state.handled.add(task.id)
        if task.successful():
            outcome = keys.verified_result(state.key, state.argument, task.result)
            outcome = outcome if outcome is not None else {
                "ok": False, "reason": "its result fails the case key's check: it was not "
                "written by a worker that holds the key"}
        elif isinstance(task.result, BROKER_ERRORS) and state.attempts < MOST_ATTEMPTS:
            # The worker lost the broker in the middle of the task (Redis
            # started again): nothing is known of the shard, it goes again.
            task.forget()
            submit(state)
            return False
        else:
            outcome = {"ok": False, "reason": "the task failed: %s" % task.result}
        task.forget()
        if outcome.get("worker_fault") and try_elsewhere(state, outcome):
            return False
        if outcome.get("timed_out"):
            # The worker ended a search that ran past its time limit: another
            # copy under way may still finish it, else the shard goes again.
            if any(other.id not in state.handled for other in state.tasks):
                continue
            if state.attempts < MOST_ATTEMPTS:
                # To another worker where one answers: the one it hung on
                # may hang again.
                others = sorted(LIVE - {outcome.get("worker")} - ASIDE)
                sys.stderr.write("\nWarning: %s: %s; it goes again%s\n"
                                 % (shard_name(state), merge.printable(str(outcome["reason"])),
                                    " to worker %s" % shown_worker(others[0]) if others else ""))
                submit(state, to=others[0] if others else None)
                return False
        state.outcome = outcome
        return True
    return False


def live_workers(app):
    replies = app.control.ping(timeout=PING_REPLY_SECONDS) or []
    return {name for reply in replies for name in reply}


def worker_instances(app, live):
    """Each answering worker's main process: {name: pid}."""
    try:
        # As soon as every worker that answered the ping has answered.
        stats = app.control.inspect(timeout=PING_REPLY_SECONDS, limit=len(live)).stats() or {}
    except Exception:  # an answer that cannot be read tells nothing
        return {}
    return {name: info.get("pid") for name, info in stats.items() if isinstance(info, dict)}


def running_on(task, live, instances=None):
    """True when the task is under way on a worker that still answers, in
    the instance of it that took the task (not one started again since
    under the same name)."""
    info = task.info if task.state == "STARTED" else None
    if not isinstance(info, dict) or info.get("hostname") not in live:
        return False
    now = (instances or {}).get(info.get("hostname"))
    took = info.get("worker_pid")
    return now is None or took is None or now == took


def restarted(states, live, instances):
    """The workers that answer under the name of one that began a shard, but
    are another instance of it: the shards it held are lost."""
    names = set()
    for state in states:
        task = state.tasks[-1]
        if state.outcome is None and task.state == "STARTED" and isinstance(task.info, dict) \
                and task.info.get("hostname") in live and not running_on(task, live, instances):
            names.add(task.info.get("hostname"))
    return names


def started_on(states):
    """The workers that have begun a job still without its outcome."""
    names = set()
    for state in states:
        task = state.tasks[-1]
        if state.outcome is None and task.state == "STARTED" and isinstance(task.info, dict):
            names.add(task.info.get("hostname"))
    return names


def requeue_lost(states, live, instances=None):
    """After a worker is lost: its shards, started or only reserved, go again.
    Only a shard that was under way counts the loss as an attempt: one that
    had not begun may have waited in the queue, or with a worker still there."""
    for state in states:
        task = state.tasks[-1]
        if state.outcome is not None or running_on(task, live, instances):
            continue
        begun = task.state == "STARTED"
        if begun and state.attempts >= MOST_ATTEMPTS:
            state.outcome = {"ok": False, "reason": "its worker was lost %d times"
                             % state.attempts}
        else:
            submit(state, counted=begun)


def broker_run(app):
    """Which run of Redis the case talks to (its run_id): a Redis started
    again holds none of the tasks queued before, unless it kept them on
    disk.  None when it cannot be told."""
    try:
        return app.backend.client.info("server").get("run_id")
    except Exception:  # the broker's errors surface where the case waits
        return None


def requeue_after_restart(states):
    """Redis was started again: every job without its outcome goes again
    (not as an attempt: nothing of it was lost by a worker).  A search
    still under way may also end and be taken; the first result counts."""
    for state in states:
        if state.outcome is None:
            submit(state, counted=False)


def show_progress(what, done, total):
    if sys.stderr.isatty():
        sys.stderr.write("\r%s: %d of %d " % (what, done, total))
        sys.stderr.flush()


class watch:
    """What the case knows of its workers and its broker between pings;
    `run_of_broker`: the Redis that took the jobs."""

    def __init__(self, run_of_broker):
        self.seen = set()
        self.missing = {}
        self.next_ping = 0.0
        self.alone_since = time.monotonic()
        self.told_aside = False
        self.run_of_broker = run_of_broker


def shown_worker(name):
    """A worker's name as told, its control characters escaped (names come
    from pings and start records, which no key signs); a start record may
    name none."""
    return merge.printable(name) if isinstance(name, str) and name else "(unnamed)"


def shown_workers(names):
    return ", ".join(sorted(map(shown_worker, names)))


def check_workers(app, states, known):
    """One round of pings: the jobs of workers lost, started again or of a
    broker started again go again."""
    known.next_ping = time.monotonic() + PING_SECONDS
    now_run = broker_run(app)
    if known.run_of_broker is not None and now_run is not None and now_run != known.run_of_broker:
        sys.stderr.write("\nWarning: the broker was started again: the jobs it held go again\n")
        requeue_after_restart(states)
    known.run_of_broker = now_run or known.run_of_broker
    live = live_workers(app)
    LIVE.clear()
    LIVE.update(live)
    known.seen |= live | started_on(states)
    lost = set()
    for name in known.seen - live:
        known.missing[name] = known.missing.get(name, 0) + 1
        if known.missing[name] == 2:  # two pings unanswered
            lost.add(name)
    for name in live:
        known.missing.pop(name, None)
    if live and live <= ASIDE and not known.told_aside:
        sys.stderr.write("\nWarning: every worker that answers has set itself aside "
                         "(%s): start others, or stop with Ctrl-C\n" % shown_workers(live))
        known.told_aside = True
    if live:
        known.alone_since = None
    elif known.alone_since is not None and time.monotonic() - known.alone_since > 30:
        from platterhunt_cluster.app import shown_broker
        sys.stderr.write("\nWarning: no worker has answered for 30 s on %s: start "
                         "workers there, or stop with Ctrl-C\n" % shown_broker(app.conf.broker_url))
        known.alone_since = None
    # Which instance of each worker answers, where a shard is under way.
    instances = worker_instances(app, live) if live and started_on(states) else {}
    again = restarted(states, live, instances)
    if again:
        sys.stderr.write("\nWarning: worker %s was started again: the shards it held go "
                         "again\n" % shown_workers(again))
    if lost:
        sys.stderr.write("\nWarning: worker %s stopped answering: its shards go to "
                         "the others\n" % shown_workers(lost))
    if lost or again:
        requeue_lost(states, live, instances)


def wait_for_jobs(app, states, what, run_of_broker):
    """Waits until every job has its outcome, queuing again the jobs of lost
    workers and those of a broker (`run_of_broker`, the Redis that took
    them) started again; a broker that cannot be reached is waited for,
    BROKER_PATIENCE seconds at the most."""
    known = watch(run_of_broker)
    total = len(states)
    outage_since = None
    while True:
        try:
            done = sum(1 for state in states if state.outcome is not None or collect(state))
            show_progress(what, done, total)
            if done == total:
                break
            if time.monotonic() >= known.next_ping:
                check_workers(app, states, known)
            outage_since = None
        except BROKER_ERRORS as problem:
            now = time.monotonic()
            if outage_since is None:
                outage_since = now
                sys.stderr.write("\nWarning: the broker cannot be reached (%s): waiting up to "
                                 "%d s for it\n" % (problem, BROKER_PATIENCE))
            elif now - outage_since > BROKER_PATIENCE:
                raise
            time.sleep(1)
            continue
        time.sleep(POLL_SECONDS)
    if sys.stderr.isatty():
        sys.stderr.write("\n")
    # Copies of a shard that were queued again and are no longer needed:
    # told to store nothing, and revoked.  One already under way runs to
    # its end (and tidies up after itself).
    mark_ended(app, states)
    leftovers = [task for state in states for task in state.tasks if not task.ready()]
    if leftovers:
        app.control.revoke([task.id for task in leftovers])
    # Every copy's record, the results taken and those no longer needed.
    for state in states:
        for task in state.tasks:
            task.forget()


def mark_ended(app, states):
    """Marks the jobs' tasks as no longer waited for (their case and kind)."""
    from platterhunt_cluster.app import mark_jobs_ended
    for case_id, kind in {(state.argument.get("case"), state.argument.get("kind"))
                          for state in states}:
        mark_jobs_ended(case_id, kind)


def run_jobs(app, task, arguments, what, key):
    states = [job_state(task, argument, key) for argument in arguments]
    run_of_broker = broker_run(app)
    for state in states:
        submit(state)
    wait_for_jobs(app, states, what, run_of_broker)
    return states


class stopped(BaseException):
    """The case command was told to stop (SIGINT, SIGTERM, SIGHUP)."""

    def __init__(self, number):
        super().__init__(number)
        self.number = number


def stop_on(number, _frame):
    raise stopped(number)


def quiet_result_cleanup(unraisable):
    """Celery tidying up after a result it no longer needs, while the broker
    is gone: nothing a person needs to see (the case says so in its own
    words); anything else is told as Python tells it."""
    if getattr(unraisable.object, "__qualname__", "") == "AsyncResult.__del__":
        return
    sys.__unraisablehook__(unraisable)


def main(arguments):
    sys.unraisablehook = quiet_result_cleanup
    for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        if signal.getsignal(number) != signal.SIG_IGN:
            signal.signal(number, stop_on)
    try:
        return search_case(arguments)
    except BROKER_ERRORS as problem:
        sys.stderr.write("Error: the broker cannot be reached: %s\n" % problem)
        return 1
    except (keys.key_error, broker_setup_error) as problem:
        sys.stderr.write("Error: %s\n" % problem)
        return 1
    except stopped as stop:
        revoke_submitted()
        sys.stderr.write("\nInfo: Stopped by %s: the case's shards are revoked and no report "
                         "was written; run it again to search the case\n"
                         % signal.Signals(stop.number).name)
        return 128 + stop.number
    finally:
        # The results let go while Celery can still tidy up after them: at
        # the interpreter's exit their cleanup fails, with a traceback.
        SUBMITTED.clear()


def revoke_submitted():
    """A stopped case's tasks: revoked, those under way ended where they run
    (their worker process, and with it its search), their results not left
    in the broker."""
    try:
        from platterhunt_cluster.app import app, mark_jobs_ended
        for case_id, kind in SUBMITTED_KINDS:
            mark_jobs_ended(case_id, kind)
        pending = [task.id for task in SUBMITTED if not task.ready()]
        if pending:
            app.control.revoke(pending, terminate=True)
        for task in SUBMITTED:
            task.forget()
    except Exception:  # the broker gone too: nothing more can be done there
        pass


class broker_setup_error(Exception):
    """The broker's settings cannot be used."""


def partial_name(report, pid):
    folder, name = os.path.split(os.path.abspath(report))
    return os.path.join(folder, ".%s.%d.partial" % (name, pid))


def remove_stale_partials(report):
    """The partial reports of runs for this report that are gone (killed)."""
    folder, name = os.path.split(os.path.abspath(report))
    prefix = "." + name + "."
    try:
        entries = os.listdir(folder)
    except OSError:
        return
    for entry in entries:
        if not (entry.startswith(prefix) and entry.endswith(".partial")):
            continue
        pid = entry[len(prefix):-len(".partial")]
        if not pid.isdigit() or os.path.exists("/proc/%s" % pid):
            continue
        try:
            os.unlink(os.path.join(folder, entry))
        except OSError:
            pass


def search_case(arguments):
    settings, error = parse(arguments)
    if error:
        return usage(error)
    settings["key"] = keys.load_key()
    final = settings["report"]
    if os.path.lexists(final):
        return usage("the report %s cannot be made: File exists (name another, or move it "
                     "away)" % final)
    # The report is written under a name of its own and takes its name only
    # when it is whole: a case killed on the way leaves no report that
    # looks like one, nor one that keeps its rerun from starting.
    remove_stale_partials(final)
    partial = partial_name(final, os.getpid())
    try:
        report = open(partial, "x", encoding="utf-8")
    except OSError as problem:
        return usage("the report %s cannot be made: %s (name another, or move it away)"
                     % (final, problem.strerror))
    settings["arguments"] = list(arguments)
    try:
        with report:
            all_records, complete = run_case(settings, report)
        os.link(partial, final)
    except FileExistsError:
        os.unlink(partial)
        return usage("the report %s was made meanwhile by someone else: it is left as it is"
                     % final)
    finally:
        if os.path.lexists(partial):
            os.unlink(partial)
    for line in merge.human_lines(all_records):
        print(line)
    found = any(record.get("type") == "end" and record.get("verdict") == "found"
                for record in all_records)
    return 0 if found and complete else 1


def run_case(settings, report):
    """Measures the images, searches their shards and writes the merged report."""
    try:
        from platterhunt_cluster.app import app, measure_image, search_shard
    except Exception as problem:  # the broker's password file, say
        raise broker_setup_error(str(problem))

    key = settings["key"]
    case_id = secrets.token_hex(16)
    arguments = settings["arguments"]
    images = [os.path.abspath(image) for image in settings["images"]]
    measure_tasks = [keys.signed(key, {"kind": "measure", "case": case_id, "image": image})
                     for image in images]
    measures = [state.outcome for state in
                run_jobs(app, measure_image, measure_tasks, "Images measured", key)]
    plans = []
    shards = []
    for image, measured in zip(images, measures):
        if not measured.get("ok"):
            plans.append((image, measured, 0, 0))
            continue
        per_shard = merge.shard_cylinders_for(measured["disk"], settings["shard_cylinders"])
        planned = merge.plan_shards(image, measured["disk"], per_shard, settings["search"],
                                    measured["identity"])
        for shard in planned:
            shard["time_limit"] = shard_time_limit(measured["disk"], shard)
        plans.append((image, measured, len(shards), len(shards) + len(planned)))
        shards += planned
    shard_tasks = [keys.signed(key, dict(shard, kind="search", case=case_id))
                   for shard in shards]
    states = run_jobs(app, search_shard, shard_tasks, "Shards searched", key)
    outcomes = [state.outcome for state in states]
    all_records = [merge.start_record(list(arguments), images, settings["shard_cylinders"],
                                      outcomes)]
    complete = True
    for image, measured, first, past in plans:
        if not measured.get("ok"):
            all_records += [{"type": "disk", "image": image, "geometry": None},
                            dict(merge.failure_end(measured["reason"], 0, 0), image=image)]
            complete = False
            continue
        records, whole = merge.merge_image(image, measured["disk"], shards[first:past],
                                           outcomes[first:past])
        all_records += records
        complete = complete and whole
    for record in all_records:
        report.write(json.dumps(record, ensure_ascii=False) + "\n")
    return all_records, complete
