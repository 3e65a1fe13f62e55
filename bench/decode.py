#!/usr/bin/env python3
"""/DECODE: what it costs on a disk without containers (the 256 MiB disk of
the image-format rows: text, zeros, random), with one keyword and with a
list; and how fast it searches a 1 GiB disk full of documents and archives
(Office documents and gzip logs, written back to back as a file system
lays them out) with 1,000 keywords and /UTF16, in MB/s of the disk's
compressed bytes on one core, against ugrep -z -i -F -f over the same files
in a directory.  Checks that every planted keyword is found.  Run through
bench/run.sh."""

import gzip
import io
import multiprocessing
import os
import random
import shutil
import subprocess
import sys
import tempfile
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from compare import check, disk_env, measure_interleaved, peak_memory_kib, print_baseline_rows  # noqa: E402
import formats  # noqa: E402
import keywords as keyword_bench  # noqa: E402

MIB = 1 << 20
DOCUMENTS_BYTES = int(os.environ.get("BENCH_DOCUMENTS_MIB", "1024")) * MIB
PLANTED = 200
# Each round of the document rows takes most of a minute.
DOCUMENT_ROUNDS = int(os.environ.get("BENCH_DOCUMENT_ROUNDS", "3"))


def word_pool(rng, vocabulary, length):
    """Text of words drawn at random, from which documents take their text:
    drawing every document's words anew would take most of the bench."""
    return " ".join(rng.choices(vocabulary, k=length // 8))


def document_text(rng, pool, planted, length):
    start = pool.index(" ", rng.randrange(len(pool) - length - 1)) + 1
    text = pool[start:start + length]
    for word in planted:
        at = text.find(" ", rng.randrange(len(text)))
        at = len(text) if at < 0 else at
        text = text[:at] + " " + word + text[at:]
    return text


def docx(text):
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("[Content_Types].xml", '<?xml version="1.0"?><Types/>')
        runs = "".join("<w:r><w:t>%s</w:t></w:r>" % text[i:i + 400]
                       for i in range(0, len(text), 400))
        z.writestr("word/document.xml", "<w:document><w:body><w:p>" + runs +
                   "</w:p></w:body></w:document>")
    return out.getvalue()


def compressed_document(numbered):
    """A docx, or every third a gzip log (at gzip's own default level)."""
    number, text = numbered
    if number % 3 == 2:
        return "log%05d.gz" % number, gzip.compress(text.encode(), compresslevel=6, mtime=0)
    return "doc%05d.docx" % number, docx(text)


def make_documents(image, folder, words):
    """Documents and logs, each holding a few planted keywords, until the
    image holds DOCUMENTS_BYTES; returns the keywords planted."""
    rng = random.Random(7)
    vocabulary = ["the", "board", "approved", "minutes", "invoice", "payment", "shall",
                  "meeting", "Tuesday", "account", "report", "delivery", "party", "signed"]
    vocabulary += ["%s%d" % (rng.choice(vocabulary), n) for n in range(2000)]
    pool = word_pool(rng, vocabulary, 32 * MIB)
    planted = set()
    written = 0
    number = 0
    # Compressing takes most of the making: a batch of documents at a time
    # on every core.
    with open(image, "wb") as out, multiprocessing.Pool() as workers:
        while written < DOCUMENTS_BYTES:
            batch = []
            for _ in range(32):
                chosen = [rng.choice(words) for _ in range(2)] if rng.random() < 0.3 else []
                planted.update(chosen)
                text = document_text(rng, pool, chosen, rng.randint(100, 400) * 1024)
                batch.append((number, text))
                number += 1
            for name, data in workers.map(compressed_document, batch):
                with open(os.path.join(folder, name), "wb") as f:
                    f.write(data)
                # Back to back in 4 KiB clusters, as a file system keeps them.
                out.write(data + bytes(-len(data) % 4096))
                written += len(data) + (-len(data) % 4096)
    return planted, number


def main():
    binary = os.path.abspath(sys.argv[1])
    work = tempfile.mkdtemp()
    try:
        bench(binary, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def bench(binary, work):
    ok = True
    words = keyword_bench.keywords(1000, 29)
    word_list = os.path.join(work, "words.txt")
    keyword_bench.write_list(word_list, words)

    plain = os.path.join(work, "plain.raw")
    formats.make_image(plain)
    env = disk_env(plain)
    word = "/STRING:" + formats.WORD.lower()
    results = measure_interleaved([
        ("one", "platterhunt /STRING: (disk without containers)", [binary, word], env, False),
        ("one_decode", "the same with /DECODE", [binary, word, "/DECODE"], env, False),
        ("list", "platterhunt /STRINGS: 1,000 keywords /UTF16", [binary, "/STRINGS:" + word_list,
                                                               "/UTF16"], env, False),
        ("list_decode", "the same with /DECODE", [binary, "/STRINGS:" + word_list, "/UTF16",
                                                  "/DECODE"], env, False),
    ])

    image = os.path.join(work, "documents.raw")
    folder = os.path.join(work, "documents")
    os.mkdir(folder)
    planted, files = make_documents(image, folder, words)
    subprocess.run(f"cat {image} {folder}/* > /dev/null", shell=True)
    denv = disk_env(image)
    decode_cmd = [binary, "/STRINGS:" + word_list, "/UTF16", "/DECODE"]
    documents = measure_interleaved([
        ("docs_decode", "platterhunt /STRINGS: 1,000 keywords /UTF16 /DECODE", decode_cmd, denv,
         False),
        ("docs_plain", "the same without /DECODE", decode_cmd[:-1], denv, False),
        ("ugrep", "ugrep -z -i -F -f (the same files in a directory)",
         # Into a file: with its output going to /dev/null, ugrep stops at
         # its first match, as grep does.
         f"ugrep -z -i -F -c -r -f {word_list} {folder} > {work}/ugrep.out", None, True),
    ], rounds=DOCUMENT_ROUNDS)
    check(documents["ugrep"]["proc"].returncode == 0 and os.path.getsize(f"{work}/ugrep.out") > 0,
          "ugrep did not search the documents: " +
          documents["ugrep"]["proc"].stderr.decode("utf-8", "replace")[:200])
    found = documents["docs_decode"]["proc"].stderr.decode("utf-8", "replace")
    missing = [w for w in planted if f'Found "{w}"' not in found]
    check(not missing, f"planted keywords not found with /DECODE: {missing[:5]}")
    peak = peak_memory_kib(decode_cmd, denv)

    size_mb = os.path.getsize(image) / 1e6
    print(f"\n{'command':58} {'median s':>9} {'min-max s':>13}")
    for table in (results, documents):
        for row in table.values():
            print(f"{row['name']:58} {row['median']:9.3f} {row['min']:6.3f}-{row['max']:.3f}")
    decode_rate = size_mb / documents["docs_decode"]["median"]
    ugrep_rate = size_mb / documents["ugrep"]["median"]
    print(f"\ndocument disk: {size_mb:.0f} MB in {files} documents and logs, "
          f"{len(planted)} keywords planted; /DECODE {decode_rate:.0f} MB/s of compressed "
          f"bytes, ugrep -z {ugrep_rate:.0f} MB/s; peak memory {peak / 1024:.1f} MiB")
    targets = [
        ("/DECODE without containers, one keyword", results["one_decode"]["median"] /
         results["one"]["median"], "<= 1.05"),
        ("/DECODE without containers, 1,000 keywords", results["list_decode"]["median"] /
         results["list"]["median"], "<= 1.05"),
        ("documents: /DECODE vs ugrep -z (time ratio)", documents["docs_decode"]["median"] /
         documents["ugrep"]["median"], "<= 1.0"),
        ("documents: peak memory, MiB", peak / 1024, "< 256"),
    ]
    print_baseline_rows()
    print(f"\n{'target':48} {'measured':>9} {'goal':>8}")
    for name, value, goal in targets:
        limit = float(goal.split()[-1])
        met = value < limit if goal.startswith("<") and not goal.startswith("<=") else value <= limit
        ok &= met
        print(f"{name:48} {value:9.2f} {goal:>8} {'met' if met else 'MISSED'}")
    sys.exit(0 if ok else 2)


if __name__ == "__main__":
    main()
