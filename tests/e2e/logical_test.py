"""/LOGICAL: files read as their file systems assemble them, on file systems
made by their own tools (mkfs.vfat and mtools, mkfs.ext4 and debugfs,
mkntfs, ntfscp and ntfs-3g).  Each fixture holds many unique phrases in
one file; which of them the disk's bytes do not show as they stand (across
a fragment's join, inside NTFS compression, over the bytes an MFT entry's
update sequence stands on) is worked out here from The Sleuth Kit's own
`istat` and `icat` and from the image's bytes, and the program must find
every phrase exactly once: those the bytes show as the plain search does,
the others as finds of their file, with the disk pieces `istat` gives.

Run by CTest with PLATTERHUNT_BIN.  A test skips, saying so, where a tool is
missing or the kernel refuses a FUSE mount.
"""
import collections
import contextlib
import gzip
import io
import json
import os
import random
import re
import shutil
import string
import subprocess
import sys
import tempfile
import unittest
import zipfile
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from decode_test import PROGRAM, have  # noqa: E402

MIB = 1 << 20


def phrases(prefix, count):
    """Unique phrases, each followed by a space, and where each starts: the
    prefix and random letters (keywords that share no long run of letters,
    as real ones do not)."""
    chooser = random.Random(prefix)
    text, starts = "", {}
    while len(starts) < count:
        word = prefix + "".join(chooser.choice(string.ascii_lowercase) for _ in range(9))
        if word in starts:
            continue
        starts[word] = len(text)
        text += word + " "
    return text.encode("ascii"), starts


def search(disk, keywords, work, *extra):
    """Runs the program on `disk` with `keywords`; its exit status, its
    human report and the records of its JSON report."""
    keyword_file = os.path.join(work, "keywords.txt")
    with open(keyword_file, "w") as f:
        f.write("\n".join(keywords) + "\n")
    report = os.path.join(work, "report.json")
    if os.path.exists(report):
        os.remove(report)
    env = dict(os.environ, PLATTERHUNT_DISKS=disk)
    done = subprocess.run([PROGRAM, "/STRINGS:" + keyword_file, "/REPORT:" + report, *extra],
                          env=env, capture_output=True, timeout=600)
    with open(report) as f:
        records = [json.loads(line) for line in f]
    return done.returncode, done.stderr.decode("utf-8", "replace"), records


def inode_of(disk, name):
    listing = subprocess.run(["fls", "-r", "-p", disk], capture_output=True, text=True,
                             check=True)
    for line in listing.stdout.splitlines():
        match = re.match(r"^\+*\s*\S+ \*?\s*(\d+)(?:-\d+-\d+)?:\t(.*)$", line)
        if match and match.group(2) == name:
            return match.group(1)
    raise AssertionError("%s not in the listing:\n%s" % (name, listing.stdout))


def istat_numbers(disk, inode, heading):
    """The numbers istat lists under `heading` ("Sectors:", "Direct Blocks:")."""
    lines = subprocess.run(["istat", disk, inode], capture_output=True, text=True,
                           check=True).stdout.splitlines()
    at = lines.index(heading)
    numbers = []
    for line in lines[at + 1:]:
        if not line.strip() or not re.match(r"^[\d ]+$", line):
            break
        numbers += [int(n) for n in line.split()]
    return numbers


def disk_offsets(units, unit_bytes):
    """The disk byte of every byte of a file whose units (sectors, blocks)
    istat lists in file order."""
    return [unit * unit_bytes + i for unit in units for i in range(unit_bytes)]


def finds_by_keyword(records):
    by_keyword = {}
    for record in records:
        if record["type"] == "find":
            by_keyword.setdefault(record["keyword"], []).append(record)
    return by_keyword


class logical_test(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not PROGRAM:
            raise unittest.SkipTest("PLATTERHUNT_BIN is not set")
        if not have("fls", "istat", "icat"):
            raise unittest.SkipTest("The Sleuth Kit's tools (fls, istat, icat) are not installed")
        cls.work = tempfile.mkdtemp()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.work, name)

    @contextlib.contextmanager
    def mounted_ntfs(self, name, mib, *options):
        """A new NTFS image of `mib` MiB, mounted by ntfs-3g with `options`
        while the block runs (the test skipped where the kernel refuses);
        yields the image and the mount point."""
        if not have("mkntfs", "ntfs-3g") or not os.path.exists("/dev/fuse"):
            self.skipTest("mkntfs and ntfs-3g with /dev/fuse are needed")
        disk = self.path(name)
        with open(disk, "wb") as f:
            f.truncate(mib * MIB)
        subprocess.run(["mkntfs", "-F", "-Q", "-q", disk], check=True, capture_output=True)
        mount = self.path("mnt-" + name)
        os.makedirs(mount, exist_ok=True)
        mounted = subprocess.run(["ntfs-3g", *options, disk, mount], capture_output=True,
                                 text=True)
        if mounted.returncode != 0:
            self.skipTest("the kernel refused the FUSE mount: " + mounted.stderr.strip())
        try:
            yield disk, mount
        finally:
            subprocess.run(["umount", mount], check=True)

    def write(self, name, data):
        with open(self.path(name), "wb") as f:
            f.write(data)
        return self.path(name)

    def fat16_fragmented(self):
        """FAT16 of one-sector clusters: ten small files, every other one
        deleted, then the phrases' file written into the holes."""
        disk = self.path("fat16.img")
        with open(disk, "wb") as f:
            f.truncate(16 * MIB)
        subprocess.run(["mkfs.vfat", "-F", "16", "-s", "1", disk], check=True,
                       capture_output=True)
        for i in range(10):
            small = self.write("s%d.txt" % i, b"s" * 500)
            subprocess.run(["mcopy", "-i", disk, small, "::S%d.TXT" % i], check=True)
        for i in range(0, 10, 2):
            subprocess.run(["mdel", "-i", disk, "::S%d.TXT" % i], check=True)
        text, starts = phrases("fat", 300)
        subprocess.run(["mcopy", "-i", disk, self.write("big.txt", text), "::BIG.TXT"],
                       check=True)
        return disk, "BIG.TXT", text, starts, "Sectors:", 512

    def fat16_with_holes(self, name):
        """A 30 MiB FAT16 of one-sector clusters whose free space, after 60
        small files, is the one-sector holes of every other one deleted."""
        disk = self.path(name)
        with open(disk, "wb") as f:
            f.truncate(30 * MIB)
        subprocess.run(["mkfs.vfat", "-F", "16", "-s", "1", disk], check=True,
                       capture_output=True)
        for i in range(60):
            small = self.write("s%d.txt" % i, b"s" * 500)
            subprocess.run(["mcopy", "-i", disk, small, "::S%02d.TXT" % i], check=True)
        for i in range(0, 60, 2):
            subprocess.run(["mdel", "-i", disk, "::S%02d.TXT" % i], check=True)
        return disk

    def ext4_fragmented(self):
        """ext4 of 1 KiB blocks, written by debugfs: twenty small files,
        every other one removed, then the phrases' file into the holes."""
        disk = self.path("ext4.img")
        with open(disk, "wb") as f:
            f.truncate(16 * MIB)
        subprocess.run(["mkfs.ext4", "-q", "-b", "1024", "-O", "^has_journal", disk],
                       check=True, capture_output=True)
        commands = []
        for i in range(20):
            commands.append("write %s s%d.txt" % (self.write("s%d.txt" % i, b"s" * 1000), i))
        commands += ["rm s%d.txt" % i for i in range(0, 20, 2)]
        text, starts = phrases("ext", 1200)
        commands.append("write %s big.txt" % self.write("big.txt", text))
        subprocess.run(["debugfs", "-w", "-f", "-", disk], input="\n".join(commands) + "\n",
                       text=True, check=True, capture_output=True)
        return disk, "big.txt", text, starts, "Direct Blocks:", 1024

    def check_phrases_across_joins(self, fixture):
        disk, name, text, starts, heading, unit_bytes = fixture
        inode = inode_of(disk, name)
        self.assertEqual(subprocess.run(["icat", disk, inode], capture_output=True,
                                        check=True).stdout, text)
        where = disk_offsets(istat_numbers(disk, inode, heading), unit_bytes)
        # A phrase whose bytes are not one stretch of the disk lies across a join.
        across = {word for word, at in starts.items()
                  if where[at + len(word) - 1] - where[at] != len(word) - 1}
        self.assertTrue(across, "the fixture's file is not fragmented")
        status, human, records = search(disk, list(starts), self.work, "/LOGICAL", "/FILES")
        self.assertEqual(status, 0, human)
        by_keyword = finds_by_keyword(records)
        self.assertEqual(set(by_keyword), set(starts), human)
        for word, finds in by_keyword.items():
            self.assertEqual(len(finds), 1, (word, finds))
        from_file = {word for word, finds in by_keyword.items() if "storage" in finds[0]}
        self.assertEqual(from_file, across)
        # Every find is placed in the file: those of the disk's bytes by the
        # walk (which runs while the files are read), those of the file by it.
        for word, finds in by_keyword.items():
            self.assertEqual((finds[0]["place"], finds[0]["path"]), ("file", "/" + name), word)
        places = [r for r in records if r.get("type") == "place"]
        self.assertEqual([(p["path"], p["occurrences"]) for p in places],
                         [("/" + name, len(starts))], places)
        for word in across:
            find = by_keyword[word][0]
            at = starts[word]
            self.assertEqual(find["file_offset"], at)
            self.assertEqual(find["storage"], "fragmented")
            self.assertEqual(find["chain"][0]["name"], "/" + name)
            self.assertEqual(find["place"], "file")
            # Each piece: the disk stretch istat gives for those bytes.
            pieces = []
            for i in range(at, at + len(word)):
                if pieces and pieces[-1][0] + pieces[-1][1] == where[i]:
                    pieces[-1][1] += 1
                else:
                    pieces.append([where[i], 1])
            self.assertEqual([[p["offset"], p["length"]] for p in find["pieces"]], pieces)
            self.assertEqual([p["lba"] for p in find["pieces"]], [p[0] // 512 for p in pieces])
        self.assertIn("%d finds only there" % len(across), human)
        # Without /LOGICAL those phrases are not found at all.
        status, human, records = search(disk, sorted(across), self.work)
        self.assertEqual(status, 1, human)
        self.assertIn("no keyword found", human)

    def test_phrases_across_the_joins_of_fragmented_files(self):
        makers = [("fat16", ("mkfs.vfat", "mcopy", "mdel"), self.fat16_fragmented),
                  ("ext4", ("mkfs.ext4", "debugfs"), self.ext4_fragmented)]
        for kind, tools, make in makers:
            with self.subTest(kind):
                if not have(*tools):
                    self.skipTest("%s are not installed" % ", ".join(tools))
                self.check_phrases_across_joins(make())

    def test_a_qcow2_of_the_disk_tells_what_the_raw_disk_tells(self):
        """The walk and the reading of the files run in children that
        inherit the parent's address space, which image servers and their
        threads make large: each is bounded in what it maps beyond that
        (once, capped at 1 GiB in all, neither could load the library for a
        qcow2, and no find was placed)."""
        if not have("mkfs.vfat", "mcopy", "mdel", "qemu-img"):
            self.skipTest("mkfs.vfat, mtools or qemu-img are not installed")
        disk, name, text, starts, heading, unit_bytes = self.fat16_fragmented()
        qcow2 = self.path("fat16.qcow2")
        subprocess.run(["qemu-img", "convert", "-O", "qcow2", disk, qcow2], check=True)
        told = {}
        for image in (disk, qcow2):
            status, human, records = search(image, list(starts), self.work, "/LOGICAL", "/FILES")
            self.assertEqual(status, 0, human)
            self.assertNotIn("Warning", human)
            finds = [r for r in records if r.get("type") == "find"]
            self.assertEqual(len(finds), len(starts), human)
            for find in finds:
                self.assertEqual((find["place"], find["path"]), ("file", "/" + name), human)
            told[image] = finds
        self.assertEqual(told[disk], told[qcow2])

    def test_containers_in_fragmented_files_decode_whole(self):
        """A document and a gzip log copied into a FAT16 whose free space is
        one-sector holes: /DECODE alone cannot follow their fragments; with
        /LOGICAL each phrase is found once, in the file and its member.  A
        member whose bytes lie in one fragment is the surface search's find
        and is not told again."""
        if not have("mkfs.vfat", "mcopy", "mdel"):
            self.skipTest("mkfs.vfat and mtools are not installed")
        disk = self.fat16_with_holes("fat16-documents.img")
        chooser = random.Random(7)
        filler = "".join(chooser.choice("abcdefgh ") for _ in range(6000))
        document = io.BytesIO()
        with zipfile.ZipFile(document, "w", zipfile.ZIP_DEFLATED) as z:
            # A first member small enough to lie in the file's first sector.
            z.writestr("early.xml", "<a>earlymemberphrase</a>")
            z.writestr("word/document.xml", "<w:t>" + filler + " fragdocphrase " + filler + "</w:t>")
        log = gzip.compress((filler + " fraggzipphrase " + filler).encode(), mtime=0)
        for name, data in (("MEMO.DOCX", document.getvalue()), ("APP.GZ", log)):
            subprocess.run(["mcopy", "-i", disk, self.write(name, data), "::" + name],
                           check=True)
        words = ["earlymemberphrase", "fragdocphrase", "fraggzipphrase"]
        status, human, records = search(disk, words, self.work, "/DECODE", "/FILES")
        found = finds_by_keyword(records)
        self.assertEqual(sorted(found), ["earlymemberphrase"], human)
        # What was not decoded is said after the verdict, with its file.
        verdict = human.index("Info: 1 of 3 keywords found")
        for line in ("Warning: Not decoded to its end: zip member (damaged) at c:h:s",
                     "Warning: Not decoded to its end: gzip member (damaged) at c:h:s"):
            self.assertGreater(human.find(line, verdict), verdict, human)
        self.assertRegex(human, r"zip member \(damaged\) at c:h:s [0-9:]+ \(LBA \d+\) "
                                r"in file /MEMO.DOCX \(the whole disk\)")
        self.assertRegex(human, r"gzip member \(damaged\) at c:h:s [0-9:]+ \(LBA \d+\) "
                                r"in file /APP.GZ \(the whole disk\)")
        end = [record for record in records if record["type"] == "end"][0]
        troubles = end["containers"]["not_decoded_to_their_end"]
        self.assertEqual(sorted((t["kind"], t["place"]) for t in troubles),
                         [("gzip member", "file /APP.GZ (the whole disk)"),
                          ("zip member", "file /MEMO.DOCX (the whole disk)")])
        status, human, records = search(disk, words, self.work, "/DECODE", "/LOGICAL", "/FILES")
        self.assertEqual(status, 0, human)
        found = finds_by_keyword(records)
        self.assertEqual(sorted(found), words, human)
        for word, finds in found.items():
            self.assertEqual(len(finds), 1, (word, finds))
        # Read whole from their files, they are no longer among what was not decoded.
        self.assertNotIn("Not decoded to its end", human)
        end = [record for record in records if record["type"] == "end"][0]
        self.assertEqual(end["containers"]["not_decoded_to_their_end"], [])
        self.assertEqual(end["files"]["containers_read_whole"], 2)
        early = found["earlymemberphrase"][0]
        self.assertNotIn("storage", early)
        member_at = zipfile.ZipFile(document).getinfo("word/document.xml").header_offset
        self.assertGreater(member_at, 0)
        expected = {"fragdocphrase": ("/MEMO.DOCX", "zip member", "word/document.xml", member_at),
                    "fraggzipphrase": ("/APP.GZ", "gzip member", "", 0)}
        for word, (path, kind, member, at) in expected.items():
            find = found[word][0]
            self.assertEqual(find["storage"], "fragmented")
            self.assertEqual(find["path"], path)
            self.assertEqual([link["kind"] for link in find["chain"]], ["file", kind])
            self.assertEqual(find["chain"][0]["name"], path)
            self.assertEqual(find["chain"][1]["name"], member)
            self.assertEqual(find["file_offset"], at)
            # Placed at the sector of the file where the container starts.
            sectors = istat_numbers(disk, inode_of(disk, path[1:]), "Sectors:")
            self.assertEqual(find["lba"], sectors[at // 512])
            self.assertEqual(find["pieces"][0]["offset"], sectors[at // 512] * 512 + at % 512)
            self.assertIn('in file "%s" > %s' % (path, kind), human)

    def cut_gzip(self):
        """A gzip log cut off inside its last deflate block, a keyword a few
        hundred bytes before what its bytes decode to ends, and what Python's
        zlib and gzip -dc make of those bytes."""
        chooser = random.Random(3)
        words = "the of and report meeting account board audit filed year said".split()
        text = " ".join(chooser.choice(words) for _ in range(12000)).encode()
        for back in range(300, 60000, 200):
            at = len(text) * 2 // 3 - back
            planted = text[:at] + b" cutshortkeyword " + text[at:]
            packed = gzip.compress(planted, mtime=0)
            cut = packed[:len(packed) * 2 // 3]
            printed = zlib.decompressobj(31).decompress(cut)
            if b"cutshortkeyword" in printed:
                break
        self.assertIn(b"cutshortkeyword", printed)
        if have("gzip"):
            done = subprocess.run(["gzip", "-dc"], input=cut, capture_output=True)
            self.assertNotEqual(done.returncode, 0)  # it says the file ends early
            self.assertEqual(done.stdout, printed)
        return cut, printed

    def test_a_cut_gzip_is_searched_as_far_as_its_bytes_decode(self):
        """On the disk, followed by zeros, and as a fragmented file that ends
        there: the keyword in the cut block is found, at its offset in what
        gzip -dc prints, "cut short"."""
        cut, printed = self.cut_gzip()
        at = printed.index(b"cutshortkeyword")
        plain = self.path("cut.img")
        with open(plain, "wb") as f:
            f.truncate(4 * MIB)
            f.seek(MIB)
            f.write(cut)
        status, human, records = search(plain, ["cutshortkeyword"], self.work, "/DECODE")
        self.assertEqual(status, 0, human)
        finds = finds_by_keyword(records)["cutshortkeyword"]
        self.assertEqual(len(finds), 1)
        self.assertEqual((finds[0]["decoding"], finds[0]["decoded_offset"]), ("cut short", at))
        self.assertEqual(finds[0]["offset"], MIB)
        self.assertIn('in gzip member (cut short)', human)
        if not have("mkfs.vfat", "mcopy", "mdel"):
            self.skipTest("mkfs.vfat and mtools are not installed")
        disk = self.fat16_with_holes("fat16-cut.img")
        subprocess.run(["mcopy", "-i", disk, self.write("cut.gz", cut), "::CUT.GZ"], check=True)
        status, human, records = search(disk, ["cutshortkeyword"], self.work, "/DECODE",
                                        "/LOGICAL")
        self.assertEqual(status, 0, human)
        finds = finds_by_keyword(records)["cutshortkeyword"]
        self.assertEqual(len(finds), 1, finds)
        self.assertEqual((finds[0]["decoding"], finds[0]["decoded_offset"]), ("cut short", at))
        self.assertEqual(finds[0]["chain"][0]["name"], "/CUT.GZ")

    def test_resident_data_under_the_update_sequence(self):
        """A small file inside its MFT entry, over the entry's first sector
        end, where NTFS keeps the update sequence number on the disk."""
        if not have("mkntfs", "ntfscp"):
            self.skipTest("mkntfs and ntfscp are not installed")
        disk = self.path("ntfs-resident.img")
        with open(disk, "wb") as f:
            f.truncate(16 * MIB)
        subprocess.run(["mkntfs", "-F", "-Q", "-q", disk], check=True, capture_output=True)
        text, starts = phrases("mft", 30)
        subprocess.run(["ntfscp", "-q", disk, self.write("small.txt", text), "small.txt"],
                       check=True, capture_output=True)
        inode = inode_of(disk, "small.txt")
        self.assertEqual(subprocess.run(["icat", disk, inode], capture_output=True,
                                        check=True).stdout, text)
        with open(disk, "rb") as f:
            raw = f.read()
        hidden = {word for word in starts if word.encode() not in raw}
        self.assertTrue(hidden, "no phrase lies over the update sequence")
        status, human, records = search(disk, list(starts), self.work, "/LOGICAL", "/FILES")
        self.assertEqual(status, 0, human)
        by_keyword = finds_by_keyword(records)
        self.assertEqual(set(by_keyword), set(starts), human)
        for word, finds in by_keyword.items():
            self.assertEqual(len(finds), 1, (word, finds))
        from_file = {word for word, finds in by_keyword.items() if "storage" in finds[0]}
        self.assertEqual(from_file, hidden)
        for word in hidden:
            find = by_keyword[word][0]
            self.assertEqual((find["storage"], find["file_offset"]), ("resident", starts[word]))
            self.assertEqual(find["path"], "/small.txt")
            # The pieces are the bytes of the entry on the disk, but for the
            # two at the end of a sector that the update sequence stands over.
            stored, left = b"", word.encode()
            for piece in find["pieces"]:
                on_disk = raw[piece["offset"]:piece["offset"] + piece["length"]]
                self.assertEqual(len(on_disk), piece["length"])
                expected, left = left[:piece["length"]], left[piece["length"]:]
                differing = [piece["offset"] + i for i in range(len(on_disk))
                             if on_disk[i] != expected[i]]
                self.assertTrue(all(at % 512 >= 510 for at in differing), (word, piece))
                stored += on_disk
            self.assertEqual(left, b"")
            self.assertNotEqual(stored, word.encode())

    def test_a_deleted_fragmented_file_on_ntfs(self):
        """An NTFS written by ntfs-3g until full, every other file deleted,
        then a file written into the holes and deleted: its runs are still in
        its MFT entry, and the phrases across its joins are found in it."""
        with self.mounted_ntfs("ntfs-deleted.img", 8) as (disk, mount):
            count = 0
            try:
                while True:
                    with open(os.path.join(mount, "f%d" % count), "wb") as f:
                        f.write(b"f" * 4096)
                    count += 1
            except OSError:
                pass
            for i in range(0, count, 2):
                os.remove(os.path.join(mount, "f%d" % i))
            free = os.statvfs(mount)
            text, starts = phrases("gn", 200000)
            text = text[:int(free.f_bavail * free.f_frsize * 0.9)]
            starts = {w: at for w, at in starts.items() if at + len(w) <= len(text)}
            with open(os.path.join(mount, "gone.txt"), "wb") as f:
                f.write(text)
            os.remove(os.path.join(mount, "gone.txt"))
        listing = subprocess.run(["fls", "-r", "-p", "-d", disk], capture_output=True, text=True,
                                 check=True).stdout
        inode = re.search(r"(\d+)-128-\d+:\tgone.txt$", listing, re.M).group(1)
        heading = [line for line in subprocess.run(
            ["istat", disk, inode], capture_output=True, text=True,
            check=True).stdout.splitlines() if line.startswith("Type: $DATA")][0]
        where = disk_offsets(istat_numbers(disk, inode, heading), 4096)
        across = sorted(word for word, at in starts.items()
                        if where[at + len(word) - 1] - where[at] != len(word) - 1)
        self.assertTrue(across, "the deleted file is not fragmented")
        status, human, records = search(disk, across, self.work, "/LOGICAL", "/FILES")
        self.assertEqual(status, 0, human)
        by_keyword = finds_by_keyword(records)
        self.assertEqual(sorted(by_keyword), across, human)
        for word in across:
            finds = by_keyword[word]
            self.assertEqual(len(finds), 1, (word, finds))
            find = finds[0]
            self.assertEqual((find["storage"], find["file_offset"]), ("fragmented", starts[word]))
            self.assertEqual((find["path"], find["deleted"]), ("/gone.txt", True))
            self.assertEqual([p["offset"] for p in find["pieces"]],
                             [where[starts[word]], where[starts[word] - starts[word] % 4096 + 4096]])

    def test_compressed_folder_and_named_stream_on_ntfs(self):
        """NTFS written by ntfs-3g: a text in a compressed folder, and a named
        stream of a file there, which NTFS compresses too."""
        texts = {"notes.txt": phrases("pk", 5000),
                 "notes.txt:hidden": phrases("st", 600)}
        with self.mounted_ntfs("ntfs.img", 32, "-o", "compression,streams_interface=windows") \
                as (disk, mount):
            os.mkdir(os.path.join(mount, "packed"))
            # FILE_ATTRIBUTE_COMPRESSED on the folder: its new files are compressed.
            os.setxattr(os.path.join(mount, "packed"), "system.ntfs_attrib_be",
                        (0x800).to_bytes(4, "big"))
            for name, (text, _) in texts.items():
                with open(os.path.join(mount, "packed", name), "wb") as f:
                    f.write(text)
        with open(disk, "rb") as f:
            raw = f.read()
        words, expected = [], {}
        for name, (text, starts) in texts.items():
            inode = inode_of(disk, "packed/" + name)
            attribute = "128-2" if ":" not in name else "128-4"
            self.assertEqual(subprocess.run(["icat", disk, inode + "-" + attribute],
                                            capture_output=True, check=True).stdout, text)
            heading = [line for line in subprocess.run(
                ["istat", disk, inode], capture_output=True, text=True,
                check=True).stdout.splitlines() if "(%s)" % attribute in line][0]
            self.assertIn("Compressed", heading)
            # The clusters of the stream in file order, 0 for none (4 KiB
            # clusters, compression units of 16).
            clusters = istat_numbers(disk, inode, heading)
            for word, at in starts.items():
                # Where the phrase would lie were its unit stored as it is;
                # NTFS keeps a unit that does not shrink so.
                cluster = clusters[at // 4096] if at // 4096 < len(clusters) else 0
                mapped = cluster * 4096 + at % 4096
                if cluster == 0 or raw[mapped:mapped + len(word)] != word.encode():
                    expected[word] = (name, at, clusters[at // 65536 * 16] * 8)
            words += list(starts)
        self.assertTrue(expected, "nothing is compressed")
        status, human, records = search(disk, words, self.work, "/LOGICAL", "/FILES")
        self.assertEqual(status, 0, human)
        by_keyword = finds_by_keyword(records)
        self.assertEqual(set(by_keyword), set(words), human)
        # Each phrase as often as the disk's bytes show it (ntfs-3g leaves
        # copies in free space), and once more where only the file does.
        on_disk = collections.Counter(re.findall(rb"(?:pk|st)[a-z]{9}", raw))
        for word, finds in by_keyword.items():
            self.assertEqual(len(finds), on_disk[word.encode()] + (word in expected),
                             (word, finds))
        from_file = {}
        for word, finds in by_keyword.items():
            for find in finds:
                if "storage" in find:
                    from_file[word] = find
        self.assertEqual(set(from_file), set(expected))
        for word, (name, at, lba) in expected.items():
            find = from_file[word]
            self.assertEqual(find["path"], "/packed/notes.txt")
            self.assertEqual((find["storage"], find["file_offset"]), ("compressed", at))
            self.assertEqual(find["chain"][0]["name"], "/packed/" + name)
            self.assertEqual(find["pieces"][0]["lba"], lba)


if __name__ == "__main__":
    unittest.main()
