"""End to end: the built pelrin against a real SMTP server (aiosmtpd).

The whole file runs in a private network namespace with only a loopback
interface, so port 25 can be used and nothing leaves the machine.
"""

import email
import email.policy
import os
import select
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import mailserver  # noqa: E402

log_messages = mailserver.log_messages
ACCOUNT = ("sender@example.test", "s3cret#;pass")


class Fixture(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="pelrin-e2e-")
        pki_dir = os.path.join(cls.tmp.name, "pki")
        os.mkdir(pki_dir)
        cls.pki = mailserver.Pki(pki_dir)
        cls.cert = cls.pki.server_cert("localhost", mailserver.LOOPBACK_NAMES)
        cls.other_cert = cls.pki.server_cert("other", "DNS:mail.other.test")

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def program(self, server, ca=True, sender=ACCOUNT[0], password=ACCOUNT[1]):
        folder = tempfile.mkdtemp(dir=self.tmp.name)
        return mailserver.Program(folder, mailserver.ini(sender, password, server),
                                  ca_file=self.pki.ca if ca else None)

    def assertNoSecret(self, result):
        self.assertNotIn(ACCOUNT[1].encode(), result.stdout + result.stderr)


class ImplicitTls(Fixture):
    def test_delivers_text_and_attachment_with_auth(self):
        attachment = os.path.join(self.tmp.name, "report 2026.pdf")
        payload = os.urandom(100_000) + b"\r\n.\r\n" + b"\x00" * 57
        with open(attachment, "wb") as f:
            f.write(payload)
        body = "First line, héllo.\n.leading dot\nend = tail "
        with mailserver.MailServer(*self.cert, mode="tls", account=ACCOUNT) as srv:
            result = self.program(f"localhost:{srv.port}").run(
                "-s", "Report für März", "-t", body, "-a", attachment,
                "-r", "one@example.test\t<two@example.test>")
            msgs = srv.messages
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout,
                         b"TO = [one@example.test <two@example.test>]\nSSL mode\n")
        self.assertEqual(log_messages(result.stderr), ["send successfully ... "])
        self.assertNoSecret(result)
        self.assertEqual(len(msgs), 1)
        m = msgs[0]
        self.assertTrue(m["tls"])
        self.assertEqual(m["login"], ACCOUNT)
        self.assertEqual(m["mail_from"], ACCOUNT[0])
        self.assertEqual(m["rcpt_tos"], ["one@example.test", "two@example.test"])
        msg = email.message_from_bytes(m["content"], policy=email.policy.default)
        self.assertEqual(msg["Subject"], "Report für März")
        self.assertEqual(msg.get_content_type(), "multipart/mixed")
        text, att = list(msg.iter_parts())
        self.assertEqual(text.get_content(), body.replace("\n", "\r\n"))
        self.assertEqual(att.get_filename(), "report 2026.pdf")
        self.assertEqual(att.get_content_type(), "application/pdf")
        self.assertEqual(att.get_content(), payload)

    def test_wrong_password_is_the_servers_535(self):
        with mailserver.MailServer(*self.cert, mode="tls", account=ACCOUNT) as srv:
            result = self.program(f"localhost:{srv.port}", password="wrong").run(
                "-t", "x", "-r", "to@example.test")
            self.assertEqual(srv.messages, [])
        self.assertEqual(result.returncode, 1)
        [line] = log_messages(result.stderr)
        self.assertRegex(line, r"^535 ")
        self.assertNotIn(b"wrong", result.stderr)

    def test_untrusted_certificate_ends_before_smtp(self):
        with mailserver.MailServer(*self.cert, mode="tls", account=ACCOUNT) as srv:
            result = self.program(f"localhost:{srv.port}", ca=False).run(
                "-t", "x", "-r", "to@example.test")
            self.assertEqual(srv.messages, [])
        self.assertEqual(result.returncode, 1)
        [line] = log_messages(result.stderr)
        self.assertIn("certificate", line)

    def test_missing_attachment_is_sent_without_it(self):
        with mailserver.MailServer(*self.cert, mode="tls", account=ACCOUNT) as srv:
            result = self.program(f"127.0.0.1:{srv.port}").run(
                "-t", "no file", "-a", os.path.join(self.tmp.name, "absent.txt"),
                "-r", "to@example.test")
            msgs = srv.messages
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(len(msgs), 1)
        msg = email.message_from_bytes(msgs[0]["content"], policy=email.policy.default)
        self.assertEqual(msg.get_content_type(), "text/plain")
        # SMTP ends the content with a line break before the final ".".
        self.assertEqual(msg.get_content(), "no file\r\n")


class PortTwentyFive(Fixture):
    def test_starttls_comes_before_auth(self):
        # The server refuses AUTH until TLS is up, so a delivery with a login
        # over TLS proves the upgrade came first.
        with mailserver.MailServer(*self.cert, mode="starttls", account=ACCOUNT, port=25) as srv:
            result = self.program("localhost:25").run("-s", "plain port", "-t", "hi",
                                                      "-r", "to@example.test")
            msgs = srv.messages
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout, b"TO = [to@example.test]\n")  # no "SSL mode"
        self.assertEqual(len(msgs), 1)
        self.assertTrue(msgs[0]["tls"])
        self.assertEqual(msgs[0]["login"], ACCOUNT)

    def test_certificate_for_another_name_delivers_nothing(self):
        with mailserver.MailServer(*self.other_cert, mode="starttls", account=ACCOUNT,
                                   port=25) as srv:
            result = self.program("localhost:25").run("-t", "hi", "-r", "to@example.test")
            self.assertEqual(srv.messages, [])
        self.assertEqual(result.returncode, 1)
        [line] = log_messages(result.stderr)
        self.assertIn("localhost", line)
        self.assertIn("certificate", line)
        self.assertNoSecret(result)


class NoConnection(Fixture):
    """Envelope and setting faults end the run before any connection."""

    def setUp(self):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(8)
        self.port = self.listener.getsockname()[1]

    def tearDown(self):
        self.listener.close()

    def assertNoConnection(self):
        readable, _, _ = select.select([self.listener], [], [], 0.2)
        self.assertEqual(readable, [], "pelrin connected to the server")

    def test_envelope_errors(self):
        cases = [
            (["-r", "bob"], ACCOUNT[0], "mail: missing '@' or angle-addr"),
            (["-r", "bob@"], ACCOUNT[0], "mail: no angle-addr"),
            (["-r", "a@example.test,b@example.test"], ACCOUNT[0],
             'mail: expected single address, got ",b@example.test"'),
            ([], ACCOUNT[0], "Must specify at least one From address and one To address"),
            (["-r", "bob"], "", "mail: missing '@' or angle-addr"),
            (["-r", "to@example.test"], "", "Must specify at least one From address and one To address"),
            (["-r", "to@example.test"], "not an address", "mail: no angle-addr"),
        ]
        for port in ("25", str(self.port)):
            for args, sender, error in cases:
                with self.subTest(port=port, args=args, sender=sender):
                    result = self.program(f"127.0.0.1:{port}", sender=sender).run("-t", "x", *args)
                    self.assertEqual(result.returncode, 1)
                    self.assertEqual(log_messages(result.stderr), [error])
                    self.assertNoConnection()

    def test_only_port_25_exactly_is_plain(self):
        # Nothing listens on port 25 here, so every run ends in the
        # connector's error; what differs is the mode announced before it.
        for server, tls in [("127.0.0.1:25", False), ("127.0.0.1:025", True),
                            ("127.0.0.1:", True), ("127.0.0.1:25:25", True)]:
            with self.subTest(server=server):
                result = self.program(server).run("-t", "x", "-r", "to@example.test")
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.stdout, b"TO = [to@example.test]\n" + (b"SSL mode\n" if tls else b""))
                [line] = log_messages(result.stderr)
                self.assertTrue(line.startswith(f"connect {server}: "), line)

    def test_server_setting_without_port(self):
        result = self.program("mail.example.test").run("-t", "x", "-r", "to@example.test")
        self.assertEqual(result.returncode, 1)
        [line] = log_messages(result.stderr)
        self.assertIn("mail.example.test", line)


class UnansweredLookup(Fixture):
    def test_the_connection_bound_covers_the_name_lookup(self):
        # A name server that never answers, with a resolv.conf that would let
        # the resolver wait for minutes: pelrin gives up at its 30 seconds.
        dns = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        dns.bind(("127.0.0.1", 53))
        self.addCleanup(dns.close)
        resolv = os.path.join(self.tmp.name, "resolv.conf")
        with open(resolv, "w") as f:
            f.write("nameserver 127.0.0.1\noptions timeout:30 attempts:5\n")
        prog = self.program("mail.unanswered.test:465")
        started = time.monotonic()
        result = subprocess.run(
            ["unshare", "-m", "sh", "-c", 'mount --bind "$1" /etc/resolv.conf && shift && exec "$@"',
             "sh", resolv, prog.path, "-t", "x", "-r", "to@example.test"],
            cwd=prog.folder, env=prog.env, capture_output=True, timeout=120)
        elapsed = time.monotonic() - started
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertEqual(log_messages(result.stderr), [
            "connect mail.unanswered.test:465: lookup mail.unanswered.test: no answer within 30 seconds"])
        self.assertLess(elapsed, 60)


if __name__ == "__main__":
    mailserver.enter_private_network()
    unittest.main(verbosity=2)
