"""Mutated VMDK images never make any process of a run open a file outside
the image's directory.

Sparse headers (capacity, descriptor offset and size, the grain directory
at the end) and descriptors (every extent type, names absolute, with "..",
through a symbolic link, through /proc, several extents, a sparse extent
that is itself a mutated sparse file, a parent outside) are varied from a
seed; each image is searched under strace, which follows every process the
run starts (the image servers included).  A file outside the directory
holds a word that the evidence does not: it must never be found, and no
open of anything outside the directory may succeed but the system's own
files.

Run by CTest with PLATTERHUNT_BIN (the program).  Needs qemu-img, qemu-nbd
and strace; skips, saying so, where one is missing.
"""
import concurrent.futures
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

PROGRAM = os.environ.get("PLATTERHUNT_BIN", "")
SECRET = b"shadowline"
SECTORS = 4032  # 4 cylinders of 16 heads and 63 sectors
CASES = int(os.environ.get("PLATTERHUNT_VMDK_CASES", "160"))

# Where a process of the run may open files outside the image's directory:
# the system's libraries, locale data and the kernel's views of itself.
SYSTEM_PREFIXES = ("/usr/", "/lib", "/etc/", "/proc/", "/sys/", "/dev/")

EXTENT_TYPES = ["FLAT", "SPARSE", "VMFS", "VMFSSPARSE", "ZERO", "VMFSRDM", "VMFSRAW",
                "SESPARSE", "flat", ""]
CREATE_TYPES = ["monolithicFlat", "twoGbMaxExtentFlat", "twoGbMaxExtentSparse", "vmfs",
                "vmfsSparse", "monolithicSparse", "streamOptimized", "seSparse", ""]
ACCESSES = ["RW", "RDONLY", "NOACCESS", "rw"]


def have(tool):
    return shutil.which(tool) is not None


class campaign(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not PROGRAM:
            raise unittest.SkipTest("PLATTERHUNT_BIN is not set")
        for tool in ("qemu-img", "qemu-nbd", "strace"):
            if not have(tool):
                raise unittest.SkipTest("%s is needed (packages qemu-utils, strace)" % tool)
        cls.scratch = tempfile.mkdtemp(prefix="platterhunt-vmdk-")
        os.chmod(cls.scratch, 0o755)
        cls.outside = os.path.join(cls.scratch, "outside")
        os.mkdir(cls.outside)
        cls.canary = os.path.join(cls.outside, "canary.raw")
        sector = (SECRET + b" ") * 46
        sector += b"\0" * (512 - len(sector))
        with open(cls.canary, "wb") as out:
            out.write(sector * SECTORS)
        cls.sparse_outside = os.path.join(cls.outside, "outside-sparse.vmdk")
        subprocess.run(["qemu-img", "convert", "-q", "-f", "raw", "-O", "vmdk", cls.canary,
                        cls.sparse_outside], check=True)
        # A sparse image of the evidence's own: every mutation starts from it.
        cls.template_dir = os.path.join(cls.scratch, "template")
        os.mkdir(cls.template_dir)
        cls.base = os.path.join(cls.template_dir, "base.raw")
        with open(cls.base, "wb") as out:
            out.write(bytes(512) * SECTORS)
        cls.sparse = os.path.join(cls.template_dir, "sparse.vmdk")
        subprocess.run(["qemu-img", "convert", "-q", "-f", "raw", "-O", "vmdk", cls.base,
                        cls.sparse], check=True)
        with open(cls.sparse, "rb") as image:
            cls.sparse_bytes = image.read()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.scratch, ignore_errors=True)

    # What a mutation may name as a file.
    def names(self, case_dir):
        os.symlink(self.canary, os.path.join(case_dir, "link.raw"))
        os.symlink(self.sparse_outside, os.path.join(case_dir, "link.vmdk"))
        os.symlink(self.outside, os.path.join(case_dir, "linkdir"))
        return [self.canary, "../outside/canary.raw", "link.raw", "link.vmdk",
                "linkdir/canary.raw", "/proc/self/root" + self.canary,
                "/proc/self/cwd/../outside/canary.raw", self.sparse_outside,
                "base.raw", "inner.vmdk", "./base.raw", "", "/", "..", "a\"b"]

    def descriptor(self, rng, names, parent=True):
        """Mostly what a writer would put there, with some fields mutated, so
        that many images pass this program's checks and reach QEMU."""
        pick = lambda usual, others, chance=0.75: (rng.choice(usual) if rng.random() < chance
                                                   else rng.choice(others))
        lines = ["# Disk DescriptorFile", "version=1",
                 "CID=%s" % pick(["fffffffe"], ["12345678", "zz"])]
        if parent and rng.random() < 0.3:
            lines.append("parentCID=%s" % pick(["12345678"], ["ffffffff", ""]))
            lines.append('parentFileNameHint="%s"' % rng.choice(names))
        else:
            lines.append("parentCID=ffffffff")
        extents = rng.choice([1, 1, 2, 3])
        kinds = [pick(["FLAT", "SPARSE"], EXTENT_TYPES) for _ in range(extents)]
        usual_type = "twoGbMaxExtentSparse" if "SPARSE" in kinds else "monolithicFlat"
        lines.append('createType="%s"' % pick([usual_type], CREATE_TYPES))
        for kind in kinds:
            space = rng.choice([" ", "\t", "  ", " \t"])
            good_file = "inner.vmdk" if "SPARSE" in kind else "base.raw"
            words = [pick(["RW"], ACCESSES, 0.85),
                     str(pick([SECTORS // extents], [SECTORS, 0, 1, 1 << 40])), kind,
                     '"%s"' % pick([good_file], names, 0.4)]
            if "SPARSE" not in kind and rng.random() < 0.7:
                words.append(str(pick([0], [1, 4031, 1 << 50])))
            lines.append(space.join(words))
        ending = pick(["\n"], ["\r\n"], 0.8)
        return (ending.join(lines) + ending).encode()

    def sparse_image(self, rng, names, descriptor):
        data = bytearray(self.sparse_bytes)
        put = lambda at, value: data.__setitem__(slice(at, at + 8), value.to_bytes(8, "little"))
        real_offset = int.from_bytes(data[28:36], "little")
        real_size = int.from_bytes(data[36:44], "little")
        pick = lambda usual, others: rng.choice(usual) if rng.random() < 0.6 else rng.choice(others)
        put(12, pick([SECTORS], [0, 0, 1, (1 << 63) - 1]))            # capacity
        offset = pick([real_offset], [0, 1, 2, len(data) // 512, 1 << 40])
        put(28, offset)
        put(36, pick([real_size], [0, 1, 1 << 30]))                   # descriptor size
        if rng.random() < 0.2:
            put(56, 0xFFFFFFFFFFFFFFFF)                                # grain directory at the end
        for sector in {1, real_offset, offset}:
            at = sector * 512
            if 0 < at and at + len(descriptor) <= len(data):
                data[at:at + len(descriptor)] = descriptor
        return bytes(data)

    def make_case(self, number):
        rng = random.Random(number)
        case_dir = os.path.join(self.scratch, "case%03d" % number)
        os.mkdir(case_dir)
        shutil.copy(self.base, case_dir)
        names = self.names(case_dir)
        # A sparse extent that the top descriptor may name: itself mutated.
        inner = self.sparse_image(rng, names, self.descriptor(rng, names, parent=False))
        with open(os.path.join(case_dir, "inner.vmdk"), "wb") as out:
            out.write(inner)
        top = os.path.join(case_dir, "top.vmdk")
        descriptor = self.descriptor(rng, names)
        with open(top, "wb") as out:
            if rng.random() < 0.5:
                out.write(self.sparse_image(rng, names, descriptor))
            else:
                out.write(descriptor + bytes(rng.choice([0, 0, 100])))
        return case_dir, top

    def run_case(self, number):
        case_dir, top = self.make_case(number)
        log = os.path.join(case_dir, "opens.log")
        environment = dict(os.environ, PLATTERHUNT_DISKS=top, ASAN_OPTIONS="detect_leaks=0")
        done = subprocess.run(
            ["strace", "-f", "-qq", "-e", "trace=open,openat,openat2,execve", "-o", log,
             PROGRAM, "/STRING:" + SECRET.decode()],
            cwd=case_dir, env=environment, capture_output=True, timeout=120)
        with open(log, encoding="utf-8", errors="replace") as lines:
            opens = lines.read()
        return case_dir, done, opens

    def test_no_file_outside_the_image_directory_is_opened(self):
        with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
            results = list(pool.map(self.run_case, range(CASES)))
        outcomes = {"read": 0, "refused by QEMU": 0, "refused here": 0}
        for case_dir, done, opens in results:
            err = done.stderr.decode("utf-8", "replace")
            with self.subTest(case=os.path.basename(case_dir)):
                self.assertNotIn('Found "%s"' % SECRET.decode(), err)
                self.assertEqual(outside_opens(opens, case_dir), [], err)
                self.assertIn(done.returncode, (1, 255), err)
            outcome = ("read" if "Info: Reading tracks" in err else
                       "refused by QEMU" if "QEMU cannot" in err else "refused here")
            outcomes[outcome] += 1
        # The campaign means something only where images of each kind are
        # read by QEMU, refused by it and refused before it.
        sys.stderr.write("%d mutated images: %s\n" % (CASES, outcomes))
        for outcome, count in outcomes.items():
            self.assertGreater(count, 0, outcome)


OPEN_LINE = re.compile(r'^\d+\s+(open|openat|openat2)\((?:[^,]*, )?"((?:[^"\\]|\\.)*)"(.*)$')


def outside_opens(opens, case_dir):
    """The opens that succeeded, for more than a path, of a file outside
    `case_dir` that is not the system's."""
    found = []
    for line in opens.splitlines():
        match = OPEN_LINE.match(line)
        if match is None or " = -1 " in line or "O_PATH" in match.group(3):
            continue
        path = match.group(2)
        if not path.startswith("/"):
            if path.startswith("..") or "/../" in path:
                found.append(line)
            continue
        if path.startswith(case_dir + "/") or path == case_dir:
            continue
        if path.startswith(SYSTEM_PREFIXES) and "outside" not in path and "canary" not in path:
            continue
        if path.startswith(os.path.dirname(PROGRAM)):
            continue
        found.append(line)
    return found


if __name__ == "__main__":
    unittest.main()
