"""/DECODE on disks of random content holding containers at random byte
offsets: zip archives (members deflated, some with data descriptors),
gzip members (some two in a row) and PDF streams, nested inside each other
up to four deep, with keywords planted in random case.  Each disk is
searched with a report, and the report is held against what the test
wrote and against its own decoding with Python's zlib:

- every find's chain decodes, here, to data that holds the keyword at the
  find's offset, and a stream decoded whole holds it as many times as the
  find says: nothing is made up, even from damaged data;
- every keyword planted in a container that starts in the range is found
  in that container's member, exactly as many times as it was planted.

Kinds of disk: plain, with ranges that cut containers, members written in
UTF-16LE (searched with /UTF16), members in several code pages (searched
with /ENCODINGS:), and containers with flipped bits or cut off.  And FAT32
disks made with mkfs.fat whose files (written with mcopy, some deleted with
mdel) are such containers: with /FILES every find is placed in the file
that holds its container's first byte, deleted or not.

Run by CTest with PLATTERHUNT_BIN (the program).
"""
import gzip
import io
import json
import os
import random
import shutil
import struct
import subprocess
import tempfile
import unicodedata
import unittest
import zipfile
import zlib

PROGRAM = os.environ.get("PLATTERHUNT_BIN", "")
DISK_BYTES = 8 << 20
CYLINDER_BYTES = 16 * 63 * 512
VOCABULARY = "the of and report meeting account board audit filed year minutes said was for".split()
# Keywords of several scripts, and the code pages that can write them.
ENCODED_WORDS = ["Müller", "straße", "σοφία", "Ольга", "café", "Ærøskøbing"]
FORMS = {"utf-8": "utf8", "utf-16-le": "utf16le", "utf-16-be": "utf16be",
         "cp1252": "windows-1252", "cp1251": "windows-1251", "cp1253": "windows-1253"}
PYTHON_CODEC = {form: codec for codec, form in FORMS.items()}


class Unseekable(io.RawIOBase):
    """Where zipfile writes every member with a data descriptor."""

    def __init__(self):
        super().__init__()
        self.bytes = bytearray()

    def writable(self):
        return True

    def write(self, data):
        self.bytes += data
        return len(data)

    def seekable(self):
        return False


def can_write(word, codec):
    try:
        word.encode(codec)
        return True
    except UnicodeEncodeError:
        return False


def occurrences(data, needle):
    """Overlapping occurrences, ASCII letters in either case."""
    data, needle, count, at = data.lower(), needle.lower(), 0, 0
    while True:
        at = data.find(needle, at)
        if at < 0:
            return count
        count += 1
        at += 1


class Disk:
    """One random disk, and what was planted where: `expected` maps
    (disk offset of the outermost container, chain of (kind, name),
    keyword, form) to the number of times it was planted."""

    def __init__(self, kind, seed):
        self.kind = kind
        self.rng = random.Random(seed)
        rng = self.rng
        if kind == "encodings":
            self.keywords = ENCODED_WORDS
        else:
            self.keywords = ["".join(rng.choice("bcdfghjkmpqvwxz") + rng.choice("aeiou")
                                     for _ in range(5)) for _ in range(6)]
        self.planted = {}  # decoded bytes of a member -> {(keyword, form): count}
        self.bytes = bytearray()
        self.expected = {}
        self.placed = []
        self.damaged = []

    def fill(self):
        """Random content with containers at random byte offsets; returns
        the disk."""
        rng = self.rng
        self.bytes = self.filler()
        for _ in range(rng.randint(5, 30)):
            raw, tops = self.container(0)
            at = rng.randrange(0, DISK_BYTES - len(raw))
            if any(at < end and start < at + len(raw) for start, end in self.placed):
                continue
            self.placed.append((at, at + len(raw)))
            self.bytes[at:at + len(raw)] = raw
            if self.kind == "damaged" and rng.random() < 0.5:
                self.damage(at, len(raw))
                continue
            self.expect(at, tops)
        return self

    def expect(self, at, tops):
        """What the containers of `tops`, placed at disk offset `at`, hold."""
        for offset, chain, data in tops:
            for key, count in self.planted.get(data, {}).items():
                self.expected[(at + offset, tuple(chain)) + key] = count

    def filler(self):
        rng, out = self.rng, bytearray()
        while len(out) < DISK_BYTES:
            n, pick = rng.randint(1, 200000), rng.random()
            out += (bytes(n) if pick < 0.3 else rng.randbytes(n) if pick < 0.5 else
                    " ".join(rng.choice(VOCABULARY) for _ in range(n // 5)).encode())
        return out[:DISK_BYTES]

    def damage(self, at, length):
        rng = self.rng
        if rng.random() < 0.5:
            for _ in range(rng.randint(1, 3)):
                self.bytes[at + rng.randrange(length)] ^= 1 << rng.randrange(8)
        else:
            cut = at + rng.randrange(length)
            self.bytes[cut:at + length] = bytes(at + length - cut)
        self.damaged.append((at, at + length))

    def text(self):
        """A member's text with 0 to 4 keywords, and what it holds."""
        rng = self.rng
        codec = "latin-1"
        words = self.keywords
        if self.kind == "utf16":
            codec = "utf-16-le"
        elif self.kind == "encodings":
            codec = rng.choice(list(FORMS))
            words = [w for w in ENCODED_WORDS if can_write(w, codec)]
        text = [rng.choice(VOCABULARY) for _ in range(rng.randint(5, 400))]
        held = {}
        for _ in range(rng.randint(0, 4)):
            keyword = rng.choice(words)
            spelled = "".join(c.upper() if rng.random() < 0.3 else c for c in keyword)
            if self.kind == "encodings":
                spelled = rng.choice([keyword, keyword.upper(), keyword.title()])
                if not can_write(spelled, codec) or spelled.isascii():
                    spelled = keyword
                if codec.startswith("utf") and rng.random() < 0.3:
                    spelled = unicodedata.normalize("NFD", spelled)
            text.insert(rng.randint(0, len(text)), spelled)
            form = FORMS.get(codec, "utf8")
            held[(keyword, form)] = held.get((keyword, form), 0) + 1
        data = " ".join(text).encode(codec)
        self.planted[data] = held
        return data

    def container(self, depth):
        """A container's bytes, and for it and each one nested in it: its
        offset in those bytes (the outermost's), its chain and its data."""
        rng = self.rng
        kind = rng.choice(["zip", "zip", "gzip", "pdf"])
        if kind == "zip":
            return self.archive(depth)
        if kind == "gzip":
            nested = depth < 3 and rng.random() < 0.3
            data, inner = self.container(depth + 1) if nested else (self.text(), [])
            raw = gzip.compress(data, compresslevel=rng.randint(1, 9), mtime=0)
            tops = [(0, [("gzip member", "")], data)]
            tops += [(0, [("gzip member", "")] + chain, d) for _, chain, d in inner]
            if rng.random() < 0.3:  # a second member right after the first
                more = self.text()
                tops.append((len(raw), [("gzip member", "")], more))
                raw += gzip.compress(more, compresslevel=rng.randint(1, 9), mtime=0)
            return raw, tops
        number = rng.randint(1, 99)
        data = self.text()
        packed = zlib.compress(data, rng.randint(1, 9))
        raw = (b"%PDF-1.4\n" + f"{number} 0 obj\n<< /Length {len(packed)} /Filter /FlateDecode >>\n"
               .encode() + b"stream\n" + packed + b"\nendstream\nendobj\n")
        return raw, [(raw.index(b"stream\n"), [("PDF stream", f"object {number}")], data)]

    def archive(self, depth):
        rng = self.rng
        out = Unseekable() if rng.random() < 0.4 else io.BytesIO()
        members = []
        with zipfile.ZipFile(out, "w") as archive:
            for m in range(rng.randint(1, 4)):
                if depth < 3 and rng.random() < 0.35:
                    data, inner = self.container(depth + 1)
                    name = f"inner{depth}{m}.bin"
                else:
                    data, inner, name = self.text(), [], f"note{depth}{m}.txt"
                info = zipfile.ZipInfo(name)
                info.compress_type = zipfile.ZIP_DEFLATED
                archive.writestr(info, data, compresslevel=rng.randint(1, 9))
                members.append((name, data, inner))
        raw = bytes(out.bytes) if isinstance(out, Unseekable) else out.getvalue()
        with zipfile.ZipFile(io.BytesIO(raw)) as archive:
            headers = [info.header_offset for info in archive.infolist()]
        tops = []
        for (name, data, inner), header in zip(members, headers):
            tops.append((header, [("zip member", name)], data))
            tops += [(header, [("zip member", name)] + chain, d) for _, chain, d in inner]
        return raw, tops


def inflate_what_decodes(wbits, data, start):
    """What a deflate stream decodes to up to where it stops, checksum
    unchecked."""
    if wbits == 31:  # gzip: past its header
        flags, start = data[start + 3], start + 10
        if flags & 4:
            start += 2 + data[start] + 256 * data[start + 1]
        for flag in (8, 16):
            if flags & flag:
                start = data.index(b"\0", start) + 1
        if flags & 2:
            start += 2
    elif wbits == 15:  # zlib: past its two bytes
        start += 2
    inflater, out = zlib.decompressobj(-15), []
    try:
        for at in range(start, len(data), 64):
            out.append(inflater.decompress(data[at:at + 64]))
            if inflater.eof:
                break
    except zlib.error:
        pass
    return b"".join(out)


def decode_link(data, link):
    at = link["offset"]
    if link["kind"] == "zip member":
        (_, _, _, method, _, _, _, _, size, name_length,
         extra_length) = struct.unpack("<IHHHHHIIIHH", data[at:at + 30])
        start = at + 30 + name_length + extra_length
        return inflate_what_decodes(-15, data, start) if method == 8 else data[start:start + size]
    if link["kind"] == "gzip member":
        return inflate_what_decodes(31, data, at)
    return inflate_what_decodes(15, data, at + data[at:].index(b"\n") + 1)


def have(*tools):
    return all(shutil.which(tool) for tool in tools)


@unittest.skipUnless(PROGRAM, "PLATTERHUNT_BIN is not set")
class RandomDisks(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="platterhunt-random-")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def search(self, disk, seed):
        path = os.path.join(self.dir, f"{disk.kind}{seed}.img")
        with open(path, "wb") as f:
            f.write(disk.bytes)
        report = os.path.join(self.dir, f"{disk.kind}{seed}.jsonl")
        arguments = [PROGRAM, "/STRINGS:" + self.word_list(disk), "/DECODE", "/REPORT:" + report,
                     path]
        low, high = 0, DISK_BYTES
        if disk.kind == "utf16":
            arguments.append("/UTF16")
        if disk.kind == "encodings":
            arguments.append("/ENCODINGS:utf-8,utf-16le,utf-16be,windows-1252,windows-1251,"
                             "windows-1253")
        if disk.kind == "ranges":
            first = disk.rng.randint(0, 7)
            last = disk.rng.randint(first, DISK_BYTES // CYLINDER_BYTES)
            arguments += [f"/STARTCYL:{first}", f"/ENDCYL:{last}"]
            low, high = first * CYLINDER_BYTES, min(DISK_BYTES, (last + 1) * CYLINDER_BYTES)
        run = subprocess.run(arguments, capture_output=True, timeout=300)
        self.assertIn(run.returncode, (0, 1), run.stderr.decode(errors="replace")[-2000:])
        with open(report, encoding="utf-8") as f:
            records = [json.loads(line) for line in f]
        self.assertEqual(records[-1]["type"], "end", "the search did not end")
        return records, low, high

    def check_find(self, disk, find):
        """The find holds against this test's own decoding of its chain."""
        data = disk.bytes
        for link in find["chain"]:
            data = decode_link(data, link)
        at, match = find["decoded_offset"], bytes.fromhex(find["match_hex"])
        self.assertEqual(data[at:at + len(match)], match, find)
        if disk.kind == "encodings":
            seen = match.decode(PYTHON_CODEC[find["form"]])
            self.assertEqual(unicodedata.normalize("NFC", seen).casefold(),
                             unicodedata.normalize("NFC", find["keyword"]).casefold(), find)
            return
        codec = {"utf16le": "utf-16-le", "utf16be": "utf-16-be"}.get(find["form"], "latin-1")
        keyword = find["keyword"].encode(codec)
        self.assertEqual(match.lower(), keyword.lower(), find)
        if find["decoding"] == "complete":
            self.assertEqual(occurrences(data, keyword), find["occurrences_in_data"], find)

    def test_every_find_decodes_here_and_every_planted_keyword_is_found(self):
        for kind in ("plain", "ranges", "utf16", "encodings", "damaged"):
            for seed in range(3):
                with self.subTest(kind=kind, seed=seed):
                    disk = Disk(kind, seed).fill()
                    records, low, high = self.search(disk, seed)
                    found = {}
                    for find in records:
                        if find["type"] != "find" or not find["chain"] or find["view"] != "bytes":
                            continue
                        self.check_find(disk, find)
                        chain = tuple((link["kind"], link["name"]) for link in find["chain"])
                        found[(find["offset"], chain, find["keyword"], find["form"])] = \
                            find["occurrences_in_data"]
                    wanted = {key: count for key, count in disk.expected.items()
                              if low <= key[0] < high}
                    self.assertTrue(wanted or kind == "ranges", "the disk holds no keyword")
                    for key, count in wanted.items():
                        self.assertEqual(found.get(key), count, key)
                    for key in found:
                        # A UTF-16 text read one byte off in the other byte
                        # order is that text too; a damaged container, or one
                        # that a range cuts, may show what a part of it holds.
                        explained = (key in wanted or key[3].startswith("utf16") or
                                     any(start <= key[0] < end for start, end in disk.damaged) or
                                     any(start < low <= key[0] < end for start, end in disk.placed))
                        self.assertTrue(explained, key)

    @unittest.skipUnless(have("mkfs.fat", "mcopy", "mdel"), "needs mkfs.fat, mcopy and mdel")
    def test_finds_in_the_files_of_a_fat32_disk_are_placed_in_them(self):
        for seed in range(3):
            with self.subTest(seed=seed):
                disk = Disk("plain", seed)
                image = os.path.join(self.dir, f"fat{seed}.img")
                subprocess.run(["truncate", "-s", "96M", image], check=True)
                subprocess.run(["mkfs.fat", "-F", "32", "-s", str(disk.rng.choice([1, 2])), image],
                               check=True, capture_output=True)
                files = []
                for number in range(disk.rng.randint(4, 16)):
                    raw, tops = disk.container(0)
                    name = f"file{number}.bin"
                    local = os.path.join(self.dir, name)
                    with open(local, "wb") as f:
                        f.write(raw)
                    subprocess.run(["mcopy", "-i", image, local, "::" + name], check=True)
                    files.append((name, raw, tops))
                deleted = {name for name, _, _ in files if disk.rng.random() < 0.3}
                for name in deleted:
                    subprocess.run(["mdel", "-i", image, "::" + name], check=True)
                with open(image, "rb") as f:
                    disk.bytes = bytearray(f.read())
                holders = []
                for name, raw, tops in files:
                    at = disk.bytes.find(raw[:2048])
                    self.assertGreaterEqual(at, 0, name)
                    self.assertEqual(disk.bytes[at:at + len(raw)], raw, f"{name} is in one piece")
                    holders.append((at, at + len(raw), name))
                    disk.expect(at, tops)
                report = os.path.join(self.dir, f"fat{seed}.jsonl")
                run = subprocess.run([PROGRAM, "/STRINGS:" + self.word_list(disk), "/DECODE",
                                      "/FILES", "/REPORT:" + report, image], capture_output=True,
                                     timeout=300)
                self.assertEqual(run.returncode, 0, run.stderr.decode(errors="replace")[-2000:])
                with open(report, encoding="utf-8") as f:
                    finds = [json.loads(line) for line in f if '"type":"find"' in line]
                found = {}
                for find in finds:
                    self.check_find(disk, find)
                    name = next(n for start, end, n in holders if start <= find["offset"] < end)
                    # A deleted entry keeps its name but for the first letter.
                    self.assertEqual((find["place"], find["deleted"], find["path"][2:]),
                                     ("file", name in deleted, name[1:]), find)
                    chain = tuple((link["kind"], link["name"]) for link in find["chain"])
                    found[(find["offset"], chain, find["keyword"], find["form"])] = \
                        find["occurrences_in_data"]
                self.assertTrue(disk.expected, "the disk holds no keyword")
                self.assertEqual(found, disk.expected)

    def word_list(self, disk):
        words = os.path.join(self.dir, "words.txt")
        with open(words, "w", encoding="utf-8") as f:
            f.write("\n".join(disk.keywords) + "\n")
        return words


if __name__ == "__main__":
    unittest.main()
