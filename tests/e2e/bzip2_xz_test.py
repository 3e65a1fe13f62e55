"""/DECODE of bzip2 and xz streams and of the tar archives inside them:
files written by bzip2, xz and GNU tar (its own format and POSIX's, with a
name too long for a tar header), and a zip member that Python's zipfile
compressed with bzip2, on FAT32 and NTFS: each phrase found in its stream
and tar member and placed in its file.  Streams cut short or damaged on a
bare disk, whose finds are what Python's bz2 and lzma decode of the same
bytes before the cut or the damage.

Run by CTest with PLATTERHUNT_BIN.  Needs bzip2, xz and tar; mkfs.fat and
mcopy (FAT32); mkntfs and ntfscp (NTFS).  A test skips, saying so, where
one is missing.
"""
import bz2
import json
import lzma
import os
import random
import shutil
import subprocess
import sys
import tempfile
import unittest
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from decode_test import (FILE_SYSTEM_TOOLS, MIB, PROGRAM, docx, file_system_disk,  # noqa: E402
                         find_lines, have, run)


def log_text(seed, lines, phrases):
    """Lines of a log that does not repeat itself (so that bzip2 -1 makes a
    block of every 100 kB or so), with phrase i in line phrases[i]."""
    rng = random.Random(seed)
    words = ["login", "failed", "session", "opened", "closed", "root", "cron", "sshd"]
    out = []
    for number in range(lines):
        line = "%06d %s %s %08x" % (number, rng.choice(words), rng.choice(words),
                                    rng.getrandbits(32))
        if number in phrases:
            line += " " + phrases[number]
        out.append(line)
    return ("\n".join(out) + "\n").encode()


def tool(arguments, data):
    return subprocess.run(arguments, input=data, capture_output=True, check=True).stdout


def decoded_before_fault(decompressor, data):
    """What the decompressor gives for `data` fed a sector at a time, up to
    where it fails."""
    out = b""
    for at in range(0, len(data), 512):
        try:
            out += decompressor.decompress(data[at:at + 512])
        except (OSError, EOFError, lzma.LZMAError):
            break
        if decompressor.eof:
            break
    return out


class files_test(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not PROGRAM:
            raise unittest.SkipTest("PLATTERHUNT_BIN is not set")
        if not have("bzip2", "xz", "tar"):
            raise unittest.SkipTest("bzip2, xz and tar are needed")
        cls.work = tempfile.mkdtemp()
        folder = os.path.join(cls.work, "docs")
        os.mkdir(folder)
        with open(os.path.join(folder, "letter.docx"), "wb") as f:
            f.write(docx("The tarbzdocxphrase contract was signed."))
        with open(os.path.join(folder, "notes.txt"), "wb") as f:
            f.write(log_text(3, 2000, {1500: "tarxzphrase"}))
        # A path of more than 100 bytes: a long-name entry (GNU) or an
        # extended header (POSIX) names it.
        deep = os.path.join(folder, "quarterly-minutes-of-the-board-" * 3)
        os.mkdir(deep)
        with open(os.path.join(deep, "deep.txt"), "wb") as f:
            f.write(b"the longnamephrase is in a deep folder\n")
        cls.deep = "docs/" + "quarterly-minutes-of-the-board-" * 3 + "/deep.txt"
        memo = os.path.join(cls.work, "memo.zip")
        with zipfile.ZipFile(memo, "w", zipfile.ZIP_BZIP2) as archive:
            archive.writestr("memo.txt", b"the zipbzphrase memo " * 50)
        cls.files = {
            # Four blocks or more: the phrase is in the last.
            "app.log.bz2": tool(["bzip2", "-1"], log_text(1, 12000, {11990: "bzlogphrase"})),
            "app.log.xz": tool(["xz", "-6"], log_text(2, 5000, {4000: "xzlogphrase"})),
            "docs.tar.bz2": subprocess.run(["tar", "-cjf", "-", "-C", cls.work, "docs"],
                                           capture_output=True, check=True).stdout,
            "docs.tar.xz": subprocess.run(["tar", "-cJf", "-", "-C", cls.work, "docs"],
                                          capture_output=True, check=True).stdout,
            "docs.tar.gz": subprocess.run(["tar", "--format=posix", "-czf", "-", "-C", cls.work,
                                           "docs"], capture_output=True, check=True).stdout,
            "memo.zip": open(memo, "rb").read(),
        }
        cls.words = os.path.join(cls.work, "words.txt")
        with open(cls.words, "w") as f:
            f.write("bzlogphrase\nxzlogphrase\ntarbzdocxphrase\ntarxzphrase\nzipbzphrase\n"
                    "longnamephrase\n")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def make_disk(self, kind):
        sources = {}
        for name, data in self.files.items():
            sources[name] = os.path.join(self.work, "in-" + name)
            with open(sources[name], "wb") as f:
                f.write(data)
        return file_system_disk(os.path.join(self.work, kind + ".img"), kind, sources)

    def test_each_phrase_is_found_in_its_stream_and_placed_in_its_file(self):
        # (phrase, file): the kinds and names of its chain
        expected = {
            ("bzlogphrase", "/app.log.bz2"): [("bzip2 stream", "")],
            ("xzlogphrase", "/app.log.xz"): [("xz stream", "")],
            # The member's data is a bzip2 stream: told once, as the member.
            ("zipbzphrase", "/memo.zip"): [("zip member", "memo.txt")],
        }
        for path, outer in (("/docs.tar.bz2", "bzip2 stream"), ("/docs.tar.xz", "xz stream"),
                            ("/docs.tar.gz", "gzip member")):
            expected[("tarxzphrase", path)] = [(outer, ""), ("tar member", "docs/notes.txt")]
            expected[("tarbzdocxphrase", path)] = [(outer, ""),
                                                   ("tar member", "docs/letter.docx"),
                                                   ("zip member", "word/document.xml")]
            expected[("longnamephrase", path)] = [(outer, ""), ("tar member", self.deep)]
        for kind, tools in FILE_SYSTEM_TOOLS.items():
            with self.subTest(file_system=kind):
                if not have(*tools):
                    self.skipTest("%s are not installed" % " and ".join(tools))
                disk = self.make_disk(kind)
                report = os.path.join(self.work, kind + ".json")
                status, out = run(disk, "/STRINGS:" + self.words, "/DECODE", "/FILES",
                                  "/REPORT:" + report)
                self.assertEqual(status, 0, out)
                self.assertIn("Info: 6 of 6 keywords found", out)
                with open(report) as f:
                    records = [json.loads(line) for line in f]
                finds = [r for r in records if r["type"] == "find"]
                told = {}
                for find in finds:
                    self.assertEqual((find["decoding"], find["checksum"]),
                                     ("complete", "verified"), find)
                    told.setdefault((find["keyword"], find["path"]), set()).add(
                        tuple((link["kind"], link.get("name", "")) for link in find["chain"]))
                self.assertEqual(told, {key: {tuple(chain)} for key, chain in expected.items()},
                                 out)
                # One record per occurrence: the memo's 50, once each.
                self.assertEqual(len([r for r in finds if r["keyword"] == "zipbzphrase"]), 50)
                end = [r for r in records if r["type"] == "end"][0]
                self.assertIn('Found "tarbzdocxphrase" in xz stream > tar member "docs/letter.docx" '
                              '> zip member "word/document.xml" at', out)
                self.assertEqual(end["containers"]["bzip2 stream"]["decoded"], 2, end)
                self.assertEqual(end["containers"]["xz stream"]["decoded"], 2, end)
                self.assertEqual(end["containers"]["bzip2 stream"]["damaged"], 0, end)
                self.assertEqual(end["containers"]["xz stream"]["damaged"], 0, end)


class faults_test(unittest.TestCase):
    """Streams on a bare disk of zeros, cut short or with a byte changed;
    each phrase is found exactly where Python's decoder gives it."""

    def test_cut_and_damaged_streams_give_what_their_own_bytes_decode_to(self):
        if not PROGRAM:
            self.skipTest("PLATTERHUNT_BIN is not set")
        if not have("bzip2", "xz"):
            self.skipTest("bzip2 and xz are needed")
        work = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, work, True)
        phrases = {500: "firstblockword", 6000: "middleblockword", 11900: "lastblockword"}
        text = log_text(9, 12000, phrases)
        bzipped = tool(["bzip2", "-1"], text)
        xzipped = tool(["xz", "-6"], text)

        def flipped(data):
            changed = bytearray(data)
            changed[len(data) // 2] ^= 0x20
            return bytes(changed)
        cases = [  # (name, the bytes on the disk, Python's decoder, what the JSON says)
            ("bzip2 cut", bzipped[: len(bzipped) * 6 // 10], bz2.BZ2Decompressor, "cut short"),
            ("bzip2 damaged", flipped(bzipped), bz2.BZ2Decompressor, "damaged"),
            ("xz cut", xzipped[: len(xzipped) // 2], lzma.LZMADecompressor, "cut short"),
        ]
        for name, on_disk, decompressor, decoding in cases:
            with self.subTest(case=name):
                disk = os.path.join(work, "disk.img")
                with open(disk, "wb") as f:
                    f.truncate(8 * MIB)
                    f.seek(MIB + 1024)
                    f.write(on_disk)
                words = os.path.join(work, "words.txt")
                with open(words, "w") as f:
                    f.write("\n".join(phrases.values()) + "\n")
                report = os.path.join(work, name.replace(" ", "-") + ".json")
                status, out = run(disk, "/STRINGS:" + words, "/DECODE", "/REPORT:" + report)
                oracle = decoded_before_fault(decompressor(), on_disk)
                wanted = sorted(p for p in phrases.values() if p.encode() in oracle)
                self.assertTrue(wanted, "the case cuts before every phrase")
                self.assertLess(len(wanted), len(phrases), "the case cuts after every phrase")
                with open(report) as f:
                    records = [json.loads(line) for line in f]
                finds = [r for r in records if r["type"] == "find"]
                self.assertEqual(sorted(r["keyword"] for r in finds), wanted, out)
                for find in finds:
                    self.assertEqual(find["decoding"], decoding, find)
                    self.assertEqual(find["offset"], MIB + 1024, find)
                end = [r for r in records if r["type"] == "end"][0]
                kind = name.split()[0] + " stream"
                self.assertEqual(end["containers"][kind]["damaged"], 1, end)
                self.assertIn("%ss: 0 decoded, 1 damaged or cut short" % kind, out)

    def test_a_damaged_xz_stream_claims_nothing(self):
        """Its one check is at its end: what it decoded before the damage
        cannot be shown to be its own, and the summary says it is damaged."""
        if not PROGRAM or not have("xz"):
            self.skipTest("PLATTERHUNT_BIN and xz are needed")
        work = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, work, True)
        xzipped = bytearray(tool(["xz", "-6"], log_text(4, 8000, {10: "earlyxzword"})))
        xzipped[len(xzipped) // 2] ^= 0x20
        disk = os.path.join(work, "disk.img")
        with open(disk, "wb") as f:
            f.truncate(4 * MIB)
            f.seek(512 * 7)
            f.write(xzipped)
        status, out = run(disk, "/STRING:earlyxzword", "/DECODE")
        self.assertEqual(status, 1, out)
        self.assertEqual(find_lines(out), [])
        self.assertIn("xz streams: 0 decoded, 1 damaged or cut short", out)


if __name__ == "__main__":
    unittest.main()
