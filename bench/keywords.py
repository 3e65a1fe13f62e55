#!/usr/bin/env python3
"""Keyword lists in one pass: 1,000 keywords with their UTF-16LE forms
against grep and rg on the same patterns, on a cached 1 GiB image and on the
same image as an uncached device against dd; 10,000 keywords with their
UTF-16LE forms for compile time, peak memory and throughput.  Checks that
every planted keyword is reported.  Run through bench/run.sh."""

import os
import random
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from compare import GIB, SECTOR, check, disk_env, drop_caches, finds_of, measure_interleaved, peak_memory_kib, print_baseline_rows  # noqa: E402

PLANTED = 400
SLOW_ROUNDS = int(os.environ.get("BENCH_SLOW_ROUNDS", "3"))


def keywords(count, seed):
    rng = random.Random(seed)
    words = set()
    while len(words) < count:
        words.add("".join(rng.choice("abcdefghijklmnopqrstuvwxyz")
                          for _ in range(rng.randint(6, 14))))
    return sorted(words)


def utf16(word):
    return word.encode("utf-16-le")


def make_image(path, words, seed=17):
    """Random bytes with PLANTED keywords of the list, half of them as
    UTF-16LE at any offset; returns how many of each form were planted."""
    rng = random.Random(seed)
    with open(path, "wb") as out:
        for _ in range(GIB // (64 << 20)):
            out.write(os.urandom(64 << 20))
    planted = {"ascii": 0, "utf16": 0}
    with open(path, "r+b") as f:
        for offset in sorted(rng.sample(range(0, GIB - 64, 4096), PLANTED)):
            word = rng.choice(words)
            form = "utf16" if rng.random() < 0.5 else "ascii"
            f.seek(offset + rng.randrange(0, 4000))
            f.write(utf16(word) if form == "utf16" else word.upper().encode())
            planted[form] += 1
    return planted


def write_list(path, words):
    with open(path, "w") as f:
        f.write("\n".join(words) + "\n")


def write_pattern_file(path, words):
    """The same patterns for grep and rg: each keyword and its UTF-16LE form."""
    with open(path, "wb") as f:
        for word in words:
            f.write(word.encode() + b"\n" + utf16(word) + b"\n")


def reported_forms(stderr):
    lines = re.findall(r'Info: Found "[a-z]+"( \(UTF-16LE\))? at c:h:s \S+ (\d+) time', stderr)
    counts = {"ascii": 0, "utf16": 0}
    for form, count in lines:
        counts["utf16" if form else "ascii"] += int(count)
    return counts


def main():
    binary = os.path.abspath(sys.argv[1])
    workdir = tempfile.mkdtemp(prefix="platterhunt-keywords-", dir=os.environ.get("BENCH_DIR"))
    try:
        run(binary, workdir)
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


def run(binary, workdir):
    words = keywords(1000, 1)
    many = keywords(10000, 2)
    image = os.path.join(workdir, "random.img")
    print(f"making a 1 GiB image with {PLANTED} planted keywords in {workdir} ...", flush=True)
    planted = make_image(image, words)
    os.sync()
    list_1000 = os.path.join(workdir, "k1000.txt")
    list_10000 = os.path.join(workdir, "k10000.txt")
    patterns = os.path.join(workdir, "k1000-both-forms.pat")
    write_list(list_1000, words)
    write_list(list_10000, many)
    write_pattern_file(patterns, words)
    subprocess.run(f"cat {image} > /dev/null", shell=True, check=True)
    env = disk_env(image)
    list_args = [binary, "/STRINGS:" + list_1000, "/UTF16"]

    results = measure_interleaved([
        ("cat", "cat IMAGE > /dev/null", f"cat {image} > /dev/null", None, True),
        ("k1000", "platterhunt 1,000 keywords /UTF16", list_args, env, False),
    ])
    found = reported_forms(results["k1000"]["proc"].stderr.decode("latin-1"))
    check(found["ascii"] >= planted["ascii"] and found["utf16"] >= planted["utf16"],
          f"planted {planted}, reported {found}")
    print(f"planted {planted}, reported {found} (more: chance occurrences in random bytes)")

    import compare  # noqa: E402  (the rounds of its timing loop)
    compare.ROUNDS = SLOW_ROUNDS
    results.update(measure_interleaved([
        ("k1000_slow", "platterhunt 1,000 keywords /UTF16 (same rounds)", list_args, env, False),
        ("grep", "LC_ALL=C grep -c -a -i -F -f (both forms) | cat",
         f"LC_ALL=C grep -c -a -i -F -f {patterns} {image} | cat", None, True),
        ("rg", "rg -c -a -i -F -f (both forms)",
         ["rg", "-c", "-a", "-i", "-F", "-f", patterns, image], None, False),
    ]))

    # The same on the first 256 MiB, where the list's start weighs more.
    quarter = os.path.join(workdir, "quarter.img")
    subprocess.run(f"head -c {GIB // 4} {image} > {quarter}", shell=True, check=True)
    results.update(measure_interleaved([
        ("k1000_256", "platterhunt 1,000 keywords /UTF16, 256 MiB", list_args,
         disk_env(quarter), False),
        ("grep_256", "LC_ALL=C grep -c -a -i -F -f (both forms), 256 MiB | cat",
         f"LC_ALL=C grep -c -a -i -F -f {patterns} {quarter} | cat", None, True),
    ]))
    os.unlink(quarter)

    # 10,000 keywords: compile time on an empty 1 MiB disk, then the 1 GiB.
    small = os.path.join(workdir, "small.img")
    with open(small, "wb") as f:
        f.write(b"\0" * (1 << 20))
    many_args = [binary, "/STRINGS:" + list_10000, "/UTF16"]
    # Both in the same rounds, so that the difference of their medians is
    # the search of the 1 GiB alone (one timing of the compile was noise
    # enough to make it negative).
    results.update(measure_interleaved([
        ("k10000_small", "platterhunt 10,000 keywords /UTF16, 1 MiB disk", many_args,
         disk_env(small), False),
        ("k10000", "platterhunt 10,000 keywords /UTF16", many_args, env, False),
    ]))
    compile_seconds = results["k10000_small"]["median"]
    scan_seconds = results["k10000"]["median"] - compile_seconds
    many_gbps = GIB / 1e9 / scan_seconds if scan_seconds > 0 else float("nan")
    many_peak = peak_memory_kib(many_args, env) / 1024

    # The uncached device.
    loop = subprocess.run(["losetup", "--find", "--show", "--read-only", "--direct-io=on", image],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if loop.returncode == 0:
        device = loop.stdout.decode().strip()
        try:
            compare.ROUNDS = int(os.environ.get("BENCH_DEVICE_ROUNDS", "7"))
            results.update(measure_interleaved([
                ("dev_dd", "dd if=DEV bs=1M iflag=direct (uncached)",
                 ["dd", f"if={device}", "of=/dev/null", "bs=1M", "iflag=direct", "status=none"],
                 None, False),
                ("dev_k1000", "platterhunt 1,000 keywords /UTF16 (uncached)",
                 [binary, "/STRINGS:" + list_1000, "/UTF16"], disk_env(device), False),
            ], uncached=True))
            check(finds_of(results["dev_k1000"]["proc"].stderr) ==
                  finds_of(results["k1000"]["proc"].stderr),
                  "the device gave other finds than the image")
        finally:
            subprocess.run(["losetup", "-d", device])
            drop_caches()
    else:
        print("uncached loop device: skipped,", loop.stderr.decode().strip())

    floor = results["cat"]["median"]
    print(f"\n{'command':52} {'median s':>9} {'min-max s':>15} {'/ cat':>7}")
    for key, r in results.items():
        print(f"{r['name']:52} {r['median']:9.3f} {r['min']:7.3f}-{r['max']:<7.3f} "
              f"{r['median'] / floor:7.2f}")
    ratio = lambda a, b: results[a]["median"] / results[b]["median"]
    targets = [
        ("grep -F -f vs platterhunt (speed-up)", ratio("grep", "k1000_slow"), ">= 10",
         ratio("grep", "k1000_slow") >= 10),
        ("rg -F -f vs platterhunt (speed-up)", ratio("rg", "k1000_slow"), ">= 10",
         ratio("rg", "k1000_slow") >= 10),
        ("256 MiB: grep -F -f vs platterhunt (speed-up)", ratio("grep_256", "k1000_256"), ">= 10",
         ratio("grep_256", "k1000_256") >= 10),
        ("10,000 keywords: compile and start, s", compile_seconds, "< 2", compile_seconds < 2),
        ("10,000 keywords: peak memory, MB", many_peak, "< 64", many_peak < 64),
        ("10,000 keywords: GB/s cached", many_gbps, ">= 0.5", many_gbps >= 0.5),
    ]
    if "dev_dd" in results:
        targets.append(("uncached: 1,000 keywords vs dd", ratio("dev_k1000", "dev_dd"), "<= 1.1",
                        ratio("dev_k1000", "dev_dd") <= 1.1))
    print_baseline_rows()
    print(f"\n{'target':40} {'measured':>9} {'goal':>8}")
    all_met = True
    for name, value, goal, met in targets:
        all_met &= met
        print(f"{name:40} {value:9.2f} {goal:>8} {'met' if met else 'MISSED'}")
    sys.exit(0 if all_met else 2)


if __name__ == "__main__":
    main()
