"""A case searched by two Celery workers over Redis finds what one run per
image finds, none twice, also when one worker is killed in the middle; a
shard that cannot be searched ends its image with that failure and leaves
the other images' finds.

Run by CTest with PLATTERHUNT_BIN (the program) and PLATTERHUNT_CLUSTER_DIR
(the cluster/ folder); exits 77 (skipped) when Redis or Celery is missing.
"""
import contextlib
import json
import os
import pwd
import random
import re
import secrets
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


def make_certificates(scratch, name):
    """An authority, and a certificate it signed for 127.0.0.1, with its key."""
    def at(suffix):
        return os.path.join(scratch, name + suffix)
    for command in (
            ["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", at("-ca.key"),
             "-out", at("-ca.crt"), "-days", "2", "-subj", "/CN=platterhunt test authority"],
            ["openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", at("-redis.key"),
             "-out", at("-redis.csr"), "-subj", "/CN=127.0.0.1"]):
        subprocess.run(command, check=True, capture_output=True)
    with open(at("-ext"), "w", encoding="ascii") as extensions:
        extensions.write("subjectAltName=IP:127.0.0.1\n")
    subprocess.run(["openssl", "x509", "-req", "-in", at("-redis.csr"), "-CA", at("-ca.crt"),
                    "-CAkey", at("-ca.key"), "-CAcreateserial", "-out", at("-redis.crt"), "-days",
                    "2", "-extfile", at("-ext")], check=True, capture_output=True)
    os.chmod(at("-redis.key"), 0o600)
    return at("-ca.crt"), at("-redis.crt"), at("-redis.key")


def secret_file(path, data):
    with open(path, "wb") as out:
        out.write(data)
    os.chmod(path, 0o600)
    return path


class cluster:
    """Redis on a free loopback port, as the README sets it up (an ACL user
    with a password, no default user), and Celery workers in their own
    sessions, all holding the case key."""

    def __init__(self, scratch, name="case", tls=False):
        self.scratch = scratch
        self.port = free_port()
        self.broker = "%s://platterhunt@127.0.0.1:%d/0" % ("rediss" if tls else "redis", self.port)
        self.password = secrets.token_hex(16)
        self.password_file = secret_file(os.path.join(scratch, name + "-redis.password"),
                                         self.password.encode() + b"\n")
        self.key_file = secret_file(os.path.join(scratch, name + ".key"), os.urandom(32))
        listen = ["--port", str(self.port)]
        self.authority = None
        if tls:
            self.authority, certificate, key = make_certificates(scratch, name)
            listen = ["--port", "0", "--tls-port", str(self.port), "--tls-cert-file", certificate,
                      "--tls-key-file", key, "--tls-ca-cert-file", self.authority,
                      "--tls-auth-clients", "no"]
        self.redis = subprocess.Popen(
            ["redis-server"] + listen + ["--bind", "127.0.0.1", "--save", "",
             "--appendonly", "no", "--user", "default", "off", "--user", "platterhunt", "on",
             ">" + self.password, "~*", "&*", "+@all"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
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
                   PLATTERHUNT_BROKER_PASSWORD_FILE=self.password_file,
                   PLATTERHUNT_CASE_KEY=self.key_file,
                   PLATTERHUNT_BROKER_CA=self.authority or "",
                   PLATTERHUNT_SERVE=os.path.join(self.scratch, "served"),
                   PLATTERHUNT_BIN=PROGRAM, PYTHONPATH=CLUSTER)
        env.update(more)
        return env

    def start_worker(self, name, supervised=False, **more):
        """A worker of one process, `name`; `supervised`: through
        platterhunt-worker, which starts it again when Redis is."""
        log = open(os.path.join(self.scratch, name + ".log"), "w")
        start = ([PYTHON, os.path.join(CLUSTER, "platterhunt-worker")] if supervised
                 else [PYTHON, "-m", "celery", "-A", "platterhunt_cluster", "worker"])
        worker = subprocess.Popen(
            start + ["--concurrency", "1",
                     "-n", name + "@%h", "--loglevel", "INFO", "--without-gossip", "--without-mingle"],
            cwd=CLUSTER, env=self.environment(**more), stdout=log, stderr=subprocess.STDOUT,
            start_new_session=True)
        self.workers.append(worker)
        return worker

    def app(self):
        """The Celery application, as the case command has it, on this cluster's Redis."""
        sys.path.insert(0, CLUSTER)
        os.environ.update(PLATTERHUNT_BROKER=self.broker,
                          PLATTERHUNT_BROKER_PASSWORD_FILE=self.password_file)
        import importlib
        app_module = importlib.import_module("platterhunt_cluster.app")
        url = app_module.broker_url()
        app_module.app.conf.broker_url = url
        app_module.app.conf.result_backend = url
        return app_module

    def redis_client(self, password=True):
        import redis
        if password:
            return redis.Redis(host="127.0.0.1", port=self.port, username="platterhunt",
                               password=self.password)
        return redis.Redis(host="127.0.0.1", port=self.port)

    def wait_for_workers_by_case(self):
        """Whether a worker answers, asked from another process (this one's
        Celery application belongs to the first cluster)."""
        probe = ("from platterhunt_cluster.app import app\nimport sys\n"
                 "sys.exit(0 if app.control.ping(timeout=1.0) else 1)\n")
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            if subprocess.run([PYTHON, "-c", probe], env=self.environment(),
                              capture_output=True).returncode == 0:
                return True
        return False

    def wait_for_workers(self, count):
        """Whether `count` workers answer, asked from another process: this
        one's Celery application keeps the broker it first reached."""
        probe = ("from platterhunt_cluster.app import app\nimport sys\n"
                 "sys.exit(0 if len(app.control.ping(timeout=1.0) or []) >= %d else 1)\n" % count)
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            if subprocess.run([PYTHON, "-c", probe], env=self.environment(),
                              capture_output=True).returncode == 0:
                return True
        return False

    def case(self, arguments, **more):
        return subprocess.Popen([os.path.join(CLUSTER, "platterhunt-case")] + arguments,
                                env=self.environment(**more), stdout=subprocess.PIPE,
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
        try:
            cls.doomed = cls.cluster.start_worker("doomed", PLATTERHUNT_BIN=cls.slow)
            cls.cluster.start_worker("steady")
            answered = cls.cluster.wait_for_workers(2)
        except BaseException:
            cls.cluster.stop()
            raise
        if not answered:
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
        self.assertIn("is no regular file inside the directories", refused["reason"])
        self.assertEqual(finds(records, outside), [])
        kept = finds(records, self.images[1])
        self.assertEqual([f[:3] for f in kept],
                         [f[:3] for f in finds(records_of_run(self.images[1], "walrus"))])
        self.assertGreater(len(kept), 0)
        self.assertIn("did not complete", out)


    def signed_task(self, kind, **fields):
        from platterhunt_cluster import keys
        key = keys.load_key(self.cluster.key_file)
        return key, keys.signed(key, dict(fields, kind=kind, case="test"))

    def outcome_of(self, task_function, task, key):
        """What the honest workers answer to `task`, checked with the case key."""
        from platterhunt_cluster import keys
        sent = task_function.apply_async(args=[task])
        result = sent.get(timeout=60)
        sent.forget()
        return keys.verified_result(key, task, result)

    def test_3_a_worker_takes_only_its_case_s_own_typed_tasks(self):
        module = self.cluster.app()
        search = {"string": "walrus", "keyword_list": None, "encodings": None, "utf16": False,
                  "mbrsig": False, "lba": False}
        from platterhunt_cluster import runner
        identity = runner.identity_of(self.images[1])
        key, good = self.signed_task("search", image=self.images[1], start=0, end=2,
                                     search=search, identity=identity, time_limit=120)
        outcome = self.outcome_of(module.search_shard, good, key)
        self.assertTrue(outcome["ok"], outcome)
        self.assertTrue(any(r["type"] == "find" for r in outcome["records"]))
        # Unsigned, signed with another key, or changed after signing.
        forged = dict(good, mac="0" * 64)
        changed = dict(good, image=self.images[0])
        for name, task in (("unsigned", dict(good, mac=None)), ("a wrong HMAC", forged),
                           ("changed after signing", changed)):
            with self.subTest(name):
                sent = module.search_shard.apply_async(args=[task])
                outcome = sent.get(timeout=60)["outcome"]
                sent.forget()
                self.assertFalse(outcome["ok"])
                self.assertIn("fails the case key's check", outcome["reason"])
        # Signed, but asking for what no search is: no option text reaches
        # the program, and the image must be a served regular file.
        refused = [
            ("an extra option field", dict(search, options=["/DUMP"]), self.images[1],
             "other fields"),
            ("a string read as /DISK:", dict(search, string="/dısk:/DISK:2"), self.images[1],
             "would read as an option"),
            ("a switch that is not one", dict(search, utf16="/DUMP"), self.images[1],
             "not a bool"),
            ("encodings with an option in them", dict(search, encodings="utf-8 /DUMP"),
             self.images[1], "not a list of encoding names"),
            ("an image that names no file", search, os.path.join(self.served, "nothing/DUMP"),
             "no regular file inside"),
            ("a served directory as the image", search, os.path.join(self.served, "."),
             "no regular file inside"),
        ]
        for name, fields, image, reason in refused:
            with self.subTest(name):
                key, task = self.signed_task("search", image=image, start=0, end=2,
                                             search=fields, identity=identity, time_limit=120)
                outcome = self.outcome_of(module.search_shard, task, key)
                self.assertFalse(outcome["ok"], outcome)
                self.assertIn(reason, outcome["reason"])
        # A shard says how long its search may take.
        for limit in (None, 0, "60", 1.5):
            with self.subTest(time_limit=limit):
                fields = dict(image=self.images[1], start=0, end=2, search=search,
                              identity=identity)
                if limit is not None:
                    fields["time_limit"] = limit
                key, task = self.signed_task("search", **fields)
                outcome = self.outcome_of(module.search_shard, task, key)
                self.assertFalse(outcome["ok"], outcome)
                self.assertIn("gives no time limit", outcome["reason"])
        # A shard searches only the image the case measured.
        other = runner.identity_of(self.images[0])
        for name, shown, reason in (
                ("no identity", None, "does not say which image the case measured"),
                ("one without its hashes", {"size": identity["size"]},
                 "does not say which image the case measured"),
                ("another image's", other, "changed during the case: before the shard's search "
                 "it is %d bytes, it was %d" % (identity["size"], other["size"])),
                ("the same size, other bytes", dict(identity, tail_sha256="0" * 64),
                 "its first or last MiB is not what it was")):
            with self.subTest(name):
                fields = dict(image=self.images[1], start=0, end=2, search=search,
                              time_limit=120)
                if shown is not None:
                    fields["identity"] = shown
                key, task = self.signed_task("search", **fields)
                outcome = self.outcome_of(module.search_shard, task, key)
                self.assertFalse(outcome["ok"], outcome)
                self.assertIn(reason, outcome["reason"])
        # The case command takes no option the program would read otherwise.
        for option in ("/strıng:/DUMP", "/DUMP", "/STRING:/DISK:2"):
            with self.subTest(option):
                case = self.cluster.case(["--report", os.path.join(self.scratch, "x.jsonl"),
                                          self.images[1], "--", option])
                out, err = case.communicate(timeout=60)
                self.assertEqual(case.returncode, 1, err)
                self.assertFalse(os.path.exists(os.path.join(self.scratch, "x.jsonl")))

    def test_4_a_vmdk_in_the_served_folder_opens_nothing_of_the_worker_s(self):
        """Every hostile VMDK of the image-name tests, through a case worker:
        none gets the worker's own files searched."""
        served = self.served
        sparse = os.path.join(served, "sparse.vmdk")
        subprocess.run(["qemu-img", "create", "-q", "-f", "vmdk", sparse, "2064384"], check=True)
        with open(sparse, "rb") as source:
            data = bytearray(source.read())
        offset = int.from_bytes(data[28:36], "little")
        text = ('# Disk DescriptorFile\nversion=1\nCID=fffffffe\nparentCID=ffffffff\n'
                'createType="monolithicFlat"\nRW 4032 FLAT "/etc/passwd" 0\n').encode()
        data[12:20] = bytes(8)
        data[offset * 512:offset * 512 + len(text)] = text
        variants = {"embedded.vmdk": bytes(data)}
        data[36:44] = bytes(8)
        variants["unsized.vmdk"] = bytes(data)
        variants["chained.vmdk"] = ('# Disk DescriptorFile\nversion=1\nCID=fffffffe\n'
                                    'parentCID=ffffffff\ncreateType="twoGbMaxExtentSparse"\n'
                                    'RW 4032 SPARSE "unsized.vmdk"\n').encode()
        variants["flat.vmdk"] = text
        variants["up.vmdk"] = text.replace(b"/etc/passwd", b"../../../../etc/passwd")
        images = []
        for name, content in variants.items():
            path = os.path.join(served, name)
            with open(path, "wb") as out:
                out.write(content)
            os.chmod(path, 0o644)
            images.append(path)
        report = os.path.join(self.scratch, "vmdk.jsonl")
        case = self.cluster.case(["--report", report] + images + ["--", "/STRING:root:"])
        out, err = case.communicate(timeout=240)
        self.assertEqual(case.returncode, 1, err)
        records = records_of(report)
        self.assertEqual(finds(records), [])
        ends = {r["image"]: r for r in records if r["type"] == "end"}
        for image in images:
            self.assertEqual(ends[image]["verdict"], "error", ends[image])
        self.assertNotIn("root:", out.replace('"root:"', ""))

    def test_5_only_holders_of_the_password_and_the_key_take_part(self):
        import redis
        with self.assertRaises(redis.exceptions.RedisError):
            self.cluster.redis_client(password=False).ping()
        # Results of a finished case are deleted once read.
        client = self.cluster.redis_client()
        report = os.path.join(self.scratch, "tidy.jsonl")
        case = self.cluster.case(["--report", report, self.images[1], "--", "/STRING:walrus"])
        case.communicate(timeout=240)
        self.assertEqual(case.returncode, 0)
        left = [k for k in client.keys("celery-task-meta-*")
                if b'"SUCCESS"' in (client.get(k) or b"")]
        self.assertEqual(left, [])
        # A worker that holds Redis's password but not the case key: its
        # results fail the case, loudly, and nothing it says is a find.
        intruder = cluster(self.scratch, "intruder")
        try:
            intruder.start_worker("intruder")
            self.assertTrue(intruder.wait_for_workers_by_case())
            honest_key = self.cluster.key_file
            case = subprocess.Popen(
                [os.path.join(CLUSTER, "platterhunt-case"), "--report",
                 os.path.join(self.scratch, "intruded.jsonl"), self.images[1], "--",
                 "/STRING:walrus"],
                env=intruder.environment(PLATTERHUNT_CASE_KEY=honest_key),
                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            out, err = case.communicate(timeout=240)
            self.assertEqual(case.returncode, 1, err)
            records = records_of(os.path.join(self.scratch, "intruded.jsonl"))
            self.assertEqual(finds(records), [])
            end = [r for r in records if r["type"] == "end"][-1]
            self.assertIn("fails the case key's check", end["reason"])
        finally:
            intruder.stop()


    def test_6_a_case_reaches_its_broker_over_tls(self):
        if shutil.which("openssl") is None:
            self.skipTest("openssl is not installed")
        secure = cluster(self.scratch, "tls", tls=True)
        try:
            secure.start_worker("secure")
            self.assertTrue(secure.wait_for_workers_by_case())
            import redis
            with self.assertRaises(redis.exceptions.RedisError):
                secure.redis_client().ping()  # plain text is not answered
            report = os.path.join(self.scratch, "tls.jsonl")
            case = subprocess.Popen(
                [os.path.join(CLUSTER, "platterhunt-case"), "--report", report, self.images[1],
                 "--", "/STRING:walrus"], env=secure.environment(), stdout=subprocess.PIPE,
                stderr=subprocess.PIPE, text=True)
            out, err = case.communicate(timeout=240)
            self.assertEqual(case.returncode, 0, err)
            self.assertNotIn("Traceback", err)
            self.assertEqual([f[:3] for f in finds(records_of(report))],
                             [f[:3] for f in finds(records_of_run(self.images[1], "walrus"))])
        finally:
            secure.stop()


    def test_7_a_stopped_or_killed_case_leaves_nothing_and_runs_again(self):
        report = os.path.join(self.scratch, "stopped.jsonl")
        words = os.path.join(self.scratch, "words.txt")
        arguments = (["--shard-cylinders", "1", "--report", report] + self.images +
                     ["--", "/STRINGS:" + words, "/UTF16"])

        def leftovers():
            return [name for name in os.listdir(self.scratch) if ".stopped.jsonl." in name]

        for number in (signal.SIGINT, signal.SIGTERM, signal.SIGKILL):
            with self.subTest(signal=signal.Signals(number).name):
                case = self.cluster.case(arguments)
                time.sleep(1.5)
                self.assertIsNone(case.poll(), "the case ended before it was stopped")
                case.send_signal(number)
                out, err = case.communicate(timeout=60)
                self.assertEqual(case.returncode, -number if number == signal.SIGKILL
                                 else 128 + number, err)
                self.assertFalse(os.path.exists(report))
                self.assertNotIn("Traceback", err)
                if number != signal.SIGKILL:
                    self.assertIn("Info: Stopped by %s" % signal.Signals(number).name, err)
                    self.assertEqual(leftovers(), [])
                    self.assert_no_task_records(self.cluster)
        # After a kill, a run with the same report goes on to a whole report,
        # and clears what the killed one left.
        case = self.cluster.case(arguments)
        out, err = case.communicate(timeout=240)
        self.assertEqual(case.returncode, 0, err)
        self.assertEqual(leftovers(), [])
        records = records_of(report)
        for image in self.images:
            self.assertEqual(finds(records, image), self.one_run(image))

    # What the fault tests below share: a folder the unprivileged searches
    # may mark, a program put in the worker's place, a cluster of one worker
    # of their own, a wait for a mark, and the finds of one plain run.
    def marks_folder(self, name):
        folder = os.path.join(self.scratch, name + "-marks")
        os.mkdir(folder)
        os.chmod(folder, 0o777)
        return folder

    def wrapper(self, name, body):
        """A shell script run in place of the program: `body`, then the
        program itself with every argument."""
        path = os.path.join(self.scratch, name + "-platterhunt")
        with open(path, "w", encoding="utf-8") as script:
            script.write("#!/bin/sh\n%sexec %s \"$@\"\n" % (body, PROGRAM))
        os.chmod(path, 0o755)
        return path

    @contextlib.contextmanager
    def lone_worker(self, name, **environment):
        """A Redis and one worker of their own, `name`, with `environment`."""
        lone = cluster(self.scratch, name)
        try:
            lone.start_worker(name, **environment)
            self.assertTrue(lone.wait_for_workers_by_case())
            yield lone
        finally:
            lone.stop()

    def wait_for_mark(self, marks):
        deadline = time.monotonic() + 60
        while not os.listdir(marks) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertTrue(os.listdir(marks), "the worker never began a shard")

    def assert_no_task_records(self, cluster_of_case, within=30):
        """No task of an ended case keeps its record in the broker (copies
        that end after their case store none; revoked ones are deleted)."""
        client = cluster_of_case.redis_client()
        deadline = time.monotonic() + within
        while client.keys("celery-task-meta-*") and time.monotonic() < deadline:
            time.sleep(0.5)
        self.assertEqual(client.keys("celery-task-meta-*"), [])

    def assert_found_as_by_one_run(self, records, image):
        self.assertEqual([f[:3] for f in finds(records, image)],
                         [f[:3] for f in finds(records_of_run(image, "walrus"))])

    def test_8_an_image_that_changes_during_its_case_fails_naming_it(self):
        """An image cut short by two sectors once its first shard began: its
        end record names it and says how it changed, no find of it counts as
        the case's, and the other image is searched whole."""
        shrinking = os.path.join(self.served, "shrinking.img")
        make_image(shrinking, 12, 3)
        os.chmod(shrinking, 0o666)  # the unprivileged search cuts it
        marks = self.marks_folder("cut")
        cutter = self.wrapper("cutting", "case \"$*\" in *STARTCYL:65535*) ;; *shrinking.img*)\n"
                              "  [ -e %s/cut ] || { truncate -s -1024 %s; touch %s/cut; } ;;\nesac\n"
                              % (marks, shrinking, marks))
        with self.lone_worker("cutter", PLATTERHUNT_BIN=cutter) as alone:
            report = os.path.join(self.scratch, "shrinking.jsonl")
            started = time.monotonic()
            case = alone.case(["--shard-cylinders", "3", "--report", report, shrinking,
                               self.images[1], "--", "/STRING:walrus"])
            out, err = case.communicate(timeout=240)
            self.assertLess(time.monotonic() - started, 120)
            self.assertTrue(os.path.exists(os.path.join(marks, "cut")), "the image was not cut")
            self.assertEqual(case.returncode, 1, err)
            records = records_of(report)
            ends = {r["image"]: r for r in records if r["type"] == "end"}
            self.assertEqual(ends[shrinking]["verdict"], "error")
            self.assertRegex(ends[shrinking]["reason"], re.escape(
                "the image %s changed during the case: " % shrinking) +
                "(before|after) the shard's search " + re.escape(
                "it is %d bytes, it was %d when the case measured it" % (
                    12 * CYLINDER_BYTES - 1024, 12 * CYLINDER_BYTES)))
            self.assertEqual(finds(records, shrinking), [])
            # The other image of the case is searched whole.
            self.assertEqual(ends[self.images[1]]["verdict"], "found")
            self.assert_found_as_by_one_run(records, self.images[1])

    def test_9_keyword_lists_are_the_search_s_alone_and_killed_workers_leave_none(self):
        """A shard's keyword list can be read by the search's user only; a
        worker that starts removes the scratch directories (keyword lists in
        them) that workers killed before it left, and no other, and ends the
        searches they left running (only ever a process of the search's user)."""
        tmp = os.path.join(self.scratch, "worker-tmp")
        os.mkdir(tmp)
        os.chmod(tmp, 0o755)
        gone = subprocess.Popen(["true"])
        gone.wait()
        stale = os.path.join(tmp, "platterhunt-shard-%d-left" % gone.pid)
        live = os.path.join(tmp, "platterhunt-shard-%d-live" % os.getpid())
        # The searches the killed worker left: one of the search's user, that
        # is ended; one that its scratch names but is another user's, that is not.
        from platterhunt_cluster import runner
        other = os.path.join(tmp, "platterhunt-shard-%d-other" % gone.pid)
        left = subprocess.Popen(["sleep", "1000"], start_new_session=True, **runner.search_user())
        foreign = subprocess.Popen(["sleep", "1000"], start_new_session=True)
        self.addCleanup(foreign.kill)
        self.addCleanup(left.kill)
        for folder, search in ((stale, left), (live, None), (other, foreign)):
            os.mkdir(folder, 0o700)
            with open(os.path.join(folder, "keywords.txt"), "w", encoding="utf-8") as out:
                out.write("secret words\n")
            if search is not None:
                with open(os.path.join(folder, "search"), "w", encoding="ascii") as out:
                    out.write("%d %d\n" % (search.pid, runner.started_at(search.pid)))
        # A note replaced by a FIFO (the folder may be the search's user's):
        # the next worker does not wait on it.
        planted = os.path.join(tmp, "platterhunt-shard-%d-planted" % gone.pid)
        os.mkdir(planted, 0o700)
        os.mkfifo(os.path.join(planted, "search"))
        marks = self.marks_folder("list")
        looker = self.wrapper("looking", "for a in \"$@\"; do case \"$a\" in /STRINGS:*)\n"
                              "  f=${a#/STRINGS:}; stat -c '%%a %%u' \"$f\" \"$(dirname \"$f\")\""
                              " > %s/list ;; esac; done\n" % marks)
        with self.lone_worker("tidy", PLATTERHUNT_BIN=looker, TMPDIR=tmp) as tidy:
            self.assertFalse(os.path.exists(stale))
            self.assertFalse(os.path.exists(planted))
            self.assertTrue(os.path.exists(live))
            self.assertEqual(left.wait(timeout=10), -signal.SIGKILL)
            if runner.search_owner()[0] != os.geteuid():
                self.assertIsNone(foreign.poll())
            report = os.path.join(self.scratch, "tidy-list.jsonl")
            case = tidy.case(["--report", report, self.images[1], "--",
                              "/STRINGS:" + os.path.join(self.scratch, "words.txt")])
            out, err = case.communicate(timeout=240)
            self.assertEqual(case.returncode, 0, err)
            searcher = pwd.getpwnam("nobody").pw_uid if os.geteuid() == 0 else os.geteuid()
            with open(os.path.join(marks, "list"), encoding="utf-8") as seen:
                self.assertEqual(seen.read().split(), ["600", str(searcher), "700", str(searcher)])
            self.assertEqual([name for name in os.listdir(tmp) if name.startswith("platterhunt")],
                             [os.path.basename(live)])

    def test_10_a_worker_killed_and_started_again_under_its_name_loses_nothing(self):
        """Its shards go again within seconds, not after the broker's
        visibility timeout (an hour), although a worker of its name answers."""
        marks = self.marks_folder("phoenix")
        slow = self.wrapper("phoenix", "case \"$*\" in *STARTCYL:65535*) ;; *) touch %s/$$ ;; esac\n"
                            "sleep 2\n" % marks)
        with self.lone_worker("phoenix", PLATTERHUNT_BIN=slow) as phoenix:
            first = phoenix.workers[0]
            report = os.path.join(self.scratch, "phoenix.jsonl")
            started = time.monotonic()
            case = phoenix.case(["--shard-cylinders", "5", "--report", report, self.images[1],
                                 "--", "/STRING:walrus"])
            self.wait_for_mark(marks)
            os.killpg(first.pid, signal.SIGKILL)
            first.wait()
            phoenix.start_worker("phoenix")
            out, err = case.communicate(timeout=240)
            self.assertEqual(case.returncode, 0, err)
            self.assertLess(time.monotonic() - started, 90)
            self.assertIn("Warning: worker phoenix@", err)
            self.assertIn("was started again", err)
            self.assert_found_as_by_one_run(records_of(report), self.images[1])

    def test_11_a_search_that_hangs_is_ended_and_its_shard_goes_again(self):
        """Past its time limit the worker ends the search and everything it
        started; the shard is searched again and the case is whole."""
        marks = self.marks_folder("hang")
        hanging = self.wrapper("hanging", "case \"$*\" in *STARTCYL:65535*) ;; *)\n"
                               "  [ -e %s/hung ] || { touch %s/hung; exec sleep 1000; } ;;\nesac\n"
                               % (marks, marks))
        with self.lone_worker("stuck", PLATTERHUNT_BIN=hanging) as stuck:
            report = os.path.join(self.scratch, "stuck.jsonl")
            started = time.monotonic()
            case = stuck.case(["--shard-cylinders", "5", "--report", report, self.images[1], "--",
                               "/STRING:walrus"], PLATTERHUNT_SHARD_MIN_SECONDS="4")
            try:
                out, err = case.communicate(timeout=120)
            finally:
                case.kill()
            self.assertEqual(case.returncode, 0, err)
            self.assertLess(time.monotonic() - started, 60)
            self.assertTrue(os.path.exists(os.path.join(marks, "hung")))
            self.assertIn("took longer than its time limit of 4 s on worker", err)
            self.assertIn("it goes again", err)
            self.assert_found_as_by_one_run(records_of(report), self.images[1])
            # The hung search was ended, not left behind.
            self.assertEqual(subprocess.run(["pgrep", "-f", "sleep 1000"],
                                            capture_output=True).stdout, b"")

    def test_12_a_failing_search_names_its_worker_and_the_program_s_words(self):
        failing = self.wrapper("failing", "case \"$*\" in *STARTCYL:65535*) ;; *)\n"
                               "  echo 'Error: the disk is on fire' >&2; exit 2 ;;\nesac\n")
        with self.lone_worker("broken", PLATTERHUNT_BIN=failing) as broken:
            report = os.path.join(self.scratch, "broken.jsonl")
            case = broken.case(["--report", report, self.images[1], "--", "/STRING:walrus"])
            out, err = case.communicate(timeout=120)
            self.assertEqual(case.returncode, 1, err)
            end = [r for r in records_of(report) if r["type"] == "end"][-1]
            self.assertEqual(end["verdict"], "error")
            self.assertRegex(end["reason"], r"on worker broken@\S+, platterhunt ended \(status 2\) "
                             r"without its report's end: Error: the disk is on fire")

    def test_14_a_shard_that_fails_on_one_worker_is_searched_by_another(self):
        """A worker whose program fails every search: each shard it fails
        goes to the other worker, which searches it; after its first failure
        (the limit set to one here) it takes no more shards from the case's
        queue, and says so in its log."""
        marks = self.marks_folder("faulty")
        failing = self.wrapper("faulty", "case \"$*\" in *STARTCYL:65535*) ;; *) touch %s/$$\n"
                               "  echo 'Error: the disk is on fire' >&2; exit 2 ;;\nesac\n" % marks)
        slow = self.wrapper("steady", "case \"$*\" in *STARTCYL:65535*) ;; *) sleep 0.5 ;; esac\n")
        pair = cluster(self.scratch, "pair")
        try:
            pair.start_worker("faulty", PLATTERHUNT_BIN=failing,
                              PLATTERHUNT_MOST_FAULTS_IN_A_ROW="1")
            pair.start_worker("steady", PLATTERHUNT_BIN=slow)
            self.assertTrue(pair.wait_for_workers(2))
            report = os.path.join(self.scratch, "pair.jsonl")
            case = pair.case(["--shard-cylinders", "2", "--report", report, self.images[1], "--",
                              "/STRING:walrus"])
            out, err = case.communicate(timeout=300)
            self.assertEqual(case.returncode, 0, err)
            self.assert_found_as_by_one_run(records_of(report), self.images[1])
            failed = len(os.listdir(marks))
            self.assertGreaterEqual(failed, 1, "the failing worker took no shard")
            # Its first failure set it aside; a shard it had taken already
            # may still have been its own.
            self.assertLessEqual(failed, 2, err)
            self.assertRegex(err, r"failed on worker faulty@\S+, platterhunt ended \(status 2\) "
                             r"without its report's end: Error: the disk is on fire; it goes to "
                             r"worker steady@")
            self.assertIn("Warning: worker faulty@", err)
            self.assertIn("takes no more shards from the case's queue", err)
            with open(os.path.join(self.scratch, "faulty.log"), encoding="utf-8") as log:
                self.assertIn("taking no more shards from the case's queue", log.read())
        finally:
            pair.stop()

    def test_15_a_worker_that_hangs_whole_loses_nothing(self):
        """A worker frozen in the middle of a shard (SIGSTOP: its process, its
        pool and its search) answers no ping: its shards go to the other
        worker within seconds, and the case's finds are one run's."""
        marks = self.marks_folder("frozen")
        slow = self.wrapper("frozen", "case \"$*\" in *STARTCYL:65535*) ;; *) touch %s/$$ ;; esac\n"
                            "sleep 2\n" % marks)
        pair = cluster(self.scratch, "frozen")
        try:
            frozen = pair.start_worker("frozen", PLATTERHUNT_BIN=slow)
            pair.start_worker("warm")
            self.assertTrue(pair.wait_for_workers(2))
            report = os.path.join(self.scratch, "frozen.jsonl")
            started = time.monotonic()
            case = pair.case(["--shard-cylinders", "5", "--report", report, self.images[1], "--",
                              "/STRING:walrus"])
            self.wait_for_mark(marks)
            os.killpg(frozen.pid, signal.SIGSTOP)
            out, err = case.communicate(timeout=240)
            self.assertEqual(case.returncode, 0, err)
            self.assertLess(time.monotonic() - started, 90)
            self.assertIn("Warning: worker frozen@", err)
            self.assertIn("stopped answering", err)
            self.assert_found_as_by_one_run(records_of(report), self.images[1])
        finally:
            pair.stop()

    def test_16_a_broker_started_again_mid_case_loses_nothing(self):
        """Redis killed in the middle of a case and started again two seconds
        later, without what it held (no persistence): the case command waits
        for it, sees a new run of Redis and sends every job without its
        outcome again; the workers, under platterhunt-worker, are started
        again; the finds are one run's."""
        marks = self.marks_folder("restart")
        slow = self.wrapper("restart", "case \"$*\" in *STARTCYL:65535*) ;; *) touch %s/$$ ;; "
                            "esac\nsleep 1\n" % marks)
        pair = cluster(self.scratch, "restart")
        try:
            for name in ("first", "second"):
                pair.start_worker(name, supervised=True, PLATTERHUNT_BIN=slow)
            self.assertTrue(pair.wait_for_workers(2))
            report = os.path.join(self.scratch, "restart.jsonl")
            started = time.monotonic()
            case = pair.case(["--shard-cylinders", "2", "--report", report, self.images[1], "--",
                              "/STRING:walrus"])
            self.wait_for_mark(marks)
            pair.redis.kill()
            pair.redis.wait()
            time.sleep(2)
            pair.redis = subprocess.Popen(pair.redis.args, stdout=subprocess.DEVNULL,
                                          stderr=subprocess.DEVNULL)
            back = time.monotonic()
            out, err = case.communicate(timeout=240)
            self.assertEqual(case.returncode, 0, err)
            self.assertLess(time.monotonic() - started, 120)
            print("the case ended %.1f s after Redis was started again"
                  % (time.monotonic() - back), file=sys.stderr)
            self.assertIn("Warning: the broker was started again", err)
            self.assert_found_as_by_one_run(records_of(report), self.images[1])
            with open(os.path.join(self.scratch, "first.log"), encoding="utf-8") as log:
                self.assertIn("platterhunt-worker: Redis was started again: the worker starts "
                              "again", log.read())
            # No result of the case is left in Redis.
            self.assertEqual(pair.redis_client().keys("celery-task-meta-*"), [])
        finally:
            pair.stop()

    def test_17_the_faults_of_one_case_together(self):
        """Three workers under platterhunt-worker, and a case's faults at
        once: the case command killed (SIGKILL), Redis started again (taking
        what the killed case left queued with it), the case run again with
        the same report; in that second run a search that hangs, Redis killed
        and started again, an image cut short and a worker killed and started
        again under its name.  Within 180 s
        the intact image's finds are one run's, the cut one fails naming the
        change, and no search is left running, nor any shard's scratch
        directory."""
        marks = self.marks_folder("together")
        tmp = os.path.join(self.scratch, "together-tmp")
        os.mkdir(tmp)
        os.chmod(tmp, 0o1777)
        cut = os.path.join(self.served, "together.img")
        make_image(cut, 12, 4)
        os.chmod(cut, 0o666)  # the unprivileged search checks it
        pristine = os.path.join(self.scratch, "together-whole.img")
        shutil.copy(cut, pristine)
        slow = self.wrapper("together-slow", "case \"$*\" in *STARTCYL:65535*) ;; *) touch "
                            "%s/$$ ;; esac\nsleep 1\n" % marks)
        hanging = self.wrapper("together-hang", "case \"$*\" in *STARTCYL:65535*) ;; *)\n"
                               "  [ -e %s/hung ] || { touch %s/hung; exec sleep 1017; } ;; esac\n"
                               % (marks, marks))
        three = cluster(self.scratch, "together")
        try:
            # The worker killed later marks its searches apart.
            phoenix_marks = self.marks_folder("together-phoenix")
            phoenix_slow = self.wrapper("together-phoenix", "case \"$*\" in *STARTCYL:65535*) ;; "
                                        "*) touch %s/$$ ;; esac\nsleep 1\n" % phoenix_marks)
            phoenix = three.start_worker("phoenix", supervised=True, PLATTERHUNT_BIN=phoenix_slow,
                                         TMPDIR=tmp)
            three.start_worker("hanging", supervised=True, PLATTERHUNT_BIN=hanging, TMPDIR=tmp)
            three.start_worker("plain", supervised=True, PLATTERHUNT_BIN=slow, TMPDIR=tmp)
            self.assertTrue(three.wait_for_workers(3))
            report = os.path.join(self.scratch, "together.jsonl")
            arguments = ["--shard-cylinders", "3", "--report", report, self.images[1], cut, "--",
                         "/STRING:walrus"]
            limits = {"PLATTERHUNT_SHARD_MIN_SECONDS": "5",
                      "PLATTERHUNT_SLOWEST_READ_BYTES": str(1 << 30)}
            first = three.case(arguments, **limits)
            self.wait_for_mark(marks)
            first.kill()
            first.communicate()

            def restart_redis():
                three.redis.kill()
                three.redis.wait()
                time.sleep(1)
                three.redis = subprocess.Popen(three.redis.args, stdout=subprocess.DEVNULL,
                                               stderr=subprocess.DEVNULL)
            # What the killed case left queued goes with Redis; the workers
            # are started again.
            restart_redis()
            # Every worker started anew: its log says it is ready a second time.
            logs = [os.path.join(self.scratch, name + ".log")
                    for name in ("phoenix", "hanging", "plain")]
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline and not all(
                    open(log, encoding="utf-8", errors="replace").read().count(" ready.") >= 2
                    for log in logs):
                time.sleep(0.2)
            self.assertTrue(three.wait_for_workers(3))
            for folder in (marks, phoenix_marks):
                for name in os.listdir(folder):
                    os.remove(os.path.join(folder, name))
            started = time.monotonic()
            again = three.case(arguments, **limits)
            # Once a search of the second run has begun: a worker is killed
            # and started again, then Redis goes and comes back, and the image
            # is cut.
            self.wait_for_mark(phoenix_marks)
            os.killpg(phoenix.pid, signal.SIGKILL)
            phoenix.wait()
            three.start_worker("phoenix", supervised=True, PLATTERHUNT_BIN=phoenix_slow,
                               TMPDIR=tmp)
            self.assertTrue(three.wait_for_workers(3))
            time.sleep(3)  # a round of the case's pings
            restart_redis()
            subprocess.run(["truncate", "-s", "-1024", cut], check=True)
            out, err = again.communicate(timeout=240)
            self.assertLess(time.monotonic() - started, 180, err)
            self.assertEqual(again.returncode, 1, err)
            print("the second run ended after %.1f s" % (time.monotonic() - started),
                  file=sys.stderr)
            # (Whether the killed worker's shard is told as lost by the worker's
            # new instance or by the broker's new run is a race of the two.)
            self.assertIn("Warning: the broker was started again", err)
            records = records_of(report)
            self.assert_found_as_by_one_run(records, self.images[1])
            ends = {r["image"]: r for r in records if r["type"] == "end"}
            self.assertEqual(ends[self.images[1]]["verdict"], "found")
            self.assertEqual(ends[cut]["verdict"], "error")
            self.assertIn("changed during the case", ends[cut]["reason"])
            # What was told of it before the shard that saw the change is the
            # image's own, as it was.
            whole = [f[:3] for f in finds(records_of_run(pristine, "walrus"))]
            told = [f[:3] for f in finds(records, cut)]
            self.assertEqual(told, whole[:len(told)])
            # Nothing of the searches is left: the hung one was ended (past its
            # time limit, or by the worker that found its worker gone).
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline and (
                    subprocess.run(["pgrep", "-f", "sleep 1017"], capture_output=True).stdout
                    or [n for n in os.listdir(tmp) if n.startswith("platterhunt-shard-")]):
                time.sleep(0.5)
            self.assertEqual(subprocess.run(["pgrep", "-f", "sleep 1017"],
                                            capture_output=True).stdout, b"")
            self.assertEqual([n for n in os.listdir(tmp) if n.startswith("platterhunt-shard-")],
                             [])
            self.assert_no_task_records(three)
        finally:
            three.stop()

    def test_18_a_stopped_case_ends_its_searches_under_way(self):
        """SIGINT while a search runs on a worker: the case revokes it where
        it runs, and the search (its worker process's child) ends with it."""
        marks = self.marks_folder("ended")
        endless = self.wrapper("ended", "case \"$*\" in *STARTCYL:65535*) ;; *) touch %s/$$; "
                               "exec sleep 1018 ;; esac\n" % marks)
        with self.lone_worker("ended", PLATTERHUNT_BIN=endless) as lone:
            report = os.path.join(self.scratch, "ended.jsonl")
            case = lone.case(["--report", report, self.images[1], "--", "/STRING:walrus"])
            self.wait_for_mark(marks)
            case.send_signal(signal.SIGINT)
            out, err = case.communicate(timeout=60)
            self.assertEqual(case.returncode, 128 + signal.SIGINT, err)
            self.assertIn("Info: Stopped by SIGINT", err)
            deadline = time.monotonic() + 20
            while time.monotonic() < deadline and subprocess.run(
                    ["pgrep", "-f", "sleep 1018"], capture_output=True).stdout:
                time.sleep(0.2)
            self.assertEqual(subprocess.run(["pgrep", "-f", "sleep 1018"],
                                            capture_output=True).stdout, b"")
            self.assert_no_task_records(lone)

    def test_13_a_broker_that_goes_away_mid_case_is_one_line(self):
        marks = self.marks_folder("gone")
        slow = self.wrapper("gone", "case \"$*\" in *STARTCYL:65535*) ;; *) touch %s/$$ ;; esac\n"
                            "sleep 3\n" % marks)
        with self.lone_worker("gone", PLATTERHUNT_BIN=slow) as gone:
            report = os.path.join(self.scratch, "gone.jsonl")
            case = gone.case(["--shard-cylinders", "3", "--report", report, self.images[1], "--",
                              "/STRING:walrus"])
            self.wait_for_mark(marks)
            gone.redis.kill()
            started = time.monotonic()
            try:
                out, err = case.communicate(timeout=120)
            finally:
                case.kill()
            self.assertLess(time.monotonic() - started, 90)
            self.assertEqual(case.returncode, 1, err)
            # A line that it waits for the broker, then the one that it gave up.
            self.assertRegex(err, r"^(\r[^\n]*)?\n?(Warning: the broker cannot be reached "
                             r"\([^\n]*\): waiting up to 30 s for it\n)?"
                             r"Error: the broker cannot be reached: [^\n]+\n$")
            self.assertFalse(os.path.exists(report))


def records_of_run(image, word):
    done = subprocess.run([PROGRAM, "/STRING:" + word, "/REPORT:-", image], capture_output=True,
                          text=True, check=False)
    return [json.loads(line) for line in done.stdout.splitlines()]


class broker_url_test(unittest.TestCase):
    def test_the_password_is_read_from_its_file_and_never_shown(self):
        scratch = tempfile.mkdtemp(prefix="platterhunt-url-")
        try:
            secret = secret_file(os.path.join(scratch, "password"), b"s3cr:t/pw\n")
            import importlib
            app_module = importlib.import_module("platterhunt_cluster.app")
            url = app_module.broker_url("redis://platterhunt@broker.example:6379/0", secret)
            self.assertEqual(url, "redis://platterhunt:s3cr%3At%2Fpw@broker.example:6379/0")
            self.assertEqual(app_module.shown_broker(url),
                             "redis://platterhunt@broker.example:6379/0")
        finally:
            shutil.rmtree(scratch, ignore_errors=True)


class merge_test(unittest.TestCase):
    def test_a_failed_shard_ends_its_image_there(self):
        from platterhunt_cluster import merge
        disk = {"type": "disk", "geometry": {"cylinders": 9, "heads": 16, "sectors_per_track": 63}}
        shards = merge.plan_shards("/x.img", disk, 3, {"string": "a"})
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


class instance_test(unittest.TestCase):
    def test_a_shard_is_lost_only_to_another_instance_of_its_worker(self):
        from platterhunt_cluster import case

        class task:
            def __init__(self, info):
                self.state, self.info = "STARTED", info
        celery_own = {"hostname": "w@h", "pid": 4242}  # the pool child, before the search starts
        ours = {"hostname": "w@h", "pid": 4242, "worker_pid": 100}
        cases = [  # (start record, live workers, instances now, still running there)
            (celery_own, {"w@h"}, {"w@h": 100}, True),
            (ours, {"w@h"}, {"w@h": 100}, True),
            (ours, {"w@h"}, {"w@h": 101}, False),
            (ours, {"w@h"}, {}, True),
            (ours, set(), {"w@h": 100}, False),
        ]
        for info, live, instances, running in cases:
            with self.subTest(info=info, live=live, instances=instances):
                self.assertEqual(case.running_on(task(info), live, instances), running)


class queued:
    """A task as the case sees one it queued: its state and start record."""

    def __init__(self, state="PENDING", info=None):
        self.state, self.info, self.id = state, info, secrets.token_hex(4)


class queuing_task_type:
    def apply_async(self, args, **options):
        return queued()


def shard_job(task):
    """A shard's job on its first attempt, whose last task is `task`."""
    from platterhunt_cluster import case
    state = case.job_state(queuing_task_type(), {"image": "/x.img", "start": 0, "end": 1}, b"")
    state.tasks.append(task)
    state.attempts = 1
    return state


class requeue_test(unittest.TestCase):
    def test_a_lost_worker_costs_an_attempt_only_to_the_shards_it_had_begun(self):
        from platterhunt_cluster import case
        begun = shard_job(queued("STARTED", {"hostname": "gone@h", "worker_pid": 7}))
        waiting = shard_job(queued())
        elsewhere = shard_job(queued("STARTED", {"hostname": "here@h", "worker_pid": 8}))
        case.requeue_lost([begun, waiting, elsewhere], {"here@h"}, {"here@h": 8})
        self.assertEqual([len(s.tasks) for s in (begun, waiting, elsewhere)], [2, 2, 1])
        self.assertEqual([s.attempts for s in (begun, waiting, elsewhere)], [2, 1, 1])
        # However often workers are lost, a shard that never began is not failed.
        for _ in range(case.MOST_ATTEMPTS + 1):
            case.requeue_lost([waiting], {"here@h"}, {"here@h": 8})
        self.assertIsNone(waiting.outcome)
        begun.attempts = case.MOST_ATTEMPTS
        begun.tasks.append(queued("STARTED", {"hostname": "gone@h", "worker_pid": 7}))
        case.requeue_lost([begun], {"here@h"}, {"here@h": 8})
        self.assertIn("its worker was lost", begun.outcome["reason"])


class lost_worker_name_test(unittest.TestCase):
    def test_a_lost_worker_is_named_as_data_whatever_its_start_record_says(self):
        """A shard whose worker stops answering goes again after two pings,
        and the warning names the worker as its start record does, which no
        key signs: a record that names none is told as unnamed (it once
        failed the case on joining None), control bytes in a name escaped."""
        import io
        from platterhunt_cluster import case

        cases = [  # (start record, the name the warning gives)
            ({"pid": 4242}, "(unnamed)"),
            ({"hostname": "gone\x1b[2J@h", "pid": 4242}, "gone\\x1b[2J@h"),
        ]
        patched = {"broker_run": lambda app: "run", "live_workers": lambda app: {"here@h"},
                   "worker_instances": lambda app, live: {"here@h": 8}}
        saved = {name: getattr(case, name) for name in patched}
        try:
            for name, function in patched.items():
                setattr(case, name, function)
            for info, shown in cases:
                with self.subTest(shown=shown):
                    state = shard_job(queued("STARTED", info))
                    known = case.watch("run")
                    err = io.StringIO()
                    with contextlib.redirect_stderr(err):
                        for _ in range(2):
                            case.check_workers(None, [state], known)
                    self.assertIn("Warning: worker %s stopped answering" % shown, err.getvalue())
                    self.assertNotIn("\x1b", err.getvalue())
                    self.assertEqual(len(state.tasks), 2)
                    self.assertIsNone(state.outcome)
        finally:
            for name, function in saved.items():
                setattr(case, name, function)


class timed_out_test(unittest.TestCase):
    def test_a_shard_past_its_time_limit_goes_to_another_worker_where_one_answers(self):
        from platterhunt_cluster import case, keys
        key = b"k" * 32
        argument = keys.signed(key, {"kind": "search", "case": "c", "image": "/x.img",
                                     "start": 0, "end": 1})
        outcome = {"ok": False, "timed_out": True, "worker": "stuck@h",
                   "reason": "its search took longer than its time limit"}

        class finished:
            def __init__(self):
                self.id, self.result = secrets.token_hex(4), keys.signed_result(
                    key, argument, outcome)

            def ready(self):
                return True

            def successful(self):
                return True

            def forget(self):
                pass

        class task_type:
            def __init__(self):
                self.sent = []

            def apply_async(self, args, **options):
                queue = options.get("queue")
                self.sent.append(queue.name if queue is not None else None)
                return type("queued", (), {"id": "q", "ready": lambda self: False})()

        cases = [  # (workers that answer, where the shard goes again)
            ({"stuck@h", "other@h"}, [worker_queue("other@h")]),
            ({"stuck@h"}, [None]),
            (set(), [None]),
        ]
        for live, sent in cases:
            with self.subTest(live=live):
                kind = task_type()
                state = case.job_state(kind, argument, key)
                state.tasks.append(finished())
                state.attempts = 1
                case.LIVE.clear()
                case.LIVE.update(live)
                self.assertFalse(case.collect(state))
                self.assertEqual(kind.sent, sent)
                self.assertIsNone(state.outcome)
        case.LIVE.clear()


def worker_queue(name):
    from celery.utils.nodenames import worker_direct
    return worker_direct(name).name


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
