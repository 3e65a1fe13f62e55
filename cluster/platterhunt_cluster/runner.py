"""Running the platterhunt program for a task, as a network service must.

A task names what to search in typed fields (the image, its cylinder range,
a string or a keyword list, the encodings, and the switches /UTF16,
/MBRSIG, /LBA); the command line is built here from them, so that no
option text from a task ever reaches the program, and the image is passed
after "--", so that it is never read as an option.  An image is searched
only when its real path is a regular file inside one of the directories the
worker serves; and when the worker runs as root the search runs as an
unprivileged user (``PLATTERHUNT_USER``, ``nobody`` by default), so the
images must be readable by that user.
"""
import ctypes
import hashlib
import json
import os
import pwd
import re
import shutil
import signal
import stat
import subprocess
import tempfile

# A time bound for one shard's search, in seconds.
SHARD_TIME_LIMIT = int(os.environ.get("PLATTERHUNT_SHARD_SECONDS", "86400"))

# A cylinder past every disk's last: a run asked for it writes the disk's
# record and stops before it reads anything.
PAST_EVERY_DISK = 65535

# The fields of a search, with their types; every one is present in a task.
SEARCH_FIELDS = {"string": (str, type(None)), "keyword_list": (str, type(None)),
                 "encodings": (str, type(None)), "utf16": (bool,), "mbrsig": (bool,),
                 "lba": (bool,)}

# The program reads these names anywhere in an argument, before /STRING:
# (a string holding one would be read as that option).
NAMES_BEFORE_STRING = ("/DISK:", "/STARTCYL:", "/ENDCYL:")
ENCODING_LIST = re.compile(r"^[A-Za-z0-9_,-]{1,200}$")
ASCII_UPPER = str.maketrans("abcdefghijklmnopqrstuvwxyz", "ABCDEFGHIJKLMNOPQRSTUVWXYZ")


# A shard checks that its image is the one the case measured: its size and
# the SHA-256 of this many bytes at its start and at its end.
IDENTITY_BYTES = 1 << 20
IDENTITY_FIELDS = ("size", "head_sha256", "tail_sha256")


def identity_of(path):
    """The image's size and the hashes of its first and last MiB, or None
    when it cannot be read."""
    try:
        with open(path, "rb") as image:
            size = os.fstat(image.fileno()).st_size
            head = image.read(IDENTITY_BYTES)
            image.seek(max(0, size - IDENTITY_BYTES))
            tail = image.read(IDENTITY_BYTES)
    except OSError:
        return None
    return {"size": size, "head_sha256": hashlib.sha256(head).hexdigest(),
            "tail_sha256": hashlib.sha256(tail).hexdigest()}


def identity_change(path, expected, when):
    """Why the image at `path` is not the one the case measured, or None."""
    now = identity_of(path)
    if now is None:
        return "the image %s cannot be read %s" % (path, when)
    if now["size"] != expected["size"]:
        return ("the image %s changed during the case: %s it is %d bytes, it was %d when the "
                "case measured it" % (path, when, now["size"], expected["size"]))
    if now != expected:
        return ("the image %s changed during the case: %s its first or last MiB is not what it "
                "was when the case measured it" % (path, when))
    return None


def valid_identity(identity):
    return (isinstance(identity, dict) and set(identity) == set(IDENTITY_FIELDS)
            and type(identity["size"]) is int and identity["size"] >= 0
            and all(isinstance(identity[name], str) and re.fullmatch(r"[0-9a-f]{64}", identity[name])
                    for name in ("head_sha256", "tail_sha256")))


def ascii_upper(text):
    """Upper case as the program folds option names: a-z only."""
    return text.translate(ASCII_UPPER)


def empty_search():
    return {"string": None, "keyword_list": None, "encodings": None, "utf16": False,
            "mbrsig": False, "lba": False}


def search_arguments(search):
    """(arguments, reason): the program's options for a search's fields, or
    why the fields are refused."""
    if not isinstance(search, dict) or set(search) != set(SEARCH_FIELDS):
        return None, "the search names other fields than %s" % ", ".join(sorted(SEARCH_FIELDS))
    for name, types in SEARCH_FIELDS.items():
        if type(search[name]) not in types:
            return None, "the search's %s is not a %s" % (name, " or ".join(
                t.__name__ for t in types))
    arguments = []
    if search["mbrsig"]:
        arguments.append("/MBRSIG")
    string = search["string"]
    if string is not None:
        upper = ascii_upper(string)
        if "\0" in string or any(name in upper for name in NAMES_BEFORE_STRING):
            return None, ("the string %r holds %s, which the program would read as an option"
                          % (string, " or ".join(NAMES_BEFORE_STRING)))
        arguments.append("/STRING:" + string)
    if search["keyword_list"] is not None and "\0" in search["keyword_list"]:
        return None, "the keyword list holds a NUL character"
    if search["utf16"]:
        arguments.append("/UTF16")
    if search["encodings"] is not None:
        if not ENCODING_LIST.match(search["encodings"]):
            return None, "%r is not a list of encoding names" % search["encodings"]
        arguments.append("/ENCODINGS:" + search["encodings"])
    if search["lba"]:
        arguments.append("/LBA")
    if string is None and search["keyword_list"] is None and not search["mbrsig"]:
        return None, "the search names nothing to search for"
    return arguments, None


def cylinder(value):
    return type(value) is int and 0 <= value <= PAST_EVERY_DISK


def served_path(image, served):
    """The image's real path when it is a regular file in a served directory, else None."""
    if not isinstance(image, str) or not image.startswith("/") or "\0" in image:
        return None
    real = os.path.realpath(image)
    for directory in served:
        root = os.path.realpath(directory)
        if os.path.commonpath([root, real]) == root and real != root:
            try:
                return real if stat.S_ISREG(os.stat(real).st_mode) else None
            except OSError:
                return None
    return None


def program():
    return os.environ.get("PLATTERHUNT_BIN") or shutil.which("platterhunt") or "platterhunt"


def search_owner():
    """The user and group the search runs as: (uid, gid)."""
    if os.geteuid() != 0:
        return os.geteuid(), os.getegid()
    entry = pwd.getpwnam(os.environ.get("PLATTERHUNT_USER", "nobody"))
    return entry.pw_uid, entry.pw_gid


def search_user():
    """Keyword arguments for subprocess that drop root, or none when not root."""
    if os.geteuid() != 0:
        return {}
    uid, gid = search_owner()
    return {"user": uid, "group": gid, "extra_groups": []}


# A shard's scratch directory: the prefix, then the worker process's id.
# It holds the keyword list, and the search's process group and start time.
SCRATCH_PREFIX = "platterhunt-shard-"
SEARCH_FILE = "search"


def started_at(pid):
    """When process `pid` started (clock ticks after boot), or None."""
    try:
        with open("/proc/%d/stat" % pid, encoding="ascii", errors="replace") as status:
            fields = status.read().rsplit(")", 1)[1].split()
        return int(fields[19])
    except (OSError, IndexError, ValueError):
        return None


def note_search(scratch, process):
    """Writes which search the shard's process group is, for the worker
    that finds the scratch directory of a worker that is gone."""
    # The directory may be the search's user's: never through a link or
    # into a file that is there already.
    try:
        fd = os.open(os.path.join(scratch, SEARCH_FILE),
                     os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, 0o600)
        with open(fd, "w", encoding="ascii") as out:
            out.write("%d %s\n" % (process.pid, started_at(process.pid)))
    except OSError:
        pass


def end_left_search(path):
    """Ends the search a gone worker left running, when the process noted in
    its scratch directory is still that one (the same start time) and runs
    as the search's user: the directory may be that user's, so what it
    names can never be another user's process."""
    try:
        # The note may have been replaced by the search's user: only a
        # regular file of its own is read, never through a link, nor a FIFO
        # that would keep the worker waiting.
        fd = os.open(os.path.join(path, SEARCH_FILE),
                     os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK)
        with open(fd, "rb") as noted:
            if not stat.S_ISREG(os.fstat(noted.fileno()).st_mode):
                return
            pid, start = noted.read(64).decode("ascii").split()
        pid = int(pid)
        if (pid > 1 and start.isdigit() and started_at(pid) == int(start)
                and os.stat("/proc/%d" % pid).st_uid == search_owner()[0]):
            os.killpg(pid, signal.SIGKILL)
    except (OSError, ValueError, KeyError):
        pass


def remove_stale_scratch(folder=None):
    """The scratch directories of worker processes that are gone (killed in
    the middle of a shard), with the keyword lists in them: removed, and the
    searches they left running ended."""
    folder = folder or tempfile.gettempdir()
    owners = {os.geteuid()}
    try:
        names = os.listdir(folder)
        owners.add(search_owner()[0])
    except (OSError, KeyError):
        return
    for name in names:
        match = re.fullmatch(re.escape(SCRATCH_PREFIX) + r"(\d+)-[A-Za-z0-9_]+", name)
        if match is None:
            continue
        path = os.path.join(folder, name)
        try:
            found = os.lstat(path)
            if found.st_uid not in owners or not stat.S_ISDIR(found.st_mode):
                continue
            os.kill(int(match.group(1)), 0)
            continue  # its process still runs
        except ProcessLookupError:
            end_left_search(path)
            shutil.rmtree(path, ignore_errors=True)
        except (OSError, ValueError, OverflowError):
            continue


class timed_out(Exception):
    """The search ran past its time limit, and was ended."""


PR_SET_PDEATHSIG = 1


def dying_with(parent):
    """What the search's process runs before the program, once it has taken
    the search's user: it is killed when the worker process `parent` that
    started it dies (a worker killed or shut down in the middle of a shard
    leaves no search running)."""
    def die_with_parent():
        try:
            ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)
        except (OSError, AttributeError):
            return
        if os.getppid() != parent:  # the worker died before that
            os._exit(1)
    return die_with_parent


def run_program(arguments, time_limit=SHARD_TIME_LIMIT, scratch=None):
    """Runs platterhunt with its JSON report on standard output: (records,
    error).  Past `time_limit` seconds the program and everything it started
    are ended, and timed_out is raised.  `scratch`: the shard's directory,
    where the search is noted."""
    try:
        process = subprocess.Popen([program()] + arguments, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   start_new_session=True, preexec_fn=dying_with(os.getpid()),
                                   **search_user())
    except (OSError, subprocess.SubprocessError, KeyError) as problem:
        return None, "platterhunt could not run: %s" % problem
    if scratch is not None:
        note_search(scratch, process)
    try:
        stdout, stderr = process.communicate(timeout=min(time_limit, SHARD_TIME_LIMIT))
    except subprocess.TimeoutExpired:
        try:
            os.killpg(process.pid, signal.SIGKILL)
        except OSError:
            pass
        process.communicate()
        raise timed_out()
    done = subprocess.CompletedProcess(process.args, process.returncode, stdout, stderr)
    records = []
    for line in done.stdout.decode("utf-8", "replace").splitlines():
        try:
            records.append(json.loads(line))
        except ValueError:
            return None, "platterhunt wrote a line that is not JSON: %r" % line[:200]
    if not records or records[-1].get("type") != "end":
        tail = done.stderr.decode("utf-8", "replace").strip().splitlines()[-3:]
        return None, "platterhunt ended (status %d) without its report's end: %s" % (
            done.returncode, " / ".join(tail))
    return records, None


def measure(image, served, hostname):
    real = served_path(image, served)
    if real is None:
        return {"ok": False, "reason": "%r is no regular file inside the directories worker %s "
                "serves" % (image, hostname)}
    records, error = run_program(["/MBRSIG", "/STARTCYL:%d" % PAST_EVERY_DISK,
                                  "/ENDCYL:%d" % PAST_EVERY_DISK, "/REPORT:-", "--", real])
    if error is not None:
        return {"ok": False, "reason": error}
    disks = [record for record in records if record.get("type") == "disk"]
    if not disks:
        return {"ok": False, "reason": records[-1].get("reason") or "no disk record"}
    identity = identity_of(real)
    if identity is None or identity["size"] != disks[0].get("size"):
        return {"ok": False, "reason": "the image %s changed while it was measured" % real}
    return {"ok": True, "disk": disks[0], "identity": identity}


def search(shard, served, hostname):
    """Searches shard["image"] from cylinder shard["start"] to shard["end"]
    for what shard["search"] asks.

    Returns {"ok": True, "records": [...]} with every record of the run's
    report, or {"ok": False, "reason": ...} when the shard cannot be searched
    (such a shard is not tried again: the case ends that image with it).
    """
    real = served_path(shard.get("image"), served)
    if real is None:
        return {"ok": False, "reason": "%r is no regular file inside the directories worker %s "
                "serves" % (shard.get("image"), hostname)}
    if not cylinder(shard.get("start")) or not cylinder(shard.get("end")):
        return {"ok": False, "reason": "the shard's cylinders are not numbers from 0 to %d"
                % PAST_EVERY_DISK}
    arguments, reason = search_arguments(shard.get("search"))
    if reason is not None:
        return {"ok": False, "reason": reason}
    time_limit = shard.get("time_limit")
    if type(time_limit) is not int or time_limit < 1:
        return {"ok": False, "reason": "the shard gives no time limit in whole seconds"}
    if not valid_identity(shard.get("identity")):
        return {"ok": False, "reason": "the shard does not say which image the case measured "
                "(its size and the hashes of its first and last MiB)"}
    # The image searched is the one measured, before the search and after.
    changed = identity_change(real, shard["identity"], "before the shard's search")
    if changed is not None:
        return {"ok": False, "reason": changed}
    with tempfile.TemporaryDirectory(prefix="%s%d-" % (SCRATCH_PREFIX, os.getpid())) as scratch:
        keyword_list = shard["search"]["keyword_list"]
        if keyword_list is not None:
            # The list goes to the unprivileged search as a file that it,
            # and no other user, may read.
            path = os.path.join(scratch, "keywords.txt")
            with open(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "w",
                      encoding="utf-8") as out:
                out.write(keyword_list)
            if os.geteuid() == 0:
                try:
                    uid, gid = search_owner()
                except KeyError as problem:
                    return {"ok": False, "reason": "platterhunt could not run: %s" % problem}
                os.chown(path, uid, gid)
                os.chown(scratch, uid, gid)
            arguments.append("/STRINGS:" + path)
        arguments += ["/STARTCYL:%d" % shard["start"], "/ENDCYL:%d" % shard["end"],
                      "/REPORT:-", "--", real]
        try:
            records, error = run_program(arguments, time_limit, scratch)
        except timed_out:
            return {"ok": False, "timed_out": True, "worker": hostname,
                    "reason": "its search took longer than its time limit of %d s on worker %s, "
                    "and was ended" % (time_limit, hostname)}
    changed = identity_change(real, shard["identity"], "after the shard's search")
    if changed is not None:
        return {"ok": False, "reason": changed}
    if error is not None:
        # The program failed here: another worker may do better.
        return {"ok": False, "worker_fault": True, "worker": hostname,
                "reason": "on worker %s, %s" % (hostname, error)}
    return {"ok": True, "records": records}
