"""The manual names every option that --help names, long and short, and
"--", which ends the options.

Run by CTest with PLATTERHUNT_BIN (the program) and PLATTERHUNT_MANUAL (its
manual page's source).
"""
import os
import re
import subprocess
import sys
import unittest

PROGRAM = os.environ.get("PLATTERHUNT_BIN", "")
MANUAL = os.environ.get("PLATTERHUNT_MANUAL", "")

# An option as --help writes it: a long name, or a slash and upper-case
# letters (with the colon of one that takes a value).
OPTION = re.compile(r"(?<![\w/-])(--[a-z][a-z0-9-]*|/[A-Z][A-Z0-9]*:?)")


def manual_text():
    """The manual's source with groff's escaped hyphens and font changes undone."""
    with open(MANUAL, encoding="utf-8") as source:
        text = source.read()
    text = text.replace("\\-", "-")
    return re.sub(r"\\f[BIRP]", "", text)


class manual_test(unittest.TestCase):
    def test_every_option_of_the_help_is_in_the_manual(self):
        done = subprocess.run([PROGRAM, "--help"], capture_output=True, text=True, check=False)
        self.assertEqual(done.returncode, 0, done.stderr)
        shown = done.stdout + done.stderr
        options = set(OPTION.findall(shown))
        # (The options the help must name, so that a help the pattern no
        # longer reads fails here instead of passing with nothing to check.)
        self.assertLessEqual({"/STRING:", "/MBRSIG", "/DECODE", "/ENCODINGS:", "--decode",
                              "--encodings", "--string"}, options)
        text = manual_text()
        missing = sorted(name for name in options
                         if not re.search(r"(?<![\w-])" + re.escape(name), text))
        self.assertEqual(missing, [])
        # "--", which ends the options, in both.
        self.assertIn("\t-- ends the options", shown)
        self.assertIn(".RB [ -- ]", text)

if __name__ == "__main__":
    if not PROGRAM or not MANUAL:
        print("PLATTERHUNT_BIN and PLATTERHUNT_MANUAL are needed")
        sys.exit(1)
    unittest.main()
