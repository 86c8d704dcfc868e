"""End to end: what a hostile server's reply text can't do to pelrin's log
line. It can't drive the terminal (control characters are shown as \\xNN),
and it can't make pelrin show the credentials, whatever it echoes.

The server is scripted (tests/scripted_server.py) and speaks TLS from the
first byte with a certificate from a CA made here. The file runs in a
private network namespace with only a loopback interface.
"""

import base64
import os
import re
import ssl
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import mailserver  # noqa: E402
from scripted_server import ScriptedServer  # noqa: E402

LOG_LINE = mailserver.LOG_LINE
ACCOUNT = ("sender@example.test", "s3cret#;pass")


def log_messages(stderr):
    """The messages of pelrin's log lines (bytes, as written), in order; a
    line that begins with two spaces goes on the message before it."""
    out = []
    for line in stderr.split(b"\n")[:-1]:
        if line.startswith(b"  ") and out:
            out[-1] += b"\n" + line[2:]
            continue
        m = LOG_LINE.match(line)
        assert m, f"not a log line: {line!r}"
        out.append(m.group(1))
    return out


class Hostile(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="pelrin-hostile-")
        pki_dir = os.path.join(cls.tmp.name, "pki")
        os.mkdir(pki_dir)
        cls.pki = mailserver.Pki(pki_dir)
        cert, key = cls.pki.server_cert("localhost", mailserver.LOOPBACK_NAMES)
        cls.tls = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        cls.tls.load_cert_chain(cert, key)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def send(self, replies=None, greeting=b"220 scripted.test ESMTP\r\n", account=ACCOUNT,
             more_keys="", trace=False):
        """One run against a scripted server; returns (result, server).
        more_keys: lines added to the account; trace: PELRIN_TRACE=1."""
        with ScriptedServer(replies, greeting=greeting, tls=self.tls) as srv:
            folder = tempfile.mkdtemp(dir=self.tmp.name)
            prog = mailserver.Program(folder, mailserver.ini(account[0], account[1],
                                                             f"localhost:{srv.port}") + more_keys,
                                      ca_file=self.pki.ca)
            prog.env.pop("PELRIN_TRACE", None)
            if trace:
                prog.env["PELRIN_TRACE"] = "1"
            result = prog.run("-t", "x", "-r", "to@example.test")
        return result, srv

    def assertTerminalSafe(self, stderr):
        """Nothing on standard error a terminal acts on: no C0 control but
        the line feed, no DEL, no C1 control in UTF-8 or as a raw byte."""
        self.assertIsNone(re.search(rb"[\x00-\x09\x0b-\x1f\x7f\x80-\x9f]", stderr), stderr)

    def assertNoCredential(self, result, account=ACCOUNT):
        """No byte sequence of the password in any output."""
        out = result.stdout + result.stderr
        for form in mailserver.credential_forms(*account):
            self.assertNotIn(form, out)

    # -- the terminal -------------------------------------------------------

    def test_control_characters_in_a_reply_are_shown_not_sent(self):
        cases = [
            # Sets the terminal's title and clears its screen, written raw.
            (b"554 a \x1b]0;owned\x07 \x1b[2J", rb"554 a \x1B]0;owned\x07 \x1B[2J"),
            # A C1 CSI (U+009B), DEL and a NUL; printable UTF-8 stays.
            (b"550 b \xc2\x9b2J \x7f \x00 caf\xc3\xa9", rb"550 b \x9B2J \x7F \x00 caf" + "é".encode()),
        ]
        for reply, shown in cases:
            with self.subTest(reply=reply):
                result, _ = self.send({b"MAIL": reply + b"\r\n"})
                self.assertEqual(result.returncode, 1)
                self.assertEqual(log_messages(result.stderr), [shown])
                self.assertTerminalSafe(result.stderr)

    def test_a_reply_of_several_lines_cannot_start_a_log_line(self):
        # The server's second line is shaped like pelrin's success line.
        forged = b"2026/12/21 09:00:00 send.cpp:104: send successfully ... "
        result, _ = self.send({b"MAIL": b"554-5.7.1 rejected\r\n554 " + forged + b"\r\n"})
        self.assertEqual(result.returncode, 1)
        lines = result.stderr.split(b"\n")
        self.assertEqual(lines[-2], b"  " + forged)
        self.assertEqual([line for line in lines if LOG_LINE.match(line)], [lines[-3]])
        self.assertEqual(log_messages(result.stderr), [b"554 5.7.1 rejected\n" + forged])

    def test_a_malformed_greeting_is_shown_safely_too(self):
        # Not a reply line at all: the reader's own error quotes it.
        result, srv = self.send(greeting=b"\x1b[2J\x1b]0;owned\x07\r\n")
        self.assertEqual(result.returncode, 1)
        [line] = log_messages(result.stderr)
        self.assertIn(rb"\x1B[2J\x1B]0;owned\x07", line)
        self.assertTerminalSafe(result.stderr)
        self.assertEqual(srv.commands, [])

    # -- the conversation's end ---------------------------------------------

    def test_once_the_message_is_taken_a_lost_quit_is_still_a_success(self):
        # The connection closed at QUIT, or no reply to it within the bound:
        # the server answered 250 to the final ".", and a caller that retried
        # would send the message twice.
        for reply in (b"", None):
            with self.subTest(reply=reply):
                result, srv = self.send({b"QUIT": reply}, more_keys="SMTP_TIMEOUT = 2\n")
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(log_messages(result.stderr), [b"send successfully ... "])
                self.assertEqual(srv.commands[-2:], [b".", b"QUIT"])
                self.assertEqual(len(srv.data), 1)
                # The lost reply shows in the trace alone.
                result, _ = self.send({b"QUIT": reply}, more_keys="SMTP_TIMEOUT = 2\n",
                                      trace=True)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertIn(b"trace: the message was accepted; after it: ", result.stderr)

    def test_a_lost_quit_reply_of_several_lines_stays_on_its_trace_line(self):
        # A reply of another code than 221, whose second line reads as a
        # reply line of the trace: the note stays one line.
        forged = b"S: 250 2.0.0 forged by the server"
        result, _ = self.send({b"QUIT": b"250-bye\r\n250 " + forged + b"\r\n"}, trace=True)
        self.assertEqual(result.returncode, 0, result.stderr)
        [note] = [line for line in result.stderr.split(b"\n")
                  if line.startswith(b"trace: the message was accepted")]
        self.assertEqual(note, b"trace: the message was accepted; after it: 250 bye\\x0A" + forged)
        self.assertNotIn(b"\n" + forged, result.stderr)

    # -- the credentials -----------------------------------------------------

    HIDDEN = b"(reply text hidden: it holds the credentials)"

    def test_a_server_that_echoes_the_auth_line(self):
        result, srv = self.send({b"AUTH": lambda line: b"535 5.7.8 rejected: " + line + b"\r\n"})
        self.assertEqual(result.returncode, 1)
        # The server did get the credentials (over TLS), and echoed them.
        user, password = (x.encode() for x in ACCOUNT)
        sent = b"AUTH PLAIN " + base64.b64encode(b"\0" + user + b"\0" + password)
        self.assertIn(sent, srv.commands)
        # The whole reply is hidden: no mark where the credentials stood.
        self.assertEqual(log_messages(result.stderr), [b"535 " + self.HIDDEN])
        self.assertNoCredential(result)

    def test_a_server_that_echoes_a_credential_form(self):
        def decoded(line):
            return b"535 5.7.8 you sent " + base64.b64decode(line.split()[-1]) + b"\r\n"

        def unpadded(line):
            return b"535 5.7.8 you sent " + line.split()[-1].rstrip(b"=") + b"\r\n"

        response64 = base64.b64encode(b"\0" + ACCOUNT[0].encode() + b"\0" + ACCOUNT[1].encode())
        cases = [
            # The response decoded, its NUL bytes and all.
            ({b"AUTH": decoded}, b"535 " + self.HIDDEN),
            # Its base64 without the "=" padding, which decodes all the same.
            ({b"AUTH": unpadded}, b"535 " + self.HIDDEN),
            # The password split over two lines of the reply.
            ({b"AUTH": b"535-5.7.8 no login for s3cret#\r\n535 ;pass\r\n"}, b"535 " + self.HIDDEN),
            # A later reply is read for the encoded forms too.
            ({b"RCPT": b"550 5.1.1 " + response64 + b"\r\n"}, b"550 " + self.HIDDEN),
        ]
        for replies, shown in cases:
            with self.subTest(replies=replies):
                result, _ = self.send(replies)
                self.assertEqual(result.returncode, 1)
                self.assertEqual(log_messages(result.stderr), [shown])
                self.assertNoCredential(result)

    def test_a_password_that_is_a_word_of_the_domain_hides_nothing_else(self):
        # Before AUTH nothing is looked for, pelrin's own lines never are, and
        # after the exchange only the encoded forms: the greeting, the MAIL
        # line and a later rejection naming the address stay as they are.
        account = ("me@example.org", "example")
        with ScriptedServer({b"RCPT": b"550 5.1.1 <you@example.org> unknown\r\n"},
                            greeting=b"220 mail.example.org ESMTP\r\n", tls=self.tls) as srv:
            folder = tempfile.mkdtemp(dir=self.tmp.name)
            prog = mailserver.Program(folder, mailserver.ini(account[0], account[1],
                                                             f"localhost:{srv.port}"),
                                      ca_file=self.pki.ca)
            prog.env["PELRIN_TRACE"] = "1"
            result = prog.run("-t", "x", "-r", "you@example.org")
        self.assertEqual(result.returncode, 1)
        err = result.stderr
        self.assertIn(b"S: 220 mail.example.org ESMTP\n", err)
        self.assertIn(b"C: AUTH PLAIN (credentials hidden)\n", err)
        self.assertIn(b"C: MAIL FROM:<me@example.org>\n", err)
        self.assertIn(b"S: 550 5.1.1 <you@example.org> unknown\n", err)
        self.assertTrue(err.endswith(b"550 5.1.1 <you@example.org> unknown\n"), err)
        self.assertNotIn(b"hidden: it holds", err)


if __name__ == "__main__":
    mailserver.enter_private_network()
    unittest.main(verbosity=2)
