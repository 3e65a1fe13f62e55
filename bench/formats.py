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
from compare import finds_of  # noqa: E402

MIB = 1 << 20
SIZE = 256 * MIB
WORD = "CaseFileSeventeen"
PLANTED = 200
ROUNDS = int(os.environ.get("BENCH_ROUNDS", "7"))
TEXT = (b"Minutes of the meeting held on Tuesday. Present: the board. The accounts "
        b"for the year were approved; the auditors' report was read and filed. ")


def make_image(path, seed=2026):
    rng = random.Random(seed)
    with open(path, "wb") as out:
        for block in range(SIZE // MIB):
            kind = rng.random()
            if kind < 0.4:
                out.write((TEXT * (MIB // len(TEXT) + 1))[:MIB])
            elif kind < 0.7:
                out.write(bytes(MIB))
            else:
                out.write(rng.randbytes(MIB))
    with open(path, "r+b") as f:
        for sector in rng.sample(range(SIZE // 512), PLANTED):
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
    print(f"\n{'target':44} {'measured':>9} {'goal':>8}")
    for name, value, goal, met in targets:
        ok &= met
        print(f"{name:44} {value:9.2f} {goal:>8} {'met' if met else 'MISSED'}")
    sys.exit(0 if ok else 2)


if __name__ == "__main__":
    main()
