"""The case key: what makes a task or a result one of the case's own.

Redis is reachable by more than the case command and its workers (anyone on
its network, anyone who learns its password), so nothing taken from it is
trusted by itself.  The case command and every worker share a key file
(``PLATTERHUNT_CASE_KEY``), never sent through the broker; every task and
every result carries an HMAC-SHA256 over its fields under that key.  A
worker refuses a task whose HMAC fails; the case command counts a result
whose HMAC fails as a failed shard and says so.  A result is bound to its
task (the task's HMAC is part of what the result's covers), so a result of
one task cannot stand for another's, nor one of another case.
"""
import hashlib
import hmac
import json
import os
import stat

KEY_VARIABLE = "PLATTERHUNT_CASE_KEY"
MIN_KEY_BYTES = 32


class key_error(Exception):
    """The key file is missing, too short, or readable by anyone."""


def load_key(path=None):
    """The case key's bytes, from the file PLATTERHUNT_CASE_KEY names."""
    path = path or os.environ.get(KEY_VARIABLE, "")
    if not path:
        raise key_error("%s names no key file: make one with `head -c 32 /dev/urandom > "
                        "case.key; chmod 600 case.key` and give the same file to the case "
                        "command and every worker" % KEY_VARIABLE)
    try:
        with open(path, "rb") as source:
            info = os.fstat(source.fileno())
            key = source.read(4096)
    except OSError as problem:
        raise key_error("the key file %s cannot be read: %s" % (path, problem.strerror))
    if not stat.S_ISREG(info.st_mode):
        raise key_error("the key file %s is not a regular file" % path)
    if info.st_mode & (stat.S_IRWXO):
        raise key_error("the key file %s may be read or written by anyone (chmod o= %s)"
                        % (path, path))
    if len(key) < MIN_KEY_BYTES:
        raise key_error("the key file %s holds %d bytes, fewer than %d" % (path, len(key),
                                                                          MIN_KEY_BYTES))
    return key


def canonical(fields):
    """The bytes an HMAC covers: the fields as JSON, keys sorted, no spaces."""
    return json.dumps(fields, sort_keys=True, separators=(",", ":"),
                      ensure_ascii=True).encode("ascii")


def mac(key, fields):
    return hmac.new(key, canonical(fields), hashlib.sha256).hexdigest()


def signed(key, fields):
    """`fields` with their HMAC beside them, under "mac"."""
    return dict(fields, mac=mac(key, fields))


def verified(key, message):
    """The fields of `message` without "mac" when its HMAC holds, else None."""
    if not isinstance(message, dict) or not isinstance(message.get("mac"), str):
        return None
    fields = {name: value for name, value in message.items() if name != "mac"}
    try:
        expected = mac(key, fields)
    except (TypeError, ValueError):
        return None
    return fields if hmac.compare_digest(expected, message["mac"]) else None


def signed_result(key, task, outcome):
    """A worker's outcome of `task` (the task as it came, with its HMAC)."""
    return signed(key, {"task_mac": task.get("mac", ""), "outcome": outcome})


def verified_result(key, task, result):
    """The outcome of a result of `task`, or None when it is not the case's own."""
    fields = verified(key, result)
    if fields is None or not hmac.compare_digest(str(fields.get("task_mac", "")),
                                                 task["mac"]):
        return None
    outcome = fields.get("outcome")
    return outcome if isinstance(outcome, dict) else None
