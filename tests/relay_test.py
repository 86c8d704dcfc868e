"""End to end: the account's per-server settings against Debian's Postfix.

One private Postfix (postfix_instance.py, no AUTH) with listeners that the
port alone doesn't describe: STARTTLS required on port 2525, a relay on
port 25 whose certificate comes from a CA of its own (not the one pelrin
trusts through SSL_CERT_FILE), and a relay that refuses a HELO name that is
no fully-qualified domain name. And a server that accepts the connection and
never greets. Each case checks pelrin's exit status and log line and what
reached the Maildir. Runs in private network, mount and PID namespaces.
"""

import os
import re
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import mailserver  # noqa: E402
import postfix_instance  # noqa: E402
from postfix_instance import DOMAIN  # noqa: E402

SENDER = "sender@" + DOMAIN
ALICE = "alice@" + DOMAIN
FINGERPRINT = re.compile(r"SHA-256 fingerprint ((?:[0-9A-F]{2}:){31}[0-9A-F]{2})")

LISTENERS = {
    "starttls-2525": ("127.0.0.1", 2525, {"smtpd_tls_security_level": "encrypt"}),
    "corp-relay": ("127.0.0.2", 25, {"smtpd_tls_security_level": "encrypt",
                                     "smtpd_tls_chain_files": "{other}"}),
    "strict-helo": ("127.0.0.3", 25, {"smtpd_tls_security_level": "none",
                                      "smtpd_helo_required": "yes",
                                      "smtpd_helo_restrictions": "reject_non_fqdn_helo_hostname"}),
}


def config(server, **keys):
    """A pelrin.ini for the sender on server, without a password (these
    relays take mail for their own domain without AUTH), then each key."""
    lines = ["[global]", f"SEND_MAIL = {SENDER}", f"SMTP_SERVER = {server}"]
    lines += [f"{key} = {value}" for key, value in keys.items()]
    return "\n".join(lines) + "\n"


def openssl_fingerprint(cert):
    """`openssl x509 -noout -fingerprint -sha256`, as a user copies it."""
    out = subprocess.run(["openssl", "x509", "-noout", "-fingerprint", "-sha256", "-in", cert],
                         check=True, capture_output=True, text=True, timeout=30).stdout
    return out.strip()


class SilentServer:
    """Accepts connections on 127.0.0.1 and never sends a byte."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(4)
        self.port = self.sock.getsockname()[1]
        self.conns = []
        self.thread = threading.Thread(target=self._accept, daemon=True)
        self.thread.start()

    def _accept(self):
        try:
            while True:
                self.conns.append(self.sock.accept()[0])
        except OSError:
            pass

    def close(self):
        self.sock.shutdown(socket.SHUT_RDWR)
        self.sock.close()
        self.thread.join(10)
        for c in self.conns:
            c.close()


class RelaySuite(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="pelrin-relay-")
        os.chmod(cls.tmp.name, 0o755)
        pki_dir = os.path.join(cls.tmp.name, "pki")
        corp_dir = os.path.join(cls.tmp.name, "corp")
        os.mkdir(pki_dir)
        os.mkdir(corp_dir)
        cls.pki = mailserver.Pki(pki_dir)    # what pelrin trusts through SSL_CERT_FILE
        cls.corp = mailserver.Pki(corp_dir)  # the company's own CA
        tls = cls.pki.server_cert("localhost", mailserver.LOOPBACK_NAMES)
        cls.corp_cert = cls.corp.server_cert("relay.corp.test", "DNS:relay.corp.test,IP:127.0.0.2")
        postfix_instance.protect_system_folders()
        folder = os.path.join(cls.tmp.name, "instance")
        os.mkdir(folder)
        cls.mta = postfix_instance.PostfixInstance(folder, tls, cls.corp_cert, ["alice"],
                                                   1024 * 1024, listeners=LISTENERS)
        try:
            cls.mta.start()
        except BaseException:
            cls.tmp.cleanup()
            raise

    @classmethod
    def tearDownClass(cls):
        try:
            cls.mta.stop()
        finally:
            cls.tmp.cleanup()

    def send(self, ini):
        """Runs pelrin with this pelrin.ini; returns (result, its log lines,
        the messages that reached alice, Postfix's log of the run)."""
        folder = tempfile.mkdtemp(dir=self.tmp.name)
        program = mailserver.Program(folder, ini, ca_file=self.pki.ca)
        os.chmod(os.path.join(folder, "pelrin.ini"), 0o600)
        program.env.pop("PELRIN_TRACE", None)
        before = set(self.mta.maildir("alice"))
        log_start = self.mta.log_size()
        result = program.run("-t", "relay test", "-s", "relay", "-r", ALICE, timeout=60)
        delivered = []
        if result.returncode == 0:
            postfix_instance.wait_until("the message in alice's Maildir",
                                        lambda: set(self.mta.maildir("alice")) - before, 20)
            now = self.mta.maildir("alice")
            delivered = [now[name] for name in sorted(set(now) - before)]
        time.sleep(0.2)  # smtpd's last lines of the conversation
        return result, mailserver.log_messages(result.stderr), delivered, self.mta.log(log_start)

    def assertDelivered(self, ini):
        result, messages, delivered, _ = self.send(ini)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(messages, ["send successfully ... "])
        self.assertEqual(len(delivered), 1)
        self.assertIn(b"Subject: relay", delivered[0])
        return result

    def assertRefused(self, ini, pattern):
        result, messages, delivered, log = self.send(ini)
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertEqual(delivered, [])
        [line] = messages
        self.assertRegex(line, pattern)
        return line, log

    def test_starttls_on_a_port_of_its_own(self):
        # By the port, 2525 is TLS from the first byte, which this server
        # doesn't speak; SMTP_TLS says what it does.
        self.assertRefused(config("localhost:2525"), r"^tls: the server answered in plain text")
        result = self.assertDelivered(config("localhost:2525", SMTP_TLS="STARTTLS"))
        self.assertEqual(result.stdout.splitlines()[-1], b"SSL mode")

    def test_a_relay_with_a_certificate_from_a_private_ca(self):
        cert, _ = self.corp_cert
        pin = openssl_fingerprint(cert)
        digits = pin.split("=", 1)[1]
        # Refused, and the line names the certificate so the administrator
        # can decide what to trust.
        line, _ = self.assertRefused(
            config("127.0.0.2:25"),
            r'^tls: certificate verification failed: unable to get local issuer certificate '
            r'\(certificate subject "CN=relay\.corp\.test", issuer "CN=pelrin throwaway test CA", '
            r'SHA-256 fingerprint ')
        self.assertEqual(FINGERPRINT.search(line).group(1), digits)
        self.assertDelivered(config("127.0.0.2:25", TLS_CA_FILE=self.corp.ca))
        # The file's certificates replace the trust store: the CA of
        # SSL_CERT_FILE is no longer trusted.
        self.assertRefused(config("localhost:2525", SMTP_TLS="starttls", TLS_CA_FILE=self.corp.ca),
                           r"^tls: certificate verification failed: unable to get local issuer "
                           r'certificate \(certificate subject "CN=localhost"')
        # The pin alone, in the forms users copy it in.
        self.assertDelivered(config("127.0.0.2:25", TLS_FINGERPRINT=pin))
        self.assertDelivered(config("127.0.0.2:25", TLS_FINGERPRINT="SHA256:" + digits.lower()))
        # A wrong pin, even with the right CA file: both fingerprints shown,
        # nothing sent after the handshake.
        wrong = "00" * 32
        line, log = self.assertRefused(
            config("127.0.0.2:25", TLS_FINGERPRINT=wrong, TLS_CA_FILE=self.corp.ca),
            r"^tls: certificate verification failed: its SHA-256 fingerprint is not the pinned "
            r"00:00:00:")
        self.assertEqual(FINGERPRINT.search(line).group(1), digits)
        commands = [m.group(1) for m in map(postfix_instance.COMMAND.search, log.splitlines())
                    if m]
        self.assertEqual(commands[-1:], ["STARTTLS"], log)
        # A CA file that doesn't hold a certificate ends the run before
        # connecting.
        empty = os.path.join(self.tmp.name, "empty.pem")
        open(empty, "w").close()
        self.assertRefused(config("127.0.0.2:25", TLS_CA_FILE=empty),
                           r'^TLS_CA_FILE ".*empty\.pem" can\'t be used: no certificate in it')

    def test_a_relay_that_wants_a_fully_qualified_helo_name(self):
        self.assertRefused(config("127.0.0.3:25"),
                           r"^504 5\.5\.2 <localhost>: Helo command rejected: need "
                           r"fully-qualified hostname")
        self.assertDelivered(config("127.0.0.3:25", EHLO_NAME="client.pelrin.test"))
        self.assertRefused(config("127.0.0.3:25", EHLO_NAME="not a name"),
                           r'^EHLO_NAME "not a name" is neither a domain name nor an address')

    def test_a_server_that_never_greets(self):
        silent = SilentServer()
        try:
            started = time.monotonic()
            self.assertRefused(config(f"127.0.0.1:{silent.port}", SMTP_TIMEOUT="2"),
                               r"^smtp: TLS handshake: timed out after 2 s$")
            # The bound, not the five minutes RFC 5321 allows (a loose upper
            # limit: this is no timing test).
            self.assertLess(time.monotonic() - started, 30)
            self.assertRefused(config(f"127.0.0.1:{silent.port}", SMTP_TLS="opportunistic",
                                      SMTP_TIMEOUT="2"),
                               r"^smtp: waiting for the greeting: timed out after 2 s$")
        finally:
            silent.close()


if __name__ == "__main__":
    mailserver.enter_private_network(mounts_and_processes=True)
    if not os.path.exists(postfix_instance.POSTFIX):
        sys.exit("relay_test: Postfix missing; run scripts/setup --test")
    unittest.main(verbosity=2)
