"""A name list in Latin, Greek, Cyrillic and CJK script, planted on a disk
the test makes in every encoding the program knows, in upper, lower, title
and decomposed spellings, at odd offsets and across track seams, is found
exactly where an oracle finds it: the disk decoded in each encoding, every
character folded with Python's own casefold and unicodedata.normalize, the
names looked for character by character.  A bare /STRING: keeps comparing
bytes with only ASCII letters in either case; unknown encodings are refused
and names a code page cannot write are warned about before the disk is
opened; keywords that are not UTF-8 are told apart from their UTF-8 twins.

Run by CTest with PLATTERHUNT_BIN (the program).  The search runs on the
image file, and on a loop device over it where the kernel allows one.
"""
import json
import os
import random
import subprocess
import tempfile
import unicodedata
import unittest

PROGRAM = os.environ.get("PLATTERHUNT_BIN", "")
TRACK_BYTES = 63 * 512  # a raw image is read as tracks of 63 sectors
DISK_BYTES = 64 * TRACK_BYTES

NAMES = ["Müller", "straße", "Dvořák", "Zoë", "Ærøskøbing", "İstanbul", "σοφία", "Ολγα",
         "Ольга", "Щукин", "東京", "김민준"]

# The program's name of each encoding, and Python's.
ENCODINGS = [("utf-8", "utf-8"), ("utf-16le", "utf-16-le"), ("utf-16be", "utf-16-be"),
             ("windows-1252", "cp1252"), ("windows-1250", "cp1250"),
             ("windows-1251", "cp1251"), ("windows-1253", "cp1253"),
             ("iso-8859-1", "latin-1"), ("cp437", "cp437"), ("cp850", "cp850")]
FORM_OF_CODEC = {"utf-8": "utf8", "utf-16-le": "utf16le", "utf-16-be": "utf16be",
                 "cp1252": "windows-1252", "cp1250": "windows-1250",
                 "cp1251": "windows-1251", "cp1253": "windows-1253",
                 "latin-1": "iso-8859-1", "cp437": "cp437", "cp850": "cp850"}


def key_of(text):
    """The canonical caseless form, character by character."""
    return unicodedata.normalize(
        "NFD", unicodedata.normalize("NFD", text).casefold())


def spellings(name):
    forms = {name, name.upper(), name.lower(), name.title()}
    if name == "straße":
        forms |= {"STRASSE", "Straſſe", "STRAẞE"}
    return sorted({unicodedata.normalize(n, f) for f in forms for n in ("NFC", "NFD")})


def make_disk(path, seed):
    """Random bytes with every spelling of every name planted in every
    encoding that can write it; a third of them across a track seam."""
    rng = random.Random(seed)
    disk = bytearray(rng.getrandbits(8) for _ in range(DISK_BYTES))
    taken = []
    planted = 0
    for name in NAMES:
        for spelling in spellings(name):
            for _, codec in ENCODINGS:
                try:
                    data = spelling.encode(codec)
                except UnicodeEncodeError:
                    continue
                for _ in range(100):
                    if rng.random() < 0.33:
                        seam = TRACK_BYTES * rng.randrange(1, DISK_BYTES // TRACK_BYTES)
                        at = seam - rng.randrange(1, len(data))
                    else:
                        at = rng.randrange(0, DISK_BYTES - len(data))
                    # A gap of a few bytes keeps plants from running into each other.
                    if all(at + len(data) + 4 <= a or b + 4 <= at for a, b in taken):
                        break
                else:
                    raise AssertionError("no room for a plant")
                disk[at:at + len(data)] = data
                taken.append((at, at + len(data)))
                planted += 1
    with open(path, "wb") as out:
        out.write(disk)
    return bytes(disk), planted


def characters(disk, codec):
    """Runs of decoded characters: lists of (character, start, end)."""
    runs, run = [], []

    def flush():
        nonlocal run
        if run:
            runs.append(run)
        run = []

    if codec.startswith("utf-16"):
        big_endian = codec.endswith("be")
        for parity in (0, 1):
            at = parity
            while at + 2 <= len(disk):
                unit = int.from_bytes(disk[at:at + 2], "big" if big_endian else "little")
                size = 4 if 0xD800 <= unit < 0xDC00 else 2
                try:
                    run.append((disk[at:at + size].decode(codec), at, at + size))
                    at += size
                except UnicodeDecodeError:
                    flush()
                    at += 2
            flush()
        return runs
    if codec == "utf-8":
        at = 0
        while at < len(disk):
            for size in (1, 2, 3, 4):
                try:
                    run.append((disk[at:at + size].decode("utf-8"), at, at + size))
                    at += size
                    break
                except UnicodeDecodeError:
                    continue
            else:
                flush()
                at += 1
        flush()
        return runs
    for at in range(len(disk)):
        try:
            run.append((disk[at:at + 1].decode(codec), at, at + 1))
        except UnicodeDecodeError:
            flush()
    flush()
    return runs


def oracle(disk, names):
    """(name index, start, end) -> the forms the bytes are the name in."""
    keys = [key_of(name) for name in names]
    found = {}
    for _, codec in ENCODINGS:
        for run in characters(disk, codec):
            text, starts, ends = "", {}, {}
            for character, start, end in run:
                starts[len(text)] = start
                text += key_of(character)
                ends[len(text)] = end
            for index, key in enumerate(keys):
                at = text.find(key)
                while at >= 0:
                    if at in starts and at + len(key) in ends:
                        found.setdefault((index, starts[at], ends[at + len(key)]), set()).add(
                            FORM_OF_CODEC[codec])
                    at = text.find(key, at + 1)
    return found


def run(args):
    result = subprocess.run([PROGRAM] + args, capture_output=True, timeout=600)
    return result.returncode, result.stderr.decode("utf-8", "replace")


def finds_of(report):
    with open(report, encoding="utf-8") as lines:
        records = [json.loads(line) for line in lines]
    return [r for r in records if r["type"] == "find"], records[0]


class encodings_test(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.TemporaryDirectory()
        cls.disk_path = os.path.join(cls.work.name, "names.img")
        cls.disk, cls.planted = make_disk(cls.disk_path, 2026)
        cls.names_path = os.path.join(cls.work.name, "names.txt")
        with open(cls.names_path, "w", encoding="utf-8") as out:
            out.write("\n".join(NAMES) + "\n")
        cls.expected = oracle(cls.disk, NAMES)

    @classmethod
    def tearDownClass(cls):
        cls.work.cleanup()

    def search_all_encodings(self, disk):
        report = tempfile.mktemp(suffix=".jsonl", dir=self.work.name)
        status, err = run(["/STRINGS:" + self.names_path,
                           "/ENCODINGS:" + ",".join(name for name, _ in ENCODINGS),
                           "/REPORT:" + report, disk])
        self.assertEqual(status, 0, err)
        finds, _ = finds_of(report)
        return finds, err

    def check_against_oracle(self, finds):
        seen = {}
        for find in finds:
            where = (find["keyword_index"], find["offset"],
                     find["offset"] + len(bytes.fromhex(find["match_hex"])))
            self.assertNotIn(where, seen, "the same bytes told twice")
            seen[where] = find["form"]
            self.assertEqual(bytes.fromhex(find["match_hex"]),
                             self.disk[where[1]:where[2]])
        self.assertEqual(sorted(seen), sorted(self.expected))
        for where, form in seen.items():
            self.assertIn(form, self.expected[where], where)

    def test_every_spelling_in_every_encoding_is_found_where_the_oracle_finds_it(self):
        # Every plant is found (the oracle finds at least them).
        self.assertGreaterEqual(len(self.expected), self.planted)
        finds, err = self.search_all_encodings(self.disk_path)
        self.check_against_oracle(finds)
        self.assertIn("Info: 12 keywords in 10 encodings became", err)
        # A line per form found, named as the report names it.
        self.assertIn('Info: Found "σοφία" (UTF-16BE) at c:h:s', err)
        self.assertIn('Info: Found "Ольга" (Windows-1251) at c:h:s', err)

    def test_a_loop_device_gives_the_same_finds(self):
        attach = subprocess.run(["losetup", "--find", "--show", "--read-only", self.disk_path],
                                capture_output=True, text=True)
        if attach.returncode != 0:
            self.skipTest("no loop device: " + attach.stderr.strip())
        device = attach.stdout.strip()
        try:
            finds, _ = self.search_all_encodings(device)
            self.check_against_oracle(finds)
        finally:
            subprocess.run(["losetup", "--detach", device])

    def test_a_bare_string_keeps_comparing_bytes(self):
        report = os.path.join(self.work.name, "bare.jsonl")
        keyword = "müller".encode("utf-8")
        status, err = run(["/STRING:müller", "/REPORT:" + report, self.disk_path])
        finds, _ = finds_of(report)
        lowered = self.disk.lower()  # bytes.lower folds ASCII letters only
        expected = []
        at = lowered.find(keyword)
        while at >= 0:
            expected.append(at)
            at = lowered.find(keyword, at + 1)
        self.assertTrue(expected)
        self.assertEqual(sorted(f["offset"] for f in finds), expected)
        self.assertTrue(all(f["form"] == "ascii" for f in finds))
        self.assertNotIn("became", err)

    def test_unknown_encodings_are_refused_and_unwritable_names_warned_before_the_disk(self):
        for given, shown in (("utf-8,klingon", '"klingon"'), ("cp1252,", "(an empty name)")):
            status, err = run(["/STRINGS:" + self.names_path, "/ENCODINGS:" + given,
                               self.disk_path])
            self.assertEqual(status, 1, err)
            self.assertIn("Error: /ENCODINGS: " + shown + " is not an encoding", err)
            # The names it knows, with the other names each is known by.
            self.assertIn("this program knows: utf-8 (utf8, ascii), utf-16le (utf16le), "
                          "utf-16be (utf16be), windows-1252 (cp1252), windows-1250 (cp1250), "
                          "windows-1251 (cp1251), windows-1253 (cp1253), iso-8859-1 (iso8859-1, "
                          "latin1, latin-1), cp437 (ibm437), cp850 (ibm850)\n", err)
            self.assertNotIn("Info: Disk 1", err)
        status, err = run(["/STRINGS:" + self.names_path, "/ENCODINGS:CP1252,Latin1",
                           self.disk_path])
        lines = err.splitlines()
        warning = [line for line in lines if line.startswith("Warning:")]
        self.assertEqual(len(warning), 2, err)  # one per code page
        self.assertIn('"σοφία"', warning[0])
        self.assertIn('"Ольга"', warning[0])
        self.assertNotIn('"Müller"', warning[0])
        self.assertIn("cannot be written in Windows-1252", warning[0])
        self.assertIn("cannot be written in ISO-8859-1", warning[1])
        self.assertLess(lines.index(warning[0]),
                        next(i for i, line in enumerate(lines) if line.startswith("Info: Disk")))

    def test_a_keyword_that_is_not_utf8_is_told_apart_from_its_utf8_twin(self):
        twins = os.path.join(self.work.name, "twins.txt")
        with open(twins, "wb") as out:
            out.write("Müller\n".encode("latin-1") + "Müller\n".encode("utf-8"))
        report = os.path.join(self.work.name, "twins.jsonl")
        status, err = run(["/STRINGS:" + twins, "/REPORT:" + report, self.disk_path])
        self.assertEqual(status, 0, err)
        finds, start = finds_of(report)
        texts = [(k["text"], k["hex"]) for k in start["keywords"]]
        self.assertEqual(texts, [("M\\xfcller", "4dfc6c6c6572"),
                                 ("Müller", "4dc3bc6c6c6572")])
        latin1 = [f for f in finds if f["keyword_index"] == 0]
        self.assertTrue(latin1)
        for find in latin1:
            self.assertEqual(find["form"], "ascii")
            self.assertEqual(find["match_hex"][2:4], "fc")  # its own byte, as given
        # With /ENCODINGS: such a keyword is refused, naming its line.
        status, err = run(["/STRINGS:" + twins, "/ENCODINGS:utf-8", self.disk_path])
        self.assertEqual(status, 1)
        self.assertIn("line 1: not UTF-8 text, which /ENCODINGS: needs", err)


if __name__ == "__main__":
    unittest.main()
