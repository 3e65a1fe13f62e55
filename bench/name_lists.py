#!/usr/bin/env python3
"""Name lists in several encodings in one pass: 1,000 accented names in four
encodings (UTF-8, UTF-16LE, UTF-16BE, Windows-1252) against the same list
with /UTF16 on a cached 1 GiB image; 10,000 names in the same four
encodings for compile time and peak memory.  Checks that every planted name
is reported in the form it was planted in.  Run through bench/run.sh."""

import os
import random
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from compare import GIB, check, disk_env, measure_interleaved, peak_memory_kib, print_baseline_rows  # noqa: E402

PLANTED = 400
ENCODINGS = "utf-8,utf-16le,utf-16be,windows-1252"
CODECS = {"UTF-8": "utf-8", "UTF-16LE": "utf-16-le", "UTF-16BE": "utf-16-be",
          "Windows-1252": "cp1252"}
ACCENTED = "áéíóúàèìòùäëïöüâêîôûãõñçåøæßčšžřěłśźżńőű"
PLAIN = "abcdefghijklmnopqrstuvwxyz"


def names(count, seed):
    """Capitalised names of 6 to 14 letters, each with one to three accented
    letters."""
    rng = random.Random(seed)
    made = set()
    while len(made) < count:
        letters = [rng.choice(PLAIN) for _ in range(rng.randint(6, 14))]
        for _ in range(rng.randint(1, 3)):
            letters[rng.randrange(len(letters))] = rng.choice(ACCENTED)
        made.add("".join(letters).capitalize())
    return sorted(made)


def make_image(path, words, seed=26):
    """Random bytes with PLANTED names of the list, each in one of the four
    encodings that can write it, in upper or title case."""
    rng = random.Random(seed)
    with open(path, "wb") as out:
        for _ in range(GIB // (64 << 20)):
            out.write(os.urandom(64 << 20))
    planted = {form: 0 for form in CODECS}
    with open(path, "r+b") as f:
        for offset in sorted(rng.sample(range(0, GIB - 64, 4096), PLANTED)):
            word = rng.choice(words)
            word = word.upper() if rng.random() < 0.5 else word
            while True:
                form = rng.choice(list(CODECS))
                try:
                    data = word.encode(CODECS[form])
                    break
                except UnicodeEncodeError:
                    continue
            f.seek(offset + rng.randrange(0, 4000))
            f.write(data)
            # "ß" in upper case is "SS": a name of ASCII letters then is
            # told once, in the first form, UTF-8.
            planted["UTF-8" if word.isascii() and form == "Windows-1252" else form] += 1
    return planted


def reported_forms(stderr):
    counts = {form: 0 for form in CODECS}
    for form, count in re.findall(r'Info: Found "[^"]+"(?: \(([^)]+)\))? at c:h:s \S+ (\d+) time',
                                  stderr):
        form = form or "UTF-8"
        if form in counts:
            counts[form] += int(count)
    return counts


def write_list(path, words):
    with open(path, "w", encoding="utf-8") as f:
        f.write("\n".join(words) + "\n")


def main():
    binary = os.path.abspath(sys.argv[1])
    workdir = tempfile.mkdtemp(prefix="platterhunt-encodings-", dir=os.environ.get("BENCH_DIR"))
    try:
        run(binary, workdir)
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


def run(binary, workdir):
    few = names(1000, 1)
    many = names(10000, 2)
    image = os.path.join(workdir, "random.img")
    print(f"making a 1 GiB image with {PLANTED} planted names in {workdir} ...", flush=True)
    planted = make_image(image, few)
    list_1000 = os.path.join(workdir, "n1000.txt")
    list_10000 = os.path.join(workdir, "n10000.txt")
    write_list(list_1000, few)
    write_list(list_10000, many)
    subprocess.run(f"cat {image} > /dev/null", shell=True, check=True)
    env = disk_env(image)
    four = [binary, "/STRINGS:" + list_1000, "/ENCODINGS:" + ENCODINGS]
    results = measure_interleaved([
        ("utf16", "platterhunt 1,000 names /UTF16", [binary, "/STRINGS:" + list_1000, "/UTF16"],
         env, False),
        ("four", "platterhunt 1,000 names, four encodings", four, env, False),
    ])
    found = reported_forms(results["four"]["proc"].stderr.decode("utf-8", "replace"))
    check(all(found[form] >= planted[form] for form in CODECS),
          f"planted {planted}, reported {found}")
    print(f"planted {planted}, reported {found}")

    small = os.path.join(workdir, "small.img")
    with open(small, "wb") as f:
        f.write(b"\0" * (1 << 20))
    many_args = [binary, "/STRINGS:" + list_10000, "/ENCODINGS:" + ENCODINGS]
    results.update(measure_interleaved([
        ("n10000_small", "platterhunt 10,000 names, four encodings, 1 MiB disk", many_args,
         disk_env(small), False),
    ]))
    patterns = re.search(r"became (\d+) patterns",
                         results["n10000_small"]["proc"].stderr.decode("utf-8", "replace"))
    many_peak = peak_memory_kib(many_args, disk_env(small)) / 1024

    print(f"\n{'command':56} {'median s':>9} {'min-max s':>15}")
    for r in results.values():
        print(f"{r['name']:56} {r['median']:9.3f} {r['min']:7.3f}-{r['max']:<7.3f}")
    print(f"10,000 names in four encodings became {patterns.group(1) if patterns else '?'} patterns")
    ratio = results["four"]["median"] / results["utf16"]["median"]
    compile_seconds = results["n10000_small"]["median"]
    targets = [
        ("1,000 names: four encodings vs /UTF16", ratio, "<= 2", ratio <= 2),
        ("10,000 names, four encodings: compile, s", compile_seconds, "< 2", compile_seconds < 2),
        ("10,000 names, four encodings: peak MB", many_peak, "< 128", many_peak < 128),
    ]
    print_baseline_rows()
    print(f"\n{'target':44} {'measured':>9} {'goal':>8}")
    all_met = True
    for name, value, goal, met in targets:
        all_met &= met
        print(f"{name:44} {value:9.2f} {goal:>8} {'met' if met else 'MISSED'}")
    sys.exit(0 if all_met else 2)


if __name__ == "__main__":
    main()
