"""End to end: the built pelrin-sendmail as the machine's mail senders run
it, against aiosmtpd and scripted servers on loopback.

The whole file runs in a private network namespace with only a loopback
interface. Each case runs the program from a folder of its own, beside its
pelrin.ini, with a HOME of its own for dead.letter, and checks the exit
status callers read (sysexits.h), the log line, what the server received,
and what dead.letter kept.
"""

import os
import re
import shutil
import ssl
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import mailserver  # noqa: E402
import scripted_server  # noqa: E402

ACCOUNT = ("sender@example.test", "s3cret#;pass")
LOCAL_TO = "admin@example.test"
DATE = re.compile(rb"Date: [A-Z][a-z]{2}, \d\d [A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d [+-]\d{4}\r\n")
MESSAGE_ID = re.compile(rb"Message-Id: <\d+\.\d+\.[0-9a-f]+@[^>\r\n]+>\r\n")
FROM_LINE = re.compile(rb"From sender@example\.test [A-Z][a-z]{2} [A-Z][a-z]{2} [ \d]\d "
                       rb"\d\d:\d\d:\d\d \d{4}\n")

# What Debian's cron hands its mailer for a job's output (MAILTO unset).
CRON_ARGS = ["-FCronDaemon", "-i", "-B8BITMIME", "-oem", "root"]
CRON_MESSAGE = (b"From: root (Cron Daemon)\nTo: root\nSubject: Cron <root@host> echo hi\n"
                b"MIME-Version: 1.0\nContent-Type: text/plain; charset=UTF-8\n"
                b"Content-Transfer-Encoding: 8bit\nX-Cron-Env: <SHELL=/bin/sh>\n"
                b"X-Cron-Env: <HOME=/root>\n\nhi \xc3\xbcn\xc3\xafcode\n..two dots\n.\nend\n")


def ini(server, local_mail_to=LOCAL_TO, **keys):
    text = mailserver.ini(*ACCOUNT, server)
    if local_mail_to:
        text += f"LOCAL_MAIL_TO = {local_mail_to}\n"
    text += "".join(f"{k} = {v}\n" for k, v in keys.items())
    return text


def crlf(data):
    return data.replace(b"\n", b"\r\n")


class Sendmail:
    """The built pelrin-sendmail copied into a folder beside a pelrin.ini,
    with a HOME of its own (mode 0700) for dead.letter."""

    def __init__(self, folder, ini_text, ca_file):
        self.folder = folder
        self.path = os.path.join(folder, "pelrin-sendmail")
        shutil.copy2(os.environ["PELRIN_SENDMAIL_BIN"], self.path)
        with open(os.path.join(folder, "pelrin.ini"), "w") as f:
            f.write(ini_text)
        os.chmod(os.path.join(folder, "pelrin.ini"), 0o600)
        self.home = os.path.join(folder, "home")
        os.mkdir(self.home, 0o700)
        self.env = dict(os.environ, HOME=self.home, SSL_CERT_FILE=ca_file)
        self.env.pop("SSL_CERT_DIR", None)
        self.env.pop("PELRIN_TRACE", None)

    def run(self, *args, input=b"", timeout=120):
        return subprocess.run([self.path, *args], cwd=self.folder, env=self.env, input=input,
                              capture_output=True, timeout=timeout)

    def dead_letter(self):
        try:
            with open(os.path.join(self.home, "dead.letter"), "rb") as f:
                return f.read()
        except FileNotFoundError:
            return None


class SendmailCases(mailserver.PkiCase):
    TMP_PREFIX = "pelrin-sendmail-"

    def sendmail(self, ini_text):
        return Sendmail(tempfile.mkdtemp(dir=self.tmp.name), ini_text, self.pki.ca)

    def server(self, **kwargs):
        return mailserver.MailServer(*self.cert, mode="tls", account=ACCOUNT, **kwargs)

    def scripted(self, replies=None, **kwargs):
        tls = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        tls.load_cert_chain(*self.cert)
        return scripted_server.ScriptedServer(replies, tls=tls, deadline=20, **kwargs)

    def assertDelivered(self, result):
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout, b"")
        self.assertEqual(result.stderr, b"")

    def assertKept(self, program, result, status, line, message):
        """The status, one log line matching line that says where the
        message was kept, and dead.letter holding it as handed over."""
        self.assertEqual(result.returncode, status, result.stderr)
        self.assertEqual(result.stdout, b"")
        [logged] = mailserver.log_messages(result.stderr)
        self.assertRegex(logged, line)
        self.assertTrue(logged.endswith(
            f"; the message is kept in {program.home}/dead.letter"), logged)
        self.assertNotIn(ACCOUNT[1], logged)
        kept = program.dead_letter()
        self.assertIsNotNone(kept)
        self.assertRegex(kept, FROM_LINE)
        # mboxrd: a line that would read as "From " gets one ">" more.
        entry = FROM_LINE.sub(b"", kept, count=1)
        self.assertEqual(re.sub(rb"(?m)^>(>*From )", rb"\1", entry), message + b"\n")
        self.assertEqual(os.stat(os.path.join(program.home, "dead.letter")).st_mode & 0o777,
                         0o600)

    # Delivery.

    def test_crons_message_arrives_unchanged_but_for_from_date_and_id(self):
        with self.server() as srv:
            program = self.sendmail(ini(f"localhost:{srv.port}"))
            result = program.run(*CRON_ARGS, input=CRON_MESSAGE)
            msgs = srv.messages
        self.assertDelivered(result)
        [m] = msgs
        self.assertEqual(m["mail_from"], ACCOUNT[0])
        self.assertEqual(m["rcpt_tos"], [LOCAL_TO])
        self.assertEqual(m["login"], ACCOUNT)
        self.assertIn("BODY=8BITMIME", m["mail_options"])
        content = m["content"]
        head, body = content.split(b"\r\n\r\n", 1)
        # With -i the "." line is the message's; "..two dots" arrives as it
        # was written (dot-stuffed on the wire only).
        self.assertEqual(body, b"hi \xc3\xbcn\xc3\xafcode\r\n..two dots\r\n.\r\nend\r\n")
        fields = head + b"\r\n"
        self.assertTrue(fields.startswith(b'From: "Cron Daemon" <sender@example.test>\r\n'
                                          b"To: root\r\n"), fields)
        # Every other field as the caller wrote it, in its order, then the
        # two that were missing.
        caller = crlf(CRON_MESSAGE.split(b"\n\n", 1)[0] + b"\n").split(b"\r\n", 1)[1]
        rest = fields.split(b"\r\n", 1)[1]
        self.assertTrue(rest.startswith(caller), rest)
        added = rest[len(caller):]
        self.assertRegex(added, DATE.pattern + MESSAGE_ID.pattern + b"$")

    def test_t_takes_to_cc_and_bcc_and_never_sends_bcc(self):
        message = (b"From: Web Site <www@example.org>\nTo: one@example.test, root\n"
                   b"Cc: Team: two@example.test;\nBcc: hidden@example.test\n"
                   b"Date: Mon, 04 Jan 2027 10:00:00 +0000\nMessage-Id: <own@example.org>\n"
                   b"Subject: s\n\nbody\n")
        with self.server() as srv:
            program = self.sendmail(ini(f"localhost:{srv.port}"))
            result = program.run("-t", "-i", "-f", "someone@else.test", "arg@example.test",
                                 input=message)
            msgs = srv.messages
        self.assertDelivered(result)
        [m] = msgs
        # The envelope sender is always SEND_MAIL; the From with a domain,
        # the Date and the Message-Id stay.
        self.assertEqual(m["mail_from"], ACCOUNT[0])
        self.assertEqual(m["rcpt_tos"], ["arg@example.test", "one@example.test", LOCAL_TO,
                                         "two@example.test", "hidden@example.test"])
        self.assertEqual(m["content"], crlf(message.replace(b"Bcc: hidden@example.test\n", b"")))

    def test_no_header_block_is_all_body(self):
        with self.server() as srv:
            program = self.sendmail(ini(f"localhost:{srv.port}"))
            result = program.run("-F", "Jörg Backup", "root", input=b"just a body\nline two")
            msgs = srv.messages
        self.assertDelivered(result)
        [m] = msgs
        self.assertRegex(m["content"], b"^From: =\\?utf-8\\?q\\?J=C3=B6rg_Backup\\?= "
                         b"<sender@example\\.test>\r\n" + DATE.pattern + MESSAGE_ID.pattern
                         + b"\r\njust a body\r\nline two\r\n$")

    def test_dot_line_ends_the_message_unless_i(self):
        message = b"Subject: dot\n\nbefore\n.\nafter\n"
        # A lone CR ends its line too: "\r.\r\n" never reaches the server,
        # where a lenient one could read it as the end of the data.
        lone_cr = b"Subject: dot\n\nbefore\r.\r\nRSET\r\n"
        for args, message, body in [
                ([], message, b"before\r\n"),
                (["-i"], message, b"before\r\n.\r\nafter\r\n"),
                (["-oi"], message, b"before\r\n.\r\nafter\r\n"),
                (["-o", "i"], message, b"before\r\n.\r\nafter\r\n"),
                ([], lone_cr, b"before\r\n"),
                (["-i"], lone_cr, b"before\r\n.\r\nRSET\r\n")]:
            with self.subTest(args=args, message=message):
                with self.server() as srv:
                    program = self.sendmail(ini(f"localhost:{srv.port}"))
                    result = program.run(*args, "one@example.test", input=message)
                    msgs = srv.messages
                self.assertDelivered(result)
                [m] = msgs
                self.assertEqual(m["content"].split(b"\r\n\r\n", 1)[1], body)

    def test_large_body_arrives_byte_for_byte(self):
        # Beyond any argument list (128 KiB a string on Linux), and many
        # times the reader's block.
        line = b"0123456789abcdefghijklmnopqrstuvwxyz" * 2 + b"\n"
        body = line * (30 * 1024 * 1024 // len(line))
        with self.server() as srv:
            program = self.sendmail(ini(f"localhost:{srv.port}"))
            result = program.run("-i", "one@example.test", input=b"Subject: big\n\n" + body)
            msgs = srv.messages
        self.assertDelivered(result)
        [m] = msgs
        self.assertEqual(m["content"].split(b"\r\n\r\n", 1)[1], crlf(body))

    def test_started_by_a_bare_name_it_reads_the_ini_beside_itself(self):
        # mailx runs "sendmail" from PATH; the caller's working directory,
        # with a pelrin.ini of someone else's, is not where it looks.
        with self.server() as srv, self.scripted() as other:
            program = self.sendmail(ini(f"localhost:{srv.port}"))
            elsewhere = tempfile.mkdtemp(dir=self.tmp.name)
            with open(os.path.join(elsewhere, "pelrin.ini"), "w") as f:
                f.write(ini(f"localhost:{other.port}"))
            env = dict(program.env, PATH=program.folder + ":" + os.environ["PATH"])
            result = subprocess.run(["pelrin-sendmail", "one@example.test"], cwd=elsewhere,
                                    env=env, input=b"Subject: path\n\nx\n",
                                    capture_output=True, timeout=60)
            msgs = srv.messages
        self.assertDelivered(result)
        self.assertEqual(len(msgs), 1)
        self.assertEqual(other.commands, [])

    def test_a_and_pelrin_account_choose_the_section(self):
        with self.server() as srv:
            text = (ini(f"localhost:{mailserver.free_port()}")
                    + f"[backup]\nSEND_MAIL = {ACCOUNT[0]}\nMAIL_KEY = `{ACCOUNT[1]}`\n"
                    f"SMTP_SERVER = localhost:{srv.port}\nLOCAL_MAIL_TO = {LOCAL_TO}\n")
            program = self.sendmail(text)
            by_option = program.run("-a", "backup", "root", input=b"Subject: a\n\nx\n")
            program.env["PELRIN_ACCOUNT"] = "backup"
            by_environment = program.run("root", input=b"Subject: b\n\nx\n")
            program.env["PELRIN_ACCOUNT"] = "nosuch"
            missing = program.run("root", input=b"Subject: c\n\nx\n")
            msgs = srv.messages
        self.assertDelivered(by_option)
        self.assertDelivered(by_environment)
        self.assertEqual([m["rcpt_tos"] for m in msgs], [[LOCAL_TO], [LOCAL_TO]])
        self.assertEqual(missing.returncode, 78, missing.stderr)
        [line] = mailserver.log_messages(missing.stderr)
        self.assertRegex(line, r'^PELRIN_ACCOUNT "nosuch" names no section of .*/pelrin\.ini; '
                         r'its sections: ')
        self.assertIsNone(program.dead_letter())

    def test_v_traces_the_conversation_without_the_password(self):
        with self.server() as srv:
            program = self.sendmail(ini(f"localhost:{srv.port}"))
            result = program.run("-v", "one@example.test", input=b"Subject: v\n\nx\n")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn(b"C: MAIL FROM:<sender@example.test>", result.stderr)
        self.assertIn(b"C: RCPT TO:<one@example.test>", result.stderr)
        for form in mailserver.credential_forms(*ACCOUNT):
            self.assertNotIn(form, result.stderr)

    # Exit statuses, and the message kept.

    def test_server_refusals_are_statuses_callers_understand(self):
        message = b"From: a@example.org\nSubject: kept\n\nbody\nFrom here\n"
        cases = [
            ("5xx to RCPT", {b"RCPT": b"550 5.1.1 no such user\r\n"}, None, 69,
             r"^550 5\.1\.1 no such user"),
            ("4xx to MAIL", {b"MAIL": b"451 4.3.0 try later\r\n"}, None, 75, r"^451 4\.3\.0"),
            ("5xx after the content", {b".": b"554 5.6.0 rejected\r\n"}, None, 69, r"^554 "),
            ("login refused", {b"AUTH": b"535 5.7.8 bad credentials\r\n"}, None, 77, r"^535 "),
            ("login refused for now", {b"AUTH": b"454 4.7.0 later\r\n"}, None, 75, r"^454 "),
            ("over SIZE", {b"EHLO": b"250-scripted.test\r\n250-SIZE 20\r\n250 AUTH PLAIN\r\n"},
             None, 69, r"more than the server's limit of 20 bytes \(SIZE\)"),
            ("no service", {}, b"554 5.3.2 not now, not ever\r\n", 69, r"^554 5\.3\.2"),
            ("closing down", {}, b"421 4.3.2 shutting down\r\n", 75, r"^421 "),
        ]
        for name, replies, greeting, status, line in cases:
            with self.subTest(name):
                kwargs = {"greeting": greeting} if greeting else {}
                with self.scripted(replies, **kwargs) as srv:
                    program = self.sendmail(ini(f"localhost:{srv.port}"))
                    result = program.run("one@example.test", input=message)
                self.assertKept(program, result, status, line, message)
        with self.subTest("no connection"):
            port = mailserver.free_port()
            program = self.sendmail(ini(f"localhost:{port}"))
            result = program.run("one@example.test", input=message)
            self.assertKept(program, result, 75, r"connection refused", message)
        with self.subTest("a port that is no port"):
            program = self.sendmail(ini("localhost:99999"))
            result = program.run("one@example.test", input=message)
            self.assertKept(program, result, 78, r'^SMTP_SERVER "localhost:99999" has port',
                            message)

    def test_refused_before_connecting(self):
        """Each run ends before anything connects; a message that was read
        is kept."""
        message = b"Subject: none\n\nbody\n"
        cases = [
            ("local name, no LOCAL_MAIL_TO", ["root"], None, 67,
             r'^recipient "root" has no domain, and LOCAL_MAIL_TO is not set'),
            ("-t and no recipient anywhere", ["-t"], LOCAL_TO, 65, r"^no recipients: "),
            ("a recipient that is no address", ["one@example.test", "two@"], LOCAL_TO, 65,
             r'^recipient "two@": mail: '),
        ]
        for name, args, local, status, line in cases:
            with self.subTest(name):
                with self.scripted() as srv:
                    program = self.sendmail(ini(f"localhost:{srv.port}", local_mail_to=local))
                    result = program.run(*args, input=message)
                self.assertKept(program, result, status, line, message)
                self.assertEqual(srv.commands, [])

    def test_refused_before_reading_input(self):
        """Usage and configuration faults end the run before any input is
        read: nothing connects, and there is no message to keep."""
        cases = [
            ("-bs", ["-bs"], ini("localhost:1"), 64, None),
            ("-q", ["-q1h"], ini("localhost:1"), 64, None),
            ("no recipients, no -t", [], ini("localhost:1"), 65, r"^no recipients: "),
            ("no SMTP_SERVER", ["one@example.test"],
             f"[global]\nSEND_MAIL = {ACCOUNT[0]}\nLOCAL_MAIL_TO = {LOCAL_TO}\n", 78,
             r"^\[global\] has no SMTP_SERVER"),
            ("LOCAL_MAIL_TO without a domain", ["one@example.test"],
             ini("localhost:1", local_mail_to="root"), 78, r'^LOCAL_MAIL_TO "root": mail: '),
            ("SEND_MAIL that is no address", ["one@example.test"],
             "[global]\nSEND_MAIL = robot\nSMTP_SERVER = localhost:1\n", 78,
             r'^SEND_MAIL "robot": mail: '),
        ]
        for name, args, ini_text, status, line in cases:
            with self.subTest(name):
                program = self.sendmail(ini_text)
                # Input that is never read: the pipe's writer would block
                # were it read to the end, and the run must not wait.
                proc = subprocess.Popen([program.path, *args], cwd=program.folder,
                                        env=program.env, stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                out, err = proc.communicate(timeout=30)
                self.assertEqual(proc.returncode, status, err)
                self.assertEqual(out, b"")
                if line is None:
                    self.assertRegex(err, rb"^pelrin-sendmail: .*\nusage: pelrin-sendmail .*\n$")
                else:
                    [logged] = mailserver.log_messages(err)
                    self.assertRegex(logged, line)
                self.assertIsNone(program.dead_letter())

    def test_message_not_kept_where_home_is_unsafe(self):
        message = b"Subject: lost\n\nbody\n"
        port = mailserver.free_port()
        program = self.sendmail(ini(f"localhost:{port}"))
        shared = os.path.join(program.folder, "shared")
        os.mkdir(shared)
        os.chmod(shared, 0o777)
        for name, home, reason in [
                ("HOME writable by others", shared,
                 f"HOME {shared} is not a directory of the user's own that no one else can "
                 "write"),
                ("HOME unset", None, "HOME is not set")]:
            with self.subTest(name):
                env = dict(program.env)
                if home is None:
                    del env["HOME"]
                else:
                    env["HOME"] = home
                result = subprocess.run([program.path, "one@example.test"], env=env,
                                        input=message, capture_output=True, timeout=60)
                self.assertEqual(result.returncode, 75, result.stderr)
                [logged] = mailserver.log_messages(result.stderr)
                self.assertTrue(logged.endswith("; the message was not kept: " + reason), logged)
                self.assertEqual(os.listdir(shared), [])


if __name__ == "__main__":
    mailserver.enter_private_network()
    unittest.main(verbosity=2)
