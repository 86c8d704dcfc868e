"""End to end: the built pelrin against a real SMTP server (aiosmtpd).

The whole file runs in a private network namespace with only a loopback
interface, so port 25 can be used and nothing leaves the machine.
"""

import email
import email.policy
import os
import re
import select
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import mailserver  # noqa: E402
from scripted_server import ScriptedServer  # noqa: E402

log_messages = mailserver.log_messages
ACCOUNT = ("sender@example.test", "s3cret#;pass")


class Fixture(mailserver.PkiCase):
    TMP_PREFIX = "pelrin-e2e-"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.other_cert = cls.pki.server_cert("other", "DNS:mail.other.test")

    def program(self, server, ca=True, sender=ACCOUNT[0], password=ACCOUNT[1]):
        folder = tempfile.mkdtemp(dir=self.tmp.name)
        return mailserver.Program(folder, mailserver.ini(sender, password, server),
                                  ca_file=self.pki.ca if ca else None)

    def assertNoSecret(self, result):
        self.assertNotIn(ACCOUNT[1].encode(), result.stdout + result.stderr)

    def assertNoCredential(self, result, account=ACCOUNT):
        """No byte sequence of the password in any output."""
        out = result.stdout + result.stderr
        for form in mailserver.credential_forms(*account):
            self.assertNotIn(form, out)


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

    def test_a_large_attachment_arrives_byte_for_byte(self):
        # Many megabytes read, encoded and sent in order, and the memory
        # released after the content is written must not be what is still
        # being sent.
        attachment = os.path.join(self.tmp.name, "backup.tar")
        payload = os.urandom(12 << 20) + b"\r\n.\r\n" + os.urandom(4099)
        with open(attachment, "wb") as f:
            f.write(payload)
        with mailserver.MailServer(*self.cert, mode="tls", account=ACCOUNT) as srv:
            result = self.program(f"localhost:{srv.port}").run(
                "-t", "nightly", "-a", attachment, "-r", "to@example.test")
            msgs = srv.messages
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(len(msgs), 1)
        msg = email.message_from_bytes(msgs[0]["content"], policy=email.policy.default)
        _, att = list(msg.iter_parts())
        self.assertEqual(att.get_filename(), "backup.tar")
        self.assertTrue(att.get_content() == payload, "the attachment came out changed")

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
        absent = os.path.join(self.tmp.name, "absent.txt")
        with mailserver.MailServer(*self.cert, mode="tls", account=ACCOUNT) as srv:
            result = self.program(f"127.0.0.1:{srv.port}").run(
                "-t", "no file", "-a", absent, "-r", "to@example.test")
            msgs = srv.messages
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(len(msgs), 1)
        msg = email.message_from_bytes(msgs[0]["content"], policy=email.policy.default)
        self.assertEqual(msg.get_content_type(), "text/plain")
        # SMTP ends the content with a line break before the final ".".
        self.assertEqual(msg.get_content(), "no file\r\n")
        # Not silently: the log line names the file and the reason first.
        self.assertEqual(log_messages(result.stderr), [
            f"attach {absent}: no such file or directory; sending without it",
            "send successfully ... "])

    def test_every_unreadable_attachment_is_named_and_an_empty_one_is_not(self):
        cases = [
            (self.tmp.name, [f"attach {self.tmp.name}: is a directory; sending without it"]),
            (os.path.join(self.tmp.name, "no", "such"),
             [f"attach {self.tmp.name}/no/such: no such file or directory; sending without it"]),
            ("", []),
        ]
        # A sparse file that claims more than memory can hold (tmpfs takes
        # 2^63 - 1 bytes) is a failed allocation, not an abort.
        sparse = tempfile.NamedTemporaryFile(dir="/dev/shm", prefix="pelrin-e2e-")
        self.addCleanup(sparse.close)
        try:
            os.truncate(sparse.name, (1 << 63) - 1)
            cases.append((sparse.name, [f"attach {sparse.name}: cannot allocate memory;"
                                        " sending without it"]))
        except OSError:
            pass
        with mailserver.MailServer(*self.cert, mode="tls", account=ACCOUNT) as srv:
            for path, warnings in cases:
                with self.subTest(path=path):
                    result = self.program(f"localhost:{srv.port}").run(
                        "-t", "body", "-a", path, "-r", "to@example.test")
                    self.assertEqual(result.returncode, 0, result.stderr)
                    self.assertEqual(log_messages(result.stderr),
                                     warnings + ["send successfully ... "])
            msgs = srv.messages
        self.assertEqual(len(msgs), len(cases))
        for m in msgs:
            msg = email.message_from_bytes(m["content"], policy=email.policy.default)
            self.assertEqual(msg.get_content_type(), "text/plain")


    def test_a_pipe_attaches_what_its_writer_yields_and_a_fifo_without_one_no_hang(self):
        # As -a <(make-report) passes it: /dev/fd/N of a pipe whose writer
        # is still at work.
        report = b"disk usage: 41%\n" * 5000
        read_end, write_end = os.pipe()
        fifo = os.path.join(self.tmp.name, "no-writer.fifo")
        os.mkfifo(fifo)
        with mailserver.MailServer(*self.cert, mode="tls", account=ACCOUNT) as srv:
            program = self.program(f"localhost:{srv.port}")
            proc = subprocess.Popen(
                [program.path, "-t", "piped", "-a", f"/dev/fd/{read_end}", "-r", "to@example.test"],
                cwd=program.folder, env=program.env, pass_fds=(read_end,),
                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            os.close(read_end)
            with os.fdopen(write_end, "wb") as w:
                w.write(report[:100])
                time.sleep(0.2)
                w.write(report[100:])
            _, piped_err = proc.communicate(timeout=60)
            # A FIFO nobody writes to reads as empty; open() must not wait.
            unwritten = program.run("-t", "fifo", "-a", fifo, "-r", "to@example.test", timeout=20)
            msgs = srv.messages
        self.assertEqual(proc.returncode, 0, piped_err)
        self.assertEqual(unwritten.returncode, 0, unwritten.stderr)
        self.assertEqual(log_messages(unwritten.stderr), ["send successfully ... "])
        self.assertEqual(len(msgs), 2)
        parts = [list(email.message_from_bytes(m["content"], policy=email.policy.default)
                      .iter_parts()) for m in msgs]
        self.assertEqual(parts[0][1].get_filename(), str(read_end))
        self.assertEqual(parts[0][1].get_content(), report)
        self.assertEqual(parts[1][1].get_filename(), "no-writer.fifo")
        self.assertEqual(parts[1][1].get_content(), b"")


class Ipv6Literal(Fixture):
    """"[::1]:port" reaches a server on ::1 in both modes, with the TLS name
    and the credentials' host "::1" (the certificate carries IP:::1)."""

    def test_bracketed_literal_in_both_modes(self):
        for mode, port, stdout in [("tls", None, b"TO = [to@example.test]\nSSL mode\n"),
                                   ("starttls", 25, b"TO = [to@example.test]\n")]:
            with self.subTest(mode=mode):
                with mailserver.MailServer(*self.cert, mode=mode, account=ACCOUNT, host="::1",
                                           port=port) as srv:
                    result = self.program(f"[::1]:{srv.port}").run(
                        "-t", "over v6", "-r", "to@example.test")
                    msgs = srv.messages
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stdout, stdout)
                self.assertEqual(log_messages(result.stderr), ["send successfully ... "])
                self.assertEqual(len(msgs), 1)
                self.assertTrue(msgs[0]["tls"])
                self.assertEqual(msgs[0]["login"], ACCOUNT)


class Trace(Fixture):
    """PELRIN_TRACE=1 writes the conversation to standard error; nothing of
    the credentials shows, and any other value changes nothing."""

    TRACE_LINE = re.compile(rb"^(trace: |S: |C: )")

    def expiry(self, cert):
        out = subprocess.run(["openssl", "x509", "-noout", "-enddate", "-in", cert],
                             check=True, capture_output=True, timeout=60).stdout.decode()
        seconds = ssl.cert_time_to_seconds(out.strip().split("=", 1)[1])
        return time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(seconds))

    def send(self, srv, env):
        prog = self.program(f"localhost:{srv.port}")
        prog.env.pop("PELRIN_TRACE", None)
        prog.env.update(env)
        return prog.run("-s", "traced", "-t", "line one\nline two", "-r", "to@example.test")

    def test_the_whole_conversation_with_the_credentials_hidden(self):
        with mailserver.MailServer(*self.cert, mode="tls", account=ACCOUNT) as srv:
            result = self.send(srv, {"PELRIN_TRACE": "1"})
            msgs = srv.messages
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertNoCredential(result)
        lines = result.stderr.decode().split("\n")
        self.assertEqual(lines[-1], "")
        trace = "\n".join(line for line in lines[:-1] if self.TRACE_LINE.match(line.encode()))
        logs = [line for line in lines[:-1] if not self.TRACE_LINE.match(line.encode())]
        self.assertEqual(log_messages("\n".join(logs).encode()), ["send successfully ... "])
        expected = "\n".join([
            rf"trace: port {srv.port}: TLS from the first byte",
            rf"trace: connected to 127\.0\.0\.1:{srv.port}",
            r'trace: TLS TLSv1\.[23] [A-Z0-9_-]+, certificate subject "CN=localhost", '
            r'issuer "CN=pelrin throwaway test CA", '
            rf"expires {re.escape(self.expiry(self.cert[0]))} UTC",
            r"S: 220 [^\n]*",
            r"C: EHLO localhost",
            r"(?:S: 250-[^\n]*\n)*S: 250 [^\n]*",
            r"C: AUTH PLAIN \(credentials hidden\)",
            r"S: 235 [^\n]*",
            rf"C: MAIL FROM:<{re.escape(ACCOUNT[0])}>[^\n]*",
            r"S: 250 [^\n]*",
            r"C: RCPT TO:<to@example\.test>[^\n]*",
            r"S: 250 [^\n]*",
            r"C: DATA",
            r"S: 354 [^\n]*",
            r"C: \(message content, (?P<size>\d+) bytes\)",
            r"C: \.",
            r"S: 250 [^\n]*",
            r"C: QUIT",
            r"S: 221 [^\n]*",
        ])
        m = re.fullmatch(expected, trace)
        self.assertIsNotNone(m, trace)
        # The size is that of the content sent; the server gives it back
        # without the dot-stuffing, which this message doesn't need.
        self.assertEqual(len(msgs), 1)
        self.assertLessEqual(abs(int(m.group("size")) - len(msgs[0]["content"])), 2,
                             (m.group("size"), len(msgs[0]["content"])))

    def test_unset_or_any_other_value_writes_no_trace(self):
        with mailserver.MailServer(*self.cert, mode="tls", account=ACCOUNT) as srv:
            for env in ({}, {"PELRIN_TRACE": "0"}, {"PELRIN_TRACE": "yes"},
                        {"PELRIN_TRACE": " 1"}, {"PELRIN_TRACE": ""}):
                with self.subTest(env=env):
                    result = self.send(srv, env)
                    self.assertEqual(result.returncode, 0, result.stderr)
                    self.assertEqual(log_messages(result.stderr), ["send successfully ... "])
                    self.assertNoCredential(result)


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


class Submission(Fixture):
    """Port 587: plain SMTP that must upgrade with STARTTLS before anything
    else (RFC 6409, RFC 8314 3.3)."""

    def test_starttls_then_auth_and_the_message(self):
        with mailserver.MailServer(*self.cert, mode="starttls", account=ACCOUNT, port=587) as srv:
            prog = self.program("localhost:587")
            prog.env["PELRIN_TRACE"] = "1"
            result = prog.run("-s", "587", "-t", "submitted", "-r", "to@example.test")
            msgs = srv.messages
            attempts = srv.auth_attempts
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout, b"TO = [to@example.test]\nSSL mode\n")
        self.assertEqual(len(msgs), 1)
        self.assertEqual(attempts, [("PLAIN", ACCOUNT)])
        trace = result.stderr.decode()
        self.assertIn("trace: port 587: plain, STARTTLS required\n", trace)
        # Nothing but EHLO and STARTTLS before the handshake, which runs on
        # the write of the second EHLO (traced just before it).
        before_tls = trace.split("trace: TLS ")[0]
        self.assertEqual(re.findall(r"^C: (.*)$", before_tls, re.M),
                         ["EHLO localhost", "STARTTLS", "EHLO localhost"])
        self.assertNoCredential(result)

    def test_a_server_without_starttls_gets_no_mail(self):
        with mailserver.MailServer(*self.cert, mode="plain", port=587) as srv:
            result = self.program("localhost:587").run("-t", "x", "-r", "to@example.test")
            msgs = srv.messages
        self.assertEqual(result.returncode, 1)
        self.assertEqual(log_messages(result.stderr), ["smtp: server doesn't support STARTTLS"])
        self.assertEqual(msgs, [])
        self.assertNoCredential(result)

    def test_a_certificate_for_another_name_delivers_nothing(self):
        with mailserver.MailServer(*self.other_cert, mode="starttls", account=ACCOUNT,
                                   port=587) as srv:
            result = self.program("localhost:587").run("-t", "x", "-r", "to@example.test")
            msgs = srv.messages
        self.assertEqual(result.returncode, 1)
        [line] = log_messages(result.stderr)
        self.assertIn("certificate", line)
        self.assertEqual(msgs, [])


class NoLogin(Fixture):
    """An empty MAIL_KEY: no AUTH, whatever the server lists."""

    def test_empty_key_sends_without_auth(self):
        for port, mode, ssl_line in ((25, "starttls", b""), (587, "starttls", b"SSL mode\n"),
                                     (None, "tls", b"SSL mode\n")):
            with self.subTest(port=port):
                with mailserver.MailServer(*self.cert, mode=mode, account=ACCOUNT, port=port,
                                           auth_required=False) as srv:
                    result = self.program(f"localhost:{srv.port}", password="").run(
                        "-t", "relayed", "-r", "to@example.test")
                    msgs = srv.messages
                    attempts = srv.auth_attempts
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stdout, b"TO = [to@example.test]\n" + ssl_line)
                self.assertEqual(len(msgs), 1)
                self.assertEqual(attempts, [])


class SizeLimit(Fixture):
    def test_a_message_over_the_limit_is_not_uploaded(self):
        with mailserver.MailServer(*self.cert, mode="tls", account=ACCOUNT,
                                   data_size_limit=2000) as srv:
            prog = self.program(f"localhost:{srv.port}")
            prog.env["PELRIN_TRACE"] = "1"
            result = prog.run("-t", "x" * 3000, "-r", "to@example.test")
            msgs = srv.messages
        self.assertEqual(result.returncode, 1)
        self.assertEqual(msgs, [])
        trace = result.stderr.decode()
        self.assertNotIn("C: MAIL", trace)
        self.assertIn("C: QUIT", trace)
        logs = b"\n".join(line for line in result.stderr.split(b"\n")
                          if line and not Trace.TRACE_LINE.match(line))
        [line] = log_messages(logs)
        self.assertRegex(line, r"^smtp: the message is \d+ bytes, more than the server's limit "
                               r"of 2000 bytes \(SIZE\)$")


class StreamedAttachment(Fixture):
    """A regular file is read while it is sent, up to the size it had when
    pelrin opened it, against a scripted server that changes the file once
    it has read 1 MiB of the content."""

    SIZE = 64 << 20

    def setUp(self):
        self.tls = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        self.tls.load_cert_chain(*self.cert)
        self.path = os.path.join(self.tmp.name, "dump.sql")
        self.payload = os.urandom(1 << 20) * (self.SIZE >> 20)
        with open(self.path, "wb") as f:
            f.write(self.payload)
        self.addCleanup(os.unlink, self.path)

    def send_changing(self, change, replies=None):
        """One run whose file is changed by change() once the server has 1 MiB
        of the content; returns (result, server)."""
        received = 0

        def on_data(piece):
            nonlocal received
            before, received = received, received + len(piece)
            if before < (1 << 20) <= received:
                change()
            content.extend(piece)

        content = bytearray()
        with ScriptedServer(replies, tls=self.tls, on_data=on_data) as srv:
            result = self.program(f"localhost:{srv.port}").run(
                "-t", "tonight's dump", "-a", self.path, "-r", "to@example.test")
        return result, srv, bytes(content)

    def test_a_file_cut_short_while_it_is_sent_is_never_ended(self):
        # RFC 5321 4.1.1.4: the connection closes without the end-of-data
        # line, so the server discards the message; nothing claims success.
        result, srv, content = self.send_changing(lambda: os.truncate(self.path, 0))
        self.assertEqual(result.returncode, 1, result.stderr)
        [line] = log_messages(result.stderr)
        self.assertRegex(line, rf"^attach {re.escape(self.path)}: the file ended after \d+ of "
                               rf"{self.SIZE} bytes, shorter than when it was opened; the "
                               r"message was not sent$")
        self.assertEqual(srv.data, [])
        self.assertEqual(len(srv.unended), 1)
        self.assertNotIn(b".", srv.commands)
        self.assertNotIn(b"QUIT", srv.commands)
        self.assertNotIn(b"\r\n.\r\n", content)

    def test_a_file_that_grows_while_it_is_sent_goes_up_to_its_size_at_open(self):
        def grow():
            with open(self.path, "ab") as f:
                f.write(b"late rows\n" * 1000)

        result, srv, content = self.send_changing(grow)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(log_messages(result.stderr), ["send successfully ... "])
        self.assertEqual(srv.commands[-2:], [b".", b"QUIT"])
        msg = email.message_from_bytes(content, policy=email.policy.default)
        _, att = list(msg.iter_parts())
        self.assertTrue(att.get_content() == self.payload, "the attachment came out changed")

    def test_the_size_check_refuses_a_file_before_auth(self):
        # The exact size of the message is known before connecting: one
        # byte less than the server takes refuses it before AUTH, and the
        # size named is the one the content then has on the wire. The
        # Message-Id's pid and random number are decimal, so two runs'
        # messages may differ in length by a byte or two: a pair whose
        # second message came out longer or shorter is tried again.
        def ehlo(limit):
            return f"250-scripted.test\r\n250-SIZE {limit}\r\n250 AUTH PLAIN\r\n".encode()

        def run(limit):
            with ScriptedServer({b"EHLO": ehlo(limit)}, tls=self.tls) as srv:
                result = self.program(f"localhost:{srv.port}").run(
                    "-t", "tonight's dump", "-a", self.path, "-r", "to@example.test")
            return result, srv

        def refused_size(result, srv, limit):
            self.assertEqual(result.returncode, 1, result.stderr)
            [line] = log_messages(result.stderr)
            match = re.fullmatch(r"smtp: the message is (\d+) bytes, more than the server's "
                                 rf"limit of {limit} bytes \(SIZE\)", line)
            self.assertIsNotNone(match, line)
            self.assertEqual([c.split(b" ")[0] for c in srv.commands], [b"EHLO", b"QUIT"])
            return int(match.group(1))

        tries = []
        for _ in range(8):
            size = refused_size(*run(1000), 1000)
            sent, srv = run(size)
            if sent.returncode == 0:
                [data] = srv.data
                if len(data) == size:
                    break
                tries.append(f"limit {size}: sent {len(data)} bytes")
                self.assertLessEqual(abs(len(data) - size), 2, tries)
            else:
                tries.append(f"limit {size}: refused at {refused_size(sent, srv, size)} bytes")
                self.assertLessEqual(refused_size(sent, srv, size) - size, 2, tries)
        else:
            self.fail(f"no run sent exactly the size named: {tries}")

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

    def test_port_that_is_no_number_names_the_setting(self):
        for port in ("66001", "0", "smtps"):
            with self.subTest(port=port):
                result = self.program(f"127.0.0.1:{port}").run("-t", "x", "-r", "to@example.test")
                self.assertEqual(result.returncode, 1)
                self.assertEqual(log_messages(result.stderr), [
                    f'SMTP_SERVER "127.0.0.1:{port}" has port "{port}": '
                    "a port is a decimal number from 1 to 65535"])
        # The envelope is looked at first.
        result = self.program("127.0.0.1:66001").run("-t", "x", "-r", "bob")
        self.assertEqual(log_messages(result.stderr), ["mail: missing '@' or angle-addr"])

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
