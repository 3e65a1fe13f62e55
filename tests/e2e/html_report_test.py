"""The HTML report, opened in Debian's chromium (headless) through
tests/browser/open_report.js: the map's partitions and marks and the
tables' rows agree with the JSON report of the same run, a click on a mark
lists the finds that lie there with their sector's bytes, names taken from
the evidence show as text and run nothing, the page asks the network for
nothing and the browser's console stays quiet; and a run of 100,000 finds
opens.

Run by CTest with PLATTERHUNT_BIN (the program) and PLATTERHUNT_BROWSER_TESTS
(tests/browser, with its node_modules).  Skips (77) when chromium, node or
puppeteer-core is not there; set PLATTERHUNT_SCREENSHOT to keep a picture of
the sample disk's report.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

PROGRAM = os.environ.get("PLATTERHUNT_BIN", "")
BROWSER_TESTS = os.environ.get("PLATTERHUNT_BROWSER_TESTS", "")
SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
HOSTILE_NAME = "<img src=x onerror=alert(1)>"
HOSTILE_TEXT = b"</script><script>alert(2)</script> walrus <b onmouseover=alert(3)>x</b>"


def run(args, disks, **kwargs):
    return subprocess.run([PROGRAM] + args, env=dict(os.environ, PLATTERHUNT_DISKS=disks),
                          capture_output=True, check=False, **kwargs)


def records(path):
    with open(path, encoding="utf-8") as report:
        return [json.loads(line) for line in report]


def opened(page, *more):
    done = subprocess.run(["node", os.path.join(BROWSER_TESTS, "open_report.js"), page] + list(more),
                          capture_output=True, text=True, check=False, timeout=600, cwd=BROWSER_TESTS)
    if done.returncode != 0:
        raise AssertionError("the browser could not open %s: %s" % (page, done.stderr))
    return json.loads(done.stdout)


class html_report_test(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.mkdtemp(prefix="platterhunt-html-")
        self.addCleanup(shutil.rmtree, self.scratch, True)

    def both_reports(self, image, args):
        html = os.path.join(self.scratch, "report.html")
        jsonl = os.path.join(self.scratch, "report.jsonl")
        done = run(args + ["/HTML:" + html, "/REPORT:" + jsonl], image)
        self.assertIn(done.returncode, (0, 1), done.stderr)
        self.assertEqual(os.stat(html).st_mode & 0o777, 0o600)
        return html, records(jsonl)

    def ext4_image(self, tree, image):
        """An 8 MiB ext4 file system holding the files of `tree`."""
        mkfs = shutil.which("mkfs.ext4") or "/usr/sbin/mkfs.ext4"
        if not os.path.exists(mkfs):
            self.skipTest("mkfs.ext4 (package e2fsprogs) is not installed")
        subprocess.run([mkfs, "-q", "-F", "-d", tree, image, "8M"], check=True,
                       stdout=subprocess.DEVNULL)

    def assert_page_agrees(self, seen, told):
        finds = [r for r in told if r["type"] in ("find", "signature")]
        places = [r for r in told if r["type"] == "place"]
        partitions = [r for r in told if r["type"] == "partition"]
        self.assertEqual(seen["seen"], {"console": [], "errors": [], "dialogs": [], "requests": []})
        self.assertEqual(seen["verdict"], [r for r in told if r["type"] == "end"][0]["verdict"])
        # Every find is in one mark, and each mark starts at a find.
        self.assertEqual(sum(mark["count"] for mark in seen["marks"]), len(finds))
        offsets = sorted(r["offset"] for r in finds)
        self.assertTrue(all(mark["first"] in offsets for mark in seen["marks"]))
        self.assertEqual([p["partition"] for p in seen["partitions"]],
                         [p["partition"] for p in partitions])
        self.assertEqual(seen["rows"]["finds-table"], len(finds))
        if places:
            self.assertEqual(seen["rows"]["files-table"], len(places))
        # The first mark lists the finds at the lowest offsets, and the bytes
        # of the first one's sector.
        first = seen["marks"][0]
        listed = [item["offset"] for item in seen["details"]]
        self.assertEqual(len(listed), min(first["count"], 50))
        self.assertEqual(sorted(listed), offsets[:len(listed)])
        lba = min(r["lba"] for r in finds)
        self.assertEqual(seen["hex"][0]["lba"], lba)
        self.assertTrue(seen["hex"][0]["first_line"].startswith("%010x" % (lba * 512)))
        self.assertEqual(seen["first_byte_sorted_down"], offsets[-1])

    def test_the_sample_disk_shows_its_files_partition_and_finds(self):
        image = os.path.join(self.scratch, "sample.img")
        subprocess.run(["bash", os.path.join(SOURCE, "scripts", "make-sample-image.sh"), image],
                       check=True, capture_output=True)
        words = os.path.join(self.scratch, "words.txt")
        with open(words, "w", encoding="utf-8") as out:
            out.write("treasure\nshovel\nDrawer\nsecret plan\n")
        html, told = self.both_reports(image, ["/STRINGS:" + words, "/UTF16", "/FILES"])
        more = ["--filter", "drawer"]
        if os.environ.get("PLATTERHUNT_SCREENSHOT"):
            more += ["--screenshot", os.environ["PLATTERHUNT_SCREENSHOT"]]
        seen = opened(html, *more)
        self.assert_page_agrees(seen, told)
        self.assertEqual(sorted(seen["files"]),
                         ["/DOCS/LETTER.TXT", "/DOCS/NOTES.TXT", "/DOCS/REMINDER.TXT"])
        self.assertEqual(seen["partitions"][0]["partition"], 1)
        self.assertIn("fat16", seen["partitions"][0]["label"])
        self.assertEqual(seen["filtered_finds"],
                         sum(1 for r in told if r["type"] == "find" and "rawer" in
                             (r["before"] + r["match"] + r["after"]).lower()))
        # Zoomed into the first tenth of the disk, only its finds are drawn.
        self.assertIn("Shown: LBA", seen["zoomed_view"])
        self.assertLessEqual(sum(m["count"] for m in seen["zoomed_marks"]),
                             sum(m["count"] for m in seen["marks"]))

    def test_names_and_bytes_from_the_evidence_show_as_text(self):
        tree = os.path.join(self.scratch, "tree")
        os.makedirs(tree)
        with open(os.path.join(tree, HOSTILE_NAME), "wb") as out:
            out.write(b"A file whose name is markup: " + HOSTILE_TEXT + b"\n")
        image = os.path.join(self.scratch, "hostile.img")
        self.ext4_image(tree, image)
        html, told = self.both_reports(image, ["/STRING:walrus", "/FILES"])
        seen = opened(html)
        self.assert_page_agrees(seen, told)
        self.assertEqual(seen["files"], ["/" + HOSTILE_NAME])
        self.assertIn("/" + HOSTILE_NAME, seen["find_places"])
        self.assertIn("<script>alert(2)</script> walrus <b onmouseover=alert(3)>", seen["details"][0]["text"])
        with open(html, encoding="utf-8") as page:
            text = page.read()
        # The only script elements are the page's own and its two data blocks.
        self.assertEqual(text.count("<script"), 3)
        self.assertNotIn(HOSTILE_NAME, text)

    def test_finds_inside_a_document_name_their_member(self):
        # A document (a zip archive) in an ext4 file system, one of its
        # members named as markup.
        import io
        import zipfile
        archive = io.BytesIO()
        with zipfile.ZipFile(archive, "w", zipfile.ZIP_DEFLATED) as out:
            out.writestr("word/document.xml", "<w:t>the hidden walrus lives here</w:t>" * 20)
            out.writestr("<b>evil name</b>.xml", "<x>another walrus</x>" * 30)
        tree = os.path.join(self.scratch, "tree")
        os.makedirs(tree)
        with open(os.path.join(tree, "letter.docx"), "wb") as out:
            out.write(archive.getvalue())
        image = os.path.join(self.scratch, "zip.img")
        self.ext4_image(tree, image)
        html, told = self.both_reports(image, ["/STRING:walrus", "/DECODE", "/FILES"])
        seen = opened(html)
        self.assert_page_agrees(seen, told)
        # The file's row names the members that hold its finds.
        row = [r for r in seen["file_rows"] if r[0] == "/letter.docx"]
        self.assertEqual(len(row), 1, seen["file_rows"])
        self.assertIn('word/document.xml: "walrus" 20', row[0][7])
        self.assertIn('<b>evil name</b>.xml: "walrus" 30', row[0][7])
        self.assertEqual(len(seen["details"]), 50)  # of 50 finds, in one sector
        texts = [item["text"] for item in seen["details"]]
        for member in ('"word/document.xml"', '"<b>evil name</b>.xml"'):
            self.assertTrue(any("decoded from zip member " + member in t for t in texts), texts[:2])
        # The end's count of containers is on the page.
        self.assertIn("Containers", seen["summary"])

    def test_a_find_only_a_file_shows_names_its_file_and_pieces(self):
        # A FAT16 of one-sector clusters: a file written into a one-sector
        # hole, its word across its two clusters, found by /LOGICAL.
        if not shutil.which("mkfs.vfat") or not shutil.which("mcopy"):
            self.skipTest("mkfs.vfat and mtools are not installed")
        image = os.path.join(self.scratch, "frag.img")
        with open(image, "wb") as out:
            out.truncate(16 << 20)
        subprocess.run(["mkfs.vfat", "-F", "16", "-s", "1", image], check=True, capture_output=True)
        for name, data in (("A.TXT", b"a" * 500), ("B.TXT", b"b" * 500)):
            local = os.path.join(self.scratch, name)
            with open(local, "wb") as out:
                out.write(data)
            subprocess.run(["mcopy", "-i", image, local, "::" + name], check=True)
        subprocess.run(["mdel", "-i", image, "::A.TXT"], check=True)
        local = os.path.join(self.scratch, "FRAG.TXT")
        with open(local, "wb") as out:
            out.write((b"z" * 505 + b"walrus split").ljust(1024, b"y"))
        subprocess.run(["mcopy", "-i", image, local, "::FRAG.TXT"], check=True)
        html, told = self.both_reports(image, ["/STRING:walrus split", "/LOGICAL", "/FILES"])
        finds = [r for r in told if r["type"] == "find"]
        self.assertEqual([(f["storage"], f["path"]) for f in finds], [("fragmented", "/FRAG.TXT")])
        seen = opened(html)
        self.assert_page_agrees(seen, told)
        # The file is the place, not a container too; the details name the pieces.
        self.assertEqual(seen["find_places"], ["/FRAG.TXT"])
        lbas = [str(p["lba"]) for p in finds[0]["pieces"]]
        self.assertEqual(len(lbas), 2)
        self.assertEqual(len(seen["details"]), 1)
        self.assertIn("read as its file holds it (fragmented, at its byte 505), from LBA %s "
                      % lbas[0], seen["details"][0]["text"])
        self.assertIn("LBA %s" % lbas[1], seen["details"][0]["text"])

    def test_a_run_of_a_hundred_thousand_finds_opens(self):
        count = 100000
        image = os.path.join(self.scratch, "many.img")
        with open(image, "wb") as out:
            out.truncate(count * 512 + 2 * 1024 * 1024)
            for i in range(count):
                out.seek(1024 * 1024 + i * 512 + 100)
                out.write(b"walrus")
        html = os.path.join(self.scratch, "many.html")
        done = run(["/STRING:walrus", "/HTML:" + html], image)
        self.assertEqual(done.returncode, 0, done.stderr)
        seen = opened(html)
        self.assertEqual(seen["seen"], {"console": [], "errors": [], "dialogs": [], "requests": []})
        self.assertEqual(sum(mark["count"] for mark in seen["marks"]), count)
        self.assertEqual(seen["rows"]["finds-table"], count)
        self.assertEqual(seen["first_byte_sorted_down"], 1024 * 1024 + (count - 1) * 512 + 100)
        print("100,000 finds: %d MB page, ready in the browser after %d ms"
              % (os.path.getsize(html) // 1000000, seen["opened_ms"]), file=sys.stderr)

    def test_a_report_that_is_there_already_is_refused_and_a_stopped_run_says_so(self):
        image = os.path.join(self.scratch, "small.img")
        with open(image, "wb") as out:
            out.truncate(4 * 1024 * 1024)
            out.seek(1024 * 1024)
            out.write(b"walrus")
        html = os.path.join(self.scratch, "there.html")
        with open(html, "w", encoding="utf-8") as out:
            out.write("kept")
        done = run(["/STRING:walrus", "/HTML:" + html], image, text=True)
        self.assertEqual(done.returncode, 1)
        self.assertIn("is there already", done.stdout + done.stderr)
        with open(html, encoding="utf-8") as page:
            self.assertEqual(page.read(), "kept")
        done = run(["/STRING:walrus", "/HTML:-"], image, text=True)
        self.assertEqual(done.returncode, 1)
        self.assertIn("Error: /HTML: writes a file, not standard output", done.stdout + done.stderr)
        # A run that ends on an error still writes its page, with the error.
        html = os.path.join(self.scratch, "error.html")
        done = run(["/STRING:walrus", "/STARTCYL:9999", "/HTML:" + html], image, text=True)
        self.assertEqual(done.returncode, 1)
        seen = opened(html)
        self.assertTrue(seen["verdict"].startswith("error"), seen["verdict"])
        self.assertEqual(seen["seen"]["errors"], [])


def main():
    if not PROGRAM or not BROWSER_TESTS:
        print("PLATTERHUNT_BIN and PLATTERHUNT_BROWSER_TESTS are needed")
        return 1
    for needed, what in ((shutil.which("chromium"), "chromium"), (shutil.which("node"), "node"),
                         (os.path.isdir(os.path.join(BROWSER_TESTS, "node_modules", "puppeteer-core")),
                          "puppeteer-core (npm ci in tests/browser)")):
        if not needed:
            print("skipped: %s is not installed" % what)
            return 77
    result = unittest.main(exit=False, verbosity=2).result
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
