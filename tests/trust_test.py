"""End to end: pelrin's trust decision with the host's own store.

With neither SSL_CERT_FILE nor SSL_CERT_DIR set, pelrin looks for issuers in
OpenSSL's hashed directory first and reads the bundle file only when that
doesn't do. Its verdict must be that of OpenSSL's default store (the two
together). Each case puts a throwaway CA in the bundle file, the directory,
both or neither (copies bound over the real paths in a private mount
namespace) and compares pelrin's verdict with the default store's as an
independent OpenSSL client (Python's ssl, create_default_context) gives it
for the same server, and with the expected one. strace shows which trust
files pelrin opened.

Runs in private network and mount namespaces.
"""

import os
import re
import socket
import ssl
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import delivery_test  # noqa: E402
import mailserver  # noqa: E402

ACCOUNT = delivery_test.ACCOUNT
OPENAT = re.compile(r'open(?:at)?\((?:[A-Z_]+, )?"([^"]*)"')


def default_store_verdict(port, name):
    """None when OpenSSL's default store accepts the server for name, else
    its verification message ("unable to get local issuer certificate")."""
    ctx = ssl.create_default_context()
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=10) as raw:
            with ctx.wrap_socket(raw, server_hostname=name):
                return None
    except ssl.SSLCertVerificationError as e:
        return e.verify_message


class Fixture(delivery_test.Fixture):
    """The delivery tests' CA and certificates (cert for localhost and the
    loopback addresses, other_cert for mail.other.test), and an expired one."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.expired = cls.pki.server_cert("expired", mailserver.LOOPBACK_NAMES, days=-1)
        # The CA once more, same name and key, but expired.
        folder = cls.pki.folder
        with open(os.path.join(folder, "expired-ca.ext"), "w") as f:
            f.write("basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n"
                    "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n")
        for args in (["req", "-new", "-key", "ca.key", "-subj", "/CN=pelrin throwaway test CA",
                      "-out", "expired-ca.csr"],
                     ["x509", "-req", "-in", "expired-ca.csr", "-signkey", "ca.key", "-days", "-1",
                      "-extfile", "expired-ca.ext", "-out", "expired-ca.pem"]):
            subprocess.run(["openssl", *args], cwd=folder, check=True, capture_output=True,
                           timeout=60)
        cls.expired_ca = os.path.join(folder, "expired-ca.pem")

    def store(self, in_file, in_dir, dir_ca=None):
        return mailserver.SystemStore(tempfile.mkdtemp(dir=self.tmp.name), self.pki.ca,
                                      in_file=in_file, in_dir=in_dir, dir_ca=dir_ca)

    def send(self, cert, host="localhost", env=None, trace=False):
        """Runs pelrin against a TLS server with cert, under strace when
        trace. Returns (status, log messages, delivered count, the paths
        pelrin opened (trace), the default store's verdict for the same
        server and name)."""
        folder = tempfile.mkdtemp(dir=self.tmp.name)
        with mailserver.MailServer(*cert, mode="tls", account=ACCOUNT) as srv:
            prog = mailserver.Program(folder, mailserver.ini(*ACCOUNT, f"{host}:{srv.port}"))
            for var in ("SSL_CERT_FILE", "SSL_CERT_DIR"):
                prog.env.pop(var, None)
            prog.env.update(env or {})
            argv = [prog.path, "-t", "x", "-r", "to@example.test"]
            log = os.path.join(folder, "strace.txt")
            if trace:
                # LeakSanitizer can't run under ptrace; the untraced runs
                # keep it.
                prog.env["ASAN_OPTIONS"] = ":".join(
                    filter(None, [prog.env.get("ASAN_OPTIONS"), "detect_leaks=0"]))
                argv = ["strace", "-f", "-qq", "-e", "trace=open,openat", "-o", log, *argv]
            result = subprocess.run(argv, cwd=folder, env=prog.env, capture_output=True,
                                    timeout=60)
            delivered = len(srv.messages)
            oracle = default_store_verdict(srv.port, host)
        opened = set()
        if trace:
            with open(log) as f:
                opened = {m.group(1) for m in map(OPENAT.search, f) if m}
        lines = delivery_test.log_messages(result.stderr)
        return result.returncode, lines, delivered, opened, oracle

    def assertVerdict(self, outcome, reason):
        """reason None: delivered; else the run failed verification with
        reason, the same as the default store's."""
        status, lines, delivered, _, oracle = outcome
        if reason is None:
            self.assertEqual((status, lines, delivered), (0, ["send successfully ... "], 1))
            self.assertIsNone(oracle)
        else:
            self.assertEqual((status, delivered), (1, 0))
            [line] = lines
            self.assertTrue(line.startswith("tls: certificate verification failed: "), line)
            self.assertIn(reason, line)
            self.assertIsNotNone(oracle, "the default store accepts it")
            self.assertIn(reason.lower(), oracle.lower())


class Placements(Fixture):
    def test_ca_in_file_directory_both_or_neither(self):
        for in_file, in_dir, reason in [
            (False, True, None),
            (True, True, None),
            (True, False, None),
            (False, False, "unable to get local issuer certificate"),
        ]:
            with self.subTest(in_file=in_file, in_dir=in_dir):
                with self.store(in_file, in_dir) as store:
                    self.assertVerdict(self.send(self.cert), reason)
                    outcome = self.send(self.cert, trace=True)
                    self.assertVerdict(outcome, reason)
                    opened = outcome[3]
                    bundle = {store.file_path, store.real_file}
                    if in_dir:
                        # Found through the hash link; the bundle never read.
                        self.assertIn(store.ca_link(), opened)
                        self.assertFalse(bundle & opened, sorted(opened))
                    else:
                        self.assertTrue(bundle & opened, sorted(opened))

    def test_rejections_after_the_directory_found_the_ca(self):
        # Host name, address and expiry are checked whatever store found the
        # issuer, and each is the default store's rejection.
        cases = [
            (self.other_cert, "localhost", "hostname mismatch"),
            (self.other_cert, "127.0.0.1", "IP address mismatch"),
            (self.expired, "localhost", "certificate has expired"),
            (self.cert, "127.0.0.1", None),
        ]
        with self.store(in_file=False, in_dir=True):
            for cert, host, reason in cases:
                with self.subTest(host=host, reason=reason):
                    self.assertVerdict(self.send(cert, host), reason)

    def test_expired_copy_in_the_directory_and_renewal_in_the_bundle(self):
        # The directory alone fails on expiry, not on a missing issuer; the
        # default store takes the bundle's valid copy, and so must pelrin.
        with self.store(in_file=True, in_dir=True, dir_ca=self.expired_ca):
            self.assertVerdict(self.send(self.cert), None)
        with self.store(in_file=False, in_dir=True, dir_ca=self.expired_ca):
            self.assertVerdict(self.send(self.cert), "certificate has expired")

    def test_variables_keep_the_default_store(self):
        # SSL_CERT_DIR set: the default bundle is read as always, so a CA
        # found only there is trusted, as by any OpenSSL program.
        empty = tempfile.mkdtemp(dir=self.tmp.name)
        with self.store(in_file=True, in_dir=False) as store:
            outcome = self.send(self.cert, env={"SSL_CERT_DIR": empty}, trace=True)
            self.assertVerdict(outcome, None)
            self.assertIn(store.file_path, outcome[3])
        # SSL_CERT_FILE set to a file without the CA, and the default
        # directory holding it: the directory still counts.
        with self.store(in_file=False, in_dir=True):
            self.assertVerdict(self.send(self.cert, env={"SSL_CERT_FILE": os.devnull}), None)


if __name__ == "__main__":
    mailserver.enter_private_network(mounts=True)
    for var in ("SSL_CERT_FILE", "SSL_CERT_DIR"):
        os.environ.pop(var, None)  # the default store's verdict is wanted
    unittest.main(verbosity=2)
