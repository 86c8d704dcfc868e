"""End to end: the built pelrin against Debian's Postfix with Dovecot SASL.

One private Postfix and Dovecot (postfix_instance.py) serve the whole file,
which runs in private network, mount and PID namespaces: only loopback, the
machine's own Postfix and Dovecot folders read-only, and every process the
file starts ends with it. Each case checks pelrin's exit status and log
line, what reached the Maildirs, and that Postfix logged no protocol
warning the case doesn't explain.
"""

import email
import email.policy
import hashlib
import os
import re
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import mailserver  # noqa: E402
import postfix_instance  # noqa: E402
from postfix_instance import DOMAIN  # noqa: E402

ACCOUNT = ("sender@" + DOMAIN, "Dove#cot;pass word")
USERS = ("alice", "bob")
SIZE_LIMIT = 2 * 1024 * 1024
ALICE, BOB, NOBODY = (f"{u}@{DOMAIN}" for u in ("alice", "bob", "nobody"))
MiB = 1024 * 1024

# Warnings that follow from what pelrin does, and why.
AFTER_FAILED_AUTH = (
    r"warning: non-SMTP command from \S+: \*$",
    "after a rejected AUTH the client sends \"*\" (then QUIT), which Postfix's "
    "smtpd_forbidden_commands takes for another protocol: it doesn't start with a letter")
CLOSED_AFTER_REJECTED_RCPT = (
    r"lost connection after RCPT from ",
    "a rejected RCPT ends the delivery without QUIT")
TLS_CLIENT_GAVE_UP = (
    r"SSL_accept error from \S+: -1$|TLS library problem: .*alert bad certificate|"
    r"lost connection after (CONNECT|STARTTLS) from ",
    "the client aborts the handshake (alert 42) when the certificate isn't valid for the name")
TLS_HELLO_ON_PLAIN_PORT = (
    r"improper command pipelining after CONNECT from \S+: \\026\\003|"
    r"lost connection after CONNECT from ",
    "TLS from the first byte on a STARTTLS port: the ClientHello arrives before the greeting")


class Conversation:
    """One run of pelrin against the instance, and what it left."""

    def __init__(self, result, elapsed, log, delivered):
        self.result = result
        self.elapsed = elapsed
        self.log = log              # Postfix's log lines of this run
        self.delivered = delivered  # {user: [message bytes]} that arrived in this run


class PostfixSuite(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="pelrin-postfix-")
        os.chmod(cls.tmp.name, 0o755)  # Postfix's and Dovecot's users reach their files below
        pki_dir = os.path.join(cls.tmp.name, "pki")
        os.mkdir(pki_dir)
        cls.pki = mailserver.Pki(pki_dir)
        tls = cls.pki.server_cert("localhost", mailserver.LOOPBACK_NAMES + ",IP:127.0.0.3")
        other_tls = cls.pki.server_cert("other", "DNS:mail.other.test")
        folder = os.path.join(cls.tmp.name, "instance")
        os.mkdir(folder)
        postfix_instance.protect_system_folders()
        cls.mta = postfix_instance.PostfixInstance(folder, tls, other_tls, ACCOUNT, USERS,
                                                   SIZE_LIMIT)
        started = time.monotonic()
        try:
            cls.mta.start()
        except BaseException:
            cls.tmp.cleanup()
            raise
        print(f"\nPostfix and Dovecot up in {time.monotonic() - started:.1f} s", file=sys.stderr)

    @classmethod
    def tearDownClass(cls):
        try:
            cls.mta.stop()
            try:
                postfix_instance.wait_until("every process to end",
                                            lambda: not postfix_instance.remaining_processes(), 10)
            except TimeoutError as e:
                raise AssertionError(f"{e}: {postfix_instance.remaining_processes()}")
        finally:
            cls.tmp.cleanup()

    # Running pelrin.

    def send(self, server, *args, password=ACCOUNT[1], explained=()):
        """Runs pelrin with these options against server, waits (bounded)
        until Postfix has ended the conversation and emptied its queue, and
        checks Postfix's log of it for protocol warnings not explained."""
        folder = tempfile.mkdtemp(dir=self.tmp.name)
        program = mailserver.Program(folder, mailserver.ini(ACCOUNT[0], password, server),
                                     ca_file=self.pki.ca)
        log_start = self.mta.log_size()
        before = {user: set(self.mta.maildir(user)) for user in USERS}
        started = time.monotonic()
        result = program.run(*args, timeout=120)
        elapsed = time.monotonic() - started

        def settled():
            # Every conversation ended, every message queued is delivered
            # and its last line logged, so nothing of this run comes later.
            log = self.mta.log(log_start)
            connects = len(re.findall(r"\]: connect from ", log))
            ended = len(re.findall(r"\]: disconnect from ", log))
            queued = set(re.findall(r"qmgr\[\d+\]: (\w+): from=", log))
            removed = set(re.findall(r"qmgr\[\d+\]: (\w+): removed", log))
            return (connects and ended == connects and queued == removed
                    and not self.mta.queued())
        try:
            postfix_instance.wait_until("Postfix to end the conversation and empty its queue",
                                        settled, 20)
        except TimeoutError as e:
            self.fail(f"{e}; queue {self.mta.queued()}; pelrin {result.stderr!r};\n"
                      f"{self.mta.log(log_start)}")
        log = self.mta.log(log_start).splitlines()
        delivered = {}
        for user in USERS:
            now = self.mta.maildir(user)
            delivered[user] = [now[name] for name in sorted(set(now) - before[user])]
        self.assertNotIn(ACCOUNT[1].encode(), result.stdout + result.stderr)
        self.assertNotIn(password.encode(), result.stdout + result.stderr)
        self.assertNoUnexplainedWarnings(log, explained)
        return Conversation(result, elapsed, log, delivered)

    def assertNoUnexplainedWarnings(self, log, explained):
        unexplained = []
        for line in log:
            if not postfix_instance.PROTOCOL_WARNING.search(line):
                continue
            why = [why for pattern, why in explained if re.search(pattern, line)]
            if why:
                print(f"\n  Postfix: {line.split(': ', 1)[1][:110]}\n    since {why[0]}",
                      file=sys.stderr)
            else:
                unexplained.append(line)
        self.assertEqual(unexplained, [], "Postfix warned:\n" + "\n".join(log))

    def assertFailed(self, run, log_line):
        """Status 1, one log line matching log_line, nothing delivered."""
        self.assertEqual(run.result.returncode, 1, run.result.stderr)
        [line] = mailserver.log_messages(run.result.stderr)
        self.assertRegex(line, log_line)
        self.assertEqual(run.delivered, {user: [] for user in USERS})
        self.assertFalse([line for line in run.log if "status=sent" in line], run.log)
        return line

    def assertSent(self, run, stdout):
        self.assertEqual(run.result.returncode, 0, run.result.stderr)
        self.assertEqual(run.result.stdout, stdout)
        self.assertEqual(mailserver.log_messages(run.result.stderr), ["send successfully ... "])

    def listener_lines(self, run, listener):
        """The log lines of smtpd on this listener (postfix_instance.LISTENERS)."""
        return [line for line in run.log if f" postfix/{listener}/smtpd[" in line]

    def commands(self, run, listener):
        """The first word of each command smtpd on this listener received."""
        out = []
        for line in self.listener_lines(run, listener):
            m = postfix_instance.COMMAND.search(line)
            if m:
                out.append(m.group(1).split(" ", 1)[0])
        return out

    def assertReceivedOverTlsFromSender(self, msg):
        [received] = msg.get_all("Received")
        received = " ".join(str(received).split())
        self.assertRegex(received, r"\(using TLSv1\.[23] with cipher ")
        self.assertIn(f"(Authenticated sender: {ACCOUNT[0]})", received)
        self.assertRegex(received, r" with (ESMTPSA|UTF8SMTPSA) id ")

    def write_file(self, name, data):
        path = os.path.join(tempfile.mkdtemp(dir=self.tmp.name), name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    # Cases.

    def test_subject_text_and_file_to_two_users_over_465(self):
        subject = "Bericht für März — 報告 ✓"
        text = "Erste Zeile: Grüße, héllo.\nSecond line, the last."
        payload = os.urandom(MiB)
        attachment = self.write_file("messwerte 2026.bin", payload)
        run = self.send("localhost:465", "-s", subject, "-t", text, "-a", attachment,
                        "-r", f"{ALICE} {BOB}")
        self.assertSent(run, f"TO = [{ALICE} {BOB}]\nSSL mode\n".encode())
        self.assertEqual(self.commands(run, "submissions"),
                         ["EHLO", "AUTH", "MAIL", "RCPT", "RCPT", "DATA", "QUIT"])
        for user in USERS:
            with self.subTest(user=user):
                [raw] = run.delivered[user]
                msg = email.message_from_bytes(raw, policy=email.policy.default)
                self.assertEqual(msg["Delivered-To"], f"{user}@{DOMAIN}")
                self.assertEqual(msg["Subject"], subject)
                self.assertEqual(msg.get_content_type(), "multipart/mixed")
                body, att = msg.iter_parts()
                self.assertEqual(body.get_content(), text)
                self.assertEqual(att.get_filename(), "messwerte 2026.bin")
                self.assertEqual(hashlib.sha256(att.get_content()).hexdigest(),
                                 hashlib.sha256(payload).hexdigest())
                self.assertReceivedOverTlsFromSender(msg)

    def test_wrong_password_is_the_servers_535(self):
        run = self.send("localhost:465", "-t", "x", "-r", ALICE, password="not the password",
                        explained=[AFTER_FAILED_AUTH])
        self.assertEqual(run.result.stdout, f"TO = [{ALICE}]\nSSL mode\n".encode())
        self.assertFailed(run, r"^535 5\.7\.8 Error: authentication failed")
        commands = self.commands(run, "submissions")
        self.assertEqual(commands[:2], ["EHLO", "AUTH"])
        self.assertNotIn("MAIL", commands)
        self.assertTrue([line for line in run.log if "SASL PLAIN authentication failed" in line],
                        run.log)

    def test_starttls_on_25_comes_before_auth(self):
        # Postfix offers AUTH only over TLS here (smtpd_tls_auth_only), and
        # on 127.0.0.3 refuses mail without TLS.
        for server, listener in [("localhost:25", "smtp"), ("127.0.0.3:25", "smtp-required")]:
            with self.subTest(server=server):
                run = self.send(server, "-s", "über 25", "-t", "hi", "-r", ALICE)
                self.assertSent(run, f"TO = [{ALICE}]\n".encode())  # no "SSL mode"
                events = []
                for line in self.listener_lines(run, listener):
                    m = postfix_instance.COMMAND.search(line)
                    if m:
                        events.append(m.group(1).split(" ", 1)[0])
                    elif "TLS connection established" in line:
                        events.append("(TLS)")
                self.assertEqual(events, ["EHLO", "STARTTLS", "(TLS)", "EHLO", "AUTH", "MAIL",
                                          "RCPT", "DATA", "QUIT"])
                [raw] = run.delivered["alice"]
                msg = email.message_from_bytes(raw, policy=email.policy.default)
                self.assertEqual(msg["Subject"], "über 25")
                self.assertReceivedOverTlsFromSender(msg)

    def test_certificate_for_another_name_delivers_nothing(self):
        # Nothing follows the failed handshake: no AUTH in the clear on 25.
        for server, listener, mode, commands in [
                ("localhost:466", "submissions-other", b"SSL mode\n", []),
                ("127.0.0.2:25", "smtp-other", b"", ["EHLO", "STARTTLS"])]:
            with self.subTest(server=server):
                run = self.send(server, "-t", "x", "-r", ALICE, explained=[TLS_CLIENT_GAVE_UP])
                self.assertEqual(run.result.stdout, f"TO = [{ALICE}]\n".encode() + mode)
                line = self.assertFailed(run, r"certificate.*verif|verif.*certificate")
                self.assertIn(server.split(":")[0], line)
                self.assertTrue(self.listener_lines(run, listener), run.log)
                self.assertEqual(self.commands(run, listener), commands)
                self.assertFalse([line for line in run.log if "TLS connection established" in line])

    def test_unknown_second_recipient_is_the_servers_550(self):
        run = self.send("localhost:465", "-t", "x", "-r", f"{ALICE} {NOBODY}",
                        explained=[CLOSED_AFTER_REJECTED_RCPT])
        self.assertFailed(run, rf"^550 5\.1\.1 <{re.escape(NOBODY)}>: Recipient address rejected: "
                               r"User unknown in virtual mailbox table$")
        self.assertEqual(self.commands(run, "submissions"),
                         ["EHLO", "AUTH", "MAIL", "RCPT", "RCPT"])  # nothing after the 550

    def test_message_over_the_size_limit_is_the_servers_552(self):
        attachment = self.write_file("big.bin", os.urandom(SIZE_LIMIT))
        run = self.send("localhost:465", "-t", "x", "-a", attachment, "-r", ALICE)
        self.assertFailed(run, r"^552 5\.3\.4 Error: message file too big$")
        self.assertEqual(self.commands(run, "submissions"),
                         ["EHLO", "AUTH", "MAIL", "RCPT", "DATA"])  # nothing after the 552

    def test_lines_of_dots_arrive_unchanged(self):
        lines = [".", "..", ".leading dot", "...three", "middle . dot", ". space after", "."]
        text = "\n".join(lines)
        run = self.send("localhost:465", "-s", ".", "-t", text, "-r", ALICE)
        self.assertSent(run, f"TO = [{ALICE}]\nSSL mode\n".encode())
        [raw] = run.delivered["alice"]
        msg = email.message_from_bytes(raw, policy=email.policy.default)
        self.assertEqual(msg["Subject"], ".")
        # SMTP ends the content with a line break before the final ".".
        self.assertEqual(msg.get_content(), text + "\n")
        # The text went out as it is (nothing in it needs quoting), so the
        # dots crossed SMTP on the wire: stuffed by pelrin, unstuffed by Postfix.
        self.assertEqual(raw.split(b"\n\n", 1)[1], text.encode() + b"\n")

    def test_starttls_port_587_fails_fast_naming_465(self):
        run = self.send("localhost:587", "-t", "x", "-r", ALICE,
                        explained=[TLS_HELLO_ON_PLAIN_PORT])
        print(f"\n  port 587: pelrin ended in {run.elapsed:.2f} s", file=sys.stderr)
        self.assertLess(run.elapsed, 30)
        self.assertEqual(run.result.stdout, f"TO = [{ALICE}]\nSSL mode\n".encode())
        # smtpd reads the ClientHello as lines; no SMTP command came.
        self.assertFalse([c for c in self.commands(run, "submission") if re.fullmatch("[A-Z]+", c)])
        line = self.assertFailed(run, r".")
        self.assertIn("plain text", line)
        self.assertIn("465", line)


if __name__ == "__main__":
    mailserver.enter_private_network(mounts_and_processes=True)
    if not all(map(os.path.exists, (postfix_instance.POSTFIX, postfix_instance.DOVECOT))):
        sys.exit("postfix_test: Postfix or Dovecot missing; run scripts/setup")
    unittest.main(verbosity=2)
