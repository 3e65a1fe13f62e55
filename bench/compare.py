#!/usr/bin/env python3
"""Times platterhunt against the page-cache floor and the tools people use
instead, on one 1 GiB disk image, and checks that every planted find is
reported.  Run through bench/run.sh, which builds and installs what it needs."""

import os
import random
import re
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

GIB = 1 << 30
SECTOR = 512
WORD = "FoRgOtTeNkEy"          # 12 letters, planted in mixed case
PLANTED_WORDS = 300
PLANTED_SIGNATURES = 300
ROUNDS = int(os.environ.get("BENCH_ROUNDS", "7"))
# Derived geometry of a 1 GiB image: 64 heads of 63 sectors.
HEADS, SPT = 64, 63


def make_image(path, seed=2026):
    rng = random.Random(seed)
    with open(path, "wb") as out:
        chunk = 64 << 20
        for _ in range(GIB // chunk):
            out.write(os.urandom(chunk))
    sectors = GIB // SECTOR
    word_sectors = rng.sample(range(sectors), PLANTED_WORDS)
    sig_sectors = rng.sample(range(sectors), PLANTED_SIGNATURES)
    with open(path, "r+b") as f:
        for s in word_sectors:
            text = "".join(c.upper() if rng.random() < 0.5 else c.lower() for c in WORD)
            f.seek(s * SECTOR + rng.randrange(0, 400))
            f.write(text.encode())
        for s in sig_sectors:
            f.seek(s * SECTOR + 510)
            f.write(b"\x55\xaa")
    return word_sectors


def signature_sectors(path):
    """Every sector of the image that ends in 0x55 0xAA: planted or by chance."""
    found = []
    with open(path, "rb") as f:
        base = 0
        while True:
            block = f.read(64 << 20)
            if not block:
                break
            tails = block[510::SECTOR]
            tails2 = block[511::SECTOR]
            for i, (a, b) in enumerate(zip(tails, tails2)):
                if a == 0x55 and b == 0xAA:
                    found.append(base + i)
            base += len(block) // SECTOR
    return found


def chs(lba):
    return f"{lba // (HEADS * SPT)}:{lba // SPT % HEADS}:{lba % SPT + 1}"


def drop_caches():
    subprocess.run(["sync"], check=True)
    with open("/proc/sys/vm/drop_caches", "w") as f:
        f.write("3\n")


def timed(cmd, env=None, shell=False, uncached=False):
    if uncached:
        drop_caches()
    start = time.perf_counter()
    proc = subprocess.run(cmd, env=env, shell=shell, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE)
    return time.perf_counter() - start, proc


# An earlier build of the program (bench/build-revision.sh), and its name:
# every row that runs the program is then paired with the same command on
# it, run right after it in every round, and each row carries the ratio of
# the pairs.  A row slower than the earlier build by more than
# REGRESSION_RATIO is a regression.
BASELINE = os.environ.get("BENCH_BASELINE", "")
BASELINE_NAME = os.environ.get("BENCH_BASELINE_NAME", "the earlier build")
REGRESSION_RATIO = 1.05
BASELINE_ROWS = []  # (script's row name, ratio median, min, max), for the summary


def runs_the_program(cmd, shell):
    return (BASELINE and not shell and isinstance(cmd, list) and
            os.path.basename(cmd[0]) == "platterhunt" and os.path.abspath(cmd[0]) != BASELINE)


def with_baseline(commands):
    """The commands, each that runs the program followed by the same on the baseline."""
    paired = []
    for key, name, cmd, env, shell in commands:
        paired.append((key, name, cmd, env, shell))
        if runs_the_program(cmd, shell):
            paired.append((key + "@baseline", name, [BASELINE] + list(cmd[1:]), env, False))
    return paired


def baseline_ratio(times, procs, key):
    """The ratios of a row's times to the baseline's, pair by pair, or None
    when the baseline cannot run that command (an option it lacks)."""
    base = key + "@baseline"
    if base not in times:
        return None
    err = procs[base].stderr or b""
    if b"Unknown option" in err or procs[base].returncode not in (0, 1):
        return None
    ratios = [a / b for a, b in zip(times[key], times[base]) if b > 0]
    return {"median": statistics.median(ratios), "min": min(ratios), "max": max(ratios)}


def measure_interleaved(commands, uncached=False, rounds=None):
    """Times every command once per round, round after round, so that a
    change in the machine's load during the run touches all of them alike.
    commands: list of (key, name, cmd, env, shell).  With uncached, the page
    cache is dropped before every command (outside the time).  rounds:
    ROUNDS unless given (fewer for commands of many seconds).  With
    BENCH_BASELINE, each row that runs the program carries "baseline": the
    ratio to the earlier build, pair by pair (median, min, max)."""
    commands = with_baseline(commands)
    times = {key: [] for key, *_ in commands}
    procs = {}
    for _ in range(rounds or ROUNDS):
        for key, name, cmd, env, shell in commands:
            seconds, procs[key] = timed(cmd, env, shell, uncached)
            times[key].append(seconds)
    results = {}
    for key, name, *_ in commands:
        if key.endswith("@baseline"):
            continue
        results[key] = {"name": name, "median": statistics.median(times[key]),
                        "min": min(times[key]), "max": max(times[key]), "proc": procs[key],
                        "baseline": baseline_ratio(times, procs, key)}
        if results[key]["baseline"] is not None:
            ratio = results[key]["baseline"]
            BASELINE_ROWS.append((name, ratio["median"], ratio["min"], ratio["max"]))
    return results


def print_baseline_rows():
    """Every row's ratio to the earlier build, and the regressions among them."""
    if not BASELINE:
        return
    print(f"\n{'against ' + BASELINE_NAME:60} {'ratio':>7} {'min-max':>13}")
    slower = []
    for name, median, low, high in BASELINE_ROWS:
        mark = "REGRESSION" if median > REGRESSION_RATIO else ""
        print(f"{name:60} {median:7.2f} {low:6.2f}-{high:<6.2f} {mark}")
        if mark:
            slower.append(name)
    if slower:
        print(f"regressions against {BASELINE_NAME} (more than "
              f"{(REGRESSION_RATIO - 1) * 100:.0f} % slower): " + "; ".join(slower))
    BASELINE_ROWS.clear()


def peak_memory_kib(cmd, env):
    """Maximum resident set of the command, as GNU time measures it."""
    out = subprocess.run(["/usr/bin/time", "-f", "%M"] + cmd, env=env,
                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, check=False)
    return int(out.stderr.decode("latin-1").strip().splitlines()[-1])


def disk_env(path):
    env = dict(os.environ)
    env["PLATTERHUNT_DISKS"] = path
    return env


def finds_of(stderr):
    """A report without the line naming the disk, which says which path and
    kind of disk was read and so differs between an image and a device."""
    return b"\n".join(line for line in stderr.split(b"\n") if not line.startswith(b"Info: Disk 1 is "))


def check(condition, message):
    if not condition:
        print("CHECK FAILED:", message)
        sys.exit(1)


def main():
    binary = os.path.abspath(sys.argv[1])
    workdir = tempfile.mkdtemp(prefix="platterhunt-bench-", dir=os.environ.get("BENCH_DIR"))
    try:
        run(binary, workdir)
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


def run(binary, workdir):
    image = os.path.join(workdir, "random.img")
    print(f"making a 1 GiB image in {workdir} ...", flush=True)
    word_sectors = make_image(image)
    os.sync()  # no writeback of the new image during the timed rounds
    sig_expected = signature_sectors(image)
    subprocess.run(f"cat {image} > /dev/null", shell=True, check=True)
    env = disk_env(image)

    word = WORD.lower()
    results = measure_interleaved([
        ("cat", "cat IMAGE > /dev/null", f"cat {image} > /dev/null", None, True),
        ("string", f"platterhunt /STRING:{word}", [binary, "/STRING:" + word], env, False),
        ("mbrsig", "platterhunt /MBRSIG", [binary, "/MBRSIG"], env, False),
        ("rg", f"rg -c -a -i -F {word}", ["rg", "-c", "-a", "-i", "-F", word, image], None, False),
        ("grep", f"LC_ALL=C grep -c -a -i -F {word} | cat",
         f"LC_ALL=C grep -c -a -i -F {word} {image} | cat", None, True),
        ("sigfind", "sigfind -o 510 55AA", ["sigfind", "-o", "510", "55AA", image], None, False),
    ])

    # What was planted is what is reported.
    string_err = results["string"]["proc"].stderr.decode("latin-1")
    reported = re.findall(r'at c:h:s (\d+:\d+:\d+) (\d+) time', string_err)
    check(sorted(c for c, _ in reported) == sorted(chs(s) for s in word_sectors),
          "string mode did not report exactly the planted sectors")
    check(sum(int(n) for _, n in reported) == PLANTED_WORDS, "string count")
    sig_err = results["mbrsig"]["proc"].stderr.decode("latin-1")
    sig_reported = re.findall(r"0x55aa at c:h:s (\d+:\d+:\d+)", sig_err)
    check(sig_reported == [chs(s) for s in sig_expected],
          "signature mode did not report exactly the sectors ending in 55 AA")
    sigfind_hits = len([l for l in results["sigfind"]["proc"].stdout.decode().splitlines()
                        if l.startswith("Block:")])
    print(f"planted: {PLANTED_WORDS} words, reported {len(reported)} lines; "
          f"{len(sig_expected)} signed sectors, reported {len(sig_reported)}, sigfind {sigfind_hits}")

    # The adversarial case: a disk of 'a' searched for 64 'a' and a 'b'.
    a_image = os.path.join(workdir, "aaaa.img")
    subprocess.run(f"head -c {GIB} /dev/zero | tr '\\0' a > {a_image}", shell=True, check=True)
    subprocess.run(f"cat {a_image} > /dev/null", shell=True, check=True)
    adversarial = measure_interleaved([
        ("adversarial", "platterhunt /STRING:a{64}b on all 'a'",
         [binary, "/STRING:" + "a" * 64 + "b"], disk_env(a_image), False),
        ("random_again", "platterhunt /STRING: on random (same rounds)",
         [binary, "/STRING:" + word], env, False),
    ])
    results.update(adversarial)
    os.unlink(a_image)

    # The same image through a loop device.
    loop = subprocess.run(["losetup", "--find", "--show", "--read-only", image],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if loop.returncode == 0:
        device = loop.stdout.decode().strip()
        try:
            subprocess.run(f"cat {device} > /dev/null", shell=True, check=True)
            results.update(measure_interleaved([
                ("loop_cat", "cat LOOPDEV > /dev/null", f"cat {device} > /dev/null", None, True),
                ("loop_string", "platterhunt /STRING: on the loop device",
                 [binary, "/STRING:" + word], disk_env(device), False),
                ("loop_mbrsig", "platterhunt /MBRSIG on the loop device",
                 [binary, "/MBRSIG"], disk_env(device), False),
            ]))
        finally:
            subprocess.run(["losetup", "-d", device])
    else:
        print("loop device: skipped,", loop.stderr.decode().strip())

    peak = max(peak_memory_kib([binary, "/STRING:" + WORD.lower()], env),
               peak_memory_kib([binary, "/MBRSIG"], env))

    # An uncached device: a loop device reading its image around the page
    # cache, with the cache dropped before every command.
    device_peak = None
    loop = subprocess.run(["losetup", "--find", "--show", "--read-only", "--direct-io=on", image],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if loop.returncode == 0:
        device = loop.stdout.decode().strip()
        try:
            fio = ["fio", "--name=seq", f"--filename={device}", "--rw=read", "--bs=1M",
                   "--iodepth=4", "--direct=1", "--ioengine=libaio", "--readonly",
                   "--output=/dev/null"]
            results.update(measure_interleaved([
                ("dev_dd", "dd if=DEV bs=1M iflag=direct (uncached)",
                 ["dd", f"if={device}", "of=/dev/null", "bs=1M", "iflag=direct", "status=none"],
                 None, False),
                ("dev_fio", "fio read bs=1M iodepth=4 direct (uncached)", fio, None, False),
                ("dev_string", f"platterhunt /STRING:{word} (uncached)",
                 [binary, "/STRING:" + word], disk_env(device), False),
                ("dev_mbrsig", "platterhunt /MBRSIG (uncached)",
                 [binary, "/MBRSIG"], disk_env(device), False),
            ], uncached=True))
            check(finds_of(results["dev_string"]["proc"].stderr) ==
                  finds_of(results["string"]["proc"].stderr) and
                  finds_of(results["dev_mbrsig"]["proc"].stderr) ==
                  finds_of(results["mbrsig"]["proc"].stderr),
                  "the device gave other finds than the image")
            drop_caches()
            device_peak = max(peak_memory_kib([binary, "/STRING:" + word], disk_env(device)),
                              peak_memory_kib([binary, "/MBRSIG"], disk_env(device)))
        finally:
            subprocess.run(["losetup", "-d", device])
    else:
        print("uncached loop device: skipped,", loop.stderr.decode().strip())

    floor = results["cat"]["median"]
    # Each platterhunt time against the floor and against the tool people use instead.
    peers = {"string": "rg", "mbrsig": "sigfind", "dev_string": "dev_dd", "dev_mbrsig": "dev_dd",
             "dev_fio": "dev_dd"}
    print(f"\n{'command':48} {'median s':>9} {'min-max s':>15} {'/ cat':>7} {'/ peer':>7}")
    for key, r in results.items():
        peer = f"{r['median'] / results[peers[key]]['median']:7.2f}" if key in peers else ""
        print(f"{r['name']:48} {r['median']:9.3f} {r['min']:7.3f}-{r['max']:<7.3f} "
              f"{r['median'] / floor:7.2f} {peer:>7}")
    ratio = lambda a, b: results[a]["median"] / results[b]["median"]
    targets = [
        ("string mode vs rg -c -a -i -F", ratio("string", "rg"), "< 1.0", ratio("string", "rg") < 1.0),
        ("string mode vs grep -c -a -i -F", ratio("string", "grep"), "(info)", True),
        ("string mode vs cat", ratio("string", "cat"), "<= 1.05", ratio("string", "cat") <= 1.05),
        ("/MBRSIG vs cat", ratio("mbrsig", "cat"), "<= 1.0", ratio("mbrsig", "cat") <= 1.0),
        ("sigfind vs /MBRSIG (speed-up)", ratio("sigfind", "mbrsig"), ">= 3", ratio("sigfind", "mbrsig") >= 3),
        ("adversarial vs random string search", ratio("adversarial", "random_again"), "<= 3",
         ratio("adversarial", "random_again") <= 3),
    ]
    if "loop_cat" in results:
        targets.append(("loop: string mode vs cat", ratio("loop_string", "loop_cat"), "(info)", True))
        targets.append(("loop: /MBRSIG vs cat", ratio("loop_mbrsig", "loop_cat"), "(info)", True))
    if "dev_dd" in results:
        targets.append(("uncached device: string mode vs dd", ratio("dev_string", "dev_dd"), "<= 1.1",
                        ratio("dev_string", "dev_dd") <= 1.1))
        targets.append(("uncached device: /MBRSIG vs dd", ratio("dev_mbrsig", "dev_dd"), "<= 1.1",
                        ratio("dev_mbrsig", "dev_dd") <= 1.1))
        targets.append(("uncached device: fio vs dd", ratio("dev_fio", "dev_dd"), "(info)", True))
    if results["string"]["baseline"] is not None:
        for key, label in (("string", "string mode"), ("mbrsig", "/MBRSIG")):
            against = results[key]["baseline"]["median"]
            targets.append((f"{label} vs {BASELINE_NAME}", against, "<= 1.05",
                            against <= REGRESSION_RATIO))
    targets.append(("peak memory, image, MB", peak / 1024, "< 16", peak / 1024 < 16))
    if device_peak is not None:
        targets.append(("peak memory, device, MB", device_peak / 1024, "< 16",
                        device_peak / 1024 < 16))
    print_baseline_rows()
    print(f"\n{'target':40} {'measured':>9} {'goal':>8}")
    all_met = True
    for name, value, goal, met in targets:
        all_met &= met
        print(f"{name:40} {value:9.2f} {goal:>8} {'met' if met else 'MISSED'}")
    sys.exit(0 if all_met else 2)


if __name__ == "__main__":
    main()
