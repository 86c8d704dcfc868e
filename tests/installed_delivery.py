"""The installed pelrin, run as a user would run it: one real delivery, and
the example pelrin.ini installed with it, read by that same program.

Usage: /usr/bin/python3 tests/installed_delivery.py PELRIN EXAMPLE_INI

PELRIN is the program where `cmake --install` or the package put it (CI
unpacks the .deb into a scratch folder), EXAMPLE_INI the example
configuration installed beside it. Everything runs in a private network
namespace with only a loopback interface; the example's server name is
mapped to 127.0.0.1 by an /etc/hosts bind-mounted in a private mount
namespace for each run.
"""

import email
import email.policy
import os
import re
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import delivery_test  # noqa: E402  (its fixture: a temporary folder, a CA, the account)
import mailserver  # noqa: E402
from delivery_test import ACCOUNT, log_messages  # noqa: E402

PROGRAM = EXAMPLE = None  # set from the command line in __main__

# What the example's [global] resolves to: its SEND_MAIL and SMTP_SERVER
# refer to [DEFAULT]'s domain, its MAIL_KEY is between backquotes.
EXAMPLE_SENDER = "reports@example.org"
EXAMPLE_PASSWORD = "p#ss; word"
EXAMPLE_HOST = "smtp.example.org"

# Every other MAIL_KEY form the example shows (commented out), and the
# password each gives.
OTHER_PASSWORDS = {
    ';MAIL_KEY = """`p#ss; "word"`"""': '`p#ss; "word"`',
    ";MAIL_KEY = correct-horse-battery-staple": "correct-horse-battery-staple",
    ";MAIL_KEY = 'correct horse battery staple'": "correct horse battery staple",
    ";MAIL_KEY = ` leading and trailing spaces, and a backslash\\ `":
        " leading and trailing spaces, and a backslash\\ ",
    # the OAuth2 and second-account examples', tried in [global]
    ";MAIL_KEY = GOCSPX-the-client-secret": "GOCSPX-the-client-secret",
    ";MAIL_KEY = `SG.key`": "SG.key",
}
# The example's other SMTP_SERVER lines that a loopback test can reach, and
# the mode its server must speak there. The IPv6 line names a documentation
# address off loopback: no test connects there.
OTHER_SERVERS = {";SMTP_SERVER = smtp.%(domain)s:587": ("starttls", 587),
                 ";SMTP_SERVER = smtp.%(domain)s:25": ("starttls", 25)}
# The providers of the SMTP_TLS, OAuth2 and second-account examples are off
# loopback too.
UNREACHABLE_SERVERS = {";SMTP_SERVER = [2001:db8::1]:465",
                       ";SMTP_SERVER = smtp.sendgrid.net:2525",
                       ";SMTP_SERVER = smtp.sendgrid.net:465",
                       ";SMTP_SERVER = smtp.office365.com:587",
                       ";SMTP_SERVER = smtp.gmail.com:465"}

def commented(lines, key):
    return [line for line in lines if re.match(rf";{key}\s*[=:]", line)]


def replace_key(lines, key, new_line):
    """The example's lines with its one active `key` line replaced."""
    active = [i for i, line in enumerate(lines) if re.match(rf"{key}\s*[=:]", line)]
    assert len(active) == 1, f"the example sets {key} {len(active)} times"
    out = list(lines)
    out[active[0]] = new_line
    return out


class Installed(delivery_test.Fixture):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.cert = cls.pki.server_cert(
            "example", f"DNS:{EXAMPLE_HOST},{mailserver.LOOPBACK_NAMES}")
        cls.hosts = os.path.join(cls.tmp.name, "hosts")
        with open(cls.hosts, "w") as f:
            f.write(f"127.0.0.1 localhost {EXAMPLE_HOST}\n")
        with open(EXAMPLE, encoding="utf-8") as f:
            cls.example = f.read().splitlines()

    def run_program(self, ini_text, *args):
        """The installed program, copied beside ini_text as pelrin.ini, run
        with the test CA trusted and the example's host on loopback."""
        prog = mailserver.Program(tempfile.mkdtemp(dir=self.tmp.name), ini_text,
                                  ca_file=self.pki.ca)
        return subprocess.run(
            ["unshare", "-m", "sh", "-c", 'mount --bind "$1" /etc/hosts && shift && exec "$@"',
             "sh", self.hosts, prog.path, *args],
            cwd=prog.folder, env=prog.env, capture_output=True, timeout=60)

    def test_delivers_subject_text_and_attachment(self):
        attachment = os.path.join(self.tmp.name, "disk usage.csv")
        payload = b"filesystem,used\n/,41%\n" + bytes(range(256)) * 64
        with open(attachment, "wb") as f:
            f.write(payload)
        with mailserver.MailServer(*self.cert, mode="tls", account=ACCOUNT) as srv:
            result = self.run_program(
                mailserver.ini(*ACCOUNT, f"localhost:{srv.port}"),
                "-s", "Nightly report", "-t", "All checked.\nNext run at 02:00.",
                "-a", attachment, "-r", "ops@example.test admin@example.test")
            msgs = srv.messages
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(log_messages(result.stderr), ["send successfully ... "])
        self.assertNoSecret(result)
        self.assertEqual(len(msgs), 1)
        self.assertEqual(msgs[0]["login"], ACCOUNT)
        self.assertEqual(msgs[0]["rcpt_tos"], ["ops@example.test", "admin@example.test"])
        msg = email.message_from_bytes(msgs[0]["content"], policy=email.policy.default)
        self.assertEqual(msg["Subject"], "Nightly report")
        text, att = list(msg.iter_parts())
        self.assertEqual(text.get_content(), "All checked.\r\nNext run at 02:00.")
        self.assertEqual(att.get_filename(), "disk usage.csv")
        self.assertEqual(att.get_payload(decode=True), payload)

    def deliver_with(self, lines, sender, password, mode="tls", port=465):
        """Runs the program with the configuration `lines` against a server
        that accepts only (sender, password); returns the login it got."""
        with mailserver.MailServer(*self.cert, mode=mode, account=(sender, password),
                                   port=port) as srv:
            result = self.run_program("\n".join(lines) + "\n", "-s", "from the example",
                                      "-t", "x", "-r", "to@example.test")
            msgs = srv.messages
            attempts = srv.auth_attempts
        self.assertEqual(result.returncode, 0, (result.stderr, attempts))
        self.assertEqual(len(msgs), 1)
        self.assertNotIn(password.encode(), result.stdout + result.stderr)
        return msgs[0]["login"]

    def test_example_configuration_loads_and_delivers(self):
        # The server checks the login and password; its certificate is for
        # the example's host, reached at the example's port.
        login = self.deliver_with(self.example, EXAMPLE_SENDER, EXAMPLE_PASSWORD)
        self.assertEqual(login, (EXAMPLE_SENDER, EXAMPLE_PASSWORD))

    def test_every_other_form_the_example_shows(self):
        self.assertEqual(set(commented(self.example, "MAIL_KEY")), set(OTHER_PASSWORDS))
        self.assertEqual(set(commented(self.example, "SMTP_SERVER")),
                         set(OTHER_SERVERS) | UNREACHABLE_SERVERS)
        for line, password in OTHER_PASSWORDS.items():
            with self.subTest(line=line):
                lines = replace_key(self.example, "MAIL_KEY", line[1:])
                self.assertEqual(self.deliver_with(lines, EXAMPLE_SENDER, password),
                                 (EXAMPLE_SENDER, password))
        for line, (mode, port) in OTHER_SERVERS.items():
            with self.subTest(line=line):
                lines = replace_key(self.example, "SMTP_SERVER", line[1:])
                self.assertEqual(
                    self.deliver_with(lines, EXAMPLE_SENDER, EXAMPLE_PASSWORD, mode, port),
                    (EXAMPLE_SENDER, EXAMPLE_PASSWORD))


if __name__ == "__main__":
    mailserver.enter_private_network()
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    PROGRAM, EXAMPLE = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    os.environ["PELRIN_BIN"] = PROGRAM
    unittest.main(argv=sys.argv[:1] + sys.argv[3:], verbosity=2)
