"""End to end: the built pelrin against Debian's Postfix with Dovecot SASL.

One private Postfix with its Dovecots (postfix_instance.py) serves the whole
file, with a second Postfix behind it that doesn't offer SMTPUTF8 (mail for
far.test goes on to it) and a token-introspection service for Dovecot's
oauth2 passdb (token_service.py). The file runs in private network, mount
and PID namespaces: only loopback, the machine's own Postfix and Dovecot
folders read-only, and every process the file starts ends with it. Each
case checks pelrin's exit status and log line, what reached the Maildirs,
and that Postfix logged no protocol warning the case doesn't explain; at
the end the whole of both logs is checked again.
"""

import base64
import concurrent.futures
import contextlib
import email
import email.policy
import hashlib
import os
import re
import shutil
import smtplib
import ssl
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import mailserver  # noqa: E402
import postfix_instance  # noqa: E402
import token_service  # noqa: E402
from postfix_instance import DOMAIN  # noqa: E402

ACCOUNT = ("sender@" + DOMAIN, "Dove#cot;pass word")
# A login that is not the sender's address, as Amazon SES issues them.
SES_ACCOUNT = ("AKIAPELRINTEST7EXAMPLE", "BASE64ish/secret+key=")
USERS = ("alice", "bob")
SIZE_LIMIT = 2 * 1024 * 1024
ALICE, BOB, NOBODY = (f"{u}@{DOMAIN}" for u in ("alice", "bob", "nobody"))
MiB = 1024 * 1024

# The instance behind the first one: no SMTPUTF8, no AUTH.
FAR_DOMAIN = "far.test"
FAR_ADDRESS = "127.0.0.10"
CAROL = "carol@" + FAR_DOMAIN

# Tokens the introspection service knows, each for the login it names; any
# other token it calls inactive, as a provider does once a token expired.
GOOD_TOKEN = "ya29.a0pelrin-good-token_0123456789abcdefABCDEF"
COMMAND_TOKEN = "ya29.a0pelrin-token-from-a-command_9876543210"
EXPIRED_TOKEN = "ya29.a0pelrin-expired-token_55555555555555"
TOKENS = {GOOD_TOKEN: ACCOUNT[0], COMMAND_TOKEN: ACCOUNT[0]}

# The client pelrin is at the local OAuth 2.0 server (token_service.py),
# whose access tokens the introspection service knows.
CLIENT_ID = "pelrin-test-client"
CLIENT_SECRET = "cs~pelrin-client-secret_4f1d2c"
SCOPE = "https://outlook.office365.com/.default"

# Warnings that follow from what pelrin does, and why.
TLS_CLIENT_GAVE_UP = (
    r"SSL_accept error from \S+: -1$|TLS library problem: .*alert bad certificate|"
    r"lost connection after (CONNECT|STARTTLS) from ",
    "the client aborts the handshake (alert 42) when the certificate isn't valid for the name")


def config(server, password=ACCOUNT[1], **keys):
    """A pelrin.ini for the sender on server: MAIL_KEY the password (None:
    no MAIL_KEY line), then each further key of [global]."""
    lines = ["[global]", f"SEND_MAIL = {ACCOUNT[0]}"]
    if password is not None:
        lines.append(f"MAIL_KEY = `{password}`")
    lines.append(f"SMTP_SERVER = {server}")
    lines += [f"{key} = `{value}`" for key, value in keys.items()]
    return "\n".join(lines) + "\n"


def b64(data):
    return base64.b64encode(data.encode() if isinstance(data, str) else data)


def secret_forms(login, secret, server_name, port):
    """Every byte sequence that would show the secret: in clear and in
    base64, and each SASL response that carries it (PLAIN, LOGIN, XOAUTH2,
    OAUTHBEARER), decoded and in base64, each base64 form unpadded."""
    responses = [
        f"\0{login}\0{secret}",
        f"user={login}\x01auth=Bearer {secret}\x01\x01",
        f"n,a={login},\x01host={server_name}\x01port={port}\x01auth=Bearer {secret}\x01\x01",
    ]
    out = [secret.encode(), b64(secret).rstrip(b"=")]
    for response in responses:
        out += [response.encode(), b64(response).rstrip(b"=")]
    return out


def conversations(log, lines):
    """The log lines of the processes that logged these lines: connection,
    commands, replies, TLS, AUTH and warnings (not smtpd's verbose rest)."""
    processes = {m.group(1) for m in (re.search(r" (\S+\[\d+\]): ", line) for line in lines) if m}
    keep = re.compile(r"\]: (?:[<>] |(?:dis)?connect from|warning: |.*TLS|.*SASL|[0-9A-F]{8,}: )")
    return [line for line in log.splitlines()
            if any(f" {p}: " in line for p in processes) and keep.search(line)]


class Conversation:
    """One run of pelrin against the instance, and what it left."""

    def __init__(self, result, messages, log, delivered):
        self.result = result
        self.messages = messages    # pelrin's log lines (the trace's lines left out)
        self.log = log              # Postfix's log lines of this run
        self.delivered = delivered  # {user: [message bytes]} that arrived in this run


class PostfixSuite(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.explained = set()  # the warning lines a case explained
        with contextlib.ExitStack() as stack:
            cls.tmp = stack.enter_context(tempfile.TemporaryDirectory(prefix="pelrin-postfix-"))
            os.chmod(cls.tmp, 0o755)  # Postfix's and Dovecot's users reach their files below
            pki_dir = os.path.join(cls.tmp, "pki")
            os.mkdir(pki_dir)
            cls.pki = mailserver.Pki(pki_dir)
            tls = cls.pki.server_cert("localhost",
                                      mailserver.LOOPBACK_NAMES + ",IP:127.0.0.3,IP:127.0.0.4")
            other_tls = cls.pki.server_cert("other", "DNS:mail.other.test")
            postfix_instance.protect_system_folders()
            cls.tokens = stack.enter_context(token_service.TokenService(TOKENS))
            cls.oauth = stack.enter_context(token_service.OAuth2Server(
                tls, cls.tokens, ACCOUNT[0], CLIENT_ID, CLIENT_SECRET))
            # One whose certificate is for another name.
            cls.oauth_other = stack.enter_context(token_service.OAuth2Server(
                other_tls, cls.tokens, ACCOUNT[0], CLIENT_ID, CLIENT_SECRET))
            started = time.monotonic()
            folder = os.path.join(cls.tmp, "far")
            os.mkdir(folder)
            cls.far = stack.enter_context(postfix_instance.PostfixInstance(
                folder, tls, other_tls, ["carol"], SIZE_LIMIT,
                listeners={"mx": (FAR_ADDRESS, 25, {})}, domain=FAR_DOMAIN,
                hostname="mx." + FAR_DOMAIN, smtputf8=False))
            folder = os.path.join(cls.tmp, "instance")
            os.mkdir(folder)
            cls.mta = stack.enter_context(postfix_instance.PostfixInstance(
                folder, tls, other_tls, [*USERS, "sender"], SIZE_LIMIT,
                dovecots={
                    "main": ("plain", [ACCOUNT, SES_ACCOUNT]),
                    "login": ("login", [ACCOUNT]),
                    "oauth": ("plain login xoauth2 oauthbearer", [ACCOUNT], cls.tokens.url),
                },
                transports={FAR_DOMAIN: f"smtp:[{FAR_ADDRESS}]:25"}))
            print(f"\nPostfix (two) and Dovecot (three) up in {time.monotonic() - started:.1f} s",
                  file=sys.stderr)
            cls.teardown = stack.pop_all()

    @classmethod
    def tearDownClass(cls):
        try:
            # Nothing may remain but what a case explained, also what came
            # after its conversation had ended.
            full = {"Postfix": cls.mta.log(), "the Postfix behind it": cls.far.log()}
            cls.teardown.close()
            postfix_instance.assert_every_process_ended()
            for who, log in full.items():
                left = [line for line in log.splitlines()
                        if postfix_instance.PROTOCOL_WARNING.search(line)
                        and line not in cls.explained]
                if left:
                    raise AssertionError(f"{who} warned, and no case explains it:\n"
                                         + "\n".join(left) + "\n\nThose conversations:\n"
                                         + "\n".join(conversations(log, left)))
        finally:
            cls.teardown.close()

    def setUp(self):
        self.runs = []  # (Postfix's log lines, explained) of each send

    def tearDown(self):
        # After the case's own checks, so that a failure shows the case's
        # fault first.
        for log, explained in self.runs:
            self.assertNoUnexplainedWarnings(log, explained)

    # Running pelrin.

    def settle(self, log_start, far_start, what, must_connect=True):
        """Waits (bounded) until both instances have ended every
        conversation since these log offsets and emptied their queues, so
        that nothing of it comes later. must_connect: whether a conversation
        must have begun."""
        def settled(mta, start, need_connection):
            log = mta.log(start)
            connects = len(re.findall(r"\]: connect from ", log))
            ended = len(re.findall(r"\]: disconnect from ", log))
            queued = set(re.findall(r"qmgr\[\d+\]: (\w+): from=", log))
            removed = set(re.findall(r"qmgr\[\d+\]: (\w+): removed", log))
            return ((connects or not need_connection) and ended == connects
                    and queued == removed and not mta.queued())
        try:
            postfix_instance.wait_until(
                "Postfix to end the conversation and empty its queue",
                lambda: (settled(self.mta, log_start, must_connect)
                         and settled(self.far, far_start, False)),
                20)
        except TimeoutError as e:
            self.fail(f"{e}; queues {self.mta.queued()} {self.far.queued()}; {what};\n"
                      f"{self.mta.log(log_start)}\n{self.far.log(far_start)}")

    def send(self, server, *args, ini=None, trace=False, secrets=(), explained=(), env=None,
             as_user=False, connects=True, sendmail_input=None):
        """Runs pelrin with these options and this pelrin.ini (default: the
        account's, for server), written as a careful user keeps it (mode
        0600 in a folder of mode 0700), waits until Postfix has ended the
        conversation, and checks that no secret shows in pelrin's output
        and (at the end of the case) that the log of either Postfix holds
        no protocol warning not explained. trace: with PELRIN_TRACE=1.
        secrets: further (login, secret) pairs that must not show. env:
        further variables. as_user: run as uid 65534, the file that user's
        own (~/.config/pelrin/pelrin.ini), none beside the program.
        connects: False for a run that ends before it connects.
        sendmail_input: run pelrin-sendmail (in the same folder) instead,
        with this message on its standard input."""
        folder = tempfile.mkdtemp(dir=self.tmp)
        program = mailserver.Program(folder, ini or config(server), ca_file=self.pki.ca)
        if sendmail_input is not None:
            program.path = os.path.join(folder, "pelrin-sendmail")
            shutil.copy2(os.environ["PELRIN_SENDMAIL_BIN"], program.path)
        os.chmod(os.path.join(folder, "pelrin.ini"), 0o600)
        if as_user:
            os.chmod(folder, 0o755)
            home = tempfile.mkdtemp(dir=self.tmp)
            own = os.path.join(home, ".config", "pelrin")
            os.makedirs(own)
            os.rename(os.path.join(folder, "pelrin.ini"), os.path.join(own, "pelrin.ini"))
            for path in [home, os.path.dirname(own), own, os.path.join(own, "pelrin.ini")]:
                os.chown(path, 65534, 65534)
            program.env["HOME"] = home
            program.env.pop("XDG_CONFIG_HOME", None)
            program.prefix = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
        program.env.update(env or {})
        if trace:
            program.env["PELRIN_TRACE"] = "1"
        log_start, far_start = self.mta.log_size(), self.far.log_size()
        before = {user: set(self.mta.maildir(user)) for user in USERS}
        far_before = set(self.far.maildir("carol"))
        result = program.run(*args, timeout=120, stdin=sendmail_input)
        self.settle(log_start, far_start, f"pelrin {result.stderr!r}", connects)
        log = self.mta.log(log_start).splitlines()
        far_log = self.far.log(far_start).splitlines()
        delivered = {}
        for user in USERS:
            now = self.mta.maildir(user)
            delivered[user] = [now[name] for name in sorted(set(now) - before[user])]
        now = self.far.maildir("carol")
        delivered["carol"] = [now[name] for name in sorted(set(now) - far_before)]
        host, port = server.rsplit(":", 1)
        output = result.stdout + result.stderr
        for login, secret in [ACCOUNT, SES_ACCOUNT, *secrets]:
            for form in secret_forms(login, secret, host, port):
                self.assertNotIn(form, output)
        if trace:
            messages = [mailserver.LOG_LINE.match(line).group(1).decode()
                        for line in result.stderr.splitlines()
                        if mailserver.LOG_LINE.match(line)]
        else:
            messages = mailserver.log_messages(result.stderr)
        self.runs.append((log + far_log, explained))
        return Conversation(result, messages, log, delivered)

    def assertNoUnexplainedWarnings(self, log, explained):
        unexplained = []
        for line in log:
            if not postfix_instance.PROTOCOL_WARNING.search(line):
                continue
            why = [why for pattern, why in explained if re.search(pattern, line)]
            if why:
                print(f"\n  Postfix: {line.split(': ', 1)[1][:110]}\n    since {why[0]}",
                      file=sys.stderr)
                self.explained.add(line)
            else:
                unexplained.append(line)
        self.assertEqual(unexplained, [], "Postfix warned:\n" + "\n".join(log))

    def assertFailed(self, run, log_line):
        """Status 1, one log line matching log_line, nothing delivered."""
        self.assertEqual(run.result.returncode, 1, run.result.stderr)
        [line] = run.messages
        self.assertRegex(line, log_line)
        self.assertEqual(run.delivered, {user: [] for user in [*USERS, "carol"]})
        self.assertFalse([line for line in run.log if "status=sent" in line], run.log)
        return line

    def assertSent(self, run, stdout):
        self.assertEqual(run.result.returncode, 0, run.result.stderr)
        self.assertEqual(run.result.stdout, stdout)
        self.assertEqual(run.messages, ["send successfully ... "])

    def listener_lines(self, run, listener):
        """The log lines of smtpd on this listener (postfix_instance.LISTENERS)."""
        return [line for line in run.log if f" postfix/{listener}/smtpd[" in line]

    def events(self, run, listener):
        """What smtpd on this listener received, in order: ("command",
        line), ("answer", line) for a line sent in answer to a 334, and
        ("TLS", "") where a TLS session began."""
        out = []
        challenged = False
        for line in self.listener_lines(run, listener):
            command = postfix_instance.COMMAND.search(line)
            reply = postfix_instance.REPLY.search(line)
            if command:
                out.append(("answer" if challenged else "command", command.group(1)))
                challenged = False
            elif reply:
                challenged = reply.group(1).startswith("334 ")
            elif "TLS connection established" in line:
                out.append(("TLS", ""))
        return out

    def commands(self, run, listener):
        """The first word of each command smtpd on this listener received,
        "(answer)" for each answer to a 334, and "(TLS)" where STARTTLS
        began a TLS session."""
        events = self.events(run, listener)
        if events[:1] == [("TLS", "")]:
            events = events[1:]  # TLS from the first byte
        return [line.split(" ", 1)[0] if kind == "command" else f"({kind})"
                for kind, line in events]

    def replies(self, run, listener):
        """Each reply line smtpd on this listener sent."""
        return [m.group(1) for m in map(postfix_instance.REPLY.search,
                                        self.listener_lines(run, listener)) if m]

    def assertLoggedIn(self, run, mechanism, login):
        """smtpd took one AUTH, with this mechanism, for this login, and the
        envelope sender stayed the sender's address."""
        self.assertEqual(re.findall(r"sasl_method=(\w+), sasl_username=(\S+)$",
                                    "\n".join(run.log), re.M),
                         [(mechanism, login)], run.log)
        self.assertEqual(re.findall(r"qmgr\[\d+\]: \w+: from=<([^>]*)>", "\n".join(run.log)),
                         [ACCOUNT[0]], run.log)

    def assertReceivedOverTlsFromSender(self, msg, login=ACCOUNT[0]):
        [received] = msg.get_all("Received")
        received = " ".join(str(received).split())
        self.assertRegex(received, r"\(using TLSv1\.[23] with cipher ")
        if login is None:
            self.assertNotIn("Authenticated sender", received)
            self.assertRegex(received, r" with (ESMTPS|UTF8SMTPS) id ")
        else:
            self.assertIn(f"(Authenticated sender: {login})", received)
            self.assertRegex(received, r" with (ESMTPSA|UTF8SMTPSA) id ")

    def write_file(self, name, data, mode=0o600):
        path = os.path.join(tempfile.mkdtemp(dir=self.tmp), name)
        with open(path, "wb") as f:
            f.write(data)
        os.chmod(path, mode)
        return path

    # The servers themselves, checked with Python's smtplib, so that a case
    # that fails shows pelrin's fault and not the set-up's.

    def test_servers_offer_what_the_cases_need(self):
        log_start, far_start = self.mta.log_size(), self.far.log_size()
        context = ssl.create_default_context(cafile=self.pki.ca)

        def features(smtp):
            smtp.ehlo("localhost")
            return {k: v for k, v in smtp.esmtp_features.items()}

        def starttls(smtp, host):
            smtp._host = host  # the name smtplib checks the certificate against
            smtp.starttls(context=context)
            return features(smtp)

        with self.subTest("587: STARTTLS, then AUTH PLAIN"):
            with smtplib.SMTP("127.0.0.1", 587, "localhost", timeout=20) as smtp:
                before = features(smtp)
                self.assertIn("starttls", before)
                self.assertNotIn("auth", before)
                self.assertEqual(smtp.mail(ACCOUNT[0])[0], 530)  # no mail in the clear
                self.assertEqual(starttls(smtp, "localhost")["auth"].split(), ["PLAIN"])
                smtp.login(*ACCOUNT)
                self.assertEqual(features(smtp)["size"], str(SIZE_LIMIT))
        with self.subTest("587 on 127.0.0.4: no STARTTLS"):
            with smtplib.SMTP("127.0.0.4", 587, "localhost", timeout=20) as smtp:
                self.assertNotIn("starttls", features(smtp))
        with self.subTest("587 on 127.0.0.2: a certificate for another name"):
            with smtplib.SMTP("127.0.0.2", 587, "localhost", timeout=20) as smtp:
                self.assertIn("starttls", features(smtp))
                with self.assertRaises(ssl.SSLCertVerificationError):
                    starttls(smtp, "127.0.0.2")
        with self.subTest("25 on 127.0.0.4: STARTTLS, no AUTH, mail taken"):
            with smtplib.SMTP("127.0.0.4", 25, "localhost", timeout=20) as smtp:
                self.assertNotIn("auth", starttls(smtp, "127.0.0.4"))
                self.assertEqual(smtp.mail(ACCOUNT[0])[0], 250)
                self.assertEqual(smtp.rcpt(ALICE)[0], 250)
                smtp.rset()
        with self.subTest("2465: AUTH LOGIN only; PLAIN refused"):
            with smtplib.SMTP_SSL("localhost", 2465, "localhost", context=context,
                                  timeout=20) as smtp:
                self.assertEqual(features(smtp)["auth"].split(), ["LOGIN"])
                smtp.user, smtp.password = ACCOUNT[0], "not the password"
                with self.assertRaises(smtplib.SMTPAuthenticationError):
                    smtp.auth("LOGIN", smtp.auth_login, initial_response_ok=False)
                self.assertEqual(smtp.docmd("AUTH", "PLAIN " + b64(f"\0{ACCOUNT[0]}\0"
                                                               f"{ACCOUNT[1]}").decode())[0], 535)
                smtp.user, smtp.password = ACCOUNT
                self.assertEqual(smtp.auth("LOGIN", smtp.auth_login, initial_response_ok=False)[0],
                                 235)
        for mechanism, good, bad, answer in [
                ("XOAUTH2", f"user={ACCOUNT[0]}\x01auth=Bearer {GOOD_TOKEN}\x01\x01",
                 f"user={ACCOUNT[0]}\x01auth=Bearer {EXPIRED_TOKEN}\x01\x01", ""),
                ("OAUTHBEARER",
                 f"n,a={ACCOUNT[0]},\x01host=localhost\x01port=3465\x01"
                 f"auth=Bearer {GOOD_TOKEN}\x01\x01",
                 f"n,a={ACCOUNT[0]},\x01host=localhost\x01port=3465\x01"
                 f"auth=Bearer {EXPIRED_TOKEN}\x01\x01", "AQ==")]:
            with self.subTest(f"3465: {mechanism} with a good and an expired token"):
                with smtplib.SMTP_SSL("localhost", 3465, "localhost", context=context,
                                      timeout=20) as smtp:
                    self.assertEqual(features(smtp)["auth"].split(),
                                     ["PLAIN", "LOGIN", "XOAUTH2", "OAUTHBEARER"])
                    code, challenge = smtp.docmd("AUTH", f"{mechanism} {b64(bad).decode()}")
                    self.assertEqual(code, 334)
                    self.assertIn(b'"status"', base64.b64decode(challenge))
                    code, reply = smtp.docmd(answer)
                    self.assertEqual(code, 535, reply)
                    self.assertEqual(smtp.docmd("AUTH", f"{mechanism} {b64(good).decode()}")[0],
                                     235)
                    smtp.sendmail(ACCOUNT[0], [ALICE], b"Subject: " + mechanism.encode()
                                  + b"\r\n\r\nhi\r\n")
        with self.subTest("465: SMTPUTF8 here, not behind; an unknown recipient, then QUIT"):
            with smtplib.SMTP_SSL("localhost", 465, "localhost", context=context,
                                  timeout=20) as smtp:
                self.assertIn("smtputf8", features(smtp))
                smtp.login(*ACCOUNT)
                smtp.mail(ACCOUNT[0])
                self.assertEqual(smtp.rcpt(NOBODY)[0], 550)
                smtp.rset()
                # A 7-bit message goes on to far.test although its MAIL
                # asked for SMTPUTF8, as pelrin's MAIL does whenever offered.
                smtp.sendmail(ACCOUNT[0], [CAROL], b"From: " + ACCOUNT[0].encode()
                              + b"\r\nSubject: 7-bit\r\n\r\nhi\r\n",
                              mail_options=["SMTPUTF8"])
            with smtplib.SMTP(FAR_ADDRESS, 25, "localhost", timeout=20) as smtp:
                self.assertNotIn("smtputf8", features(smtp))
        self.settle(log_start, far_start, "smtplib")
        self.assertEqual(re.findall(r"sasl_method=(\w+), sasl_username=(\S+)$",
                                    self.mta.log(log_start), re.M),
                         [(m, ACCOUNT[0]) for m in ("XOAUTH2", "OAUTHBEARER", "PLAIN")])
        self.assertTrue([line for line in self.mta.log(log_start).splitlines()
                         if f"to=<{CAROL}>, relay={FAR_ADDRESS}" in line and "status=sent" in line])
        self.assertNoUnexplainedWarnings(self.mta.log(log_start).splitlines()
                                         + self.far.log(far_start).splitlines(),
                                         [TLS_CLIENT_GAVE_UP])
        self.assertIn(GOOD_TOKEN, self.tokens.asked)
        self.assertIn(EXPIRED_TOKEN, self.tokens.asked)

    # Cases: port 465, and what every port shares.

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

    def test_wrong_password_is_the_servers_535_then_quit(self):
        # RFC 4954 4: "*" cancels an exchange in answer to a 334; after the
        # final 535 the exchange is over, and Postfix would log "*" as a
        # non-SMTP command. LOGIN sends the user name and the password each
        # in answer to a 334 (no initial response).
        for server, listener, mechanism, commands in [
                ("localhost:465", "submissions", "PLAIN", ["EHLO", "AUTH", "QUIT"]),
                ("localhost:2465", "submissions-login", "LOGIN",
                 ["EHLO", "AUTH", "(answer)", "(answer)", "QUIT"])]:
            with self.subTest(mechanism=mechanism):
                run = self.send(server, "-t", "x", "-r", ALICE,
                                ini=config(server, password="not the password"),
                                secrets=[(ACCOUNT[0], "not the password")])
                self.assertEqual(run.result.stdout, f"TO = [{ALICE}]\nSSL mode\n".encode())
                [rejection] = [r for r in self.replies(run, listener) if r.startswith("535 ")]
                self.assertRegex(rejection, r"^535 5\.7\.8 Error: authentication failed")
                self.assertFailed(run, "^" + re.escape(rejection) + "$")
                self.assertEqual(self.commands(run, listener), commands)
                self.assertTrue([line for line in run.log
                                 if f"SASL {mechanism} authentication failed" in line], run.log)

    def test_unknown_second_recipient_is_the_servers_550_then_quit(self):
        # RFC 5321 4.1.1.10: after a complete rejection the client still
        # says QUIT (Postfix logs "lost connection after RCPT" otherwise).
        run = self.send("localhost:465", "-t", "x", "-r", f"{ALICE} {NOBODY}")
        self.assertFailed(run, rf"^550 5\.1\.1 <{re.escape(NOBODY)}>: Recipient address rejected: "
                               r"User unknown in virtual mailbox table$")
        self.assertEqual(self.commands(run, "submissions"),
                         ["EHLO", "AUTH", "MAIL", "RCPT", "RCPT", "QUIT"])

    def test_message_over_the_servers_size_is_refused_before_mail(self):
        # Postfix lists "SIZE 2097152"; the rendered message is larger, so
        # nothing of it is uploaded: no MAIL, no DATA, then QUIT.
        attachment = self.write_file("big.bin", os.urandom(SIZE_LIMIT))
        run = self.send("localhost:465", "-t", "x", "-a", attachment, "-r", ALICE)
        line = self.assertFailed(run, rf"\b{SIZE_LIMIT}\b")
        sizes = [int(n) for n in re.findall(r"\d+", line)]
        self.assertTrue([n for n in sizes if n > SIZE_LIMIT],
                        f"the message's own size isn't named: {line!r}")
        commands = self.commands(run, "submissions")
        self.assertEqual((commands[0], commands[-1]), ("EHLO", "QUIT"), commands)
        self.assertNotIn("MAIL", commands)
        self.assertNotIn("DATA", commands)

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

    def test_non_ascii_file_name_crosses_a_relay_without_smtputf8(self):
        # The message goes on to a Postfix that doesn't offer SMTPUTF8: its
        # header block must be 7-bit (RFC 2231 for the name), or the first
        # Postfix bounces it ("SMTPUTF8 is required, but was not offered").
        name = "résumé 报告.pdf"
        payload = b"%PDF-1.4\n" + os.urandom(2048)
        run = self.send("localhost:465", "-s", "Lebenslauf", "-t", "anbei",
                        "-a", self.write_file(name, payload), "-r", CAROL)
        self.assertSent(run, f"TO = [{CAROL}]\nSSL mode\n".encode())
        self.assertTrue([line for line in run.log
                         if f"to=<{CAROL}>, relay={FAR_ADDRESS}" in line and "status=sent" in line],
                        run.log)
        self.assertEqual(self.mta.maildir("sender"), {}, "a bounce came back")
        [raw] = run.delivered["carol"]
        self.assertEqual([b for b in raw if b >= 0x80], [], "8-bit bytes in the message")
        msg = email.message_from_bytes(raw, policy=email.policy.default)
        _, att = msg.iter_parts()
        self.assertEqual(att.get_filename(), name)
        self.assertEqual(att.get_content(), payload)

    # Cases: ports 25 and 587, STARTTLS.

    def test_starttls_comes_before_auth_on_25_and_587(self):
        # Postfix offers AUTH only over TLS here (smtpd_tls_auth_only), and
        # on 127.0.0.3:25 and 587 refuses mail without TLS. 587 is
        # submission (RFC 6409, RFC 8314 3.3): STARTTLS, required.
        for server, listener, mode in [("localhost:25", "smtp", b""),
                                       ("127.0.0.3:25", "smtp-required", b""),
                                       ("localhost:587", "submission", b"SSL mode\n")]:
            with self.subTest(server=server):
                run = self.send(server, "-s", "über STARTTLS", "-t", "hi", "-r", ALICE)
                self.assertSent(run, f"TO = [{ALICE}]\n".encode() + mode)
                self.assertEqual(self.commands(run, listener),
                                 ["EHLO", "STARTTLS", "(TLS)", "EHLO", "AUTH", "MAIL", "RCPT",
                                  "DATA", "QUIT"])
                [raw] = run.delivered["alice"]
                msg = email.message_from_bytes(raw, policy=email.policy.default)
                self.assertEqual(msg["Subject"], "über STARTTLS")
                self.assertReceivedOverTlsFromSender(msg)

    def test_relay_without_auth_takes_mail_when_there_is_no_key(self):
        # A relay for its own network (no AUTH offered): with MAIL_KEY empty
        # or absent no login is tried, and port 25 still upgrades.
        for ini in [config("127.0.0.4:25", password=""), config("127.0.0.4:25", password=None)]:
            with self.subTest(ini=ini):
                run = self.send("127.0.0.4:25", "-s", "no login", "-t", "hi", "-r", ALICE,
                                ini=ini)
                self.assertSent(run, f"TO = [{ALICE}]\n".encode())
                self.assertEqual(self.commands(run, "relay"),
                                 ["EHLO", "STARTTLS", "(TLS)", "EHLO", "MAIL", "RCPT", "DATA",
                                  "QUIT"])
                [raw] = run.delivered["alice"]
                msg = email.message_from_bytes(raw, policy=email.policy.default)
                self.assertEqual(msg["Subject"], "no login")
                self.assertReceivedOverTlsFromSender(msg, login=None)

    def test_587_without_starttls_sends_nothing_in_the_clear(self):
        run = self.send("127.0.0.4:587", "-t", "x", "-r", ALICE)
        self.assertEqual(run.result.stdout, f"TO = [{ALICE}]\nSSL mode\n".encode())
        self.assertFailed(run, r"^smtp: server doesn't support STARTTLS$")
        self.assertEqual(self.commands(run, "submission-plain"), ["EHLO", "QUIT"])

    def test_certificate_for_another_name_delivers_nothing(self):
        # Nothing follows the failed handshake: no AUTH in the clear on 25
        # or 587.
        for server, listener, mode, commands in [
                ("localhost:466", "submissions-other", b"SSL mode\n", []),
                ("127.0.0.2:25", "smtp-other", b"", ["EHLO", "STARTTLS"]),
                ("127.0.0.2:587", "submission-other", b"SSL mode\n", ["EHLO", "STARTTLS"])]:
            with self.subTest(server=server):
                run = self.send(server, "-t", "x", "-r", ALICE, explained=[TLS_CLIENT_GAVE_UP])
                self.assertEqual(run.result.stdout, f"TO = [{ALICE}]\n".encode() + mode)
                line = self.assertFailed(run, r"certificate.*verif|verif.*certificate")
                self.assertIn(server.split(":")[0], line)
                self.assertTrue(self.listener_lines(run, listener), run.log)
                self.assertEqual(self.commands(run, listener), commands)
                self.assertFalse([line for line in run.log if "TLS connection established" in line])

    # Cases: logins as providers issue them.

    def test_login_only_server_gets_auth_login(self):
        run = self.send("localhost:2465", "-s", "LOGIN", "-t", "hi", "-r", ALICE, trace=True)
        self.assertSent(run, f"TO = [{ALICE}]\nSSL mode\n".encode())
        self.assertEqual(self.commands(run, "submissions-login"),
                         ["EHLO", "AUTH", "(answer)", "(answer)", "MAIL", "RCPT", "DATA", "QUIT"])
        self.assertLoggedIn(run, "LOGIN", ACCOUNT[0])
        trace = run.result.stderr.decode(errors="replace")
        self.assertIn("C: AUTH LOGIN\n", trace)
        self.assertEqual(trace.count("C: (credentials hidden)\n"), 2, trace)
        self.assertNotIn(b64(ACCOUNT[0]).rstrip(b"="), run.result.stderr)  # LOGIN's user line
        self.assertEqual(len(run.delivered["alice"]), 1)

    def test_mail_user_logs_in_while_the_sender_stays(self):
        # SES-style: the login is not an address, the sender is.
        run = self.send("localhost:465", "-s", "as AKIA", "-t", "hi", "-r", ALICE, trace=True,
                        ini=config("localhost:465", password=SES_ACCOUNT[1],
                                   MAIL_USER=SES_ACCOUNT[0]))
        self.assertSent(run, f"TO = [{ALICE}]\nSSL mode\n".encode())
        self.assertLoggedIn(run, "PLAIN", SES_ACCOUNT[0])
        [raw] = run.delivered["alice"]
        msg = email.message_from_bytes(raw, policy=email.policy.default)
        self.assertEqual(msg["From"], ACCOUNT[0])
        self.assertEqual(msg["Return-Path"], f"<{ACCOUNT[0]}>")
        self.assertReceivedOverTlsFromSender(msg, login=SES_ACCOUNT[0])

    # Cases: who runs it, and which account.

    def test_a_user_who_is_not_root_sends_with_their_own_file(self):
        if os.geteuid() != 0:
            self.skipTest("needs root to run as another user")
        run = self.send("localhost:465", "-s", "from a user", "-t", "hi", "-r", ALICE,
                        as_user=True)
        self.assertSent(run, f"TO = [{ALICE}]\nSSL mode\n".encode())
        self.assertLoggedIn(run, "PLAIN", ACCOUNT[0])
        [raw] = run.delivered["alice"]
        msg = email.message_from_bytes(raw, policy=email.policy.default)
        self.assertEqual(msg["Subject"], "from a user")

    def test_pelrin_account_sends_with_the_second_account(self):
        # Both accounts take the sender from DEFAULT; global's password is
        # wrong, so only the chosen account can deliver.
        ini = (f"sender = {ACCOUNT[0]}\n"
               "[global]\nSEND_MAIL = %(sender)s\nMAIL_KEY = `wrong`\n"
               "SMTP_SERVER = localhost:465\n"
               "[ses]\nSEND_MAIL = %(sender)s\n"
               f"MAIL_USER = {SES_ACCOUNT[0]}\nMAIL_KEY = `{SES_ACCOUNT[1]}`\n"
               "SMTP_SERVER = localhost:465\n")
        run = self.send("localhost:465", "-s", "as ses", "-t", "hi", "-r", ALICE, ini=ini,
                        env={"PELRIN_ACCOUNT": "ses"})
        self.assertSent(run, f"TO = [{ALICE}]\nSSL mode\n".encode())
        self.assertLoggedIn(run, "PLAIN", SES_ACCOUNT[0])
        self.assertEqual(len(run.delivered["alice"]), 1)

    def token_command(self, token):
        """A token helper: a script that prints the token and a line feed."""
        return self.write_file("token-helper", f"#!/bin/sh\nprintf '%s\\n' '{token}'\n".encode(),
                               mode=0o700)

    def test_bearer_tokens_log_in_with_xoauth2_and_oauthbearer(self):
        # Dovecot's oauth2 passdb asks the introspection service about the
        # token; PLAIN and LOGIN are listed too, and not taken. The token
        # of the second comes from MAIL_KEY_COMMAND; neither it nor any
        # encoded form shows, the trace included.
        for mechanism, token, keys in [
                ("XOAUTH2", GOOD_TOKEN, {"MAIL_AUTH": "XOAUTH2"}),
                ("OAUTHBEARER", COMMAND_TOKEN, {"MAIL_AUTH": "oauthbearer",
                                                "MAIL_KEY_COMMAND": None})]:
            with self.subTest(mechanism=mechanism):
                if "MAIL_KEY_COMMAND" in keys:
                    keys["MAIL_KEY_COMMAND"] = self.token_command(token)
                    ini = config("localhost:3465", password=None, **keys)
                else:
                    ini = config("localhost:3465", password=token, **keys)
                asked = len(self.tokens.asked)
                run = self.send("localhost:3465", "-s", mechanism, "-t", "hi", "-r", ALICE,
                                ini=ini, trace=True, secrets=[(ACCOUNT[0], token)])
                self.assertSent(run, f"TO = [{ALICE}]\nSSL mode\n".encode())
                self.assertEqual(self.commands(run, "submissions-oauth"),
                                 ["EHLO", "AUTH", "MAIL", "RCPT", "DATA", "QUIT"])
                self.assertLoggedIn(run, mechanism, ACCOUNT[0])
                self.assertEqual(self.tokens.asked[asked:], [token])
                self.assertIn(f"C: AUTH {mechanism} (credentials hidden)\n",
                              run.result.stderr.decode(errors="replace"))
                [raw] = run.delivered["alice"]
                msg = email.message_from_bytes(raw, policy=email.policy.default)
                self.assertReceivedOverTlsFromSender(msg)

    def test_expired_token_is_dovecots_refusal(self):
        # Dovecot answers a token the service calls inactive with a 334
        # holding its JSON error; the client answers as the mechanism says
        # (an empty line, "AQ==") and the final 535 is the log line, with
        # the JSON status.
        for mechanism, status in [("XOAUTH2", "401"), ("OAUTHBEARER", "invalid_token")]:
            with self.subTest(mechanism=mechanism):
                run = self.send("localhost:3465", "-t", "x", "-r", ALICE, trace=True,
                                ini=config("localhost:3465", password=EXPIRED_TOKEN,
                                           MAIL_AUTH=mechanism),
                                secrets=[(ACCOUNT[0], EXPIRED_TOKEN)])
                [rejection] = [r for r in self.replies(run, "submissions-oauth")
                               if r.startswith("535 ")]
                line = self.assertFailed(run, "^" + re.escape(rejection))
                self.assertIn(status, line)
                self.assertEqual(self.commands(run, "submissions-oauth"),
                                 ["EHLO", "AUTH", "(answer)", "QUIT"])
                self.assertEqual([line for kind, line in self.events(run, "submissions-oauth")
                                  if kind == "answer"],
                                 [{"XOAUTH2": "", "OAUTHBEARER": "AQ=="}[mechanism]])
                self.assertIn(EXPIRED_TOKEN, self.tokens.asked)


    # Tokens from the token endpoint: pelrin runs the pelrin-oauth2 beside it.

    def token_file(self):
        """A token file's path in a state folder of mode 0700 whose pelrin/
        folder does not exist yet."""
        return os.path.join(tempfile.mkdtemp(dir=self.tmp), "pelrin", "global.token")

    def seed_refresh_token(self, path, known=True):
        """A token file holding a refresh token, which the server knows
        unless known is False; returns the token."""
        token = f"rt-seed-{os.urandom(9).hex()}"
        os.makedirs(os.path.dirname(path), mode=0o700, exist_ok=True)
        with open(path, "w") as f:
            f.write(f"pelrin-oauth2 tokens 1\nrefresh_token {token}\n")
        os.chmod(path, 0o600)
        with self.oauth.lock:
            self.oauth.issued.append(token)
            if known:
                self.oauth.refresh_tokens.add(token)
        return token

    def oauth_ini(self, grant, token_file, server=None, path="/token", secret=CLIENT_SECRET,
                  **keys):
        """The account on the OAuth2 Dovecot with its bearer token from the
        token endpoint; keys set to None are left out."""
        settings = {"MAIL_AUTH": "XOAUTH2",
                    "OAUTH2_TOKEN_URL": (server or self.oauth).url(path),
                    "OAUTH2_CLIENT_ID": CLIENT_ID, "OAUTH2_SCOPE": SCOPE,
                    "OAUTH2_GRANT": grant, "OAUTH2_TOKEN_FILE": token_file}
        settings.update(keys)
        return config("localhost:3465", password=secret,
                      **{k: v for k, v in settings.items() if v is not None})

    def assertNoTokenSecrets(self, output):
        """None of what the token servers issued or were given (the client
        secret, tokens, codes, the PKCE verifier) shows, in clear or base64."""
        with self.oauth.lock:
            issued = self.oauth.issued + self.oauth_other.issued
        for secret in issued:
            for form in (secret.encode(), b64(secret).rstrip(b"=")):
                self.assertNotIn(form, output)

    def assertTokenFileKept(self, path):
        self.assertEqual(os.stat(path).st_mode & 0o7777, 0o600)
        self.assertEqual(os.stat(os.path.dirname(path)).st_mode & 0o7777, 0o700)

    def refresh_token_in(self, path):
        with open(path) as f:
            return dict(line.split(" ", 1) for line in f.read().splitlines()[1:])["refresh_token"]

    def test_only_pelrin_oauth2_loads_libcurl(self):
        # libcurl costs every start: pelrin itself must not load it, not
        # even through another library; the program that speaks HTTP does.
        def libraries(program):
            return subprocess.run(["ldd", program], capture_output=True, text=True,
                                  check=True).stdout
        self.assertNotIn("libcurl", libraries(os.environ["PELRIN_BIN"]))
        self.assertIn("libcurl", libraries(os.environ["PELRIN_OAUTH2_BIN"]))

    def test_client_credentials_token_logs_in_then_is_used_from_the_cache(self):
        path = self.token_file()
        ini = self.oauth_ini("client_credentials", path)
        posts = len(self.oauth.posts())
        asked = len(self.tokens.asked)
        first = self.send("localhost:3465", "-s", "app-only", "-t", "hi", "-r", ALICE, ini=ini,
                          trace=True, secrets=[(ACCOUNT[0], CLIENT_SECRET)])
        self.assertSent(first, f"TO = [{ALICE}]\nSSL mode\n".encode())
        self.assertLoggedIn(first, "XOAUTH2", ACCOUNT[0])
        self.assertEqual(len(first.delivered["alice"]), 1)
        [form] = self.oauth.posts()[posts:]
        self.assertEqual(form, {"grant_type": "client_credentials", "client_id": CLIENT_ID,
                                "client_secret": CLIENT_SECRET, "scope": SCOPE})
        self.assertTokenFileKept(path)
        trace = first.result.stderr.decode(errors="replace")
        self.assertIn("C: AUTH XOAUTH2 (credentials hidden)\n", trace)
        self.assertIn(f"trace: POST {self.oauth.url('/token')}\n", trace)

        # Valid for an hour: the next run asks the endpoint nothing.
        second = self.send("localhost:3465", "-t", "again", "-r", ALICE, ini=ini)
        self.assertSent(second, f"TO = [{ALICE}]\nSSL mode\n".encode())
        self.assertEqual(len(self.oauth.posts()), posts + 1)
        token = self.tokens.asked[asked]
        self.assertEqual(self.tokens.asked[asked:], [token, token])
        for run in (first, second):
            self.assertNoTokenSecrets(run.result.stdout + run.result.stderr)

    def test_pelrin_sendmail_gets_its_token_from_pelrin_oauth2_too(self):
        path = self.token_file()
        ini = self.oauth_ini("client_credentials", path)
        posts = len(self.oauth.posts())
        run = self.send("localhost:3465", "-i", ALICE, ini=ini, trace=True,
                        secrets=[(ACCOUNT[0], CLIENT_SECRET)],
                        sendmail_input=b"From: cron (Cron Daemon)\nSubject: nightly\n\nall done\n")
        self.assertEqual(run.result.returncode, 0, run.result.stderr)
        self.assertLoggedIn(run, "XOAUTH2", ACCOUNT[0])
        self.assertEqual(len(self.oauth.posts()), posts + 1)
        [msg] = run.delivered["alice"]
        self.assertIn(b"Subject: nightly", msg)
        self.assertTokenFileKept(path)
        self.assertNoTokenSecrets(run.result.stdout + run.result.stderr)
        # A token that can't be had: pelrin-oauth2's one line, status 78,
        # nothing connected.
        failed = self.send("localhost:3465", "-i", ALICE, connects=False,
                           ini=self.oauth_ini("client_credentials", self.token_file(),
                                              secret="cs~not-the-client-secret"),
                           sendmail_input=b"Subject: x\n\nbody\n")
        self.assertEqual(failed.result.returncode, 78, failed.result.stderr)
        self.assertEqual(failed.messages,
                         ["OAUTH2_TOKEN_URL: invalid_client: Client authentication failed"])

    def test_tls_ca_file_is_trusted_for_the_token_endpoint_as_for_smtp(self):
        # With no test CA in the system store, the endpoint's certificate is
        # refused, until TLS_CA_FILE names the CA: then it and the SMTP
        # server are both verified against it.
        no_store = {"SSL_CERT_FILE": os.path.join(self.tmp, "no-such-bundle.pem")}
        run = self.send("localhost:3465", "-t", "x", "-r", ALICE, env=no_store, connects=False,
                        ini=self.oauth_ini("client_credentials", self.token_file()))
        self.assertFailed(run, r"^OAUTH2_TOKEN_URL: .*certificate")
        run = self.send("localhost:3465", "-t", "own CA", "-r", ALICE, env=no_store,
                        ini=self.oauth_ini("client_credentials", self.token_file(),
                                           TLS_CA_FILE=self.pki.ca))
        self.assertSent(run, f"TO = [{ALICE}]\nSSL mode\n".encode())
        self.assertLoggedIn(run, "XOAUTH2", ACCOUNT[0])

    def test_refresh_grant_keeps_each_rotated_refresh_token(self):
        # The server rotates the refresh token on every use and refuses the
        # old one; its access tokens live 30 s, under the minute a cached
        # one must have left, so every run renews, two of them at once too.
        path = self.token_file()
        seed = self.seed_refresh_token(path)
        ini = self.oauth_ini("refresh_token", path, secret=None, MAIL_AUTH="OAUTHBEARER")
        self.oauth.lifetime = 30
        try:
            posts = len(self.oauth.posts())
            run = self.send("localhost:3465", "-t", "one", "-r", ALICE, ini=ini)
            self.assertSent(run, f"TO = [{ALICE}]\nSSL mode\n".encode())
            self.assertLoggedIn(run, "OAUTHBEARER", ACCOUNT[0])
            rotated = self.refresh_token_in(path)
            self.assertNotEqual(rotated, seed)
            self.assertTokenFileKept(path)
            with concurrent.futures.ThreadPoolExecutor(2) as pool:
                runs = list(pool.map(
                    lambda n: self.send("localhost:3465", "-t", n, "-r", ALICE, ini=ini),
                    ["two", "three"]))
            for run in runs:
                self.assertEqual(run.result.returncode, 0, run.result.stderr)
                self.assertEqual(run.messages, ["send successfully ... "])
                self.assertNoTokenSecrets(run.result.stdout + run.result.stderr)
            forms = self.oauth.posts()[posts:]
            self.assertEqual([f["grant_type"] for f in forms], ["refresh_token"] * 3)
            self.assertEqual([f["refresh_token"] for f in forms][0], seed)
            self.assertEqual(len({f["refresh_token"] for f in forms}), 3)
            self.assertNotIn("client_secret", forms[0])  # a public client
            self.assertEqual(self.oauth.refused, [])
            self.assertIn(self.refresh_token_in(path), self.oauth.refresh_tokens)
        finally:
            self.oauth.lifetime = 3600

    def test_token_endpoint_failures_end_the_run_before_smtp(self):
        unknown = self.token_file()
        self.seed_refresh_token(unknown, known=False)
        open_file = self.token_file()
        self.seed_refresh_token(open_file)
        os.chmod(open_file, 0o666)
        cases = [
            ("invalid_grant", self.oauth_ini("refresh_token", unknown),
             r"^OAUTH2_TOKEN_URL: invalid_grant: AADSTS70000: The provided grant has expired; "
             r"the refresh token is no longer valid: run pelrin-oauth2 authorize again$"),
            ("invalid_client", self.oauth_ini("client_credentials", self.token_file(),
                                              secret="cs~not-the-client-secret"),
             r"^OAUTH2_TOKEN_URL: invalid_client: Client authentication failed$"),
            ("a description quoting the secret",
             self.oauth_ini("client_credentials", self.token_file(), path="/echo"),
             r"^OAUTH2_TOKEN_URL: invalid_client: \(text hidden: it holds the credentials\)$"),
            ("HTTP 500 without JSON",
             self.oauth_ini("client_credentials", self.token_file(), path="/status500"),
             r"^OAUTH2_TOKEN_URL: HTTP/1\.1 500 Internal Server Error$"),
            ("100 KiB", self.oauth_ini("client_credentials", self.token_file(), path="/big"),
             r"^OAUTH2_TOKEN_URL: the answer is longer than 65536 bytes$"),
            ("a redirect elsewhere",
             self.oauth_ini("client_credentials", self.token_file(), path="/elsewhere"),
             r"^OAUTH2_TOKEN_URL: HTTP 307, a redirect to another host \(login\.other\.test\): "
             r"not following it$"),
            ("a certificate for another name",
             self.oauth_ini("client_credentials", self.token_file(), server=self.oauth_other),
             r"^OAUTH2_TOKEN_URL: .*(certificate|subject name)"),
            ("no answer", self.oauth_ini("client_credentials", self.token_file(), path="/silent"),
             r"^OAUTH2_TOKEN_URL: no answer within 30 s$"),
            ("a token file others may write", self.oauth_ini("refresh_token", open_file),
             r"^OAUTH2_TOKEN_FILE: .*/global\.token is writable by others "
             r"\(owner uid 0, mode 0666\): not reading it$"),
            ("no MAIL_AUTH",
             self.oauth_ini("client_credentials", self.token_file(), MAIL_AUTH=None),
             r"^OAUTH2_TOKEN_URL is set: MAIL_AUTH must be XOAUTH2 or OAUTHBEARER$"),
        ]
        for name, ini, line in cases:
            with self.subTest(name):
                other_posts = len(self.oauth_other.requests)
                run = self.send("localhost:3465", "-t", "x", "-r", ALICE, ini=ini, trace=True,
                                secrets=[(ACCOUNT[0], CLIENT_SECRET)], connects=False)
                self.assertFailed(run, line)
                self.assertEqual(self.listener_lines(run, "submissions-oauth"), [])
                self.assertNoTokenSecrets(run.result.stdout + run.result.stderr)
                if name == "a certificate for another name":
                    self.assertEqual(len(self.oauth_other.requests), other_posts)

    def oauth2_program(self, ini):
        folder = tempfile.mkdtemp(dir=self.tmp)
        program = mailserver.Program(folder, ini, ca_file=self.pki.ca)
        os.chmod(os.path.join(folder, "pelrin.ini"), 0o600)
        return program

    def test_first_authorization_by_the_device_flow(self):
        # authorization_pending, then slow_down (the interval grows by 5 s),
        # then the tokens; the refresh token then serves a delivery.
        path = self.token_file()
        ini = self.oauth_ini("refresh_token", path, OAUTH2_DEVICE_URL=self.oauth.url("/device"))
        program = self.oauth2_program(ini)
        polls = len(self.oauth.poll_times)
        result = subprocess.run([program.oauth2, "authorize"], cwd=program.folder,
                                env=program.env, capture_output=True, timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr, b"")
        lines = result.stdout.decode().splitlines()
        self.assertEqual(lines[0], "To authorize pelrin, open https://login.pelrin.test/device "
                                   "and enter the code WDJB-MJHT")
        self.assertEqual(lines[-1], f"authorized: the refresh token is in {path}")
        times = self.oauth.poll_times[polls:]
        self.assertEqual([step for _, step in times], ["pending", "slow_down", "tokens"])
        self.assertGreaterEqual(times[2][0] - times[1][0], 5.5)
        self.assertTokenFileKept(path)
        self.assertNoTokenSecrets(result.stdout + result.stderr)
        run = self.send("localhost:3465", "-t", "after the device flow", "-r", ALICE, ini=ini)
        self.assertSent(run, f"TO = [{ALICE}]\nSSL mode\n".encode())
        self.assertNoTokenSecrets(run.result.stdout + run.result.stderr)

    def test_first_authorization_by_code_with_pkce(self):
        # The test is the browser: it opens the printed address at the
        # server, which checks the request and redirects to pelrin-oauth2's
        # loopback listener (or, with --paste, the address is typed in); the
        # server checks the S256 challenge against the verifier.
        context = ssl.create_default_context(cafile=self.pki.ca)

        class NoRedirect(urllib.request.HTTPRedirectHandler):
            def redirect_request(self, *args):
                return None

        for paste in (False, True):
            with self.subTest(paste=paste):
                path = self.token_file()
                ini = self.oauth_ini("refresh_token", path, OAUTH2_SCOPE="https://mail.google.com/",
                                     OAUTH2_AUTH_URL=self.oauth.url("/authorize"))
                program = self.oauth2_program(ini)
                args = [program.oauth2, "authorize"] + (["--paste"] if paste else [])
                with subprocess.Popen(args, cwd=program.folder, env=program.env,
                                      stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE) as child:
                    try:
                        url = None
                        while url is None:
                            line = child.stdout.readline().decode()
                            self.assertTrue(line, "pelrin-oauth2 printed no address")
                            if line.startswith("  https://"):
                                url = line.strip()
                        if paste:
                            opener = urllib.request.build_opener(
                                NoRedirect, urllib.request.HTTPSHandler(context=context))
                            with self.assertRaises(urllib.error.HTTPError) as raised:
                                opener.open(url, timeout=10)
                            self.assertEqual(raised.exception.code, 302)
                            location = raised.exception.headers["Location"]
                            typed = location.encode() + b"\n"
                        else:
                            typed = None
                            with urllib.request.urlopen(url, context=context,
                                                        timeout=10) as page:
                                self.assertIn(b"pelrin is authorized", page.read())
                        out, err = child.communicate(typed, timeout=30)
                    finally:
                        child.kill()
                self.assertEqual(child.returncode, 0, err)
                self.assertIn(f"authorized: the refresh token is in {path}\n".encode(), out)
                form = [f for f in self.oauth.posts()
                        if f.get("grant_type") == "authorization_code"][-1]
                self.assertIn("code_verifier", form)
                self.assertIn(self.refresh_token_in(path), self.oauth.refresh_tokens)
                self.assertNoTokenSecrets(out + err)
        # The manual's Gmail setup: OAUTHBEARER with the refresh token got so.
        run = self.send("localhost:3465", "-t", "after the code flow", "-r", ALICE,
                        ini=self.oauth_ini("refresh_token", path, MAIL_AUTH="OAUTHBEARER",
                                           OAUTH2_SCOPE="https://mail.google.com/"))
        self.assertSent(run, f"TO = [{ALICE}]\nSSL mode\n".encode())
        self.assertLoggedIn(run, "OAUTHBEARER", ACCOUNT[0])
        self.assertNoTokenSecrets(run.result.stdout + run.result.stderr)

if __name__ == "__main__":
    mailserver.enter_private_network(mounts_and_processes=True)
    if not all(map(os.path.exists, (postfix_instance.POSTFIX, postfix_instance.DOVECOT))):
        sys.exit("postfix_test: Postfix or Dovecot missing; run scripts/setup --test")
    unittest.main(verbosity=2)
