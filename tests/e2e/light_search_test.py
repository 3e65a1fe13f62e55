"""Searches of raw images (one string, a keyword list, /DECODE, the boot
signature), whose pieces helper threads read ahead and the run passes
over where nothing starts: every occurrence the image holds is told, at its place and with the
bytes around it as the image holds them, however it lies against the
pieces (their first and last bytes, across two of them, in the sector
before a piece that was passed over), and in a range that starts and ends
inside the image.  The oracle is Python's own search of the image's bytes.

Run by CTest with PLATTERHUNT_BIN (the program).
"""
import json
import os
import random
import re
import shutil
import subprocess
import tempfile
import unittest

PROGRAM = os.environ.get("PLATTERHUNT_BIN", "")
SECTOR = 512
TRACK = 63 * SECTOR  # a derived geometry's track
# The run reads about 1 MiB at once: 32 tracks.  The places below lie
# around those pieces' edges; they are a search's hardest places whatever
# the pieces are.
PIECE = 32 * TRACK
CONTEXT = 32
WORD = b"seamkeyword"


def planted_image(path, pieces, seed):
    """Random bytes with WORD at the edges of pieces, every other piece left
    without one but for near misses at the places where its first and last
    bytes meet the rest: a piece with one at its very start and two in one
    sector after a piece without, one that runs from a piece into the next,
    one in a piece's last sector whose context runs on into the next."""
    rng = random.Random(seed)
    data = bytearray(rng.randbytes(pieces * PIECE + 5 * SECTOR))
    # The random bytes hold none of the searched for.
    for part in (WORD, WORD[:-1]):
        data = bytearray(re.sub(re.escape(part), b"x" * len(part), bytes(data), flags=re.I))
    for piece in range(pieces):
        start = piece * PIECE
        kind = piece % 4
        if kind == 1:
            data[start:start + len(WORD)] = WORD
            data[start + 100:start + 100 + len(WORD)] = WORD
            data[start + 140:start + 140 + len(WORD)] = b"SeamKeyword"
            # Across the piece's end into the next one.
            at = start + PIECE - 5
            data[at:at + len(WORD)] = WORD
        elif kind == 3:
            at = start + PIECE - 20
            data[at:at + len(WORD)] = WORD.upper()
        else:
            # Near misses where a piece's first and last bytes meet the rest.
            for at in (start + 6 + 1024 - 5, start + PIECE - 512 - 5, start + PIECE - 1024 - 5):
                data[at:at + len(WORD) - 1] = WORD[:-1]
    # Boot signatures at the ends of a piece's first and last sectors, and
    # none where the random bytes put them elsewhere.
    for sector in range(len(data) // SECTOR):
        if data[sector * SECTOR + 510:sector * SECTOR + 512] == b"\x55\xaa":
            data[sector * SECTOR + 511] = 0
    for piece in range(0, pieces, 3):
        for sector in (piece * PIECE // SECTOR, (piece + 1) * PIECE // SECTOR - 1):
            data[sector * SECTOR + 510:sector * SECTOR + 512] = b"\x55\xaa"
    with open(path, "wb") as out:
        out.write(data)
    return bytes(data)


def occurrences(data, start, end):
    """Every case-insensitive occurrence of WORD that starts in [start, end)."""
    return [m.start() for m in re.finditer(b"(?=" + re.escape(WORD) + b")", data, flags=re.I)
            if start <= m.start() < end]


def finds_of(report):
    with open(report) as lines:
        return [record for record in map(json.loads, lines) if record["type"] == "find"]


class LightSearchTest(unittest.TestCase):
    # What the program runs under: here every core of the machine, so as
    # many helpers as it takes (up to three).
    prefix = []

    @classmethod
    def setUpClass(cls):
        if not PROGRAM:
            raise unittest.SkipTest("PLATTERHUNT_BIN is not set")
        cls.work = tempfile.mkdtemp(prefix="platterhunt-light-")
        cls.image = os.path.join(cls.work, "disk.img")
        cls.data = planted_image(cls.image, 40, 7)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def search(self, *arguments):
        report = os.path.join(self.work, "report.jsonl")
        if os.path.exists(report):
            os.remove(report)
        env = dict(os.environ, PLATTERHUNT_DISKS=self.image)
        done = subprocess.run([*self.prefix, PROGRAM, *arguments, "/REPORT:" + report], env=env,
                              capture_output=True, timeout=120)
        self.assertIn(done.returncode, (0, 1), done.stderr.decode(errors="replace"))
        with open(report) as lines:
            records = [json.loads(line) for line in lines]
        return done, records

    def check_string_finds(self, records, start, end):
        finds = [r for r in records if r["type"] == "find"]
        expected = occurrences(self.data, start, end)
        self.assertEqual(sorted(f["offset"] for f in finds), expected)
        for find in finds:
            at = find["offset"]
            self.assertEqual(bytes.fromhex(find["match_hex"]).lower(), WORD)
            self.assertEqual(find["match"].lower(), WORD.decode())
            # The context is the image's own bytes, as far as the range goes
            # before the find and the disk after it.
            self.assertEqual(bytes.fromhex(find["before_hex"]),
                             self.data[max(start, at - CONTEXT):at], at)
            self.assertEqual(bytes.fromhex(find["after_hex"]),
                             self.data[at + len(WORD):at + len(WORD) + CONTEXT], at)
            self.assertEqual(find["lba"], at // SECTOR)

    def test_the_whole_image(self):
        done, records = self.search("/STRING:" + WORD.decode())
        self.assertEqual(done.returncode, 0, done.stderr.decode(errors="replace")[-2000:])
        self.check_string_finds(records, 0, len(self.data))
        # One line per sector with finds, and the count of its occurrences.
        lines = re.findall(rb"at c:h:s \S+ (\d+) time", done.stderr)
        self.assertEqual(sum(int(n) for n in lines), len(occurrences(self.data, 0, len(self.data))))

    def test_a_range_inside_the_image(self):
        # The range starts inside a piece of the whole disk and ends before
        # its last cylinder.
        _, records = self.search("/STRING:" + WORD.decode())
        geometry = next(r for r in records if r["type"] == "disk")["geometry"]
        per_cylinder = geometry["heads"] * TRACK
        last = geometry["cylinders"] - 3
        done, records = self.search("/STRING:" + WORD.decode(), "/STARTCYL:1", f"/ENDCYL:{last}")
        self.assertEqual(done.returncode, 0, done.stderr.decode(errors="replace")[-2000:])
        self.check_string_finds(records, per_cylinder, (last + 1) * per_cylinder)

    def test_a_keyword_list_and_decode(self):
        words = os.path.join(self.work, "words.txt")
        with open(words, "wb") as out:
            out.write(WORD + b"\n")
        for extra in ((), ("/DECODE",)):
            done, records = self.search("/STRINGS:" + words, "/UTF16", *extra)
            self.assertEqual(done.returncode, 0, done.stderr.decode(errors="replace")[-2000:])
            self.check_string_finds(records, 0, len(self.data))

    def test_boot_signatures(self):
        done, records = self.search("/MBRSIG")
        self.assertEqual(done.returncode, 0)
        signed = [s for s in range(len(self.data) // SECTOR)
                  if self.data[s * SECTOR + 510:s * SECTOR + 512] == b"\x55\xaa"]
        found = [r["lba"] for r in records if r["type"] == "signature"]
        self.assertEqual(found, signed)


class LightSearchOnTwoCoresTest(LightSearchTest):
    """The same on two cores: the run and one helper."""
    prefix = ["taskset", "-c", "0,1"]

    @classmethod
    def setUpClass(cls):
        if shutil.which("taskset") is None or len(os.sched_getaffinity(0)) < 3:
            raise unittest.SkipTest("taskset, and more than two cores, are needed to run on two")
        super().setUpClass()


if __name__ == "__main__":
    unittest.main()
