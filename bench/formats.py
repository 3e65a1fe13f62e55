#!/usr/bin/env python3
"""Times platterhunt on one 256 MiB disk of realistic, compressible content
(text, runs of zeros, random stretches, planted words) in every image format,
against reading the same image through its reader alone (bench/image_read),
against QEMU's own reading of the virtual-machine formats (qemu-img convert
to a null target, as to /dev/null) and, for E01, against ewfexport.  Checks that every format gives the raw
image's report.  Run through bench/run.sh."""

import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import compare  # noqa: E402
from compare import finds_of  # noqa: E402

MIB = 1 << 20
SIZE = 256 * MIB
WORD = "CaseFileSeventeen"
PLANTED = 200
ROUNDS = int(os.environ.get("BENCH_ROUNDS", "7"))
TEXT = (b"Minutes of the meeting held on Tuesday. Present: the board. The accounts "
        b"for the year were approved; the auditors' report was read and filed. ")


def make_image(path, seed=2026, size=SIZE):
    rng = random.Random(seed)
    with open(path, "wb") as out:
        for block in range(size // MIB):
            kind = rng.random()
            if kind < 0.4:
                out.write((TEXT * (MIB // len(TEXT) + 1))[:MIB])
            elif kind < 0.7:
                out.write(bytes(MIB))
            else:
                out.write(rng.randbytes(MIB))
    with open(path, "r+b") as f:
        for sector in rng.sample(range(size // 512), PLANTED):
            f.seek(sector * 512 + rng.randrange(0, 400))
            f.write(WORD.encode())


def run(cmd, **kw):
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, **kw)


def timed(cmd, env=None, shell=False):
    start = time.perf_counter()
    proc = subprocess.run(cmd, env=env, shell=shell, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    return time.perf_counter() - start, proc


def main():
    binary, image_read = map(os.path.abspath, sys.argv[1:3])
    work = tempfile.mkdtemp(prefix="platterhunt-formats-", dir=os.environ.get("BENCH_DIR"))
    try:
        bench(binary, image_read, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def bench(binary, image_read, work):
    raw = os.path.join(work, "disk.raw")
    print(f"making a 256 MiB image and its formats in {work} ...", flush=True)
    make_image(raw)
    run(["ewfacquire", "-u", "-q", "-t", os.path.join(work, "disk"), "-c", "deflate:fast",
         "-f", "encase6", raw])
    for name, options in [("disk.qcow2", ["-O", "qcow2"]), ("disk.vmdk", ["-O", "vmdk"]),
                          ("disk.vhd", ["-O", "vpc", "-o", "force_size=on"]),
                          ("disk.vhdx", ["-O", "vhdx"])]:
        run(["qemu-img", "convert"] + options + [raw, os.path.join(work, name)])
    os.mkdir(os.path.join(work, "split"))
    run(["split", "-d", "-a", "3", "--numeric-suffixes=1", "-b", "64M", raw,
         os.path.join(work, "split", "disk.")])
    images = [("raw", raw), ("E01 (deflate)", os.path.join(work, "disk.E01")),
              ("qcow2", os.path.join(work, "disk.qcow2")),
              ("VMDK", os.path.join(work, "disk.vmdk")),
              ("VHD", os.path.join(work, "disk.vhd")),
              ("VHDX", os.path.join(work, "disk.vhdx")),
              ("split raw", os.path.join(work, "split", "disk.001"))]
    os.sync()  # no writeback of the new images during the timed rounds
    for _, path in images:
        subprocess.run(f"cat {path} > /dev/null", shell=True)
    subprocess.run(f"cat {os.path.join(work, 'split')}/* {os.path.join(work, 'disk.E')}* > /dev/null",
                   shell=True)
    def image_files(path):
        if path.endswith(".E01"):
            stem = path[:-4]
            return [stem + f".E{n:02d}" for n in range(1, 100) if os.path.exists(stem + f".E{n:02d}")]
        if path.endswith(".001"):
            folder = os.path.dirname(path)
            return [os.path.join(folder, f) for f in os.listdir(folder)]
        return [path]
    sizes = {name: sum(os.path.getsize(f) for f in image_files(path)) for name, path in images}

    commands = []
    for name, path in images:
        env = dict(os.environ, PLATTERHUNT_DISKS=path)
        commands.append((name, "platterhunt", [binary, "/STRING:" + WORD.lower()], env, False))
        if compare.BASELINE:
            commands.append((name, "baseline", [compare.BASELINE, "/STRING:" + WORD.lower()], env,
                             False))
        commands.append((name, "library alone", [image_read, path], None, False))
    vm_formats = ("qcow2", "VMDK", "VHD", "VHDX")
    for name, path in images:
        if name in vm_formats:
            commands.append((name, "qemu-img", f"qemu-img convert -n {path} --target-image-opts "
                             f"driver=null-co,size={2 * SIZE}", None, True))
    e01 = os.path.join(work, "disk.E01")
    commands.append(("E01 (deflate)", "ewfexport",
                     f"ewfexport -u -q -f raw -t - {e01} > /dev/null", None, True))
    times = {(n, k): [] for n, k, *_ in commands}
    outputs = {}
    for _ in range(ROUNDS):
        for name, kind, cmd, env, shell in commands:
            seconds, proc = timed(cmd, env, shell)
            times[(name, kind)].append(seconds)
            outputs[(name, kind)] = proc
    reference = finds_of(outputs[("raw", "platterhunt")].stderr)
    ok = reference.count(b"Info: Found") > 0
    for name, _ in images:
        if finds_of(outputs[(name, "platterhunt")].stderr) != reference:
            print(f"CHECK FAILED: {name} gave another report than the raw image")
            ok = False
    med = {key: statistics.median(v) for key, v in times.items()}
    print(f"\n{'image':16} {'file MiB':>8} {'platterhunt s':>14} {'reader alone s':>15} "
          f"{'ratio':>6} {'qemu-img s':>11} {'ewfexport s':>12}")
    targets = []
    for name, _ in images:
        ph, lib = med[(name, "platterhunt")], med[(name, "library alone")]
        ewf = med.get((name, "ewfexport"))
        qemu = med.get((name, "qemu-img"))
        print(f"{name:16} {sizes[name] / MIB:8.0f} {ph:14.3f} {lib:15.3f} {ph / lib:6.2f} "
              f"{(f'{qemu:11.3f}' if qemu else ''):>11} {(f'{ewf:12.3f}' if ewf else ''):>12}")
        if name == "E01 (deflate)":
            targets.append((f"{name}: platterhunt vs ewfexport", ph / ewf, "< 1.0", ph / ewf < 1.0))
        elif name in vm_formats:
            targets.append((f"{name}: platterhunt vs qemu-img convert", ph / qemu, "<= 1.3",
                            ph / qemu <= 1.3))
        elif name != "raw":
            targets.append((f"{name}: platterhunt vs reader alone", ph / lib, "<= 1.2",
                            ph / lib <= 1.2))
    if compare.BASELINE:
        print(f"\n{'against ' + compare.BASELINE_NAME:44} {'ratio':>7} {'min-max':>13}")
        for name, _ in images:
            ratios = [a / b for a, b in zip(times[(name, "platterhunt")], times[(name, "baseline")])]
            mid = statistics.median(ratios)
            print(f"{'platterhunt, ' + name:44} {mid:7.2f} {min(ratios):6.2f}-{max(ratios):<6.2f} "
                  f"{'REGRESSION' if mid > compare.REGRESSION_RATIO else ''}")
    targets += uncached_virtual_machine_images(binary, work)
    print(f"\n{'target':44} {'measured':>9} {'goal':>8}")
    for name, value, goal, met in targets:
        ok &= met
        print(f"{name:44} {value:9.2f} {goal:>8} {'met' if met else 'MISSED'}")
    sys.exit(0 if ok else 2)


def uncached_virtual_machine_images(binary, work):
    """1 GiB of the same content as qcow2 and VMDK, read from the disk: the
    page cache dropped before every command, platterhunt against qemu-img
    convert to a null target.  The targets."""
    raw = os.path.join(work, "large.raw")
    print(f"making a 1 GiB image as qcow2 and VMDK in {work} ...", flush=True)
    make_image(raw, seed=2027, size=1024 * MIB)
    images = []
    for name, options in (("qcow2", ["-O", "qcow2"]), ("VMDK", ["-O", "vmdk"])):
        path = os.path.join(work, "large." + name.lower())
        run(["qemu-img", "convert"] + options + [raw, path])
        images.append((name, path))
    os.unlink(raw)
    os.sync()
    commands = []
    for name, path in images:
        commands.append((name + " platterhunt", f"platterhunt /STRING: on a 1 GiB {name} (uncached)",
                         [binary, "/STRING:" + WORD.lower()],
                         dict(os.environ, PLATTERHUNT_DISKS=path), False))
        commands.append((name + " qemu-img", f"qemu-img convert to null, 1 GiB {name} (uncached)",
                         f"qemu-img convert -n {path} --target-image-opts "
                         f"driver=null-co,size={2048 * MIB}", None, True))
    results = compare.measure_interleaved(commands, uncached=True,
                                          rounds=int(os.environ.get("BENCH_SLOW_ROUNDS", "5")))
    print(f"\n{'uncached 1 GiB image':52} {'median s':>9} {'min-max s':>15}")
    for key, row in results.items():
        print(f"{row['name']:52} {row['median']:9.3f} {row['min']:7.3f}-{row['max']:<7.3f}")
    compare.print_baseline_rows()
    reports = {finds_of(results[name + " platterhunt"]["proc"].stderr) for name, _ in images}
    targets = [("1 GiB qcow2 and VMDK give one report", float(len(reports)), "1",
                len(reports) == 1)]
    for name, _ in images:
        ratio = results[name + " platterhunt"]["median"] / results[name + " qemu-img"]["median"]
        targets.append((f"{name}, 1 GiB uncached: vs qemu-img convert", ratio, "<= 1.2",
                        ratio <= 1.2))
    return targets


if __name__ == "__main__":
    main()
