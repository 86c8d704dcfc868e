"""A private Postfix with Dovecot SASL for pelrin's end-to-end tests.

Debian's postfix and dovecot-core (scripts/setup installs them), run from
configuration, queue, mailboxes and logs of their own under one folder. Of
the machine's own /etc/postfix Postfix reads only the package's lists of its
files (meta_directory); nothing of /etc/dovecot is read, and nothing of
either is written. The caller is expected to be in private network, mount
and PID namespaces (mailserver.enter_private_network), where
protect_system_folders makes the machine's Postfix and Dovecot folders
read-only.

Listeners, all on loopback:
  127.0.0.1:25   STARTTLS offered, AUTH only after it (smtpd_tls_auth_only)
  127.0.0.2:25   STARTTLS offered, with a certificate for another name
  127.0.0.3:25   TLS required (smtpd_tls_security_level = encrypt)
  127.0.0.1:465  submissions: TLS from the first byte (wrapper mode)
  127.0.0.1:466  TLS from the first byte, a certificate for another name
  127.0.0.1:587  submission: STARTTLS required

Every message for the virtual domain goes to a Maildir of its own user;
Postfix logs to one file (maillog_file, through postlogd).
"""

import grp
import os
import pwd
import re
import shutil
import subprocess
import time

POSTFIX = "/usr/sbin/postfix"
DOVECOT = "/usr/sbin/dovecot"
DOMAIN = "pelrin.test"
HOSTNAME = "mail.pelrin.test"

# Postfix's lines about a client conversation that went wrong, and about
# trouble of its own (which no case explains).
PROTOCOL_WARNING = re.compile(
    r"non-SMTP command|improper command pipelining|lost connection after|"
    r"timeout after|too many errors after|SSL_accept error|TLS library problem|"
    r"warning: .*(?:command|pipelining|protocol)|"
    r": (?:fatal|panic|error): ")

# A command as smtpd's verbose log shows it arrive.
COMMAND = re.compile(r"\]: < [^\s\[]*\[[\d.]+\]: (.*)$")

LISTENERS = {
    # name: (address, port, smtpd options)
    "smtp": ("127.0.0.1", 25, {}),
    "smtp-other": ("127.0.0.2", 25, {"smtpd_tls_chain_files": "{other}"}),
    "smtp-required": ("127.0.0.3", 25, {"smtpd_tls_security_level": "encrypt"}),
    "submissions": ("127.0.0.1", 465, {"smtpd_tls_wrappermode": "yes"}),
    "submissions-other": ("127.0.0.1", 466, {"smtpd_tls_wrappermode": "yes",
                                             "smtpd_tls_chain_files": "{other}"}),
    "submission": ("127.0.0.1", 587, {"smtpd_tls_security_level": "encrypt"}),
}

# Postfix's own services, none in a chroot (master(5) columns: type private
# unpriv chroot wakeup maxproc command).
_SERVICES = """\
cleanup   unix  n -  n -    0 cleanup
qmgr      unix  n -  n 300  1 qmgr
tlsmgr    unix  - -  n 1000? 1 tlsmgr
rewrite   unix  - -  n -    - trivial-rewrite
bounce    unix  - -  n -    0 bounce
defer     unix  - -  n -    0 bounce
trace     unix  - -  n -    0 bounce
flush     unix  n -  n 1000? 0 flush
proxymap  unix  - -  n -    - proxymap
error     unix  - -  n -    - error
retry     unix  - -  n -    - error
discard   unix  - -  n -    - discard
virtual   unix  - n  n -    - virtual
anvil     unix  - -  n -    1 anvil
scache    unix  - -  n -    1 scache
postlog   unix-dgram n - n - 1 postlogd
"""

# Where the machine's own instances keep their files: read-only inside our
# mount namespace, so that no mistake here can change them.
_SYSTEM_FOLDERS = ["/etc/postfix", "/var/spool/postfix", "/var/lib/postfix",
                   "/etc/dovecot", "/var/lib/dovecot", "/run/dovecot"]


def protect_system_folders():
    """Binds each of the machine's Postfix and Dovecot folders read-only over
    itself. Only for a process in a mount namespace of its own."""
    for folder in _SYSTEM_FOLDERS:
        if os.path.isdir(folder):
            subprocess.run(["mount", "--bind", folder, folder], check=True, timeout=10)
            subprocess.run(["mount", "-o", "remount,bind,ro", folder], check=True, timeout=10)


def wait_until(what, ready, timeout):
    deadline = time.monotonic() + timeout
    while True:
        value = ready()
        if value:
            return value
        if time.monotonic() > deadline:
            raise TimeoutError(f"{what}: not within {timeout} s")
        time.sleep(0.05)


def _process_gone(pid):
    """True when pid has ended; reaps it when it is our child (it is once
    its parent has gone and we are the namespace's first process)."""
    try:
        done, _ = os.waitpid(pid, os.WNOHANG)
        if done:
            return True
    except ChildProcessError:
        pass
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except FileNotFoundError:
        return True


def remaining_processes():
    """The processes other than this one that are still alive (for the first
    process of a PID namespace: every one the tests started, and left)."""
    while True:  # reap what ended after its parent had gone
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            break
        if pid == 0:
            break
    out = []
    for name in os.listdir("/proc"):
        if name.isdigit() and int(name) != os.getpid():
            try:
                with open(f"/proc/{name}/cmdline", "rb") as f:
                    command = f.read().replace(b"\0", b" ").decode(errors="replace")
                out.append(f"{name} {command}")
            except FileNotFoundError:
                pass
    return out


class PostfixInstance:
    """Context manager: Postfix and Dovecot running under folder.

    tls: (certificate, key) for localhost, 127.0.0.1 and 127.0.0.3;
    other_tls: (certificate, key) for a name pelrin isn't given.
    account: (user, password) that Dovecot accepts. mailboxes: local parts
    that get a Maildir; every other address of the domain is unknown.
    """

    def __init__(self, folder, tls, other_tls, account, mailboxes, size_limit):
        self.folder = folder
        self.account = account
        self.mailboxes = list(mailboxes)
        self.size_limit = size_limit
        self.conf = os.path.join(folder, "postfix")
        self.queue = os.path.join(folder, "queue")
        self.mail = os.path.join(folder, "mail")
        self.dovecot_dir = os.path.join(folder, "dovecot")
        logs = os.path.join(folder, "log")
        self.log_path = os.path.join(logs, "postfix.log")
        self.dovecot_log_path = os.path.join(logs, "dovecot.log")
        self.dovecot = None
        self.master_pid = None
        os.chmod(folder, 0o755)  # Postfix's and Dovecot's users find their files below
        for d in (self.conf, self.queue, self.dovecot_dir, logs):
            os.mkdir(d)
        os.mkdir(self.mail, 0o700)
        nobody = pwd.getpwnam("nobody")
        self.mail_ids = (nobody.pw_uid, grp.getgrnam("nogroup").gr_gid)
        os.chown(self.mail, *self.mail_ids)
        self.tls_chain = self._install_pair(tls, "localhost")
        self.other_tls_chain = self._install_pair(other_tls, "other")
        self._write_postfix_config()
        self._write_dovecot_config()

    # Configuration.

    def _install_pair(self, pair, name):
        cert, key = pair
        key_path = os.path.join(self.conf, name + ".key")
        cert_path = os.path.join(self.conf, name + ".pem")
        shutil.copyfile(key, key_path)
        os.chmod(key_path, 0o600)
        shutil.copyfile(cert, cert_path)
        return f"{key_path},{cert_path}"

    def _write_postfix_config(self):
        with open(os.path.join(self.conf, "vmailbox"), "w") as f:
            for user in self.mailboxes:
                f.write(f"{user}@{DOMAIN} {user}/\n")  # the trailing slash: Maildir
        settings = {
            "compatibility_level": "3.6",
            "queue_directory": self.queue,
            "data_directory": os.path.join(self.folder, "data"),
            "mail_owner": "postfix",
            "setgid_group": "postdrop",
            "myhostname": HOSTNAME,
            "mydomain": DOMAIN,
            "myorigin": "$myhostname",
            "mydestination": "",
            "inet_interfaces": "127.0.0.1",
            "inet_protocols": "ipv4",
            "mynetworks": "127.0.0.1/32",
            "smtputf8_enable": "yes",
            "maillog_file": self.log_path,
            "maillog_file_prefixes": self.folder,
            "alias_maps": "",
            "alias_database": "",
            "biff": "no",
            # Nothing leaves this instance, whatever the namespace allows.
            "default_transport": "error:this test instance sends no mail out",
            "relay_transport": "error:this test instance sends no mail out",
            "virtual_mailbox_domains": DOMAIN,
            "virtual_mailbox_base": self.mail,
            "virtual_mailbox_maps": "texthash:" + os.path.join(self.conf, "vmailbox"),
            "virtual_uid_maps": f"static:{self.mail_ids[0]}",
            "virtual_gid_maps": f"static:{self.mail_ids[1]}",
            "virtual_minimum_uid": "1",
            "message_size_limit": str(self.size_limit),
            "smtpd_recipient_restrictions": "reject_unlisted_recipient",
            "smtpd_relay_restrictions": "permit_sasl_authenticated, reject_unauth_destination",
            "smtpd_banner": "$myhostname ESMTP",
            "smtpd_tls_chain_files": self.tls_chain,
            "smtpd_tls_security_level": "may",
            "smtpd_tls_auth_only": "yes",
            "smtpd_tls_loglevel": "1",
            # Verbose smtpd logs: every command as it arrives ("< client: ...").
            "debug_peer_list": "127.0.0.1",
            "smtpd_tls_received_header": "yes",
            "smtpd_sasl_auth_enable": "yes",
            "smtpd_sasl_type": "dovecot",
            "smtpd_sasl_path": "private/auth",
            "smtpd_sasl_authenticated_header": "yes",
        }
        with open(os.path.join(self.conf, "main.cf"), "w") as f:
            f.writelines(f"{k} = {v}\n" for k, v in settings.items())
        with open(os.path.join(self.conf, "master.cf"), "w") as f:
            for name, (address, port, options) in LISTENERS.items():
                f.write(f"{address}:{port} inet n - n - - smtpd\n"
                        f"  -o syslog_name=postfix/{name}\n")
                f.writelines(f"  -o {k}={v.format(other=self.other_tls_chain)}\n"
                            for k, v in options.items())
            f.write(_SERVICES)

    def _write_dovecot_config(self):
        passwd = os.path.join(self.dovecot_dir, "passwd")
        with open(passwd, "w") as f:
            f.write(f"{self.account[0]}:{{PLAIN}}{self.account[1]}\n")
        os.chmod(passwd, 0o644)
        self.dovecot_conf = os.path.join(self.dovecot_dir, "dovecot.conf")
        with open(self.dovecot_conf, "w") as f:
            f.write(f"""\
base_dir = {self.dovecot_dir}/run
state_dir = {self.dovecot_dir}/state
instance_name = pelrin-test
log_path = {self.dovecot_log_path}
protocols =
ssl = no
disable_plaintext_auth = no
auth_mechanisms = plain
auth_failure_delay = 0
default_internal_user = dovecot
default_login_user = dovenull
passdb {{
  driver = passwd-file
  args = scheme=PLAIN username_format=%u {passwd}
}}
userdb {{
  driver = static
  args = uid={self.mail_ids[0]} gid={self.mail_ids[1]} home={self.mail}/%n
}}
service auth {{
  unix_listener {self.queue}/private/auth {{
    mode = 0660
    user = postfix
    group = postfix
  }}
}}
""")

    # Start and stop.

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()

    def start(self):
        """Starts Postfix, then Dovecot; on any failure stops what started."""
        try:
            self._start()
        except BaseException:
            self.stop()
            raise

    def _postfix(self, *args, timeout=60):
        return subprocess.run([POSTFIX, "-c", self.conf, *args], capture_output=True,
                              text=True, timeout=timeout)

    def _start(self):
        started = self._postfix("start")  # returns once master listens
        if started.returncode != 0:
            raise RuntimeError(f"postfix start: {started.stdout}{started.stderr}{self.log()}")
        with open(os.path.join(self.queue, "pid", "master.pid")) as f:
            self.master_pid = int(f.read().split()[0])
        # Postfix has made its private/ folder, where Dovecot puts the socket
        # that smtpd asks for each AUTH.
        with open(self.dovecot_log_path + ".out", "wb") as out:
            self.dovecot = subprocess.Popen([DOVECOT, "-c", self.dovecot_conf, "-F"],
                                            stdin=subprocess.DEVNULL, stdout=out,
                                            stderr=subprocess.STDOUT)
        auth = os.path.join(self.queue, "private", "auth")
        wait_until("Dovecot's auth socket",
                   lambda: os.path.exists(auth) or self.dovecot.poll() is not None, 20)
        if self.dovecot.poll() is not None:
            with open(self.dovecot_log_path + ".out", errors="replace") as out:
                raise RuntimeError("dovecot: " + out.read() + self.dovecot_log())

    def stop(self):
        """Stops Postfix and Dovecot, by force when they don't end within
        bounds; returns once neither runs. Safe to call more than once."""
        if self.master_pid is not None:
            try:
                self._postfix("stop", timeout=30)
            except subprocess.TimeoutExpired:
                pass  # ended by force below
            try:
                wait_until("Postfix's master to end", lambda: _process_gone(self.master_pid), 10)
            except TimeoutError:
                os.killpg(self.master_pid, 9)
                wait_until("Postfix's master to end", lambda: _process_gone(self.master_pid), 10)
            self.master_pid = None
        if self.dovecot is not None:
            self.dovecot.terminate()
            try:
                self.dovecot.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.dovecot.kill()
                self.dovecot.wait(timeout=10)
            self.dovecot = None

    # What happened.

    def log_size(self):
        try:
            return os.path.getsize(self.log_path)
        except FileNotFoundError:
            return 0

    def log(self, start=0):
        """Postfix's log from byte offset start on."""
        try:
            with open(self.log_path, "rb") as f:
                f.seek(start)
                return f.read().decode(errors="replace")
        except FileNotFoundError:
            return ""

    def dovecot_log(self):
        try:
            with open(self.dovecot_log_path, errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def queued(self):
        """Names of the messages still in Postfix's queue."""
        out = []
        for queue in ("maildrop", "incoming", "active", "deferred", "hold"):
            for _, _, files in os.walk(os.path.join(self.queue, queue)):
                out += [f"{queue}/{name}" for name in files]
        return out

    def maildir(self, user):
        """The messages delivered to user so far: {file name: bytes}."""
        new = os.path.join(self.mail, user, "new")
        if not os.path.isdir(new):
            return {}
        out = {}
        for name in sorted(os.listdir(new)):
            with open(os.path.join(new, name), "rb") as f:
                out[name] = f.read()
        return out
