"""/DECODE on FAT32 and NTFS disks the test makes: documents and archives
written by Python's own zipfile and gzip into the file system, one of them
deleted, a gzip member written into free clusters, and damaged ones beside
them (cut in half, a flipped bit, an encrypted member, a bomb).  Every
keyword is found in the member that holds it, placed in its file; nothing
is found in what cannot be decoded; the report without /DECODE is what it
was.

Run by CTest with PLATTERHUNT_BIN (the program).  Needs mkfs.fat and mcopy
(FAT32) and mkntfs and ntfscp (NTFS); a test skips, saying so, where one is
missing.
"""
import gzip
import io
import json
import os
import shutil
import signal
import struct
import subprocess
import tempfile
import time
import unittest
import zipfile
import zlib

PROGRAM = os.environ.get("PLATTERHUNT_BIN", "")
MIB = 1 << 20


def docx(body, padding=b""):
    """A word-processor document as editors write it: a zip of XML members
    (and, for a file too large to live inside NTFS's own records, a picture
    that does not compress)."""
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("[Content_Types].xml", '<?xml version="1.0"?><Types/>' * 10)
        z.writestr("word/document.xml",
                   "<w:document><w:body><w:p><w:r><w:t>" + body +
                   "</w:t></w:r></w:p></w:body></w:document>")
        if padding:
            z.writestr("word/media/image1.png", padding, compress_type=zipfile.ZIP_STORED)
    return out.getvalue()


def split_docx():
    """A document whose editor split a word between two runs (each with its
    attributes, a spelling mark between them), and wrote an ampersand as a
    reference."""
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("word/document.xml",
                   '<?xml version="1.0"?><w:document><w:body><w:p><w:r w:rsidR="00A1B2C3">'
                   '<w:t>The split</w:t></w:r><w:proofErr w:type="spellStart"/>'
                   '<w:r w:rsidRPr="00D4E5F6"><w:rPr><w:b/><w:lang w:val="en-GB"/></w:rPr>'
                   '<w:t xml:space="preserve">runword deal with AT&amp;T </w:t></w:r>'
                   '</w:p></w:body></w:document>')
    return out.getvalue()


def odt(body):
    """An OpenDocument text: its mimetype stored first, its text in content.xml."""
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("mimetype", "application/vnd.oasis.opendocument.text",
                   compress_type=zipfile.ZIP_STORED)
        z.writestr("content.xml", '<?xml version="1.0"?><office:document-content><office:body>'
                   "<office:text><text:p>" + body + "</text:p></office:text></office:body>"
                   "</office:document-content>")
    return out.getvalue()


def pdf(text):
    """A one-page PDF whose page content is a deflated stream."""
    content = zlib.compress(b"BT /F1 12 Tf 72 712 Td (" + text + b") Tj ET")
    objects = [b"<< /Type /Catalog /Pages 2 0 R >>",
               b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
               b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R >>",
               b"<< /Length %d /Filter /FlateDecode >>\nstream\r\n" % len(content) + content +
               b"\r\nendstream"]
    out = b"%PDF-1.4\n"
    for number, body in enumerate(objects, 1):
        out += b"%d 0 obj\n" % number + body + b"\nendobj\n"
    return out + b"trailer << /Root 1 0 R >>\n%%EOF\n"


def zipped(members):
    """A zip of (name, data) members, deflated."""
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in members:
            z.writestr(name, data)
    return out.getvalue()


def zip_in_zip_image(members, size):
    """A disk of `size` bytes with, 1 MiB in, a zip whose one member
    inner.zip holds `members`: deflated, so that none of them shows on the
    disk as it stands."""
    archive = zipped([("inner.zip", zipped(members))])
    image = bytearray(size)
    image[MIB:MIB + len(archive)] = archive
    return bytes(image)


def encrypted_zip(text):
    """A zip member marked encrypted (general purpose flag bit 0): its data
    cannot be read without the password."""
    data = bytearray(docx(text))
    at = data.find(b"PK\x03\x04")
    while at >= 0:
        data[at + 6] |= 1
        at = data.find(b"PK\x03\x04", at + 4)
    return bytes(data)


def overlapping_archive(members, text):
    """Zip members that overlap (the shape of an archive made to explode):
    member n's data is a stored block quoting member n+1's local header,
    then member n+1's data, down to the last member's, which is `text`
    deflated.  Each member's sizes and CRC-32 are right.  Returns the
    archive and what its first member decodes to."""
    packer = zlib.compressobj(9, zlib.DEFLATED, -15)
    packed = packer.compress(text) + packer.flush()
    archive, decoded = b"", text
    for number in range(members - 1, -1, -1):
        if archive:
            quoted = archive[:36]  # the next member's header (names of 6 bytes)
            archive = b"\x00" + struct.pack("<HH", len(quoted), len(quoted) ^ 0xFFFF) + archive
            decoded = quoted + decoded
            packed = archive
        crc = zlib.crc32(decoded)
        header = struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 0, 8, 0, 0, crc,
                             len(packed), len(decoded), 6, 0) + b"m%05d" % number
        archive = header + packed
    return archive, decoded


class bit_writer:
    """Bits packed as deflate packs them: from each byte's low bit up."""

    def __init__(self):
        self.bits = []

    def value(self, number, count):
        self.bits += [(number >> i) & 1 for i in range(count)]

    def code(self, code, length):
        """A Huffman code, its first bit the code's highest."""
        self.bits += [(code >> (length - 1 - i)) & 1 for i in range(length)]

    def pad(self):
        return -len(self.bits) % 8

    def data(self):
        bits = self.bits + [0] * self.pad()
        return bytes(sum(bits[i + j] << j for j in range(8)) for i in range(0, len(bits), 8))


def reverse_bits(byte):
    return int("{:08b}".format(byte)[::-1], 2)


def stream_around(prefix, carried):
    """A raw deflate stream of one dynamic block whose codes give every byte
    but 0xFF eight bits, so that the bytes `carried` stand in the stream
    as they are, byte-aligned, and decode to other bytes: the block's
    decoded data holds `prefix` and those bytes' stand-ins, never
    `carried` itself."""
    assert b"\xff" not in carried
    out = bit_writer()
    out.value(1, 1)   # the last block
    out.value(2, 2)   # dynamic codes
    out.value(0, 5)   # 257 literal/length codes
    out.value(1, 5)   # 2 distance codes
    out.value(14, 4)  # 18 code length codes
    # Code lengths of the code length code, in their order: 8 takes one
    # bit (0), 1 and 9 two (10, 11).
    order = [16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1]
    lengths = {8: 1, 9: 2, 1: 2}
    for symbol in order:
        out.value(lengths.get(symbol, 0), 3)
    length_code = {8: (0, 1), 1: (2, 2), 9: (3, 2)}
    # Literals 0-254 of 8 bits (codes 0-254), 255 and the end of 9 (510, 511).
    for length in [8] * 255 + [9, 9] + [1, 1]:
        out.code(*length_code[length])
    for byte in prefix:
        out.code(byte, 8)
    while out.pad():
        out.code(510, 9)  # a literal 255 moves the bits on by one
    stand_ins = bytes(reverse_bits(byte) for byte in carried)
    for byte in stand_ins:
        out.code(byte, 8)
    out.code(511, 9)
    stream = out.data()
    assert stream.find(carried) >= 0
    return stream


def run(disk, *arguments):
    env = dict(os.environ, PLATTERHUNT_DISKS=disk)
    result = subprocess.run([PROGRAM, *arguments], env=env, capture_output=True, timeout=300)
    return result.returncode, result.stderr.decode("utf-8", "replace")


def find_lines(text):
    return [line for line in text.splitlines() if line.startswith("Info: Found")]


def have(*tools):
    return all(shutil.which(tool) for tool in tools)


# The tools that make and fill each kind of file system.
FILE_SYSTEM_TOOLS = {"fat32": ("mkfs.fat", "mcopy"), "ntfs": ("mkntfs", "ntfscp")}


def file_system_disk(disk, kind, files):
    """A 64 MiB disk at `disk` of one file system (fat32, ntfs) made by its
    own tools, holding `files` ({name in its root: path of the file})."""
    if os.path.exists(disk):
        os.remove(disk)
    with open(disk, "wb") as f:
        f.truncate(64 * MIB)
    if kind == "fat32":
        subprocess.run(["mkfs.fat", "-F", "32", disk], check=True, capture_output=True)
    else:
        subprocess.run(["mkntfs", "-F", "-Q", "-q", disk], check=True, capture_output=True)
    for name, source in files.items():
        command = (["mcopy", "-i", disk, source, "::" + name] if kind == "fat32"
                   else ["ntfscp", "-q", disk, source, name])
        subprocess.run(command, check=True, capture_output=True)
    return disk


class decode_test(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not PROGRAM:
            raise unittest.SkipTest("PLATTERHUNT_BIN is not set")
        cls.work = tempfile.mkdtemp()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.work, name)

    def write(self, name, data):
        with open(self.path(name), "wb") as f:
            f.write(data)
        return self.path(name)

    def fat_disk(self):
        """A FAT32 disk: a live and a deleted document, a gzip log, a damaged
        archive set, and gzip members in its free clusters (made once)."""
        if not have("mkfs.fat", "mcopy", "mdel"):
            self.skipTest("mkfs.fat and mtools are not installed")
        if getattr(decode_test, "fat", None) is None:
            decode_test.fat = self.make_fat_disk()
        return decode_test.fat

    def make_fat_disk(self):
        disk = self.path("fat.img")
        with open(disk, "wb") as f:
            f.truncate(64 * MIB)
        subprocess.run(["mkfs.fat", "-F", "32", disk], check=True, capture_output=True)
        log = gzip.compress(b"login failed for loglinekeyword from 10.0.0.7\n" * 300, mtime=0)
        flipped = bytearray(gzip.compress(b"flippedkeyword and much more text " * 2000, mtime=0))
        flipped[len(flipped) // 2] ^= 0x08
        files = {
            "letter.docx": docx("The quartzmeadow contract was signed on Tuesday."),
            "gone.docx": docx("The deletedsecret plan lives in a deleted file."),
            "app.log.gz": log,
            "flipped.gz": bytes(flipped),
            "locked.zip": encrypted_zip("The lockedkeyword never shows."),
            "split.docx": split_docx(),
            "minutes.odt": odt('The odt<text:span text:style-name="T1">keyword</text:span>'
                               " minutes"),
            "report.pdf": pdf(b"The pdfpagekeyword is on page one"),
        }
        for name, data in files.items():
            subprocess.run(["mcopy", "-i", disk, self.write(name, data), "::" + name],
                           check=True, capture_output=True)
        subprocess.run(["mdel", "-i", disk, "::gone.docx"], check=True, capture_output=True)
        # In free clusters, past everything the copies used: a whole member,
        # one cut in half (zeros after it), and a bomb (zeros, a thousand to
        # one: several GiB, far more than it may decode).
        whole = gzip.compress(b"freespacekeyword in a member nobody filed\n" * 100, mtime=0)
        cut_text = b"".join(b"line %06d cutkeyword %s\n" % (i, os.urandom(8).hex().encode())
                            for i in range(4000))
        cut = gzip.compress(cut_text, mtime=0)
        # 4 GiB of zeros, and the keyword after them, in a 4 MB member.
        packer = zlib.compressobj(1, zlib.DEFLATED, 31)
        zeros = bytes(64 * MIB)
        bomb = b"".join(packer.compress(zeros) for _ in range(64))
        bomb += packer.compress(b"bombkeyword") + packer.flush()
        with open(disk, "r+b") as f:
            f.seek(40 * MIB + 777)
            f.write(whole)
            f.seek(44 * MIB + 5)
            f.write(cut[: len(cut) // 2])
            f.seek(48 * MIB)
            f.write(bomb)
        # What the half that is on the disk holds, decoded as far as it goes.
        in_half = zlib.decompressobj(31).decompress(cut[: len(cut) // 2])
        return disk, in_half

    def test_every_keyword_is_found_in_the_member_and_file_that_hold_it(self):
        disk, _ = self.fat_disk()
        words = self.write("words.txt", b"quartzmeadow\ndeletedsecret\nloglinekeyword\n"
                                        b"freespacekeyword\n")
        report = self.path("fat.json")
        status, out = run(disk, "/STRINGS:" + words, "/DECODE", "/FILES", "/LBA",
                          "/REPORT:" + report)
        self.assertEqual(status, 0, out)
        lines = find_lines(out)
        self.assertIn('Found "quartzmeadow" in zip member "word/document.xml" at', "\n".join(lines))
        self.assertIn('Found "deletedsecret" in zip member "word/document.xml" at', "\n".join(lines))
        self.assertTrue(any('"loglinekeyword" in gzip member at' in l and l.endswith("300 times")
                            for l in lines), lines)
        self.assertTrue(any('"freespacekeyword" in gzip member at' in l and l.endswith("100 times")
                            for l in lines), lines)
        self.assertIn("Info: 1 find in /letter.docx (", out)
        self.assertIn("Info: 1 find in deleted /gone.docx (", out)
        self.assertIn("in unallocated space of the whole disk (fat32)", out)
        with open(report) as f:
            records = [json.loads(line) for line in f]
        finds = {r["keyword"]: r for r in records if r["type"] == "find"}
        letter = finds["quartzmeadow"]
        self.assertEqual(letter["chain"][0]["kind"], "zip member")
        self.assertEqual(letter["chain"][0]["name"], "word/document.xml")
        self.assertEqual(letter["offset"], letter["chain"][0]["offset"])
        self.assertEqual(letter["before"] + letter["match"] + letter["after"],
                         "ment><w:body><w:p><w:r><w:t>The quartzmeadow contract was signed on "
                         "Tuesday.</w:t></w:r></w:p></w:body></w:doc"[:len(letter["before"]) + 12 +
                                                                     len(letter["after"])])
        self.assertEqual((letter["decoding"], letter["checksum"]), ("complete", "verified"))
        self.assertEqual((letter["path"], letter["deleted"]), ("/letter.docx", False))
        self.assertEqual((finds["deletedsecret"]["path"], finds["deletedsecret"]["deleted"]),
                         ("/gone.docx", True))
        self.assertEqual(finds["freespacekeyword"]["place"], "unallocated")
        # The container starts where the report says: its signature is there,
        # in the sector the line names.
        with open(disk, "rb") as f:
            for record in finds.values():
                f.seek(record["offset"])
                self.assertIn(f.read(4)[:3], (b"PK\x03", b"\x1f\x8b\x08"))
                self.assertEqual(record["lba"], record["offset"] // 512)
                place = "at c:h:s %d:%d:%d (LBA %d) " % (record["cylinder"], record["head"],
                                                         record["sector"], record["lba"])
                self.assertTrue(any('"%s"' % record["keyword"] in l and place in l
                                    for l in lines), (place, lines))
        end = [r for r in records if r["type"] == "end"][0]
        self.assertGreaterEqual(end["containers"]["zip member"]["not_searchable"], 1)

    def test_damaged_data_is_searched_up_to_where_it_stops_and_says_so(self):
        disk, in_half = self.fat_disk()
        status, out = run(disk, "/STRING:cutkeyword", "/DECODE")
        self.assertEqual(status, 0, out)
        lines = find_lines(out)
        self.assertEqual(len(lines), 1, out)
        self.assertIn("in gzip member (cut short) at", lines[0])
        count = int(lines[0].rsplit(" ", 2)[1])
        # Most of what the half holds, and never more: the free space after
        # it is not decoded into made-up lines.
        self.assertGreater(count, in_half.count(b"cutkeyword") // 2)
        self.assertLessEqual(count, in_half.count(b"cutkeyword"))
        # The bomb stops at a bound, long before its keyword at the end.
        status, out = run(disk, "/STRING:bombkeyword", "/DECODE")
        self.assertEqual(status, 1, out)
        self.assertEqual(find_lines(out), [])
        self.assertIn("gzip members: ", out)
        # A flipped bit: whatever is found says the data is not sound.
        status, out = run(disk, "/STRING:flippedkeyword", "/DECODE")
        for line in find_lines(out):
            self.assertTrue("(damaged)" in line or "(checksum failed)" in line, line)
        # An encrypted member is not decoded, and nothing is made up from it.
        status, out = run(disk, "/STRING:lockedkeyword", "/DECODE")
        self.assertEqual((status, find_lines(out)), (1, []), out)

    def test_words_split_by_markup_are_found_in_the_text(self):
        disk, _ = self.fat_disk()
        words = self.write("split-words.txt", b"splitrunword\nAT&T\nodtkeyword\n")
        status, out = run(disk, "/STRINGS:" + words, "/DECODE", "/FILES")
        self.assertEqual(status, 0, out)
        lines = "\n".join(find_lines(out))
        for word, member in (("splitrunword", "word/document.xml"), ("AT&T", "word/document.xml"),
                             ("odtkeyword", "content.xml")):
            self.assertIn('Found "%s" in the text of zip member "%s" at' % (word, member), lines)
        self.assertIn("Info: 2 finds in /split.docx (", out)
        self.assertIn("Info: 1 find in /minutes.odt (", out)

    def test_deflated_pdf_page_streams_are_searched(self):
        disk, _ = self.fat_disk()
        status, out = run(disk, "/STRING:pdfpagekeyword", "/DECODE", "/FILES")
        self.assertEqual(status, 0, out)
        self.assertIn('Found "pdfpagekeyword" in PDF stream "object 4" at', out)
        self.assertIn("Info: 1 find in /report.pdf (", out)
        self.assertRegex(out, r"PDF streams: [1-9]\d* decoded, 0 damaged or cut short")

    def test_containers_inside_containers_are_searched_to_depth_four(self):
        if not have("mkfs.fat", "mcopy"):
            self.skipTest("mkfs.fat and mtools are not installed")

        letter = docx("The nestedkeyword lies four containers down.")
        inner = zipped([("letter.docx", letter),
                        ("log.gz", gzip.compress(b"gzipinzipkeyword\n" * 3, mtime=0))])
        outer = zipped([("inner.zip", inner), ("readme.txt", "nothing here")])
        # An archive of archives made to explode: 25 x 25 x 25 members under
        # one gzip member, more than one container on the disk may open.
        leaf = gzip.compress(b"fanoutkeyword\n", mtime=0)
        fan = zipped([("z%02d.zip" % i, zipped([("g%02d.gz" % j, leaf) for j in range(25)]))
                      for i in range(25)])
        fan = gzip.compress(zipped([("y%02d.zip" % i, fan) for i in range(25)]), mtime=0)
        disk = self.path("nested.img")
        with open(disk, "wb") as f:
            f.truncate(40 * MIB)
        subprocess.run(["mkfs.fat", "-F", "32", disk], check=True, capture_output=True)
        for name, data in (("outer.zip", outer), ("fan.zip.gz", fan)):
            subprocess.run(["mcopy", "-i", disk, self.write(name, data), "::" + name],
                           check=True, capture_output=True)
        status, out = run(disk, "/STRING:nestedkeyword", "/DECODE", "/FILES")
        self.assertEqual(status, 0, out)
        self.assertIn('Found "nestedkeyword" in zip member "inner.zip" > zip member "letter.docx" '
                      '> zip member "word/document.xml" at', out)
        self.assertIn("Info: 1 find in /outer.zip (", out)
        status, out = run(disk, "/STRING:gzipinzipkeyword", "/DECODE")
        self.assertIn('"gzipinzipkeyword" in zip member "inner.zip" > zip member "log.gz" > '
                      "gzip member at", out)
        self.assertTrue(out.rstrip().endswith("3 times") or " 3 times\n" in out, out)
        # The fan's leaves lie five down: past the depth searched; the run
        # stops opening its members at 10,000 and ends.
        status, out = run(disk, "/STRING:fanoutkeyword", "/DECODE")
        self.assertEqual((status, find_lines(out)), (1, []), out)
        zip_members = int(out.split("zip members: ")[1].split(" decoded")[0])
        self.assertLessEqual(zip_members, 10000 + 6)  # and the six of outer.zip
        # And says what it left: the leaf inside each of the 9,599 .gz
        # members opened (15 whole y.zip of 625, 8 z.zip of 25 and 24 of
        # the next one), then the last of that z.zip's .gz members, the 16
        # z.zip after it and the 9 y.zip after theirs.
        self.assertIn("Warning: 9625 places inside decoded data where a container may start are "
                      "not searched", out)

    def test_containers_past_the_bounds_are_counted_and_said(self):
        # A zip deflated inside another with 1,100 members: the first 1,000
        # are searched, and the run says that 100 were not, instead of a
        # bare "not found" for a keyword in one of them.
        members = [("m%04d.txt" % i, "filler %d " % i * 20) for i in range(1100)]
        members[5] = ("m0005.txt", "an earlymemberword here")
        members[1050] = ("m1050.txt", "a latememberword here")
        disk = self.write("many.img", zip_in_zip_image(members, 4 * MIB))
        words = self.write("bound-words.txt", b"earlymemberword\nlatememberword\n")
        report = self.path("many.json")
        status, out = run(disk, "/STRINGS:" + words, "/DECODE", "/REPORT:" + report)
        self.assertEqual(status, 0, out)
        self.assertIn('Found "earlymemberword" in zip member "inner.zip" > zip member "m0005.txt"',
                      out)
        self.assertNotIn("latememberword\" in", out)
        self.assertIn("Warning: 100 places inside decoded data where a container may start are not "
                      "searched: past the bounds on containers inside one on the disk (4 deep, "
                      "1000 in one's data, 10000 and 1 GiB decoded in all)", out)
        self.assertIn("Info: 1 of 2 keywords found", out)
        with open(report) as f:
            end = [json.loads(line) for line in f][-1]
        self.assertEqual(end["containers"]["starts_not_searched"], 100)
        self.assertEqual(end["containers"]["zip member"]["decoded"], 1001)

    def test_members_past_the_decoding_bound_are_counted(self):
        # 30 members of 3.6 MB stored in a 108 MB zip, deflated inside
        # another: each member's header is read by decoding the outer data
        # again up to it, which passes the 1 GiB that one container on the
        # disk may decode before the last members are reached.  Every member
        # is decoded, cut at the bound, or counted as not searched.
        line = " ".join("%05d" % n for n in range(0, 100000, 50)).encode()
        inner = io.BytesIO()
        with zipfile.ZipFile(inner, "w", zipfile.ZIP_STORED) as z:
            for i in range(30):
                z.writestr("r%02d.txt" % i, line * 300)
        outer = zipped([("inner.zip", inner.getvalue())])
        image = bytearray(8 * MIB)
        image[MIB:MIB + len(outer)] = outer
        disk = self.write("budget.img", bytes(image))
        report = self.path("budget.json")
        status, out = run(disk, "/STRING:absentword", "/DECODE", "/REPORT:" + report)
        self.assertEqual(status, 1, out)
        with open(report) as f:
            containers = [json.loads(line) for line in f][-1]["containers"]
        members = containers["zip member"]
        left = containers["starts_not_searched"]
        self.assertGreater(left, 0)
        self.assertGreater(members["damaged"] + members["decoded"], 1)
        self.assertEqual(members["decoded"] + members["damaged"] + left, 30 + 1)
        self.assertIn("Warning: %d places inside decoded data where a container may start are not "
                      "searched" % left, out)

    def test_an_archive_full_of_finds_is_told_within_the_memory_bound(self):
        # 1,000 members, each holding 101 keywords 20 times, in a zip
        # deflated inside another: 101,000 finds of 20 occurrences under one
        # container on the disk, more than the run may hold.  (Twice each
        # under a sanitizer, which is slow and where memory is not measured:
        # still past both bounds.)
        sanitized = os.environ.get("PLATTERHUNT_SANITIZED", "") == "1"
        repeat = 2 if sanitized else 20
        words = ["heldword%03d" % i for i in range(101)]
        member = " ".join(words * repeat)
        disk = self.write("full.img", zip_in_zip_image(
            [("m%04d.txt" % i, member) for i in range(1000)], 8 * MIB))
        word_list = self.write("held.txt", "\n".join(words).encode())
        report = self.path("full.json")
        env = dict(os.environ, PLATTERHUNT_DISKS=disk)
        child = subprocess.Popen([PROGRAM, "/STRINGS:" + word_list, "/DECODE",
                                  "/REPORT:" + report], env=env, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.PIPE)
        out = child.stderr.read().decode()
        _, status, usage = os.wait4(child.pid, 0)
        self.assertEqual(os.waitstatus_to_exitcode(status), 0, out[-2000:])
        lines = find_lines(out)
        self.assertEqual(len(lines), 100000)
        self.assertTrue(all(line.endswith(" %d times" % repeat) for line in lines), lines[:3])
        self.assertIn("Warning: 1000 finds inside containers are not told: a container on the "
                      "disk held more than 100000", out)
        carried = {}
        with open(report) as f:
            for line in f:
                record = json.loads(line)
                if record["type"] == "find":
                    carried[record["line"]] = carried.get(record["line"], 0) + 1
                    self.assertEqual(record["occurrences_in_data"], repeat)
                elif record["type"] == "end":
                    self.assertEqual(record["containers"]["finds_not_told"], 1000)
        self.assertEqual(len(carried), 100000)
        # Each find carries its first occurrence; all of them together no
        # more than 100,000 past those firsts.
        self.assertLessEqual(sum(carried.values()), 200000)
        self.assertGreater(sum(carried.values()), 100000)
        if not sanitized:
            self.assertLess(usage.ru_maxrss * 1024, 256 * MIB)

    def test_a_stop_during_a_long_decoding_ends_the_run_at_once(self):
        # Members where eight keywords stand at every other byte: searching
        # them takes minutes on a fast machine (one keyword a third as
        # often was searched whole in 1.5 s, before the stop came).
        # (One text for all of them: a test that holds 900 MB of its own
        # would pass that to the next test's measure of its program's peak.)
        text = "ab" * 450000
        disk = self.write("slow.img", zip_in_zip_image(
            [("m%03d.txt" % i, text) for i in range(1000)], 4 * MIB))
        words = self.write("slow-words.txt", b"ab\nba\naba\nbab\nabab\nbaba\nababa\nbabab\n")
        env = dict(os.environ, PLATTERHUNT_DISKS=disk)
        child = subprocess.Popen([PROGRAM, "/STRINGS:" + words, "/DECODE"], env=env,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        time.sleep(1.5)
        started = time.monotonic()
        child.send_signal(signal.SIGINT)
        _, err = child.communicate(timeout=60)
        self.assertLess(time.monotonic() - started, 5, err[-500:])
        self.assertEqual(child.returncode, -signal.SIGINT)
        # The zip starts in sector 33 of cylinder 2 (63 sectors a track, 16
        # heads): its finds are not told, and the search goes on from there.
        self.assertNotIn(b"in zip member", err)
        self.assertIn(b"Info: Stopped by SIGINT; from cylinder 2 on, the search is not complete: "
                      b"to go on, add /STARTCYL:2 (the finds in its first 32 sectors are told "
                      b"above already)", err)

    def test_lines_are_numbered_in_the_order_they_are_told(self):
        # A gzip member holding the keyword, and the keyword as it stands in
        # the sectors after it: found before the member's data is searched,
        # told after it.
        image = bytearray(MIB)
        member = gzip.compress(b"the orderword inside\n" * 50, mtime=0)
        image[10 * 512:10 * 512 + len(member)] = member
        for sector in (11, 12, 40):
            image[sector * 512 + 100:sector * 512 + 109] = b"orderword"
        disk = self.write("order.img", bytes(image))
        report = self.path("order.json")
        out_dir = self.path("order_dumps")
        os.mkdir(out_dir)
        status, text = run(disk, "/STRING:orderword", "/DECODE", "/DUMP", "/OUTDIR:" + out_dir,
                           "/REPORT:" + report)
        self.assertEqual(status, 0, text)
        self.assertEqual(find_lines(text)[0],
                         'Info: Found "orderword" in gzip member at c:h:s 0:0:11 50 times')
        with open(report) as f:
            lines = [json.loads(l)["line"] for l in f if '"find"' in l]
        # A record for each occurrence: the member's 50, then one each.
        self.assertEqual(lines, [1] * 50 + [2, 3, 4])
        # Dump file n is the sector of line n: the member's first, then the others.
        with open(os.path.join(out_dir, "s0000001.sec"), "rb") as f:
            self.assertEqual(f.read(3), b"\x1f\x8b\x08")
        with open(os.path.join(out_dir, "s0000002.sec"), "rb") as f:
            self.assertEqual(f.read()[100:109], b"orderword")

    def test_a_log_inside_an_archive_is_told_once_whole(self):
        # A gzip log zipped: the zip's deflate stream stores the log's bytes
        # as they are, so the log's own header shows on the disk in the same
        # sector as the archive's, and the stored blocks' headers cut into
        # its data every 64 KiB.  The log is told inside the archive, whole;
        # the cut copy on the disk is no container of its own.
        if not have("mkfs.fat", "mcopy"):
            self.skipTest("mkfs.fat and mtools are not installed")
        lines = [b"%06d %s\n" % (i, os.urandom(24).hex().encode()) for i in range(6000)]
        for i in (0, 2500, 5999):
            lines[i] = b"%06d archivedkeyword\n" % i
        log = gzip.compress(b"".join(lines), mtime=0)
        out = io.BytesIO()
        with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
            z.writestr("app.log.gz", log)
        archive = out.getvalue()
        at = archive.find(log[:64])
        self.assertTrue(0 < at < 512, "the archive does not store the log as it is")
        self.assertEqual(archive.find(log[:200000]), -1, "the log is not cut by stored blocks")
        disk = self.path("archived.img")
        with open(disk, "wb") as f:
            f.truncate(40 * MIB)
        subprocess.run(["mkfs.fat", "-F", "32", disk], check=True, capture_output=True)
        subprocess.run(["mcopy", "-i", disk, self.write("logs.zip", archive), "::logs.zip"],
                       check=True, capture_output=True)
        report = self.path("archived.json")
        status, text = run(disk, "/STRING:archivedkeyword", "/DECODE", "/FILES",
                           "/REPORT:" + report)
        self.assertEqual(status, 0, text)
        found = find_lines(text)
        self.assertEqual(len(found), 1, text)
        self.assertRegex(found[0], r'^Info: Found "archivedkeyword" in zip member "app.log.gz" > '
                                   r'gzip member at c:h:s \d+:\d+:\d+ 3 times$')
        self.assertIn("Info: 3 finds in /logs.zip (", text)
        summary = [line for line in text.splitlines() if "zip members:" in line]
        self.assertEqual(len(summary), 1, text)
        self.assertIn("zip members: 1 decoded, 0 damaged or cut short", summary[0])
        self.assertIn("gzip members: 1 decoded, 0 damaged or cut short", summary[0])
        self.assertIn("0 failed the checksum; PDF", summary[0])
        with open(report) as f:
            finds = [json.loads(l) for l in f if '"find"' in l]
        self.assertEqual(sorted(r["decoded_offset"] for r in finds),
                         sorted(b"".join(lines).find(b"%06d archivedkeyword" % i) + 7
                                for i in (0, 2500, 5999)))
        for record in finds:
            self.assertEqual([c["kind"] for c in record["chain"]], ["zip member", "gzip member"])
            self.assertEqual((record["decoding"], record["checksum"]), ("complete", "verified"))

    def test_an_archive_of_overlapping_members_decodes_its_stream_once(self):
        # An archive made to explode: every member quotes the next one's
        # header in a stored block and ends in the same deflated stream, so
        # that each would decode all of it again.  The members after the
        # first lie inside its data and are searched there, once.
        text = bytearray(MIB)
        text[5000:5000 + 16] = b"overlapkeyword !"
        archive, first_decoded = overlapping_archive(200, bytes(text))
        first = zlib.decompressobj(-15)
        self.assertEqual(first.decompress(archive[36:]), first_decoded)
        self.assertTrue(first.eof)
        image = bytearray(4 * MIB)
        image[4096:4096 + len(archive)] = archive
        disk = self.write("overlap.img", bytes(image))
        status, out = run(disk, "/STRING:overlapkeyword", "/DECODE")
        self.assertEqual(status, 0, out)
        self.assertEqual(find_lines(out), ['Info: Found "overlapkeyword" in zip member "m00000" '
                                           'at c:h:s 0:0:9 1 time'])

    def test_a_container_in_the_bits_of_another_is_searched_where_it_lies(self):
        # A gzip member whose bytes stand in a zip member's deflate stream as
        # codes (the zip member decodes whole, its CRC-32 right): its bytes
        # are nowhere in the zip member's decoded data, so it is no piece of
        # that data and is searched where it lies on the disk.
        for number in range(100):
            packer = zlib.compressobj(9, zlib.DEFLATED, 31)
            member = packer.compress(b"hiddenkeyword %d in a short log\n" % number) + packer.flush()
            if b"\xff" not in member:
                break
        stream = stream_around(b"an innocent note ", member)
        decoded = zlib.decompressobj(-15).decompress(stream)
        self.assertNotIn(b"hiddenkeyword", decoded)
        self.assertNotIn(member[:10], decoded)
        header = struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 0, 8, 0, 0, zlib.crc32(decoded),
                             len(stream), len(decoded), 8, 0) + b"note.txt"
        image = bytearray(2 * MIB)
        image[8192:8192 + len(header) + len(stream)] = header + stream
        disk = self.write("bits.img", bytes(image))
        status, out = run(disk, "/STRINGS:" + self.write("hidden.txt", b"hiddenkeyword\n"),
                          "/DECODE")
        self.assertEqual(status, 0, out)
        self.assertEqual(len(find_lines(out)), 1, out)
        self.assertIn('Found "hiddenkeyword" in gzip member', find_lines(out)[0])
        self.assertIn("zip members: 1 decoded", out)

    def test_an_occurrence_in_a_stored_member_is_one_find(self):
        # A stored member's data is the disk's own bytes: the keyword there
        # is told once, as the member's, and counted once; the same word in
        # the member's name and after the archive stays the plain search's.
        archive = io.BytesIO()
        with zipfile.ZipFile(archive, "w", zipfile.ZIP_STORED) as z:
            z.writestr("onceword.txt", "a note with onceword inside it, and onceword again\n")
        image = bytearray(MIB)
        image[4096:4096 + len(archive.getvalue())] = archive.getvalue()
        image[9000:9008] = b"onceword"
        disk = self.write("stored.img", bytes(image))
        report = self.path("stored.json")
        words = self.write("once.txt", b"onceword\n")
        status, text = run(disk, "/STRINGS:" + words, "/DECODE", "/REPORT:" + report)
        self.assertEqual(status, 0, text)
        # The name in the local header, the name in the central directory
        # (both in sector 9), the member's two, and the one after it.
        self.assertEqual(find_lines(text), [
            'Info: Found "onceword" at c:h:s 0:0:9 2 times',
            'Info: Found "onceword" in zip member "onceword.txt" at c:h:s 0:0:9 2 times',
            'Info: Found "onceword" at c:h:s 0:0:18 1 time'])
        self.assertIn('Info: "onceword" found 5 times in 3 sectors', text)
        with open(report) as f:
            records = [json.loads(line) for line in f]
        self.assertEqual(records[-1]["occurrences"], 5)
        self.assertEqual([r["line"] for r in records if r["type"] == "find"], [1, 1, 2, 2, 3])

    def test_a_stored_member_claims_only_what_its_checksum_shows(self):
        # A 38-byte stored header that claims 300,000 bytes, in front of
        # another file: its CRC-32 holds for its own few bytes, and what
        # follows them is the next file's, told and placed as such.
        if not have("mkfs.fat", "mcopy"):
            self.skipTest("mkfs.fat and mtools are not installed")
        own = b"evil's own few bytes\n"
        evil = struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 0, 0, 0, 0, zlib.crc32(own),
                           300000, 300000, 8, 0) + b"evil.txt" + own
        disk = self.path("claims.img")
        with open(disk, "wb") as f:
            f.truncate(16 * MIB)
        subprocess.run(["mkfs.fat", "-F", "16", disk], check=True, capture_output=True)
        for name, data in (("EVIL.ZIP", evil), ("VICTIM.TXT", b"the victimword of another file\n")):
            subprocess.run(["mcopy", "-i", disk, self.write(name, data), "::" + name],
                           check=True, capture_output=True)
        words = self.write("claims.txt", b"victimword\nown few\n")
        status, text = run(disk, "/STRINGS:" + words, "/DECODE", "/FILES")
        self.assertEqual(status, 0, text)
        lines = find_lines(text)
        self.assertEqual(len(lines), 2, text)
        self.assertIn('Found "own few" in zip member "evil.txt" (checksum failed)', lines[0])
        self.assertRegex(lines[1], r'^Info: Found "victimword" at c:h:s \d+:\d+:\d+ 1 time$')
        self.assertIn("1 find in /VICTIM.TXT", text)
        self.assertIn("1 find in /EVIL.ZIP", text)

    def test_member_names_from_the_evidence_are_escaped(self):
        # A name made to clear the screen and forge a report line, and to
        # show its end backwards (a right-to-left override).
        name = "evil\x1b[2J\nInfo: Found \"forged\"\u202etxt.exe"
        out = io.BytesIO()
        with zipfile.ZipFile(out, "w") as z:
            z.writestr(zipfile.ZipInfo(name), "the escapedkeyword is here",
                       compress_type=zipfile.ZIP_DEFLATED)
        image = bytearray(MIB)
        image[4096:4096 + len(out.getvalue())] = out.getvalue()
        disk = self.write("evil.img", bytes(image))
        report = self.path("evil.json")
        status, text = run(disk, "/STRING:escapedkeyword", "/DECODE", "/FILES", "/REPORT:" + report)
        self.assertEqual(status, 0, text)
        self.assertNotIn("\x1b", text)
        # The line of the member that holds it, under its place, escaped too.
        self.assertIn('\nInfo:   evil\\x1b[2J\\nInfo: Found "forged"\\xe2\\x80\\xaetxt.exe: '
                      '"escapedkeyword" 1\n', text)
        self.assertNotIn("\u202e", text)
        # One line, the name escaped, the find only in the data (deflated).
        self.assertEqual(find_lines(text),
                         ['Info: Found "escapedkeyword" in zip member "evil\\x1b[2J\\nInfo: '
                          'Found "forged"\\xe2\\x80\\xaetxt.exe" at c:h:s 0:0:9 1 time'])
        with open(report) as f:
            finds = [json.loads(line) for line in f if '"find"' in line]
        self.assertEqual(len(finds), 1)
        self.assertEqual(finds[0]["chain"][0]["name"], name)
        self.assertEqual(bytes.fromhex(finds[0]["chain"][0]["name_hex"]), name.encode())

    def test_without_decode_the_report_is_what_it_was(self):
        disk, _ = self.fat_disk()
        status, plain = run(disk, "/STRING:quartzmeadow")
        self.assertEqual(status, 1)
        self.assertIn('Info: string "quartzmeadow" not found', plain)
        self.assertNotIn("zip members", plain)
        status, decoded = run(disk, "/STRING:quartzmeadow", "/DECODE")
        self.assertEqual(status, 0)
        # /DECODE adds its finds and its summary, and takes nothing away.
        for line in plain.splitlines():
            if "not found" not in line:
                self.assertIn(line, decoded.splitlines())

    def test_each_file_says_which_keywords_it_holds_and_in_which_member(self):
        disk, _ = self.fat_disk()
        words = self.write("perfile.txt", b"quartzmeadow\nsigned\nloglinekeyword\nabsentword\n")
        report = self.path("perfile.json")
        status, out = run(disk, "/STRINGS:" + words, "/DECODE", "/FILES", "/REPORT:" + report)
        self.assertEqual(status, 0, out)
        lines = out.splitlines()
        letter = lines.index("Info: 2 finds in /letter.docx (the whole disk, fat32, directory "
                             'entry 4): "quartzmeadow" 1, "signed" 1')
        self.assertEqual(lines[letter + 1],
                         'Info:   /letter.docx > word/document.xml: "quartzmeadow" 1, "signed" 1')
        self.assertIn('Info: 300 finds in /app.log.gz (the whole disk, fat32, directory entry 8): '
                      '"loglinekeyword" 300', lines)
        self.assertIn('Info:   /app.log.gz > gzip member: "loglinekeyword" 300', lines)
        with open(report) as f:
            places = [r for r in map(json.loads, f) if r["type"] == "place"]
        by_path = {p.get("path"): p for p in places}
        self.assertEqual(by_path["/letter.docx"]["keywords"],
                         [{"keyword": "quartzmeadow", "keyword_index": 0, "occurrences": 1},
                          {"keyword": "signed", "keyword_index": 1, "occurrences": 1}])
        self.assertEqual(by_path["/letter.docx"]["members"],
                         [{"chain": "word/document.xml",
                           "keywords": by_path["/letter.docx"]["keywords"]}])
        # Every place's counts add up to its occurrences.
        for place in places:
            self.assertEqual(sum(k["occurrences"] for k in place["keywords"]), place["occurrences"])

    def test_a_list_without_decode_says_what_it_did_not_search_inside(self):
        disk, _ = self.fat_disk()
        words = self.write("words.txt", b"quartzmeadow\ndeletedsecret\n")
        counted = {}
        for extra in ((), ("/DECODE",)):
            report = self.path("inside%d.json" % len(extra))
            status, out = run(disk, "/STRINGS:" + words, *extra, "/REPORT:" + report)
            with open(report) as f:
                counted[extra] = ([r for r in map(json.loads, f) if r["type"] == "end"][0], out)
        end, out = counted[()]
        self.assertIn("Info: 7 zip members, 5 gzip members and 1 PDF stream were not searched "
                      "inside: /DECODE searches them\n", out)
        self.assertIn("Info: no keyword found (2 searched)", out)
        # What it counts is what /DECODE searches inside: the containers it
        # decoded, whole or as far as they go, and not the encrypted ones.
        decoded = counted[("/DECODE",)][0]["containers"]
        self.assertEqual(end["not_searched_inside"],
                         {kind: decoded[kind]["decoded"] + decoded[kind]["damaged"]
                          for kind in ("zip member", "gzip member", "PDF stream", "bzip2 stream",
                                       "xz stream", "MIME part")})
        self.assertNotIn("not_searched_inside", counted[("/DECODE",)][0])
        # A bare one-string search stays as it was.
        status, plain = run(disk, "/STRING:quartzmeadow")
        self.assertNotIn("searched inside", plain)

    def test_ntfs_documents_are_placed_in_their_files(self):
        if not have("mkntfs", "ntfscp"):
            self.skipTest("mkntfs and ntfscp (ntfs-3g) are not installed")
        disk = self.path("ntfs.img")
        with open(disk, "wb") as f:
            f.truncate(32 * MIB)
        subprocess.run(["mkntfs", "-F", "-Q", "-q", disk], check=True, capture_output=True)
        # Large enough to live in clusters of its own, not inside the MFT.
        report = docx("The ntfsquartz minutes were approved.", padding=os.urandom(64 * 1024))
        # Small enough to live inside their MFT entries, whose every 512
        # bytes NTFS writes with their last two replaced by a check value:
        # each crosses such a place, and decodes only with the bytes put
        # back.
        note = split_docx()
        log = gzip.compress(b"".join(b"%d residentlogword %08x\n" % (i, (i * 2654435761) % 2**32)
                                     for i in range(40)), mtime=0)
        self.assertTrue(300 < len(note) < 700 and 300 < len(log) < 700, (len(note), len(log)))
        for name, data in (("minutes.docx", report), ("note.docx", note), ("app.log.gz", log)):
            subprocess.run(["ntfscp", "-q", disk, self.write(name, data), name],
                           check=True, capture_output=True)
        status, out = run(disk, "/STRINGS:" + self.write("ntfs-words.txt",
                                                         b"ntfsquartz\nsplitrunword\n"
                                                         b"residentlogword\n"),
                          "/DECODE", "/FILES")
        self.assertEqual(status, 0, out)
        self.assertIn('Found "ntfsquartz" in zip member "word/document.xml" at', out)
        self.assertIn("Info: 1 find in /minutes.docx (", out)
        self.assertIn('Found "splitrunword" in the text of zip member "word/document.xml" at', out)
        self.assertIn("Info: 1 find in /note.docx (", out)
        self.assertTrue(any('"residentlogword" in gzip member at' in line and
                            line.endswith(" 40 times") for line in find_lines(out)), out)
        self.assertIn("Info: 40 finds in /app.log.gz (", out)
        self.assertIn("0 damaged or cut short, 0 not searchable, 0 failed the checksum; gzip", out)


if __name__ == "__main__":
    unittest.main()
