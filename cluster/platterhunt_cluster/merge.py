"""Cutting an image into shards and putting their reports back together.

The runs of adjacent cylinder ranges find together exactly what one run
finds (each range finds what starts in it, wherever it ends), so an image's
finds are its shards' finds in shard order, their report lines counted on
from the shards before.  A shard that did not complete ends its image there,
as a run that meets the same failure ends.
"""

# About this many bytes in a shard unless the case says how many cylinders.
SHARD_BYTES = 4 << 30

FIND_TYPES = ("find", "signature")


def shard_cylinders_for(disk, wanted):
    """Cylinders per shard: `wanted`, or about SHARD_BYTES' worth."""
    if wanted:
        return wanted
    geometry = disk["geometry"]
    cylinder_bytes = geometry["heads"] * geometry["sectors_per_track"] * 512
    return max(1, SHARD_BYTES // max(cylinder_bytes, 1))


def plan_shards(image, disk, per_shard, search, identity=None):
    """The shards of one image, in disk order; `search` holds the typed
    fields of what to search for (runner.search_arguments), `identity` what
    the image was when the case measured it (runner.identity_of), which
    every shard checks."""
    last = disk["geometry"]["cylinders"] - 1
    shards = []
    for start in range(0, last + 1, per_shard):
        shard = {"image": image, "start": start, "end": min(start + per_shard - 1, last),
                 "search": dict(search)}
        if identity is not None:
            shard["identity"] = dict(identity)
        shards.append(shard)
    return shards


def failure_end(reason, occurrences, lines):
    return {"type": "end", "verdict": "error", "reason": reason, "occurrences": occurrences,
            "lines": lines}


def merge_image(image, disk, shards, outcomes):
    """The records of one image: disk, range, finds in disk order, end.

    `outcomes` holds, per shard in order, the task's result: {"ok": True,
    "records": [...]} or {"ok": False, "reason": ...}.  Returns (records,
    complete).
    """
    records = [dict(disk, image=image)]
    occurrences = 0
    lines = 0
    for shard, outcome in zip(shards, outcomes):
        where = "cylinders %d-%d" % (shard["start"], shard["end"])
        if not outcome.get("ok"):
            records.append(dict(failure_end("shard %s: %s" % (where, outcome["reason"]),
                                            occurrences, lines), image=image))
            return records, False
        run = outcome["records"]
        if len(records) == 1:
            for record in run:
                if record.get("type") == "range":
                    records.append(dict(record, end_cylinder=shards[-1]["end"]))
        for record in run:
            if record.get("type") in FIND_TYPES:
                records.append(dict(record, image=image, line=record["line"] + lines))
        end = run[-1]
        occurrences += end.get("occurrences", 0)
        lines += end.get("lines", 0)
        if end.get("verdict") not in ("found", "not found"):
            records.append(dict(end, image=image, occurrences=occurrences, lines=lines,
                                shard=where))
            return records, False
    verdict = "found" if lines > 0 else "not found"
    records.append({"type": "end", "image": image, "verdict": verdict,
                    "occurrences": occurrences, "lines": lines})
    return records, True


def start_record(arguments, images, per_shard, outcomes):
    """The case's start record, with the program's version and keywords from a shard."""
    record = {"type": "start", "program": "platterhunt-case", "version": None, "mode": None,
              "arguments": arguments, "images": images, "shard_cylinders": per_shard,
              "keywords": None}
    for outcome in outcomes:
        if outcome.get("ok") and outcome["records"][0].get("type") == "start":
            first = outcome["records"][0]
            record.update(version=first.get("version"), mode=first.get("mode"),
                          keywords=first.get("keywords"))
            break
    return record


def human_lines(records):
    """The case as people read it: per image, each report line and the end."""
    out = []
    told = {}
    order = []
    for record in records:
        kind = record.get("type")
        if kind == "disk":
            geometry = record["geometry"]
            if geometry is None:
                out.append("Info: Image %s" % printable(record["image"]))
                continue
            out.append("Info: Image %s: cylinders %d, heads %d, sectors/track %d"
                       % (printable(record["image"]), geometry["cylinders"], geometry["heads"],
                          geometry["sectors_per_track"]))
        elif kind in FIND_TYPES:
            key = record["line"]
            if key not in told:
                told[key] = [record, 0]
                order.append(key)
            told[key][1] += 1
        elif kind == "end":
            for key in order:
                first, count = told[key]
                what = ("signature 0x55AA" if first["type"] == "signature"
                        else '"%s"%s' % (printable(first["keyword"]),
                                         form_note(first.get("form"))))
                out.append("Info: Found %s at c:h:s %d:%d:%d %d time%s"
                           % (what, first["cylinder"], first["head"], first["sector"], count,
                              "" if count == 1 else "s"))
            told.clear()
            order.clear()
            if record["verdict"] in ("found", "not found"):
                out.append("Info: %s: %d occurrence%s on %d line%s"
                           % (record["verdict"].capitalize(), record["occurrences"],
                              "" if record["occurrences"] == 1 else "s", record["lines"],
                              "" if record["lines"] == 1 else "s"))
            else:
                out.append("Error: The image's search did not complete (%s): %s"
                           % (record["verdict"], printable(str(record.get("reason", "")))))
    return out


# How a report line names a find's form; UTF-8 and a keyword's own bytes
# go unnamed.
FORM_LABELS = {"utf16le": "UTF-16LE", "utf16be": "UTF-16BE", "windows-1252": "Windows-1252",
               "windows-1250": "Windows-1250", "windows-1251": "Windows-1251",
               "windows-1253": "Windows-1253", "iso-8859-1": "ISO-8859-1", "cp437": "CP437",
               "cp850": "CP850"}


def form_note(form):
    return " (%s)" % FORM_LABELS[form] if form in FORM_LABELS else ""


def printable(text):
    """Text from evidence or a worker, with control characters escaped."""
    return "".join(c if c.isprintable() else "\\x%02x" % ord(c) if ord(c) < 256
                   else "\\u%04x" % ord(c) for c in text)
