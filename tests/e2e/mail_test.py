"""/DECODE of mail: a MIME message written by Python's email package (a
quoted-printable part in ISO-8859-1 with a signature line, a base64 HTML
part in UTF-8, a .docx attached) as an .eml, and a mailbox of two messages
written by Python's mailbox module, on FAT32 and NTFS.  Each phrase is
found once, in the part that holds it and in its charset, placed in its
file; the message after a part in the mailbox is not taken for the part.

Run by CTest with PLATTERHUNT_BIN.  Needs mkfs.fat and mcopy (FAT32),
mkntfs and ntfscp (NTFS); a test skips, saying so, where one is missing.
"""
import json
import mailbox
import os
import shutil
import sys
import tempfile
import unittest
from email.mime.application import MIMEApplication
from email.mime.multipart import MIMEMultipart
from email.mime.text import MIMEText

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from decode_test import FILE_SYSTEM_TOOLS, PROGRAM, docx, file_system_disk, have, run  # noqa: E402


def message():
    mail = MIMEMultipart()
    mail["Subject"] = "Quarterly figures"
    mail["From"] = "clerk@example.org"
    mail["To"] = "board@example.org"
    # A line of more than 76 characters, broken inside its phrase.
    mail.attach(MIMEText("Sehr geehrter Herr M\u00fcller,\nthe qpmailphrase is here.\n" +
                         "y" * 70 + "softwrapphrase\n-- \naftersignaturephrase\n", "plain",
                         "iso-8859-1"))
    mail.attach(MIMEText("<p>base64htmlphrase, caf\u00e9 au lait</p>", "html", "utf-8"))
    attached = MIMEApplication(docx("The attachedmailphrase contract."), Name="memo.docx")
    attached["Content-Disposition"] = 'attachment; filename="memo.docx"'
    mail.attach(attached)
    return mail


class mail_test(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not PROGRAM:
            raise unittest.SkipTest("PLATTERHUNT_BIN is not set")
        cls.work = tempfile.mkdtemp()
        cls.eml = os.path.join(cls.work, "msg.eml")
        with open(cls.eml, "wb") as f:
            f.write(message().as_bytes())
        # A mailbox: the message, then one in plain text after it.
        cls.mbox = os.path.join(cls.work, "inbox.mbox")
        box = mailbox.mbox(cls.mbox)
        box.add(message())
        plain = MIMEText("nextmessagephrase in a plain message\n", "plain", "us-ascii")
        plain["Subject"] = "Lunch"
        box.add(plain)
        box.flush()
        box.close()
        # "softwrapphrase" is broken by a soft line break in the file.
        with open(cls.eml, "rb") as f:
            assert b"softwrapphrase" not in f.read()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def make_disk(self, kind):
        return file_system_disk(os.path.join(self.work, kind + ".img"), kind,
                                {os.path.basename(path): path for path in (self.eml, self.mbox)})

    def test_each_phrase_is_found_once_in_its_part_and_charset(self):
        words = os.path.join(self.work, "words.txt")
        with open(words, "w", encoding="utf-8") as f:
            f.write("qpmailphrase\nsoftwrapphrase\naftersignaturephrase\nm\u00fcller\n"
                    "base64htmlphrase\ncaf\u00e9 au lait\nattachedmailphrase\nnextmessagephrase\n")
        in_part = {
            "qpmailphrase": [("MIME part", "text/plain")],
            "softwrapphrase": [("MIME part", "text/plain")],
            "aftersignaturephrase": [("MIME part", "text/plain")],
            "m\u00fcller": [("MIME part", "text/plain")],
            "base64htmlphrase": [("MIME part", "text/html")],
            "caf\u00e9 au lait": [("MIME part", "text/html")],
            "attachedmailphrase": [("MIME part", "memo.docx"), ("zip member", "word/document.xml")],
        }
        for kind, tools in FILE_SYSTEM_TOOLS.items():
            with self.subTest(file_system=kind):
                if not have(*tools):
                    self.skipTest("%s are not installed" % " and ".join(tools))
                disk = self.make_disk(kind)
                report = os.path.join(self.work, kind + ".json")
                status, out = run(disk, "/STRINGS:" + words, "/DECODE", "/FILES",
                                  "/REPORT:" + report)
                self.assertEqual(status, 0, out)
                self.assertIn("Info: 8 of 8 keywords found", out)
                self.assertIn('Found "attachedmailphrase" in MIME part "memo.docx" > zip member '
                              '"word/document.xml" at', out)
                with open(report) as f:
                    records = [json.loads(line) for line in f]
                finds = [r for r in records if r["type"] == "find"]
                told = {}
                for find in finds:
                    chain = tuple((link["kind"], link.get("name", ""))
                                  for link in find.get("chain", []))
                    told.setdefault((find["keyword"], find["path"]), []).append(chain)
                expected = {}
                for path in ("/msg.eml", "/inbox.mbox"):
                    for phrase, chain in in_part.items():
                        expected[(phrase, path)] = [tuple(chain)]
                # The plain message after the part is the disk's own bytes.
                expected[("nextmessagephrase", "/inbox.mbox")] = [()]
                self.maxDiff = None
                self.assertEqual(told, expected, out)
                end = [r for r in records if r["type"] == "end"][0]
                self.assertEqual(end["containers"]["MIME part"]["decoded"], 6, end)
                self.assertEqual(end["containers"]["MIME part"]["damaged"], 0, end)


if __name__ == "__main__":
    unittest.main()
