"""A real SMTP server for pelrin's end-to-end tests and demo.

aiosmtpd (Debian's python3-aiosmtpd) on loopback, with a throwaway CA made
at test time, implicit TLS or STARTTLS, and AUTH PLAIN checked against one
account. Every message the server accepts is kept with its envelope and the
login that sent it.
"""

import base64
import contextlib
import logging
import os
import re
import shutil
import socket
import ssl
import subprocess
import tempfile
import threading
import time
import unittest
import warnings

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult, LoginPassword

# aiosmtpd warns when AUTH is required on a connection that is TLS from the
# first byte, which it doesn't count as TLS; and of its own deprecations.
warnings.filterwarnings("ignore", module="aiosmtpd")
logging.getLogger("mail.log").setLevel(logging.CRITICAL)

LOOPBACK_NAMES = "DNS:localhost,IP:127.0.0.1,IP:::1"
LOG_LINE = re.compile(rb"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d [a-z_]+\.cpp:\d+: (.*)$")


def _openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=60)


class Pki:
    """A CA of its own and server certificates signed by it, in a folder."""

    def __init__(self, folder):
        self.folder = folder
        self.ca = os.path.join(folder, "ca.pem")
        _openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                 "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
                 "-subj", "/CN=pelrin throwaway test CA",
                 "-addext", "basicConstraints=critical,CA:TRUE",
                 "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=folder)

    def server_cert(self, name, alt_names, days=2):
        """Returns (certificate, key) paths for a server known by alt_names,
        valid for days from now (a negative number: expired as long ago)."""
        ext = os.path.join(self.folder, name + ".ext")
        with open(ext, "w") as f:
            f.write(f"subjectAltName={alt_names}\nbasicConstraints=CA:FALSE\n"
                    "extendedKeyUsage=serverAuth\n")
        _openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                 "-keyout", name + ".key", "-out", name + ".csr", "-subj", "/CN=" + name,
                 cwd=self.folder)
        _openssl("x509", "-req", "-in", name + ".csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                 "-CAcreateserial", "-out", name + ".pem", "-days", str(days), "-extfile", ext,
                 cwd=self.folder)
        return os.path.join(self.folder, name + ".pem"), os.path.join(self.folder, name + ".key")


def free_port(host="127.0.0.1"):
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    with socket.socket(family, socket.SOCK_STREAM) as s:
        s.bind((host, 0))
        return s.getsockname()[1]


class _Recorder:
    def __init__(self):
        self.messages = []
        self.lock = threading.Lock()

    async def handle_DATA(self, server, session, envelope):
        login = session.auth_data if isinstance(session.auth_data, tuple) else None
        with self.lock:
            self.messages.append({
                "mail_from": envelope.mail_from,
                "mail_options": list(envelope.mail_options),
                "rcpt_tos": list(envelope.rcpt_tos),
                "content": envelope.original_content,
                "login": login,
                "tls": server.transport.get_extra_info("sslcontext") is not None,
            })
        return "250 OK: queued"


class MailServer:
    """Context manager: a running aiosmtpd on host:port.

    mode: "tls" (TLS from the first byte), "starttls" (plain, STARTTLS
    offered) or "plain". account: (user, password) that AUTH PLAIN accepts;
    None turns AUTH off.
    """

    def __init__(self, cert, key, mode="tls", account=None, host="127.0.0.1", port=None,
                 auth_required=True, data_size_limit=None):
        self.host = host
        self.port = port or free_port(host)
        self.account = account
        self.recorder = _Recorder()
        self.auth_attempts = []
        ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        ctx.load_cert_chain(cert, key)
        kwargs = {"enable_SMTPUTF8": True}
        if data_size_limit is not None:
            kwargs["data_size_limit"] = data_size_limit  # listed as SIZE
        if account is not None:
            kwargs.update(authenticator=self._authenticate, auth_required=auth_required,
                          auth_require_tls=(mode == "starttls"))
        else:
            kwargs.update(auth_exclude_mechanism=["PLAIN", "LOGIN"])
        if mode == "tls":
            kwargs["ssl_context"] = ctx
        elif mode == "starttls":
            kwargs["tls_context"] = ctx
        self.controller = Controller(self.recorder, hostname=host, port=self.port,
                                     server_hostname="mail.test", ready_timeout=10, **kwargs)

    def _authenticate(self, server, session, envelope, mechanism, auth_data):
        if isinstance(auth_data, LoginPassword):
            got = (auth_data.login.decode("utf-8", "replace"),
                   auth_data.password.decode("utf-8", "replace"))
            self.auth_attempts.append((mechanism, got))
            ok = mechanism == "PLAIN" and got == tuple(self.account)
            return AuthResult(success=ok, handled=False, auth_data=got if ok else None)
        return AuthResult(success=False, handled=False)

    @property
    def messages(self):
        with self.recorder.lock:
            return list(self.recorder.messages)

    def __enter__(self):
        self.controller.start()
        return self

    def __exit__(self, *exc):
        self.controller.stop()


class PkiCase(unittest.TestCase):
    """A test class with a temporary folder of its own (cls.tmp, named with
    TMP_PREFIX) and a CA made in it (cls.pki), with a server certificate for
    the loopback names (cls.cert)."""
    TMP_PREFIX = "pelrin-e2e-"

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix=cls.TMP_PREFIX)
        pki_dir = os.path.join(cls.tmp.name, "pki")
        os.mkdir(pki_dir)
        cls.pki = Pki(pki_dir)
        cls.cert = cls.pki.server_cert("localhost", LOOPBACK_NAMES)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()


class Program:
    """The built pelrin copied into a folder of its own beside a pelrin.ini
    (and pelrin-oauth2 beside it, as installed, when PELRIN_OAUTH2_BIN names
    it)."""

    def __init__(self, folder, ini_text, ca_file=None):
        self.folder = folder
        self.path = os.path.join(folder, "pelrin")
        shutil.copy2(os.environ["PELRIN_BIN"], self.path)
        self.oauth2 = os.path.join(folder, "pelrin-oauth2")
        if os.environ.get("PELRIN_OAUTH2_BIN"):
            shutil.copy2(os.environ["PELRIN_OAUTH2_BIN"], self.oauth2)
        # As a careful user keeps a file that holds a password: others may
        # not read it (pelrin warns of one they may).
        with open(os.open(os.path.join(folder, "pelrin.ini"),
                          os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
            f.write(ini_text)
        self.env = dict(os.environ)
        self.prefix = []  # a command that runs it, such as setpriv
        if ca_file:
            self.env["SSL_CERT_FILE"] = ca_file
            self.env.pop("SSL_CERT_DIR", None)

    def run(self, *args, timeout=60, stdin=None):
        return subprocess.run([*self.prefix, self.path, *args], cwd=self.folder, env=self.env,
                              input=stdin, capture_output=True, timeout=timeout)


def log_messages(stderr):
    """The messages of pelrin's log lines, in order; a line that begins with
    two spaces goes on the message before it (after a line feed)."""
    out = []
    for line in stderr.splitlines():
        if line.startswith(b"  ") and out:
            out[-1] += "\n" + line[2:].decode()
            continue
        m = LOG_LINE.match(line)
        assert m, f"not a log line: {line!r}"
        out.append(m.group(1).decode())
    return out


def credential_forms(user, password):
    """Every byte sequence that would show the password: in clear, in
    base64, and the AUTH PLAIN response decoded and in base64 (each base64
    form without its padding, so it is found inside longer text too)."""
    user, password = user.encode(), password.encode()
    response = b"\0" + user + b"\0" + password
    return [form.rstrip(b"=") for form in
            (password, base64.b64encode(password), response, base64.b64encode(response))]


def ini(sender, password, server):
    return f"[global]\nSEND_MAIL = {sender}\nMAIL_KEY = `{password}`\nSMTP_SERVER = {server}\n"


def enter_private_network(mounts=False, mounts_and_processes=False):
    """Re-runs this process in a network namespace of its own with only a
    loopback interface, so that tests may listen on port 25 and nothing they
    start can reach or be reached from outside. Returns only inside it.

    mounts: in a private mount namespace too (for SystemStore); unshare makes
    every mount private, so nothing bound there is seen outside.

    mounts_and_processes (root only): in mount and PID namespaces of its own,
    as the first process of the latter: what it mounts is seen only there,
    and when it ends, however it ends, the kernel ends every process it
    started."""
    if os.environ.get("PELRIN_IN_NETNS") == "1":
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        return
    env = dict(os.environ, PELRIN_IN_NETNS="1")
    import sys
    if mounts_and_processes:
        if os.geteuid() != 0:
            sys.exit(f"{sys.argv[0]}: must run as root (private mount and PID namespaces)")
        flags = ["-n", "-m", "-p", "--kill-child", "--mount-proc"]
    else:
        flags = ["-n" if os.geteuid() == 0 else "-rn"] + (["-m"] if mounts else [])
    os.execvpe("unshare", ["unshare", *flags, sys.executable, *sys.argv], env)


class SystemStore:
    """Context manager, inside a private mount namespace: OpenSSL's default
    trust store (the bundle file X509_get_default_cert_file() and the hashed
    directory X509_get_default_cert_dir(), as the library resolves them) is
    replaced by copies of itself, with the CA appended to the bundle copy
    (in_file) and added with its hash link to the directory copy (in_dir),
    as update-ca-certificates leaves a CA it adds. Both are bound over the
    real paths until the block ends. Nothing outside the namespace sees it.
    dir_ca: another certificate to put in the directory in place of ca."""

    def __init__(self, folder, ca, in_file, in_dir, dir_ca=None):
        paths = ssl.get_default_verify_paths()
        self.file_path = paths.openssl_cafile  # what a program asks for
        self.dir_path = paths.openssl_capath
        self.real_file = os.path.realpath(self.file_path)  # what it opens
        self.real_dir = os.path.realpath(self.dir_path)
        self.folder = folder
        self.ca = ca
        self.dir_ca = dir_ca or ca
        self.in_file = in_file
        self.in_dir = in_dir
        self.mounted = []

    def _mount(self, source, target):
        subprocess.run(["mount", "--bind", source, target], check=True, timeout=30)
        self.mounted.append(target)

    def ca_link(self):
        """The path, under the default directory, of the CA's hash link."""
        out = subprocess.run(["openssl", "x509", "-hash", "-noout", "-in", self.ca], check=True,
                             capture_output=True, text=True, timeout=30).stdout.strip()
        return os.path.join(self.dir_path, out + ".0")

    def __enter__(self):
        with open(self.ca, "rb") as f:
            ca_pem = f.read()
        certs = os.path.join(self.folder, "certs")
        shutil.copytree(self.real_dir, certs, symlinks=True)
        inside = os.path.relpath(self.real_file, self.real_dir)
        if inside.startswith(".." + os.sep):
            bundle = os.path.join(self.folder, "bundle.crt")
            shutil.copyfile(self.real_file, bundle)
        else:
            bundle = os.path.join(certs, inside)
        if self.in_file:
            with open(bundle, "ab") as f:
                f.write(b"\n" + ca_pem)
        if self.in_dir:
            shutil.copyfile(self.dir_ca, os.path.join(certs, "pelrin-test-ca.pem"))
            _openssl("rehash", certs, cwd=self.folder)
        try:
            self._mount(certs, self.real_dir)
            if not bundle.startswith(certs + os.sep):
                self._mount(bundle, self.real_file)
        except BaseException:
            self.__exit__()
            raise
        return self

    def __exit__(self, *exc):
        while self.mounted:
            subprocess.run(["umount", self.mounted.pop()], check=True, timeout=30)
