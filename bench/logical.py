#!/usr/bin/env python3
"""/LOGICAL: what reading the files as their file systems assemble them
costs on top of /FILES, on 1 GiB ext4 and NTFS file systems of at least
100,000 files each, 10,000 of them fragmented (on ext4 each written in two
halves with another file's block between, on NTFS its second half first),
and on NTFS 2,000 of them in a compressed folder.  A few of the fragmented files hold a keyword across their join,
and a few of the compressed ones a keyword of their own: only /LOGICAL can
find those, and the bench checks that it finds them all.  Against it, what
an examiner would script instead: `fls -r` for the list of files, then
`icat` of each file into `grep -c -i -F -f` with the same keywords, timed
on an even sample of the files and scaled to all of them.  Run through
bench/run.sh; as root (a loop mount for ext4, ntfs-3g for NTFS)."""

import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from compare import check, disk_env, measure_interleaved, peak_memory_kib, print_baseline_rows  # noqa: E402

MIB = 1 << 20
PLAIN_FOLDERS = 80           # of 1,000 files each
FRAGMENTED = 10000           # and as many fillers beside them
JOIN_EVERY = 1000            # the fragmented files with the keyword across their join
COMPRESSED = 2000            # NTFS only: files in a compressed folder
PACKED_EVERY = 100           # the compressed files with a keyword
SCRIPT_SAMPLE = int(os.environ.get("BENCH_SCRIPT_SAMPLE", "2000"))
LINE = "the quick brown fox %d jumps over the lazy dog\n"


def write_plain(root, folders):
    for d in range(folders):
        folder = os.path.join(root, "d%02d" % d)
        os.mkdir(folder)
        for i in range(1000):
            with open(os.path.join(folder, "f%d.txt" % i), "w") as f:
                f.write(LINE % i * 3)


def write_fragmented(root, sync):
    """Each file's first block, a filler's block, then the file's second
    block: the file system puts the filler between the halves."""
    for i in range(FRAGMENTED):
        folder = os.path.join(root, "frag%02d" % (i // 1000))
        if i % 1000 == 0:
            os.mkdir(folder)
        block = (b"fragment %06d " % i) * 256
        tail = b"JOINWO" if i % JOIN_EVERY == 0 else b"xxxxxx"
        name = os.path.join(folder, "a%d.txt" % i)
        with open(name, "wb") as f:
            f.write(block[:4090] + tail)
            sync(f)
        with open(os.path.join(folder, "b%d.txt" % i), "wb") as f:
            f.write(b"x" * 4096)
            sync(f)
        with open(name, "ab") as f:
            f.write(b"RD" + block[:4094])
            sync(f)


def fsync(f):
    f.flush()
    os.fsync(f.fileno())


def make_ext4(work):
    """ext4 mounted without delayed allocation, so that each write takes
    its blocks as it comes."""
    image, mount = os.path.join(work, "ext4.img"), os.path.join(work, "mnt-ext4")
    os.makedirs(mount)
    with open(image, "wb") as f:
        f.truncate(1024 * MIB)
    subprocess.run(["mkfs.ext4", "-q", "-F", "-b", "4096", "-N", "140000", image], check=True)
    subprocess.run(["mount", "-o", "loop,nodelalloc", image, mount], check=True)
    try:
        write_plain(mount, PLAIN_FOLDERS)
        write_fragmented(mount, fsync)
    finally:
        subprocess.run(["umount", mount], check=True)
    return image, 0


def write_second_halves_first(mount):
    """ntfs-3g keeps a growing file's clusters together: each fragmented
    file's second cluster is written first, for all of them in turn, then
    each one's first cluster, which can only go past all the others."""
    names = []
    for i in range(FRAGMENTED):
        folder = os.path.join(mount, "frag%02d" % (i // 1000))
        if i % 1000 == 0:
            os.mkdir(folder)
        names.append(os.path.join(folder, "a%d.txt" % i))
        block = (b"fragment %06d " % i) * 256
        with open(names[-1], "wb") as f:
            f.seek(4096)
            f.write(b"RD" + block[:4094])
    for i, name in enumerate(names):
        block = (b"fragment %06d " % i) * 256
        tail = b"JOINWO" if i % JOIN_EVERY == 0 else b"xxxxxx"
        with open(name, "r+b") as f:
            f.write(block[:4090] + tail)


def make_ntfs(work):
    """NTFS written through ntfs-3g; None when the kernel refuses the FUSE
    mount."""
    image, mount = os.path.join(work, "ntfs.img"), os.path.join(work, "mnt-ntfs")
    os.makedirs(mount)
    with open(image, "wb") as f:
        f.truncate(1024 * MIB)
    subprocess.run(["mkntfs", "-q", "-F", "-Q", "-c", "4096", image], check=True,
                   capture_output=True)
    mounted = subprocess.run(["ntfs-3g", "-o", "compression", image, mount],
                             capture_output=True, text=True)
    if mounted.returncode != 0:
        print("NTFS rows skipped: the FUSE mount was refused:", mounted.stderr.strip())
        return None, 0
    try:
        # As many files as on ext4, where each fragmented file has a filler.
        write_plain(mount, PLAIN_FOLDERS + FRAGMENTED // 1000 - COMPRESSED // 1000)
        packed = os.path.join(mount, "packed")
        os.mkdir(packed)
        os.setxattr(packed, "system.ntfs_attrib_be", (0x800).to_bytes(4, "big"))
        for i in range(COMPRESSED):
            text = ("packed text %d\n" % i) * 1000
            if i % PACKED_EVERY == 0:
                text = text[:9000] + "PACKEDWORD " + text[9000:]
            with open(os.path.join(packed, "p%d.txt" % i), "w") as f:
                f.write(text)
        write_second_halves_first(mount)
    finally:
        subprocess.run(["umount", mount], check=True)
    return image, COMPRESSED // PACKED_EVERY


def file_list(image):
    """fls -r -p: every regular file's inode, as an examiner lists them."""
    out = subprocess.run(["fls", "-r", "-p", "-F", image], capture_output=True,
                         check=True).stdout.decode("latin-1")
    inodes = []
    for line in out.splitlines():
        kind, _, rest = line.partition(" ")
        inode = rest.split(":", 1)[0].strip().lstrip("* ")
        if kind.startswith("r/") and inode:
            inodes.append(inode)
    return inodes


def scripted_seconds(image, words, inodes):
    """fls -r, then icat | grep -c for an even sample of the files, scaled
    to all of them."""
    start = time.perf_counter()
    file_list(image)
    listing = time.perf_counter() - start
    step = max(1, len(inodes) // SCRIPT_SAMPLE)
    sample = inodes[::step]
    script = ('for i in "$@"; do icat "$0" "$i" | grep -c -i -F -f %s >/dev/null; done'
              % words)
    start = time.perf_counter()
    subprocess.run(["sh", "-c", script, image] + sample, check=False)
    each = (time.perf_counter() - start) / len(sample)
    return listing + each * len(inodes), len(sample)


def data_clusters(image, path):
    """The clusters of a file's data, as istat lists them."""
    inode = subprocess.run(["ifind", "-n", path, image], capture_output=True,
                           text=True).stdout.strip()
    if not inode.isdigit() and "-" not in inode:
        return []
    lines = subprocess.run(["istat", image, inode], capture_output=True,
                           check=True).stdout.decode("latin-1").splitlines()
    heading = max((n for n, line in enumerate(lines)
                   if "Direct Blocks:" in line or line.startswith("Type: $DATA (128")),
                  default=None)
    if heading is None:
        return []
    return [int(word) for line in lines[heading + 1:] for word in line.split()
            if word.isdigit()]


def keyword_joins(image):
    """The files holding the keyword across their join whose two clusters
    do lie apart (the file systems decide; most do)."""
    apart = 0
    for i in range(0, FRAGMENTED, JOIN_EVERY):
        clusters = data_clusters(image, "/frag%02d/a%d.txt" % (i // 1000, i))
        apart += len(clusters) >= 2 and clusters[1] != clusters[0] + 1
    return apart


def fragmented_streams(stderr):
    for line in stderr.decode("utf-8", "replace").splitlines():
        if line.startswith("Info: Files:") and " fragmented" in line:
            return int(line.split("(", 1)[1].split(":", 1)[1].split()[0])
    return 0


def only_there(stderr):
    """The finds only the files showed, from the line that ends the run."""
    for line in stderr.decode("utf-8", "replace").splitlines():
        if line.startswith("Info: Files:") and line.endswith("only there"):
            return int(line.rsplit(";", 1)[1].split()[0])
    return 0


def run(binary, work):
    words = os.path.join(work, "words.txt")
    with open(words, "w") as f:
        f.write("JOINWORD\nPACKEDWORD\nfox 7 jumps\n")
    print(f"{'file system':12} {'files':>7} {'/FILES s':>9} {'/LOGICAL /FILES s':>18} "
          f"{'ratio':>6} {'scripted s':>11} {'faster':>7} {'peak MiB':>9}")
    for name, make in (("ext4", make_ext4), ("ntfs", make_ntfs)):
        image, packed = make(work)
        if image is None:
            continue
        subprocess.run(["cat", image], stdout=subprocess.DEVNULL, check=True)
        env = disk_env(image)
        files = [binary, "/STRINGS:" + words, "/FILES"]
        logical = [binary, "/STRINGS:" + words, "/LOGICAL", "/FILES"]
        results = measure_interleaved([
            (name + "-files", f"{name}: /FILES, 100,000 files", files, env, False),
            (name + "-logical", f"{name}: /LOGICAL /FILES, 100,000 files", logical, env, False),
        ], rounds=3)
        proc = results[name + "-logical"]["proc"]
        expected = keyword_joins(image) + packed
        check(proc.returncode == 0, f"{name}: /LOGICAL /FILES failed: {proc.stderr[-2000:]}")
        check(only_there(proc.stderr) == expected,
              f"{name}: {only_there(proc.stderr)} finds only in the files, not {expected}")
        inodes = file_list(image)
        scripted, sampled = scripted_seconds(image, words, inodes)
        plain = results[name + "-files"]["median"]
        both = results[name + "-logical"]["median"]
        peak = peak_memory_kib(logical, env) / 1024
        print(f"{name:12} {len(inodes):7} {plain:9.2f} {both:18.2f} {both / plain:6.2f} "
              f"{scripted:11.1f} {scripted / both:6.0f}x {peak:9.1f}")
        print(f"  ({fragmented_streams(proc.stderr)} fragmented streams, {expected} finds only "
              f"in the files; scripted: fls -r, then icat | grep -c -i -F -f timed on "
              f"{sampled} of {len(inodes)} files and scaled)")
        os.remove(image)
    print_baseline_rows()


def main():
    binary = os.path.abspath(sys.argv[1])
    if os.geteuid() != 0:
        print("skipped: the file systems are made through mounts, which need root")
        return
    work = tempfile.mkdtemp(prefix="platterhunt-logical-", dir=os.environ.get("BENCH_DIR"))
    try:
        run(binary, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
