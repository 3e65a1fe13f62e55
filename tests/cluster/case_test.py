"""A case searched by two Celery workers over Redis finds what one run per
image finds, none twice, also when one worker is killed in the middle; a
shard that cannot be searched ends its image with that failure and leaves
the other images' finds.

Run by CTest with PLATTERHUNT_BIN (the program) and PLATTERHUNT_CLUSTER_DIR
(the cluster/ folder); exits 77 (skipped) when Redis or Celery is missing.
"""
import json
import os
import random
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

CLUSTER = os.environ.get("PLATTERHUNT_CLUSTER_DIR", "")
PROGRAM = os.environ.get("PLATTERHUNT_BIN", "")
PYTHON = "/usr/bin/python3"

sys.path.insert(0, CLUSTER)

CYLINDER_BYTES = 16 * 63 * 512  # a raw image is read as 16 heads of 63 sectors
SHARD_CYLINDERS = 3


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def utf16(text):
    return text.encode("utf-16-le")


def make_image(path, cylinders, seed):
    """Varied bytes; keywords across every shard seam (cut at a different
    place each time), in ASCII and UTF-16, and some inside shards."""
    generator = random.Random(seed)
    data = bytearray(generator.getrandbits(8) for _ in range(cylinders * CYLINDER_BYTES))
    seam_words = [b"walrus", utf16("seahorse"), b"octopus tentacle", utf16("walrus")]
    for number, seam in enumerate(range(SHARD_CYLINDERS * CYLINDER_BYTES, len(data),
                                        SHARD_CYLINDERS * CYLINDER_BYTES)):
        word = seam_words[number % len(seam_words)]
        back = 1 + number % (len(word) - 1)
        data[seam - back:seam - back + len(word)] = word
        data[seam + 4000:seam + 4006] = b"WALRUS"
    with open(path, "wb") as out:
        out.write(data)
    os.chmod(path, 0o644)


def records_of(path):
    with open(path, encoding="utf-8") as report:
        return [json.loads(line) for line in report]


def finds(records, image=None):
    return [(r["offset"], r["keyword_index"], r["form"], r["line"]) for r in records
            if r["type"] == "find" and (image is None or r["image"] == image)]


class cluster:
    """Redis on a free loopback port and Celery workers in their own sessions."""

    def __init__(self, scratch):
        self.scratch = scratch
        self.port = free_port()
        self.broker = "redis://127.0.0.1:%d/0" % self.port
        self.redis = subprocess.Popen(
            ["redis-server", "--port", str(self.port), "--bind", "127.0.0.1", "--save", "",
             "--appendonly", "no"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.workers = []
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                break
            except OSError:
                time.sleep(0.1)

    def environment(self, **more):
        env = dict(os.environ, PLATTERHUNT_BROKER=self.broker,
                   PLATTERHUNT_SERVE=os.path.join(self.scratch, "served"),
                   PLATTERHUNT_BIN=PROGRAM, PYTHONPATH=CLUSTER)
        env.update(more)
        return env

    def start_worker(self, name, **more):
        log = open(os.path.join(self.scratch, name + ".log"), "w")
        worker = subprocess.Popen(
            [PYTHON, "-m", "celery", "-A", "platterhunt_cluster", "worker", "--concurrency", "1",
             "-n", name + "@%h", "--loglevel", "INFO", "--without-gossip", "--without-mingle"],
            cwd=CLUSTER, env=self.environment(**more), stdout=log, stderr=subprocess.STDOUT,
            start_new_session=True)
        self.workers.append(worker)
        return worker

    def wait_for_workers(self, count):
        sys.path.insert(0, CLUSTER)
        os.environ["PLATTERHUNT_BROKER"] = self.broker
        from platterhunt_cluster.app import app
        app.conf.broker_url = self.broker
        app.conf.result_backend = self.broker
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            if len(app.control.ping(timeout=1.0) or []) >= count:
                return True
        return False

    def case(self, arguments):
        return subprocess.Popen([os.path.join(CLUSTER, "platterhunt-case")] + arguments,
                                env=self.environment(), stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)

    def stop(self):
        for worker in self.workers:
            try:
                os.killpg(worker.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            worker.wait()
        self.redis.kill()
        self.redis.wait()


class case_test(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp(prefix="platterhunt-case-")
        os.chmod(cls.scratch, 0o755)  # the searches run unprivileged
        cls.served = os.path.join(cls.scratch, "served")
        os.mkdir(cls.served, 0o755)
        cls.images = [os.path.join(cls.served, "one.img"), os.path.join(cls.served, "two.img")]
        make_image(cls.images[0], 31, 1)
        make_image(cls.images[1], 20, 2)
        with open(os.path.join(cls.scratch, "words.txt"), "w", encoding="utf-8") as words:
            words.write("walrus\nseahorse\noctopus tentacle\n")
        # The first worker's searches are slow and say when one begins, so
        # that it can be killed in the middle of one.
        cls.marks = os.path.join(cls.scratch, "marks")
        os.mkdir(cls.marks)
        os.chmod(cls.marks, 0o777)
        cls.slow = os.path.join(cls.scratch, "slow-platterhunt")
        with open(cls.slow, "w", encoding="utf-8") as script:
            script.write("#!/bin/sh\ntouch %s/$$\nsleep 1\nexec %s \"$@\"\n" % (cls.marks, PROGRAM))
        os.chmod(cls.slow, 0o755)
        cls.cluster = cluster(cls.scratch)
        cls.doomed = cls.cluster.start_worker("doomed", PLATTERHUNT_BIN=cls.slow)
        cls.cluster.start_worker("steady")
        if not cls.cluster.wait_for_workers(2):
            cls.cluster.stop()
            raise unittest.SkipTest("the workers did not answer within a minute")

    @classmethod
    def tearDownClass(cls):
        cls.cluster.stop()
        shutil.rmtree(cls.scratch, ignore_errors=True)

    def one_run(self, image):
        done = subprocess.run([PROGRAM, "/STRINGS:" + os.path.join(self.scratch, "words.txt"),
                               "/UTF16", "/REPORT:-", image], capture_output=True, text=True,
                              check=False)
        return finds([json.loads(line) for line in done.stdout.splitlines()])

    def test_1_a_worker_killed_mid_case_loses_nothing_and_tells_nothing_twice(self):
        report = os.path.join(self.scratch, "case.jsonl")
        case = self.cluster.case(["--shard-cylinders", str(SHARD_CYLINDERS), "--report", report]
                                 + self.images
                                 + ["--", "/STRINGS:" + os.path.join(self.scratch, "words.txt"),
                                    "/UTF16"])
        deadline = time.monotonic() + 60
        while not os.listdir(self.marks) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertTrue(os.listdir(self.marks), "the slow worker never began a shard")
        os.killpg(self.doomed.pid, signal.SIGKILL)
        out, err = case.communicate(timeout=240)
        self.assertEqual(case.returncode, 0, err)
        self.assertIn("stopped answering", err)
        records = records_of(report)
        kinds = [record["type"] for record in records]
        self.assertEqual(kinds.count("start"), 1)
        self.assertEqual(kinds[0], "start")
        for image in self.images:
            expected = self.one_run(image)
            self.assertGreater(len(expected), 10)
            got = finds(records, image)
            self.assertEqual(got, expected, image)
            self.assertEqual(len(set(got)), len(got))
            own = [r for r in records if r.get("image") == image]
            self.assertEqual(own[0]["type"], "disk")
            self.assertEqual(own[-1]["type"], "end")
            self.assertEqual(own[-1]["verdict"], "found")
            self.assertEqual(own[-1]["occurrences"], len(expected))
            offsets = [r[0] for r in got]
            self.assertEqual(offsets, sorted(offsets))
        self.assertIn('Found "walrus"', out)

    def test_2_an_image_outside_the_served_folders_fails_alone(self):
        outside = os.path.join(self.scratch, "outside.img")
        shutil.copy(self.images[1], outside)
        os.chmod(outside, 0o644)
        report = os.path.join(self.scratch, "refused.jsonl")
        case = self.cluster.case(["--report", report, outside, self.images[1], "--",
                                  "/STRING:walrus"])
        out, err = case.communicate(timeout=240)
        self.assertEqual(case.returncode, 1, err)
        records = records_of(report)
        ends = {r["image"]: r for r in records if r["type"] == "end"}
        refused = ends[outside]
        self.assertEqual(refused["verdict"], "error")
        self.assertEqual(ends[self.images[1]]["verdict"], "found")
        self.assertIn("outside the directories", refused["reason"])
        self.assertEqual(finds(records, outside), [])
        kept = finds(records, self.images[1])
        self.assertEqual([f[:3] for f in kept],
                         [f[:3] for f in finds(records_of_run(self.images[1], "walrus"))])
        self.assertGreater(len(kept), 0)
        self.assertIn("did not complete", out)


def records_of_run(image, word):
    done = subprocess.run([PROGRAM, "/STRING:" + word, "/REPORT:-", image], capture_output=True,
                          text=True, check=False)
    return [json.loads(line) for line in done.stdout.splitlines()]


class merge_test(unittest.TestCase):
    def test_a_failed_shard_ends_its_image_there(self):
        from platterhunt_cluster import merge
        disk = {"type": "disk", "geometry": {"cylinders": 9, "heads": 16, "sectors_per_track": 63}}
        shards = merge.plan_shards("/x.img", disk, 3, ["/STRING:a"], None)
        self.assertEqual([(s["start"], s["end"]) for s in shards], [(0, 2), (3, 5), (6, 8)])

        def run(lines):
            found = [{"type": "find", "line": n, "offset": n} for n in range(1, lines + 1)]
            return {"ok": True, "records": [{"type": "start"}, {"type": "range"}] + found
                    + [{"type": "end", "verdict": "found", "occurrences": lines,
                        "lines": lines}]}
        records, complete = merge.merge_image(
            "/x.img", disk, shards, [run(2), {"ok": False, "reason": "gone"}, run(3)])
        self.assertFalse(complete)
        self.assertEqual([r["line"] for r in records if r["type"] == "find"], [1, 2])
        self.assertEqual(records[-1]["verdict"], "error")
        self.assertIn("cylinders 3-5: gone", records[-1]["reason"])
        records, complete = merge.merge_image("/x.img", disk, shards, [run(2), run(0), run(3)])
        self.assertTrue(complete)
        self.assertEqual([r["line"] for r in records if r["type"] == "find"], [1, 2, 3, 4, 5])
        self.assertEqual(records[-1]["occurrences"], 5)


def main():
    if not PROGRAM or not CLUSTER:
        print("PLATTERHUNT_BIN and PLATTERHUNT_CLUSTER_DIR are needed")
        return 1
    if shutil.which("redis-server") is None:
        print("skipped: redis-server is not installed")
        return 77
    try:
        import celery  # noqa: F401
        import redis  # noqa: F401
    except ImportError as missing:
        print("skipped: %s" % missing)
        return 77
    result = unittest.main(exit=False, verbosity=2).result
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
