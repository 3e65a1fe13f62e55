"""Running the platterhunt program for a task, as a network service must.

An image is searched only when its real path lies inside one of the
directories the worker serves; the options are those of a search (keywords,
their forms, /MBRSIG, /LBA), never ones that write files or choose another
disk; and when the worker runs as root the search runs as an unprivileged
user (``PLATTERHUNT_USER``, ``nobody`` by default), so the images must be
readable by that user.
"""
import json
import os
import pwd
import shutil
import subprocess
import tempfile

# Options a shard may carry, upper-cased; a value follows the ones ending in
# ':' or '='.
SEARCH_OPTIONS = ("/STRING:", "--STRING=", "/UTF16", "--UTF16", "/ENCODINGS:", "--ENCODINGS=",
                  "/MBRSIG", "--MBRSIG", "/LBA", "--LBA")

# A time bound for one shard's search, in seconds.
SHARD_TIME_LIMIT = int(os.environ.get("PLATTERHUNT_SHARD_SECONDS", "86400"))

# A cylinder past every disk's last: a run asked for it writes the disk's
# record and stops before it reads anything.
PAST_EVERY_DISK = 65535


def refused_option(option):
    """The reason an option is not for a shard, or None when it is."""
    upper = option.upper()
    for allowed in SEARCH_OPTIONS:
        if allowed.endswith((":", "=")):
            if upper.startswith(allowed):
                return None
        elif upper == allowed:
            return None
    return ("option %r is not for a shard (a shard takes /STRING:, /STRINGS:, /UTF16, "
            "/ENCODINGS:, /MBRSIG and /LBA)" % option)


def served_path(image, served):
    """The image's real path when it lies in a served directory, else None."""
    real = os.path.realpath(image)
    for directory in served:
        root = os.path.realpath(directory)
        if os.path.commonpath([root, real]) == root and real != root:
            return real
    return None


def program():
    return os.environ.get("PLATTERHUNT_BIN") or shutil.which("platterhunt") or "platterhunt"


def search_user():
    """Keyword arguments for subprocess that drop root, or none when not root."""
    if os.geteuid() != 0:
        return {}
    entry = pwd.getpwnam(os.environ.get("PLATTERHUNT_USER", "nobody"))
    return {"user": entry.pw_uid, "group": entry.pw_gid, "extra_groups": []}


def run_program(arguments):
    """Runs platterhunt with its JSON report on standard output: (records, error)."""
    try:
        done = subprocess.run([program()] + arguments, stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=SHARD_TIME_LIMIT, check=False,
                              **search_user())
    except (OSError, subprocess.SubprocessError, KeyError) as problem:
        return None, "platterhunt could not run: %s" % problem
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
        return {"ok": False, "reason": "%s is outside the directories worker %s serves"
                % (image, hostname)}
    records, error = run_program(["/MBRSIG", "/STARTCYL:%d" % PAST_EVERY_DISK,
                                  "/ENDCYL:%d" % PAST_EVERY_DISK, "/REPORT:-", real])
    if error is not None:
        return {"ok": False, "reason": error}
    disks = [record for record in records if record.get("type") == "disk"]
    if not disks:
        return {"ok": False, "reason": records[-1].get("reason") or "no disk record"}
    return {"ok": True, "disk": disks[0]}


def search(shard, served):
    """Searches shard["image"] from cylinder shard["start"] to shard["end"].

    Returns {"ok": True, "records": [...]} with every record of the run's
    report, or {"ok": False, "reason": ...} when the shard cannot be searched
    (such a shard is not tried again: the case ends that image with it).
    """
    real = served_path(shard["image"], served)
    if real is None:
        return {"ok": False, "reason": "%s is outside the directories this worker serves"
                % shard["image"]}
    for option in shard["options"]:
        reason = refused_option(option)
        if reason is not None:
            return {"ok": False, "reason": reason}
    arguments = list(shard["options"])
    with tempfile.TemporaryDirectory(prefix="platterhunt-shard-") as scratch:
        if shard.get("keyword_list") is not None:
            # The list goes to the unprivileged search as a file it may read.
            os.chmod(scratch, 0o755)
            path = os.path.join(scratch, "keywords.txt")
            with open(path, "w", encoding="utf-8") as out:
                out.write(shard["keyword_list"])
            os.chmod(path, 0o644)
            arguments.append("/STRINGS:" + path)
        arguments += ["/STARTCYL:%d" % shard["start"], "/ENDCYL:%d" % shard["end"],
                      "/REPORT:-", real]
        records, error = run_program(arguments)
    if error is not None:
        return {"ok": False, "reason": error}
    return {"ok": True, "records": records}
