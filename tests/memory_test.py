"""End to end: the password in memory. pelrin is not dumpable (no core, no
ptrace or /proc/PID/mem by another process of its user), and an allocation
failure never aborts it (an abort would dump a core holding the password):
it becomes an error like any other.

The allocation failures are made with `prlimit --as`. AddressSanitizer
can't run under an address-space limit (it reserves terabytes of shadow at
start) and its operator new reports "out of memory" and exits instead of
throwing std::bad_alloc, so those cases run a build without sanitizers: the
PELRIN_BIN itself when it has none, else PELRIN_RELEASE_BIN when given, else
a Release build of this source tree made here.

The file runs in a private network namespace with only a loopback
interface.
"""

import binascii
import email
import email.policy
import hashlib
import os
import pathlib
import re
import shutil
import ssl
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import mailserver  # noqa: E402
from scripted_server import ScriptedServer  # noqa: E402

SOURCE_DIR = pathlib.Path(__file__).resolve().parent.parent
ACCOUNT = ("sender@example.test", "s3cret#;pass")
NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
# pelrin without sanitizers needs about 12 MiB of address space to start;
# this leaves room for the run, not for what the tests below ask of it.
MEMORY_LIMIT = 256 << 20


log_messages = mailserver.log_messages


def has_sanitizers(binary):
    with open(binary, "rb") as f:
        data = f.read()
    return b"libasan.so" in data or b"__asan_init" in data


def unsanitized_binary(work):
    """A pelrin built from this tree without sanitizers (see the top)."""
    if not has_sanitizers(os.environ["PELRIN_BIN"]):
        return os.environ["PELRIN_BIN"]
    if os.environ.get("PELRIN_RELEASE_BIN"):
        return os.environ["PELRIN_RELEASE_BIN"]
    build = os.path.join(work, "release")
    subprocess.run(["cmake", "-S", str(SOURCE_DIR), "-B", build, "-G", "Ninja",
                    "-DCMAKE_BUILD_TYPE=Release", "-DPELRIN_TESTS=OFF"],
                   check=True, capture_output=True, timeout=300)
    subprocess.run(["ninja", "-C", build, "-j", "6", "pelrin"],
                   check=True, capture_output=True, timeout=600)
    return os.path.join(build, "src", "main", "pelrin")


def install(folder, binary, server, ca_file=None):
    """binary copied into folder beside a pelrin.ini for server; returns
    (path, environment)."""
    path = os.path.join(folder, "pelrin")
    shutil.copy2(binary, path)
    with open(os.open(os.path.join(folder, "pelrin.ini"),
                      os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
        f.write(mailserver.ini(ACCOUNT[0], ACCOUNT[1], server))
    env = {"PATH": "/usr/bin:/bin", "TZ": "UTC"}
    if ca_file:
        env["SSL_CERT_FILE"] = ca_file
    return path, env


class Fixture(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="pelrin-memory-")
        os.chmod(cls.tmp.name, 0o755)  # the unprivileged run reads its program there

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def folder(self):
        folder = tempfile.mkdtemp(dir=self.tmp.name)
        os.chmod(folder, 0o755)
        return folder

    def assertNoPassword(self, out):
        self.assertNotIn(ACCOUNT[1].encode(), out)


class NotDumpable(Fixture):
    """Read through /proc: the files of a process that isn't dumpable belong
    to root (proc(5)), so a process of an unprivileged user shows whether it
    is. pelrin is stopped where it holds the password: at MAIL, after AUTH."""

    def proc_owner(self, pid):
        return os.stat(f"/proc/{pid}/status").st_uid

    def real_uid(self, pid):
        with open(f"/proc/{pid}/status") as f:
            return int(re.search(r"^Uid:\s+(\d+)", f.read(), re.M).group(1))

    def comm(self, pid):
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()

    def wait_for_exec(self, pid, uid, name):
        """Until the process runs name as uid. Between setpriv's change of
        user and its exec the process isn't dumpable either (the kernel
        clears the flag on a change of credentials; exec sets it again)."""
        deadline = time.monotonic() + 30
        while self.real_uid(pid) != uid or self.comm(pid) != name:
            self.assertLess(time.monotonic(), deadline, f"the process never ran {name}")
            time.sleep(0.01)

    def test_pelrin_is_not_dumpable_while_it_holds_the_password(self):
        # Port 25 without STARTTLS: AUTH goes in the clear to "localhost" on
        # a loopback connection, then the server stalls at MAIL.
        with ScriptedServer({b"MAIL": None}, port=25) as srv:
            folder = self.folder()
            path, env = install(folder, os.environ["PELRIN_BIN"], "localhost:25")
            os.chmod(os.path.join(folder, "pelrin.ini"), 0o644)
            proc = subprocess.Popen(NOBODY + [path, "-t", "x", "-r", "to@example.test"],
                                    cwd=folder, env=env, stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE)
            self.addCleanup(proc.wait, 60)
            self.addCleanup(proc.kill)
            self.assertTrue(srv.stalled.wait(60), "pelrin never reached MAIL")
            self.assertTrue(any(c.startswith(b"AUTH PLAIN ") for c in srv.commands),
                            srv.commands)
            self.assertEqual(self.real_uid(proc.pid), 65534)
            self.assertEqual(self.proc_owner(proc.pid), 0)

            # The control: a dumpable process of the same user owns its files.
            control = subprocess.Popen(NOBODY + ["sleep", "60"])
            try:
                self.wait_for_exec(control.pid, 65534, "sleep")
                self.assertEqual(self.proc_owner(control.pid), 65534)
            finally:
                control.kill()
                control.wait(30)
        # The server is gone: pelrin ends with MAIL's error, and shows no secret.
        out, err = proc.communicate(timeout=60)
        self.assertEqual(proc.returncode, 1, err)
        self.assertNoPassword(out + err)


class AllocationFailure(Fixture):
    """Under an address-space limit, memory runs out where the test wants it:
    reading /dev/zero, which never ends. A regular file, read while it is
    sent, needs none of its size in memory."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.binary = unsanitized_binary(cls.tmp.name)
        pki_dir = os.path.join(cls.tmp.name, "pki")
        os.mkdir(pki_dir)
        cls.pki = mailserver.Pki(pki_dir)
        cls.cert = cls.pki.server_cert("localhost", mailserver.LOOPBACK_NAMES)

    def run_limited(self, srv, *args):
        path, env = install(self.folder(), self.binary, f"localhost:{srv.port}", self.pki.ca)
        return subprocess.run(["prlimit", f"--as={MEMORY_LIMIT}", "--", path, *args],
                              cwd=os.path.dirname(path), env=env, capture_output=True,
                              timeout=120)

    def test_an_attachment_that_exhausts_memory_is_named_and_left_out(self):
        self.assertFalse(has_sanitizers(self.binary))
        with mailserver.MailServer(*self.cert, mode="tls", account=ACCOUNT) as srv:
            result = self.run_limited(srv, "-t", "body", "-a", "/dev/zero",
                                      "-r", "to@example.test")
            msgs = srv.messages
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(log_messages(result.stderr), [
            "attach /dev/zero: cannot allocate memory; sending without it",
            "send successfully ... "])
        self.assertEqual(len(msgs), 1)
        msg = email.message_from_bytes(msgs[0]["content"], policy=email.policy.default)
        self.assertEqual(msg.get_content_type(), "text/plain")
        self.assertNoPassword(result.stdout + result.stderr)

    def test_a_sparse_gigabyte_goes_out_in_64_mib(self):
        # A regular file is read and encoded a block at a time while it is
        # sent: its size is no memory the run needs. The server hashes the
        # attachment's bytes as they arrive instead of keeping them.
        big = os.path.join(self.tmp.name, "sparse.bin")
        with open(big, "wb") as f:
            f.truncate(1 << 30)
            f.seek((1 << 30) - 5)
            f.write(b"tail\n")
        want = hashlib.sha256()
        zeros = bytes(1 << 20)
        for _ in range(1023):
            want.update(zeros)
        want.update(zeros[:-5] + b"tail\n")
        digest = Base64PartDigest()
        tls = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        tls.load_cert_chain(*self.cert)
        with ScriptedServer(tls=tls, on_data=digest, deadline=120) as srv:
            path, env = install(self.folder(), self.binary, f"localhost:{srv.port}", self.pki.ca)
            result = subprocess.run(["prlimit", f"--as={64 << 20}", "--", path, "-t", "body",
                                     "-a", big, "-r", "to@example.test"],
                                    cwd=os.path.dirname(path), env=env, capture_output=True,
                                    timeout=300)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(log_messages(result.stderr), ["send successfully ... "])
        self.assertEqual(srv.commands[-2:], [b".", b"QUIT"])
        self.assertEqual(digest.size, 1 << 30)
        self.assertEqual(digest.sha256.hexdigest(), want.hexdigest())
        self.assertNoPassword(result.stdout + result.stderr)


class Base64PartDigest:
    """Takes a message's content in pieces as the scripted server reads it
    and keeps only the SHA-256 and size of its first base64 part's bytes."""

    def __init__(self):
        self.sha256 = hashlib.sha256()
        self.size = 0
        self._head = b""  # until the part's body begins
        self._body = None  # base64 not yet decoded
        self._done = False

    def __call__(self, piece):
        if self._done:
            return
        if self._body is None:
            self._head += piece
            at = self._head.find(b"Content-Transfer-Encoding: base64\r\n")
            start = self._head.find(b"\r\n\r\n", at) if at >= 0 else -1
            if start < 0:
                return
            self._body, piece, self._head = b"", self._head[start + 4:], None
        data = self._body + piece
        end = data.find(b"\r\n--")
        if end >= 0:
            data, self._done = data[:end] + b"\r\n", True
        # Line breaks out, then whole groups of four characters decoded; the
        # last bytes wait for the next piece, which may finish a "\r\n--".
        keep = 0 if self._done else 3
        ready, self._body = data[:len(data) - keep], data[len(data) - keep:]
        chars = ready.translate(None, b"\r\n")
        whole = len(chars) // 4 * 4
        decoded = binascii.a2b_base64(chars[:whole], strict_mode=True)
        self._body = chars[whole:] + self._body
        self.sha256.update(decoded)
        self.size += len(decoded)

if __name__ == "__main__":
    mailserver.enter_private_network()
    unittest.main(verbosity=2)
